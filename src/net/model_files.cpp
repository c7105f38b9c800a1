/*
 * Locates model files by searching the model folders in order, and fetches a manifest-listed file
 * by pairing the manifest's name and digest with the verified download.
 */
#include "net/model_files.h"

#include "base/files.h"

namespace vestrion {

std::optional<std::vector<std::filesystem::path>> find_model_files(
    Shell& app, std::initializer_list<std::filesystem::path> names) {
  for (BaseDir dir : kModelFileFolders) {
    std::vector<std::filesystem::path> paths;
    for (const std::filesystem::path& name : names) {
      auto path = app.resolve(dir, name);
      // A missing file ends this folder's search and the next is tried, so all names must sit in
      // one folder.
      if (!path || !exists_on_disk(*path)) break;
      paths.push_back(std::move(*path));
    }
    // With no names, the first folder already matches and an empty list returns.
    if (paths.size() == names.size()) return paths;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_model_file(Shell& app, const std::filesystem::path& name) {
  auto found = find_model_files(app, {name});
  if (!found) return std::nullopt;
  return std::move(found->front());
}

ListedFile listed_file(const ModelManifest* manifest, const ManifestEntry& entry) {
  ListedFile file{std::string(entry.default_name), std::nullopt};
  if (!manifest) return file;
  // entry holds member pointers into ModelManifest, so one function serves every listed file.
  const std::optional<std::string>& name = manifest->*entry.name;
  // A remote name failing entry's check is ignored and the default stays.
  if (name && entry.valid_name(*name)) file.remote_name = *name;
  file.digest = manifest->*entry.digest;
  return file;
}

Result<FetchedFile> fetch_listed_file(const std::string& base_url, const ModelManifest* manifest,
                                      const ManifestEntry& entry, const std::filesystem::path& destination,
                                      const DownloadVariant& variant, const ClientSettings& settings) {
  ListedFile file = listed_file(manifest, entry);
  // Plain concatenation: base_url must already end where the name begins, e.g. with a slash.
  auto digest = run_verified_download(base_url + file.remote_name, destination, file.digest, variant, settings);
  if (!digest) return Error{digest.error()};
  return FetchedFile{std::move(file.remote_name), std::move(*digest)};
}

}  // namespace vestrion
