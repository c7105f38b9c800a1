// Retrieval as a module. It has no commands of its own and no start-up step: its state is made at
// first use (rag_state), and its one piece of start-up work, the embedding setup after the first
// chat-model load, is subscribed by the composition root (`spawn_embed_task`, rag/embed_setup.h).
#pragma once

#include "bridge/module.h"

namespace vestrion {

Module rag_module();

}  // namespace vestrion
