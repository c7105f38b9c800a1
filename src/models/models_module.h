// Model management as a module: the model commands, and at start-up the llama backend and
// AppState, the legacy model's move and the model-load job.
#pragma once

#include "bridge/module.h"

namespace vestrion {

Module models_module();

}  // namespace vestrion
