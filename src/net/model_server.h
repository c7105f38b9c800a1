// The model server: the HTTP client settings of every request to it, and the manifest
// "model-manifest.json" with the record read from it. Its base address comes from the Env.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"

namespace vestrion {

// A client made for one request. operation_timeout bounds, from the moment the request is sent,
// the wait for the final response head (connecting and redirects included), then each single read
// of the body (downloads) or the read of the whole body (the manifest). No bound on a whole
// download that keeps delivering data, unless it stays below low_speed for its whole window.
struct ClientSettings {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds operation_timeout;
  LowSpeedLimit low_speed{};
};

inline constexpr ClientSettings kManifestClientSettings{std::chrono::seconds(15),
                                                        std::chrono::seconds(30)};
inline constexpr ClientSettings kDownloadClientSettings{std::chrono::seconds(30),
                                                        std::chrono::seconds(30),
                                                        kDownloadLowSpeedLimit};

// The download client with the Env's low-speed limit.
inline ClientSettings download_client_settings(Env& env) {
  ClientSettings settings = kDownloadClientSettings;
  settings.low_speed = env.download_low_speed_limit();
  return settings;
}

inline constexpr std::string_view kManifestFileName = "model-manifest.json";

// The largest manifest body read: a real manifest is well under a kilobyte, and a server that
// sends more (by its announced length or by what arrives) has sent no manifest.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// Ten independent optional texts, exactly as the JSON gave them; nothing trimmed or validated here
// (callers check names with is_valid_model_file_name before putting them in a URL).
struct ModelManifest {
  std::optional<std::string> small;
  std::optional<std::string> medium;
  std::optional<std::string> small_h;
  std::optional<std::string> medium_h;
  std::optional<std::string> embed;
  std::optional<std::string> embed_h;
  std::optional<std::string> tts;
  std::optional<std::string> tts_h;
  std::optional<std::string> tts_json;
  std::optional<std::string> tts_json_h;

  bool operator==(const ModelManifest&) const = default;
};

// A remote file name that goes into a URL as it is: not empty, not starting with ".", and only ASCII
// letters, digits, "-", "." and "_". The callers add their own rules (a chat model's ".gguf").
bool is_plain_file_name(std::string_view name);

// Strict reading of the manifest's text (object with the ten keys, or an array of exactly ten
// strings or nulls in the order of the fields above). Invalid UTF-8 is replaced by U+FFFD first.
std::optional<ModelManifest> read_model_manifest(std::string_view text);

// One GET of base_url + "model-manifest.json", read strictly. Any failure (client, connection,
// time-out, too many redirects, status 400-599, a body over kMaxManifestBytes, unreadable body)
// gives nullopt, silently; a body over the bound is dropped as soon as it is announced or seen.
// Blocks the calling thread for the whole request: run it on the blocking pool. Keeps no state;
// any number of calls may run at once.
std::optional<ModelManifest> fetch_model_manifest(
    const std::string& base_url, const ClientSettings& settings = kManifestClientSettings);

}  // namespace vestrion
