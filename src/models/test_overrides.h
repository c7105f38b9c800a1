// Overrides that only the headless driver applies, so tests can point a whole program at a
// loopback model server and pretend a memory size. The window program never calls this.
#pragma once

namespace vestrion {

// VESTRION_TEST_MODEL_BASE_URL replaces the build-time model server address;
// VESTRION_TEST_TOTAL_MEMORY (decimal bytes, 0 = a failed query) replaces the memory figure.
// Call once at the start of the headless driver, before setup_app.
void apply_headless_test_overrides();

}  // namespace vestrion
