// The voice slot: the one lock around the loaded voice. Held by ensure_tts_loaded for a whole
// search-download-load and by a synthesis for the synthesis and its encoding, so voice loading and
// syntheses run strictly one at a time. Takes no other lock while held.
#pragma once

#include <memory>

#include "base/poison_mutex.h"
#include "bridge/shell.h"
#include "speech/tts_engine.h"

namespace vestrion {

// The speech subsystem's state, registered in the shell's store of managed values by the speech
// module's State start-up step; a fresh shell gets a fresh, empty slot.
struct SpeechState {
  // Empty until the first successful load; then holds the voice until the process ends, never
  // replaced or freed. A task that fails while holding it leaves it poisoned for the run.
  PoisonMutex<TtsVoicePtr> tts_slot;
  // Whether this run already fetched again a voice file that failed to load.
  // Once per run: a server that keeps sending a file that does not load costs one download.
  bool refetched_after_failed_load GUARDED_BY(tts_slot) = false;
};

// Registers a fresh SpeechState in the shell's store; one already registered stays.
void register_speech_state(Shell& app);

// The shell's SpeechState: the registered one, or one made now when a caller comes first (the
// start-up step then keeps it). Never missing. Thread-safe.
SpeechState& speech_state(Shell& app);

}  // namespace vestrion
