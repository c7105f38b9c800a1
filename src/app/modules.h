// The subsystems of the program, as the composition root plugs them in.
#pragma once

#include <vector>

#include "bridge/module.h"

namespace vestrion {

// Every module, in start-up order; built at the first call and kept for the process. Thread-safe.
const std::vector<Module>& app_modules();

// What the subsystems need of the process before any thread exists (settings their libraries
// read from the environment). run() calls it first.
void prepare_process();

}  // namespace vestrion
