// The headless driver's Env, for tests: the machine's Env with the facts that a test may replace
// through the driver's environment variables. Only this test-only program reads them:
//   VESTRION_TEST_MODEL_BASE_URL  replaces the model server address;
//   VESTRION_TEST_TOTAL_MEMORY    replaces the memory figure (decimal bytes; 0 acts as a failed query);
//   VESTRION_TEST_LAUNCHER_LOG    starts nothing: each launch appends its argv as one JSON array line
//                                 to that file, so tests see what would be launched;
//   VESTRION_TEST_LOW_SPEED_SECONDS  the window of the downloads' low-speed limit (whole seconds);
//   VESTRION_TEST_SOFTWARE_GPU    "1": a software Vulkan device counts as a GPU (the tests make one
//                                 visible through the Vulkan loader's and the backend's own variables).
#pragma once

#include <memory>

#include "base/env.h"

namespace vestrion {

std::shared_ptr<Env> make_headless_env(std::shared_ptr<Env> system);

}  // namespace vestrion
