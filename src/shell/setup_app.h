// The start-up hook: process-wide state and the background jobs. Runs once, on the window's
// thread, after the window "main" exists and before any command is served.
#pragma once

#include "platform/shell.h"

namespace vestrion {

Status setup_app(Shell& app);

}  // namespace vestrion
