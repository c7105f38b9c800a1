/*
 * Reads the model manifest in two ways: read_model_manifest turns its text into a ModelManifest
 * through the strict record reader, and fetch_model_manifest downloads it with one bounded GET
 * before handing the body to that same reader. is_plain_file_name is the name check that callers
 * apply before a manifest name goes into a URL.
 */
#include "net/model_server.h"

#include "base/strict_json.h"
#include "net/http_get.h"

namespace vestrion {
namespace {

// The order of the array form.
constexpr StrictField kManifestFields[] = {
    {"small", false, true},  {"medium", false, true}, {"small-h", false, true},
    {"medium-h", false, true}, {"embed", false, true},  {"embed-h", false, true},
    {"tts", false, true},    {"tts-h", false, true},  {"tts-json", false, true},
    {"tts-json-h", false, true},
};
constexpr StrictRecord kManifestRecord{kManifestFields, 10, 10};

}  // namespace

bool is_plain_file_name(std::string_view name) {
  // A leading dot refuses ".", ".." and hidden names; the loop then refuses "/" and every
  // non-ASCII byte.
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<ModelManifest> read_model_manifest(std::string_view text) {
  auto values = read_strict_record(utf8_lossy(text), kManifestRecord);
  if (!values) return std::nullopt;
  auto& v = *values;
  // The record's values arrive in kManifestFields order, so v[2] is "small-h" and goes to small_h.
  return ModelManifest{std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3]),
                       std::move(v[4]), std::move(v[5]), std::move(v[6]), std::move(v[7]),
                       std::move(v[8]), std::move(v[9])};
}

std::optional<ModelManifest> fetch_model_manifest(const std::string& base_url,
                                                  const ClientSettings& settings) {
  std::string body;
  HttpSink sink;
  sink.body_timeout = HttpSink::BodyTimeout::WholeBody;
  // Drops the body as soon as its announced length is over the bound, before any of it is read.
  sink.on_head = [](long, std::uint64_t total) { return total <= kMaxManifestBytes; };
  sink.on_body = [&body](std::string_view piece) {
    // Written as a subtraction so the check cannot overflow, since body.size() never exceeds
    // kMaxManifestBytes.
    if (piece.size() > kMaxManifestBytes - body.size()) return false;
    body.append(piece);
    return true;
  };
  // A truthy result from http_get is a failure, and whatever body arrived is discarded.
  if (http_get(base_url + std::string(kManifestFileName), settings, sink)) return std::nullopt;
  return read_model_manifest(body);
}

}  // namespace vestrion
