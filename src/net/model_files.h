// What the chat model, the embedding model and the voice share on their way to the disk: the
// folders a model file is looked for in before anything is downloaded, and the way the manifest
// picks the remote name and the digest of the file that is downloaded.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/shell.h"
#include "net/download.h"
#include "net/model_server.h"

namespace vestrion {

// Where a model file is looked for, in order: the user's data folder (where downloads go), the
// installed resources, the executable's folder.
inline constexpr BaseDir kModelFileFolders[] = {BaseDir::AppLocalData, BaseDir::Resource, BaseDir::Executable};

// The first of kModelFileFolders under which every one of names (relative paths) exists, with the
// paths in the order of names. A folder that cannot be resolved, or a path whose metadata cannot
// be read, is passed over; a folder of a file's name counts as existing. Opens nothing.
std::optional<std::vector<std::filesystem::path>> find_model_files(
    Shell& app, std::initializer_list<std::filesystem::path> names);

// find_model_files for one name.
std::optional<std::filesystem::path> find_model_file(Shell& app, const std::filesystem::path& name);

// One file the manifest may list: the fields with its remote name and its digest, the name fetched
// when the manifest names none or one that valid_name refuses.
struct ManifestEntry {
  std::optional<std::string> ModelManifest::*name;
  std::optional<std::string> ModelManifest::*digest;
  std::string_view default_name;
  bool (*valid_name)(std::string_view name);
};

struct ListedFile {
  std::string remote_name;
  std::optional<std::string> digest;
};

// The name and the digest that entry gives in manifest (null: no manifest). The digest binds even
// when the name beside it was refused and the default name is fetched.
ListedFile listed_file(const ModelManifest* manifest, const ManifestEntry& entry);

struct FetchedFile {
  std::string remote_name;  // the name fetched
  std::string digest;       // run_verified_download's digest text
};

// The verified download of base_url + listed_file(manifest, entry).remote_name into destination,
// checked against the listed digest, else by variant.check. Errors: run_verified_download's.
// Blocking; takes no lock. REQUIRES: destination's folder exists.
Result<FetchedFile> fetch_listed_file(const std::string& base_url, const ModelManifest* manifest,
                                      const ManifestEntry& entry, const std::filesystem::path& destination,
                                      const DownloadVariant& variant, const ClientSettings& settings);

}  // namespace vestrion
