// The chat model of the older single-file layout (models/main.gguf and models/main.source under
// AppLocalData), moved once at start-up to the names of its tier.
#pragma once

#include <filesystem>
#include <optional>

#include "bridge/shell.h"

namespace vestrion {

// Moves AppLocalData models/main.gguf and models/main.source to the names of the tier that the
// legacy record names exactly ("small"/"medium"), else of auto_tier_by_ram. Never overwrites a
// target; every failure is silent. The files beside the executable are never moved.
void migrate_legacy_model(Shell& app);

// Renames source to target when both are given, source exists and nothing exists at target.
// Reports nothing.
void rename_if_absent(const std::optional<std::filesystem::path>& source,
                      const std::optional<std::filesystem::path>& target);

}  // namespace vestrion
