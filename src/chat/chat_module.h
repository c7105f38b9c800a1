// Chat generation as a module: the `generate` and `cancel_generation` commands. Its state, the
// ChatService, is registered by the composition root when it wires retrieval in, or made at first
// use without retrieval.
#pragma once

#include "bridge/module.h"

namespace vestrion {

Module chat_module();

}  // namespace vestrion
