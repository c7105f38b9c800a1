// libFuzzer target: the flat records the core reads from outside, each read from the same bytes:
// the model manifest (from the model server), settings.json's tier and the local model record
// (from AppLocalData). None may throw or crash; whatever one accepts, written again (the object
// form, the array form, and for the local model record the program's own writer) reads back equal.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "models/model_tier.h"
#include "net/model_server.h"

namespace {

using nlohmann::json;
using vestrion::fuzz::check;

json text_or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

void manifest(std::string_view text) {
  const auto read = vestrion::read_model_manifest(text);
  if (!read) return;
  const std::optional<std::string>* fields[] = {&read->small, &read->medium, &read->small_h, &read->medium_h,
                                                &read->embed, &read->embed_h, &read->tts, &read->tts_h,
                                                &read->tts_json, &read->tts_json_h};
  const char* keys[] = {"small", "medium", "small-h", "medium-h", "embed", "embed-h", "tts", "tts-h", "tts-json",
                        "tts-json-h"};
  json object = json::object();
  json array = json::array();
  for (size_t i = 0; i < std::size(fields); ++i) {
    object[keys[i]] = text_or_null(*fields[i]);
    array.push_back(text_or_null(*fields[i]));
  }
  check(vestrion::read_model_manifest(object.dump()) == read, "an accepted manifest reads back from its object form");
  check(vestrion::read_model_manifest(array.dump()) == read, "an accepted manifest reads back from its array form");
}

void settings(std::string_view text) {
  const auto read = vestrion::read_app_settings(text);
  if (!read) return;
  const auto again = vestrion::read_app_settings(json{{"modelTier", read->modelTier}}.dump());
  check(again && again->modelTier == read->modelTier, "accepted settings read back from their object form");
  const auto as_array = vestrion::read_app_settings(json::array({read->modelTier}).dump());
  check(as_array && as_array->modelTier == read->modelTier, "accepted settings read back from their array form");
}

void local_model(std::string_view text) {
  const auto read = vestrion::read_local_model(text);
  if (!read) return;
  const auto again = vestrion::read_local_model(vestrion::local_model_json(*read));
  check(again && again->tier == read->tier && again->file == read->file && again->hash == read->hash,
        "an accepted local model record reads back from what the program writes");
  const auto as_array = vestrion::read_local_model(json::array({read->tier, read->file, read->hash}).dump());
  check(as_array && as_array->tier == read->tier && as_array->file == read->file && as_array->hash == read->hash,
        "an accepted local model record reads back from its array form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vestrion::fuzz::as_text(data, size);
  manifest(text);
  settings(text);
  local_model(text);
  return 0;
}
