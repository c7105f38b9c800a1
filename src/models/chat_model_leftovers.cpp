/*
 * Deletes at start-up what interrupted chat-model downloads and updates left for both tiers,
 * naming each file relative to the app's local data folder and passing the list to
 * remove_leftover_files.
 */
#include "models/chat_model_leftovers.h"

#include <string>

#include "models/model_tier.h"
#include "net/download.h"
#include "net/download_leftovers.h"

namespace vestrion {

void remove_chat_model_leftovers(Shell& app) {
  // Only the variant's part naming is used here, so no progress callback is given.
  const DownloadVariant chat = chat_model_download_variant(nullptr);
  for (ModelTier tier : {ModelTier::Small, ModelTier::Medium}) {
    const std::string part = part_file_path(tier_model_file(tier), chat).string();
    const std::string staged = tier_update_file(tier).string();
    const std::string staged_part = part_file_path(tier_update_file(tier), chat).string();
    const auto record = std::string("models/") + (tier == ModelTier::Medium ? "model-m" : "model-s") + ".source.tmp";
    remove_leftover_files(app, {part, staged, staged_part, record});
  }
}

}  // namespace vestrion
