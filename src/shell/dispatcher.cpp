#include "shell/dispatcher.h"

namespace vestrion {

bool dispatch_command(Shell& app, InvokeRequest& request) { return false; }

}  // namespace vestrion
