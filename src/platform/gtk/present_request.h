// How a second start of the window program asks the running one to bring its window forward: a
// Unix socket in the data folder, listened on by the process that holds the folder's lock. The
// only request is the 8 bytes "present\n", answered "ok\n"; a connection from another user, or one
// that sends anything else, is closed unanswered. Both ends check the other's user id. No state
// beyond the descriptors; thread-safe.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/result.h"

namespace vestrion {

// The socket's name inside the data folder.
inline constexpr const char* kPresentSocketName = "instance.sock";

// Listens on folder/kPresentSocketName, non-blocking and close-on-exec, replacing a socket left
// there by an earlier holder. Only for the holder of the folder's lock: a second listener would
// take the first one's name. Errors name the failing call.
Result<ScopedFd> listen_for_present_requests(const std::filesystem::path& folder);

// Accepts one waiting connection and reads its request, waiting at most a quarter of a second for
// it. True when it came from this user and asked to present (and was answered); false otherwise,
// including when nothing was waiting.
bool take_present_request(int listener);

// Asks the window listening in folder to present itself. True when it answered within timeout;
// false when nothing listens there (yet), the listener is another user's, or it did not answer.
bool ask_to_present(const std::filesystem::path& folder, std::chrono::milliseconds timeout);

}  // namespace vestrion
