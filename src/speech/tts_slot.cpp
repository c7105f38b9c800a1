#include "speech/tts_slot.h"

#include <cstdio>
#include <cstdlib>

namespace vestrion {

void register_speech_state(Shell& app) { app.store().manage(std::make_shared<SpeechState>()); }

SpeechState& speech_state(Shell& app) {
  SpeechState* state = app.store().try_get<SpeechState>();
  if (state == nullptr) {
    // A broken start-up order, never a user's doing: stop with a clear text instead of a wild access.
    std::fputs("speech state used before the speech module's start-up registered it\n", stderr);
    std::abort();
  }
  return *state;
}

}  // namespace vestrion
