// The seed of the crash tests' random moments: fixed, so a failure comes back on the next run;
// VESTRION_CRASH_SEED replaces it to explore other moments. Every failure prints it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace vestrion::testing {

inline uint32_t crash_seed() {
  const char* env = std::getenv("VESTRION_CRASH_SEED");
  return env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 0)) : 0x5eed14u;
}

inline std::string crash_seed_trace() { return "seed " + std::to_string(crash_seed()) + " (VESTRION_CRASH_SEED)"; }

}  // namespace vestrion::testing
