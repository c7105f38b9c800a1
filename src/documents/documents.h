// The three documents the interface keeps in AppLocalData (profile.json, settings.json,
// conversations.json). The core stores the exact text it is given and gives back the exact text
// stored; it never validates or rewrites it. The commands run on the window's thread.
#pragma once

#include <filesystem>
#include <optional>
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

// The conversations as save_profile, with a guard against a page that writes an older copy over a
// newer one: when revision is given, it must be the document_revision of the file as it is now
// (the text the page loaded or last saved), else nothing is written and the answer is
// kStaleRevision. Without a revision the save is unconditional.
Status save_conversations(Shell& app, const std::string& data, const std::optional<std::string>& revision);

// The error of a save whose revision is not the file's.
inline constexpr const char* kStaleRevision =
    "stale revision: conversations.json was written since this page read it";

// A document's revision: the SHA-256 of its bytes as 64 lowercase hexadecimal digits; a missing
// file has the revision of the empty text. Kept beside the document, not in it, so the stored
// format is unchanged and a write by anyone (an older version of the program, a hand edit) changes
// it as well.
std::string document_revision(std::string_view text);

// Copies the document ("profile", "settings" or "conversations") byte for byte next to itself as
// "{name}.unreadable-{YYYYMMDD-HHMMSS}" (local time; "-2", "-3"... when taken), for a file the page
// could not read and is about to replace. Answers the copy's full path. Errors: "unknown document:
// {name}", "nothing to keep: {path} does not exist", "read({path}): {}", and write_document's.
Result<std::string> keep_document_copy(Shell& app, const std::string& document);

// The whole file as UTF-8 text: "" when the file or a folder on its path does not exist, else
// "read({path}): {system error}" (or "...: stream did not contain valid UTF-8"). Thread-safe.
Result<std::string> read_document(const std::filesystem::path& path);

// Writes data to "{path}.tmp", flushes it to stable storage, renames it over path and flushes the
// folder, so that after a crash or power loss path holds the old text or the new one, whole.
// Errors: "create_dir_all({folder}): {}", "write({tmp}): {}", "rename({tmp} -> {path}): {}".
// REQUIRES: no other writer of the same path at the same time (the commands run on one thread).
Status write_document(const std::filesystem::path& path, std::string_view data);

}  // namespace vestrion
