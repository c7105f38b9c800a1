// The voice slot: the one lock around the loaded voice. Held by ensure_tts_loaded for a whole
// search-download-load and by a synthesis for the synthesis and its encoding, so voice loading and
// syntheses run strictly one at a time. Takes no other lock while held.
#pragma once

#include <memory>

#include "platform/poison_mutex.h"
#include "platform/shell.h"
#include "speech/tts_engine.h"

namespace vestrion {

// The speech subsystem's state, registered in the shell's store of managed values; a fresh shell
// gets a fresh, empty slot.
struct SpeechState {
  // Empty until the first successful load; then holds the voice until the process ends, never
  // replaced or freed. A task that fails while holding it leaves it poisoned for the run.
  PoisonMutex<TtsVoicePtr> tts_slot;
};

// The shell's SpeechState, registered at the first call. Thread-safe.
SpeechState& speech_state(Shell& app);

}  // namespace vestrion
