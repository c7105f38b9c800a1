// The core's single invoke handler: matches a command name and answers it, at once on the window's
// thread (sync commands) or from a task on the async runtime (async commands).
#pragma once

#include "bridge/shell.h"

namespace vestrion {

// Returns false, without answering, when the name is not one of the program's commands; the shell
// then answers "Command {} not found".
bool dispatch_command(Shell& app, InvokeRequest& request);

}  // namespace vestrion
