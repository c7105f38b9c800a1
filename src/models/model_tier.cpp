/*
 * Maps tiers to fixed file names and texts, decides the effective tier from settings.json or the
 * memory size, and searches for an existing model file. The LocalModel record is written
 * atomically by write_model_source and parsed strictly; read_app_settings and read_local_model
 * share read_strict_record with the field tables below.
 */
#include "models/model_tier.h"

#include <system_error>

#include "base/files.h"
#include "base/strict_json.h"
#include "documents/documents.h"
#include "net/model_files.h"
#include "net/model_server.h"

namespace vestrion {
namespace {

// 2^34 bytes is 16 GiB; the comparison is >=, so exactly 16 GiB already selects Medium.
constexpr uint64_t kMediumTierMemory = uint64_t{1} << 34;

constexpr StrictField kAppSettingsFields[] = {{"modelTier"}};
constexpr StrictRecord kAppSettingsRecord{kAppSettingsFields, 0, 1};

constexpr StrictField kLocalModelFields[] = {{"tier", true}, {"file", true}, {"hash"}};
constexpr StrictRecord kLocalModelRecord{kLocalModelFields, 2, 3};

}  // namespace

// Every tier other than Medium, Automatic included, gives "small".
std::string_view tier_text(ModelTier tier) { return tier == ModelTier::Medium ? "medium" : "small"; }

std::filesystem::path tier_model_file(ModelTier tier) {
  return tier == ModelTier::Medium ? "models/model-m.gguf" : "models/model-s.gguf";
}

std::filesystem::path tier_update_file(ModelTier tier) {
  return tier == ModelTier::Medium ? "models/model-m.update.gguf" : "models/model-s.update.gguf";
}

std::string_view tier_default_remote_name(ModelTier tier) {
  return tier == ModelTier::Medium ? "model-m.gguf" : "model-s.gguf";
}

ModelTier read_model_tier(Shell& app) {
  auto path = settings_path(app);
  if (!path) return ModelTier::Automatic;
  auto text = read_whole_file(*path);
  if (!text || !is_valid_utf8(*text)) return ModelTier::Automatic;
  auto settings = read_app_settings(*text);
  if (!settings) return ModelTier::Automatic;
  // The comparison is exact: "Medium" or " small" falls through to Automatic, as does a missing
  // field, which read_app_settings turns into "".
  if (settings->modelTier == "small") return ModelTier::Small;
  if (settings->modelTier == "medium") return ModelTier::Medium;
  return ModelTier::Automatic;
}

ModelTier auto_tier_by_ram(Env& env) {
  return env.total_physical_memory() >= kMediumTierMemory ? ModelTier::Medium : ModelTier::Small;
}

ModelTier effective_model_tier(Shell& app) {
  const ModelTier tier = read_model_tier(app);
  return tier == ModelTier::Automatic ? auto_tier_by_ram(app.env()) : tier;
}

std::optional<std::filesystem::path> find_main_model_file(Shell& app, ModelTier tier) {
  if (auto found = find_model_file(app, tier_model_file(tier))) return found;
  auto exe = app.base_dir(BaseDir::Executable);
  if (!exe) return std::nullopt;
  // These older names are looked for only beside the executable, never under AppLocalData.
  for (const char* legacy : {"models/main.gguf", "main.gguf"}) {
    auto path = *exe / legacy;
    if (exists_on_disk(path)) return path;
  }
  return std::nullopt;
}

bool is_valid_model_file_name(std::string_view name) {
  // ".gguf" is five characters, so the size test demands at least one before it: "x.gguf" passes,
  // ".gguf" alone fails.
  return is_plain_file_name(name) && name.size() >= 6 && name.ends_with(".gguf");
}

std::optional<std::filesystem::path> model_source_path(Shell& app, ModelTier tier) {
  auto path = app.resolve(BaseDir::AppLocalData,
                          tier == ModelTier::Medium ? "models/model-m.source" : "models/model-s.source");
  if (!path) return std::nullopt;
  return *path;
}

std::string local_model_json(const LocalModel& record) {
  nlohmann::ordered_json out;
  out["tier"] = record.tier;
  out["file"] = record.file;
  out["hash"] = record.hash;
  return out.dump();
}

void write_model_source(Shell& app, ModelTier tier, const std::string& file, const std::string& hash) {
  auto path = model_source_path(app, tier);
  if (!path) return;
  std::error_code ec;
  // Without the models folder nothing is written, and the error code is dropped along with the
  // result.
  if (!std::filesystem::is_directory(path->parent_path(), ec)) return;
  // Replaced whole: a process killed while writing it must not leave a torn record under its name.
  (void)write_file_atomically(*path, local_model_json(LocalModel{std::string(tier_text(tier)), file, hash}));
}

std::optional<AppSettings> read_app_settings(std::string_view text) {
  auto values = read_strict_record(text, kAppSettingsRecord);
  if (!values) return std::nullopt;
  return AppSettings{(*values)[0].value_or("")};
}

std::optional<LocalModel> read_local_model(std::string_view text) {
  auto values = read_strict_record(text, kLocalModelRecord);
  // tier and file are both required here; a record missing either is rejected as a whole.
  if (!values || !(*values)[0] || !(*values)[1]) return std::nullopt;
  // A record without hash reads back with an empty one, which local_digest treats as no digest.
  return LocalModel{*(*values)[0], *(*values)[1], (*values)[2].value_or("")};
}

}  // namespace vestrion
