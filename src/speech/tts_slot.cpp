#include "speech/tts_slot.h"

namespace vestrion {

SpeechState& speech_state(Shell& app) {
  if (auto* state = app.store().try_get<SpeechState>()) return *state;
  // Two first callers may race here: the store keeps the first registration and both use it.
  app.store().manage(std::make_shared<SpeechState>());
  return *app.store().try_get<SpeechState>();
}

}  // namespace vestrion
