#include "speech/tts_slot.h"


namespace vestrion {

void register_speech_state(Shell& app) { app.store().manage(std::make_shared<SpeechState>()); }

SpeechState& speech_state(Shell& app) { return app.store().get_or_make<SpeechState>(); }

}  // namespace vestrion
