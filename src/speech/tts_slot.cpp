/*
 * Makes each shell's one SpeechState on first use, kept in its store.
 */
#include "speech/tts_slot.h"

namespace vestrion {

void register_speech_state(Shell& app) { (void)speech_state(app); }

SpeechState& speech_state(Shell& app) { return app.store().get_or_make<SpeechState>(); }

}  // namespace vestrion
