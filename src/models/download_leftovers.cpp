/*
 * Deletes leftover files named relative to the app's local data folder.
 * remove_chat_model_leftovers supplies the chat model's names for both tiers.
 */
#include "models/download_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "models/download.h"
#include "models/model_tier.h"

namespace vestrion {

void remove_leftover_files(Shell& app, std::initializer_list<std::string_view> relative_names) {
  for (std::string_view name : relative_names) {
    auto path = app.resolve(BaseDir::AppLocalData, name);
    struct stat st {};
    // lstat judges a link itself without following it, so only regular files are unlinked. A name
    // that does not resolve, a missing file or a failed unlink is passed over.
    if (path && ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path->c_str());
  }
}

void remove_chat_model_leftovers(Shell& app) {
  const DownloadVariant chat = chat_model_download_variant(nullptr);
  for (ModelTier tier : {ModelTier::Small, ModelTier::Medium}) {
    const std::string part = part_file_path(tier_model_file(tier), chat).string();
    const std::string staged = tier_update_file(tier).string();
    const std::string staged_part = part_file_path(tier_update_file(tier), chat).string();
    // For the Medium tier this gives "models/model-m.source.tmp".
    const auto record = std::string("models/") + (tier == ModelTier::Medium ? "model-m" : "model-s") + ".source.tmp";
    remove_leftover_files(app, {part, staged, staged_part, record});
  }
}

}  // namespace vestrion
