// The chat model's tier (small or medium), its fixed local file names, the search for an existing
// model file, the manifest file-name rule and the LocalModel record. No state and no visible
// failure: every failure maps to a default (automatic, small, nothing found, no record).
// Thread-safe; reads the settings, the memory figure and the disk anew at every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/shell.h"

namespace vestrion {

enum class ModelTier { Small, Medium, Automatic };

// settings.json as model management reads it: only `modelTier` (empty when missing).
struct AppSettings {
  std::string modelTier;
};

// The record beside a downloaded or hashed chat model (models/model-X.source, AppLocalData only).
struct LocalModel {
  std::string tier;
  std::string file;
  std::string hash;  // may be empty when read back
};

// "small" / "medium"; Automatic never reaches here (callers pass an effective tier).
std::string_view tier_text(ModelTier tier);
// "models/model-s.gguf" / "models/model-m.gguf", relative to a base folder.
std::filesystem::path tier_model_file(ModelTier tier);
// "models/model-s.update.gguf" / "models/model-m.update.gguf": where an update is downloaded and
// verified beside the working model before it replaces it (AppLocalData only).
std::filesystem::path tier_update_file(ModelTier tier);
// "model-s.gguf" / "model-m.gguf": the remote name when the manifest gives none or a bad one.
std::string_view tier_default_remote_name(ModelTier tier);

// The tier setting of settings.json: Small, Medium or Automatic (also for any failure).
ModelTier read_model_tier(Shell& app);

// Medium when the Env's total physical memory is at least 2^34 bytes; Small otherwise (a failed
// query too).
ModelTier auto_tier_by_ram(Env& env);

// Small or Medium: the setting, with Automatic decided by auto_tier_by_ram.
ModelTier effective_model_tier(Shell& app);

// The first existing candidate of an effective tier: AppLocalData, Resource, the executable's
// folder with the tier's name, then the executable's models/main.gguf and main.gguf.
// A folder of that name counts as existing.
std::optional<std::filesystem::path> find_main_model_file(Shell& app, ModelTier tier);

// Whether a manifest's file name may be appended to the server address and stored as a record.
bool is_valid_model_file_name(std::string_view name);

// AppLocalData models/model-s.source or models/model-m.source; nothing when unresolvable.
std::optional<std::filesystem::path> model_source_path(Shell& app, ModelTier tier);

// Writes {"tier":…,"file":…,"hash":…} compact to the record's path, replacing the record whole
// (written beside it under ".tmp", synced, renamed). Never creates the models folder; every
// failure is ignored.
void write_model_source(Shell& app, ModelTier tier, const std::string& file, const std::string& hash);

// The compact text that write_model_source writes.
std::string local_model_json(const LocalModel& record);

// Parses a LocalModel strictly (object or array form); nothing on any fault.
std::optional<LocalModel> read_local_model(std::string_view text);

// Parses AppSettings strictly (object or array form); nothing on any fault.
std::optional<AppSettings> read_app_settings(std::string_view text);

}  // namespace vestrion
