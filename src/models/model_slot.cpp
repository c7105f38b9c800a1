#include "models/model_slot.h"

namespace vestrion {

PoisonMutex<llama_model_ptr>& model_slot() {
  // Never destroyed: jobs may still hold it when the process ends by immediate exit.
  static auto* slot = new PoisonMutex<llama_model_ptr>();
  return *slot;
}

}  // namespace vestrion
