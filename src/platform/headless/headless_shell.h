// The headless driver's shell, for tests: one JSON command per line on stdin, one JSON line per
// answer and per event on stdout, in the order they happen. Same dispatcher and core as the window.
#pragma once

#include <memory>

#include "bridge/shell.h"
#include "shell/app_context.h"

namespace vestrion {

Result<std::unique_ptr<RunnableShell>> make_headless_shell(AppContext context, AppHooks hooks,
                                                           std::shared_ptr<Env> env);

}  // namespace vestrion
