#include "models/update_check.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/sha256.h"
#include "models/app_state.h"
#include "models/model_loader.h"
#include "models/model_tier.h"
#include "net/download.h"
#include "net/model_server.h"

namespace vestrion {
namespace {

constexpr size_t kHashBufferSize = 1024 * 1024;

std::optional<LocalModel> read_old_record(Shell& app, ModelTier tier) {
  auto path = model_source_path(app, tier);
  if (!path) return std::nullopt;
  auto text = read_whole_file(*path);
  if (!text) return std::nullopt;
  return read_local_model(*text);
}

// SHA-256 of the whole file, read 1 MiB at a time; nothing when it cannot be read to the end.
std::optional<std::string> hash_file(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::vector<char> buffer(kHashBufferSize);
  Sha256 running;
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0) running.update(buffer.data(), n);
    if (n < buffer.size()) {
      if (std::ferror(file.get())) return std::nullopt;
      break;
    }
  }
  return sha256_hex(running);
}

// The local digest: the record's when it has one, else the file's (then recorded for next time).
std::optional<std::string> local_digest(Shell& app, ModelTier tier, const std::optional<LocalModel>& old_record,
                                        const ModelManifest& manifest) {
  if (old_record && !old_record->hash.empty()) return old_record->hash;
  auto path = app.resolve(BaseDir::AppLocalData, tier_model_file(tier));
  if (!path) return std::nullopt;
  auto digest = hash_file(*path);
  if (!digest) return std::nullopt;
  write_model_source(app, tier, listed_file(&manifest, chat_model_entry(tier)).remote_name, *digest);
  return digest;
}

}  // namespace

void notify_model_update(Shell& app, const std::string& text) {
  {
    PoisonGuard guard(app_state(app).pending_update);
    if (!guard.poisoned()) *guard = text;
  }
  app.emit(kModelUpdateEvent, json(text));
}

void check_model_update(Shell& app) {
  const auto manifest = fetch_model_manifest(app.env().model_base_url());
  if (!manifest) return;
  const ModelTier tier = effective_model_tier(app);
  const auto old_record = read_old_record(app, tier);
  const auto digest = local_digest(app, tier, old_record, *manifest);
  if (!digest) return;

  const bool medium = tier == ModelTier::Medium;
  const auto& expected = medium ? manifest->medium_h : manifest->small_h;
  if (expected) {
    if (!digest_matches(*expected, *digest)) notify_model_update(app, *expected);
    return;
  }
  // Without a digest only a changed file name can tell; compared with the record as it was read.
  const auto& name = medium ? manifest->medium : manifest->small;
  if (old_record && name && is_valid_model_file_name(*name) && *name != old_record->file)
    notify_model_update(app, *name);
}

}  // namespace vestrion
