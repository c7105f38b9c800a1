/*
 * Maps the names profile, settings and conversations to files under AppLocalData and moves their
 * text between disk and the caller. Each public entry resolves its path through document_path
 * before touching disk, so a resolve failure comes back first, with its error unchanged. Loads go
 * through read_document and saves through write_document. save_conversations first hashes the
 * bytes now on disk with document_revision and writes only when the caller's revision matches.
 * keep_document_copy reads raw bytes with read_whole_file, so it can copy a file that
 * read_document would refuse as invalid UTF-8.
 */
#include "documents/documents.h"

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace vestrion {
namespace {

constexpr const char* kProfileFile = "profile.json";
constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kConversationsFile = "conversations.json";
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// Shapes every disk error as op(path): reason, the form the header gives for read failures.
std::string failure(const char* op, const std::filesystem::path& path, const std::string& reason) {
  return std::string(op) + "(" + display_path(path) + "): " + reason;
}

// load and save pass a resolve failure's error through unchanged, adding no text of their own.
Result<std::string> load(Result<std::filesystem::path> path) {
  if (!path) return Error{path.error()};
  return read_document(*path);
}

Status save(Result<std::filesystem::path> path, const std::string& data) {
  if (!path) return Error{path.error()};
  return write_document(*path, data);
}

Result<std::filesystem::path> document_path(Shell& app, const char* name) {
  auto path = app.resolve(BaseDir::AppLocalData, name);
  if (!path) return err("cannot resolve AppLocalData path: " + path.error());
  return path;
}

}  // namespace

Result<std::filesystem::path> profile_path(Shell& app) { return document_path(app, kProfileFile); }
Result<std::filesystem::path> settings_path(Shell& app) { return document_path(app, kSettingsFile); }
Result<std::filesystem::path> conversations_path(Shell& app) { return document_path(app, kConversationsFile); }

Result<std::string> load_profile(Shell& app) { return load(profile_path(app)); }
Result<std::string> load_settings(Shell& app) { return load(settings_path(app)); }
Result<std::string> load_conversations(Shell& app) { return load(conversations_path(app)); }

Status save_profile(Shell& app, const std::string& data) { return save(profile_path(app), data); }
Status save_settings(Shell& app, const std::string& data) { return save(settings_path(app), data); }
Status save_conversations(Shell& app, const std::string& data, const std::optional<std::string>& revision) {
  auto path = conversations_path(app);
  if (!path) return Error{path.error()};
  if (revision) {
    // The page's copy is checked against the bytes on disk, whatever wrote them.
    int error = 0;
    // The raw bytes are hashed rather than read_document's result, so a file with invalid UTF-8
    // still has a revision to compare. A missing file counts as empty text, whose revision matches
    // that of the "" a load of the missing file returned.
    auto current = read_whole_file(*path, &error);
    if (!current && error != ENOENT) return err(failure("read", *path, os_error_text(error)));
    if (*revision != document_revision(current ? *current : std::string())) return err(kStaleRevision);
  }
  return write_document(*path, data);
}

std::string document_revision(std::string_view text) {
  Sha256 running;
  running.update(text.data(), text.size());
  return sha256_hex(running);
}

Result<std::string> keep_document_copy(Shell& app, const std::string& document) {
  // Any other name takes the err branch, so the copy step never runs for it.
  Result<std::filesystem::path> path = document == "profile"         ? profile_path(app)
                                       : document == "settings"      ? settings_path(app)
                                       : document == "conversations" ? conversations_path(app)
                                                                     : err("unknown document: " + document);
  if (!path) return Error{path.error()};
  int error = 0;
  auto bytes = read_whole_file(*path, &error);
  if (!bytes) {
    if (error == ENOENT) return err("nothing to keep: " + display_path(*path) + " does not exist");
    return err(failure("read", *path, os_error_text(error)));
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The stamp is fifteen characters of local time, well inside the 32-byte buffer.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path->filename().string() + ".unreadable-" + stamp;
  std::filesystem::path copy = path->parent_path() / base;
  // Suffixes start at 2: when the bare name exists the copy becomes base-2, then base-3, and so on
  // until a free name is found.
  for (int n = 2; exists_on_disk(copy); ++n) copy = path->parent_path() / (base + "-" + std::to_string(n));
  if (Status s = write_document(copy, *bytes); !s) return Error{s.error()};
  return display_path(copy);
}

Result<std::string> read_document(const std::filesystem::path& path) {
  int error = 0;
  auto text = read_whole_file(path, &error);
  if (!text) {
    // A missing file or folder reads as empty text, the same as an empty file.
    if (error == ENOENT) return std::string();
    return err(failure("read", path, os_error_text(error)));
  }
  // The check runs after the whole read, so a bad byte anywhere rejects the file whole.
  if (!is_valid_utf8(*text)) return err(failure("read", path, kInvalidUtf8));
  return std::move(*text);
}

Status write_document(const std::filesystem::path& path, std::string_view data) {
  return write_file_atomically(path, data);
}

}  // namespace vestrion
