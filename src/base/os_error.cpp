/*
 * Words an errno value through the standard system category, alone or with its number appended.
 */
#include "base/os_error.h"

#include <system_error>

namespace vestrion {

std::string os_error_message(int errnum) { return std::system_category().message(errnum); }

std::string os_error_text(int errnum) {
  return os_error_message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace vestrion
