// The program's configuration, fixed when it is built: identity, the one window, the interface
// files and the icon. Nothing in it depends on the machine, the user or files on disk.
#pragma once

#include <memory>

#include "base/env.h"
#include "shell/app_context.h"

namespace vestrion {

inline constexpr const char* kProductName = "Вестрион";
inline constexpr const char* kVersion = VESTRION_VERSION;  // ui/package.json's, through the build
inline constexpr const char* kIdentifier = "ru.quorvex.local";

// Assembles the context from compiled-in constants. Runs on the context thread at start-up.
AppContext build_app_context();

// The machine as it is, with the model server address fixed when the program was built
// (VESTRION_MODEL_BASE_URL).
std::shared_ptr<Env> make_system_env();

}  // namespace vestrion
