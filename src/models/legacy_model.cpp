/*
 * Moves the chat model of the old single-file layout under AppLocalData to the names of its tier,
 * picking the tier from the legacy record or from memory size. Every step returns quietly when a
 * path cannot be resolved, a file is missing or a rename fails.
 */
#include "models/legacy_model.h"

#include <system_error>

#include "base/files.h"
#include "models/model_tier.h"

namespace vestrion {
namespace {

std::optional<std::filesystem::path> app_local(Shell& app, const std::filesystem::path& rel) {
  auto path = app.resolve(BaseDir::AppLocalData, rel);
  // The resolve error is dropped; callers treat an unresolved path as absent.
  if (!path) return std::nullopt;
  return *path;
}

ModelTier legacy_tier(Shell& app) {
  if (auto source = app_local(app, "models/main.source")) {
    if (auto text = read_whole_file(*source)) {
      if (auto record = read_local_model(*text)) {
        // Exact texts only: "Medium" or " small" fall back to the memory rule.
        if (record->tier == "medium") return ModelTier::Medium;
        if (record->tier == "small") return ModelTier::Small;
      }
    }
  }
  return auto_tier_by_ram(app.env());
}

}  // namespace

void rename_if_absent(const std::optional<std::filesystem::path>& source,
                      const std::optional<std::filesystem::path>& target) {
  if (!source || !target) return;
  // Never overwrites: an existing target leaves the source where it is.
  if (!exists_on_disk(*source) || exists_on_disk(*target)) return;
  std::error_code ec;
  // The error_code form keeps a failed rename from throwing; the failure is ignored.
  std::filesystem::rename(*source, *target, ec);
}

void migrate_legacy_model(Shell& app) {
  auto legacy_model = app_local(app, "models/main.gguf");
  // Without the legacy model file nothing moves, even when main.source exists.
  if (!legacy_model || !exists_on_disk(*legacy_model)) return;
  // Read before main.source is renamed, since legacy_tier reads that file.
  const ModelTier tier = legacy_tier(app);
  rename_if_absent(app_local(app, "models/main.gguf"), app_local(app, tier_model_file(tier)));
  rename_if_absent(app_local(app, "models/main.source"), model_source_path(app, tier));
}

}  // namespace vestrion
