// Makes sure the chat model is loaded into model_slot: picks the tier, finds the tier's file or
// downloads it with progress events, and loads it (every layer on the GPU, else none).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <llama-cpp.h>

#include "bridge/shell.h"
#include "models/gpu_device.h"
#include "models/model_status.h"
#include "models/model_tier.h"
#include "net/model_files.h"

namespace vestrion {

// Blocking; runs on the blocking pool. Takes model_slot for the whole call (lock order: the slot,
// then the status mutex). Sends only the downloading and loading states, never ready or failed.
// The first success of the run notifies the first-load listeners (model_runtime.h), then registers
// the Env's fast exit.
// REQUIRES: AppState registered (setup_app has run).
Status ensure_main_model(Shell& app);

// The name the record keeps and the file's SHA-256 digest text.
using FetchedChatModel = FetchedFile;

// Where the manifest names the tier's chat model and its digest, and the name fetched without one.
ManifestEntry chat_model_entry(ModelTier tier);

// Downloads the tier's chat model as the manifest names it (else the tier's default name) into
// destination with the verified download (the chat model's texts; without a digest the file must
// pass the GGUF pre-check). on_piece as DownloadVariant::on_piece. Writes no record and sends no
// status. Blocking; takes no lock. REQUIRES: destination's folder exists.
Result<FetchedChatModel> fetch_chat_model(Shell& app, ModelTier tier, const std::filesystem::path& destination,
                                          std::function<void(uint64_t downloaded, uint64_t total)> on_piece);

// One llama.cpp load of a GGUF file with default parameters and the placement's layers and devices.
// Errors (the loader's own words): "null result from llama cpp", "failed to convert path {} to
// str", "null byte in string {}". Blocking; takes no lock.
Result<llama_model_ptr> load_model_file(const std::filesystem::path& path, ModelPlacement placement);

// "load_from_file({path}): {error}".
std::string format_load_error(const std::filesystem::path& path, const std::string& error);

// The progress rule of the chat-model download: an event every 8 MiB and at the announced total.
class DownloadProgress {
 public:
  // Starts from the downloading (0, 0, 0) event that the caller has sent.
  DownloadProgress() = default;
  // The event to send after a piece has been counted, if any.
  std::optional<ModelDownloading> after_piece(uint64_t downloaded, uint64_t total);

 private:
  uint64_t last_ = 0;
};

}  // namespace vestrion
