// How system errors (errno values) are worded in the core's error texts. Thread-safe.
#pragma once

#include <string>

namespace vestrion {

// "<strerror> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The description alone, e.g. "No space left on device": how the download's texts word them.
std::string os_error_message(int errnum);

}  // namespace vestrion
