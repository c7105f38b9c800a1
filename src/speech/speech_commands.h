// The bodies of the two speech commands, run on the blocking pool by their async command rows.
#pragma once

#include <string>

#include "bridge/shell.h"

namespace vestrion {

// `preload_tts`: ensure_tts_loaded's result (null on success).
Status run_tts_preload(Shell& app);

// `synthesize_speech`: cleans text, makes sure the voice is loaded, speaks the text and answers
// "data:audio/wav;base64,{}". Errors: "нет текста для озвучки" (nothing left to speak: no loading,
// no lock; or nothing in the text the voice can pronounce), ensure_tts_loaded's text, "poisoned lock: another task failed inside",
// "TTS-модель не загружена", "не удалось синтезировать речь: {}". Holds tts_slot from the
// synthesis to the finished data URL. Blocks: runs on the blocking pool.
Result<std::string> synthesize_to_data_url(Shell& app, const std::string& text);

}  // namespace vestrion
