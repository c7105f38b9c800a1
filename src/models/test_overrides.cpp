/*
 * Lets the headless driver replace the model server address and the memory figure from environment
 * variables; unset or empty variables change nothing.
 */
#include "models/test_overrides.h"

#include <cstdlib>
#include <string>

#include "models/model_server.h"
#include "models/model_tier.h"

namespace vestrion {

void apply_headless_test_overrides() {
  if (const char* url = std::getenv("VESTRION_TEST_MODEL_BASE_URL"); url && *url)
    override_model_base_url_for_tests(std::string(url));
  if (const char* memory = std::getenv("VESTRION_TEST_TOTAL_MEMORY"); memory && *memory)
    set_total_memory_for_tests(std::strtoull(memory, nullptr, 10));
}

}  // namespace vestrion
