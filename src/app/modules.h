// The subsystems of the program, as the composition root plugs them in.
#pragma once

#include <vector>

#include "bridge/module.h"
#include "bridge/shell.h"
#include "chat/chat_service.h"

namespace vestrion {

// Every module, in start-up order; built at the first call and kept for the process. Thread-safe.
const std::vector<Module>& app_modules();

// What the composition root hands chat: retrieval over the built-in knowledge base (retrieve_context
// on the shell's RagState). The start-up's wiring registers the chat service with it; a benchmark
// or a test that watches generations (a test build's GenerationProbe) adds its probe to these
// before registering.
ChatDependencies chat_dependencies(Shell& app);

// What the subsystems need of the process before any thread exists (settings their libraries
// read from the environment). run() calls it first.
void prepare_process();

}  // namespace vestrion
