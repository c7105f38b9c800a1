/*
 * Serves the interface files compiled into the program. A generated table holds each file
 * Brotli-compressed together with its original size. find locates an entry in one probe through a
 * displacement-based perfect hash, get decompresses that entry into a new buffer, and
 * serve_request maps a URL path onto candidate file names and a MIME type.
 */
#include "shell/embedded_assets.h"

#include "base/utf8.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

#include "base/no_destructor.h"

namespace vestrion {

namespace generated {
// Generated from out/ by embed-assets (cmake/assets.cmake), in library vestrion_assets.
extern const EmbeddedTable interface_files;
}  // namespace generated

const EmbeddedAssets& EmbeddedAssets::instance() {
  // Built on first use around the generated table and never destroyed, so references returned here
  // stay valid until the process exits.
  static const NoDestructor<EmbeddedAssets> store(generated::interface_files);
  return *store;
}

const EmbeddedEntry* EmbeddedAssets::find(std::string_view path) const {
  const EmbeddedTable& t = *table_;
  if (t.slots.empty()) return nullptr;
  // The path is hashed with the table's key; the bucket part picks a displacement pair, which
  // yields the single slot to check.
  const EmbeddedHashParts parts = embedded_hash_parts(embedded_path_hash(t.key, path));
  const auto& [d0, d1] = t.displacements[parts.bucket % t.displacements.size()];
  const uint32_t slot =
      embedded_displaced_slot(parts, d0, d1, static_cast<uint32_t>(t.slots.size()));
  const EmbeddedEntry& entry = t.entries[t.slots[slot]];
  // Any string hashes to some slot, so a path that is not in the table lands on another entry; the
  // path comparison rejects it.
  return entry.file.path == path ? &entry : nullptr;
}

std::optional<std::vector<uint8_t>> EmbeddedAssets::get(std::string_view path) const {
  const EmbeddedEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  // The buffer is sized to the recorded original length, and a result of any other length is
  // refused too.
  std::vector<uint8_t> bytes(entry->size);
  size_t decoded_size = bytes.size();
  const auto& stored = entry->file.stored;
  // The generator compressed these very bytes, so a failure means the program itself is damaged.
  if (BrotliDecoderDecompress(stored.size(), stored.data(), &decoded_size, bytes.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded_size != bytes.size()) {
    return std::nullopt;
  }
  return bytes;
}

std::vector<EmbeddedFile> EmbeddedAssets::list() const {
  std::vector<EmbeddedFile> files;
  files.reserve(table_->entries.size());
  for (const EmbeddedEntry& entry : table_->entries) files.push_back(entry.file);
  return files;
}

std::vector<std::string> EmbeddedAssets::digests_for_page(std::string_view page) const {
  return {table_->script_digests.begin(), table_->script_digests.end()};
}


std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"wasm", "application/wasm"},
  };
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // Only the name after the last slash is searched, so a dot in a folder name is not taken for
    // an extension; lower-casing makes "INDEX.HTML" text/html.
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : kTypes) {
      if (ext == known) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<ServedFile> serve_request(const EmbeddedAssets& store,
                                        std::string_view request_path) {
  // One trailing slash is dropped, so "/docs/" and "/docs" are the same route; "" and "/" become
  // index.html.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // The single-page export has no file per route: "/x" is x.html or x/index.html, and a route it
  // does not know at all is left to the application page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  // For "/about" the candidates are tried as /about, /about.html, /about/index.html, then
  // /index.html, and the first that decodes wins; nullopt means none of the four could be read.
  for (const std::string& candidate : candidates) {
    if (auto bytes = store.get(candidate)) {
      return ServedFile{candidate, std::move(*bytes), std::string(content_type_for(candidate))};
    }
  }
  return std::nullopt;
}

}  // namespace vestrion
