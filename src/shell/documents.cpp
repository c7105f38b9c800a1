/*
 * Loads and saves the interface's three text documents in the shell's AppLocalData folder. Each
 * public load or save resolves its fixed file name through document_path and passes any resolution
 * error on unchanged. Otherwise it reads through read_document or writes through write_document,
 * and the text is never parsed.
 */
#include "shell/documents.h"

#include <cerrno>

#include "base/files.h"
#include "base/utf8.h"

namespace vestrion {
namespace {

constexpr const char* kProfileFile = "profile.json";
constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kConversationsFile = "conversations.json";
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

std::string failure(const char* op, const std::filesystem::path& path, const std::string& reason) {
  return std::string(op) + "(" + display_path(path) + "): " + reason;
}

// The path result is taken whole, so a resolution failure becomes the load's own error before any
// file is touched.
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
  // The prefix goes in front of the shell's own error text, so the caller can tell a path failure
  // from a read or write failure.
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
Status save_conversations(Shell& app, const std::string& data) { return save(conversations_path(app), data); }

Result<std::string> read_document(const std::filesystem::path& path) {
  int error = 0;
  auto text = read_whole_file(path, &error);
  if (!text) {
    // Only ENOENT maps to an empty document; every other errno, a permission error for example, is
    // reported with its system text.
    if (error == ENOENT) return std::string();
    return err(failure("read", path, os_error_text(error)));
  }
  // Invalid UTF-8 is refused after a successful read, so a damaged file reports an error instead
  // of handing non-text bytes to the page.
  if (!is_valid_utf8(*text)) return err(failure("read", path, kInvalidUtf8));
  return std::move(*text);
}

Status write_document(const std::filesystem::path& path, std::string_view data) {
  return write_file_atomically(path, data);
}

}  // namespace vestrion
