// The three documents the interface keeps in AppLocalData (profile.json, settings.json,
// conversations.json). The core stores the exact text it is given and gives back the exact text
// stored; it never validates or rewrites it. The commands run on the window's thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/shell.h"

namespace vestrion {

// The document's full path, or "cannot resolve AppLocalData path: {}". Touches nothing on disk.
Result<std::filesystem::path> profile_path(Shell& app);
Result<std::filesystem::path> settings_path(Shell& app);
Result<std::filesystem::path> conversations_path(Shell& app);

// The document's text; "" when it (or a folder above it) does not exist.
Result<std::string> load_profile(Shell& app);
Result<std::string> load_settings(Shell& app);
Result<std::string> load_conversations(Shell& app);

// Replaces the document with data. A failure leaves the previous document whole.
Status save_profile(Shell& app, const std::string& data);
Status save_settings(Shell& app, const std::string& data);
Status save_conversations(Shell& app, const std::string& data);

// The whole file as UTF-8 text: "" when the file or a folder on its path does not exist, else
// "read({path}): {system error}" (or "...: stream did not contain valid UTF-8"). Thread-safe.
Result<std::string> read_document(const std::filesystem::path& path);

// Writes data to "{path}.tmp", flushes it to stable storage, renames it over path and flushes the
// folder, so that after a crash or power loss path holds the old text or the new one, whole.
// Errors: "create_dir_all({folder}): {}", "write({tmp}): {}", "rename({tmp} -> {path}): {}".
// REQUIRES: no other writer of the same path at the same time (the commands run on one thread).
Status write_document(const std::filesystem::path& path, std::string_view data);

}  // namespace vestrion
