// The application shell's own commands: the stored documents and the external links.
#pragma once

#include "bridge/module.h"

namespace vestrion {

Module shell_module();

}  // namespace vestrion
