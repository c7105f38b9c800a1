// embed-assets FOLDER OUT_CPP OUT_BLOB NAME
//
// Builds the embedded store of every file under FOLDER: each distinct content compressed once
// with Brotli into OUT_BLOB, and OUT_CPP defining `const vestrion::EmbeddedTable
// vestrion::generated::NAME` (the paths, a perfect-hash table over them and the script digests),
// which pulls OUT_BLOB in with .incbin so that a store of many megabytes compiles in no time.
// The same folder always gives the same two files.
#include "shell/embedded_assets.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vestrion::EmbeddedHashParts;

namespace {

constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindowBits = 22;
constexpr uint32_t kPathsPerBucket = 5;
// Each try of a key is cheap and a working one is almost always among the first few; the limit
// only turns a broken hash into a build error instead of a hang.
constexpr uint64_t kKeysToTry = 10000;

struct SourceFile {
  std::string path;     // "/" + path relative to the folder, forward slashes
  size_t content = 0;   // index into the distinct contents
};

struct Content {
  std::string bytes;
  std::string compressed;
  size_t offset = 0;    // in the blob
};

struct PathTable {
  uint64_t key = 0;
  std::vector<std::array<uint32_t, 2>> displacements;
  std::vector<uint32_t> slots;  // slot -> index of the path
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::move(bytes).str();
}

// A build stopped in the middle must not leave a cut-off output that looks up to date.
void write_file(const fs::path& file, std::string_view bytes) {
  const fs::path temp = file.string() + ".tmp";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + temp.string());
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) throw std::runtime_error("cannot rename " + temp.string() + " to " + file.string() + ": " + ec.message());
}

// Byte order of the paths, so the listing never depends on the file system or the locale.
std::vector<SourceFile> collect_files(const fs::path& folder, std::vector<Content>& contents) {
  std::vector<std::pair<std::string, fs::path>> found;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    // Lexically: a file that is a link to elsewhere keeps its own place in the folder.
    found.emplace_back("/" + item.path().lexically_relative(folder).generic_string(), item.path());
  }
  std::sort(found.begin(), found.end());

  std::map<std::string, size_t> content_index;
  std::vector<SourceFile> files;
  for (const auto& [path, file] : found) {
    std::string bytes = read_file(file);
    auto [it, added] = content_index.try_emplace(bytes, contents.size());
    if (added) contents.push_back(Content{std::move(bytes), {}, 0});
    files.push_back(SourceFile{path, it->second});
  }
  return files;
}

std::string brotli_compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  size_t size = out.size();
  if (out.empty() ||
      !BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Quality 11 is slow; the contents are independent, so every core takes its share.
void compress_all(std::vector<Content>& contents) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t i; (i = next++) < contents.size();) {
      try {
        contents[i].compressed = brotli_compress(contents[i].bytes);
      } catch (const std::exception&) {
        failed = true;
      }
    }
  };
  const size_t workers =
      std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::max<size_t>(contents.size(), 1));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  if (failed) throw std::runtime_error("Brotli compression failed");
}

std::string script_digest(const std::string& bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
  char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(reinterpret_cast<uint8_t*>(base64), digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(base64) + "'";
}

// Hash and displace: the paths fall into buckets of about five; the fullest buckets are placed
// first, each with the first displacement pair that sends all its paths to free slots. A key for
// which some bucket cannot be placed is abandoned for the next one.
std::optional<PathTable> try_key(const std::vector<SourceFile>& files, uint64_t key) {
  const auto n = static_cast<uint32_t>(files.size());
  const uint32_t bucket_count = (n + kPathsPerBucket - 1) / kPathsPerBucket;
  std::vector<EmbeddedHashParts> parts;
  std::vector<std::vector<uint32_t>> buckets(bucket_count);
  for (uint32_t i = 0; i < n; ++i) {
    parts.push_back(vestrion::embedded_hash_parts(vestrion::embedded_path_hash(key, files[i].path)));
    buckets[parts.back().bucket % bucket_count].push_back(i);
  }
  std::vector<uint32_t> order(bucket_count);
  for (uint32_t b = 0; b < bucket_count; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  constexpr uint32_t kFree = UINT32_MAX;
  PathTable table{key, std::vector<std::array<uint32_t, 2>>(bucket_count, {0, 0}),
                  std::vector<uint32_t>(n, kFree)};
  std::vector<uint32_t> tried;
  for (uint32_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) continue;
    bool placed = false;
    for (uint32_t d0 = 0; d0 < n && !placed; ++d0) {
      for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        tried.clear();
        for (uint32_t m : members) {
          const uint32_t slot = vestrion::embedded_displaced_slot(parts[m], d0, d1, n);
          if (table.slots[slot] != kFree ||
              std::find(tried.begin(), tried.end(), slot) != tried.end()) {
            break;
          }
          tried.push_back(slot);
        }
        if (tried.size() != members.size()) continue;
        for (size_t k = 0; k < members.size(); ++k) table.slots[tried[k]] = members[k];
        table.displacements[b] = {d0, d1};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return table;
}

PathTable build_path_table(const std::vector<SourceFile>& files) {
  for (uint64_t key = 0; key < kKeysToTry; ++key) {
    if (auto table = try_key(files, key)) return *table;
  }
  throw std::runtime_error("no hash key gives a perfect table for these paths");
}

// The lookup takes the table on trust, so a path that does not find itself must stop the build.
void check_path_table(const PathTable& table, const std::vector<SourceFile>& files) {
  for (uint32_t i = 0; i < files.size(); ++i) {
    const auto parts =
        vestrion::embedded_hash_parts(vestrion::embedded_path_hash(table.key, files[i].path));
    const auto& [d0, d1] = table.displacements[parts.bucket % table.displacements.size()];
    const uint32_t slot = vestrion::embedded_displaced_slot(
        parts, d0, d1, static_cast<uint32_t>(table.slots.size()));
    if (table.slots[slot] != i) throw std::runtime_error("table misplaces " + files[i].path);
  }
}

// Octal escapes are never extended by the character after them, unlike \x escapes.
std::string cxx_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\' || c == '?') {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string cxx_string_view(std::string_view text) {
  return "std::string_view(" + cxx_string(text) + ", " + std::to_string(text.size()) + ")";
}

std::string asm_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string generate_source(const std::string& name, const fs::path& blob_file, size_t blob_size,
                            const std::vector<SourceFile>& files,
                            const std::vector<Content>& contents, const PathTable& table,
                            const std::vector<std::string>& digests) {
  const std::string blob = "vestrion_embedded_" + name;
  std::ostringstream s;
  s << "// Generated by embed-assets; do not edit.\n"
       "#include \"shell/embedded_assets.h\"\n\n";
  const std::string assembly = ".section .rodata." + blob + ",\"a\",@progbits\n.balign 16\n.globl " +
                               blob + "\n.hidden " + blob + "\n.type " + blob + ", @object\n" +
                               blob + ":\n.incbin " + asm_string(fs::absolute(blob_file).string()) +
                               "\n.size " + blob + ", " + std::to_string(blob_size) + "\n.previous\n";
  s << "asm(" << cxx_string(assembly) << ");\n\n";
  s << "extern \"C\" __attribute__((visibility(\"hidden\"))) const uint8_t " << blob << "["
    << blob_size << "];\n\n";
  s << "namespace vestrion::generated {\nnamespace {\n\n";
  if (!files.empty()) {
    s << "constexpr std::array<uint32_t, 2> kDisplacements[] = {\n";
    for (const auto& [d0, d1] : table.displacements) s << "    {" << d0 << ", " << d1 << "},\n";
    s << "};\n\nconstexpr uint32_t kSlots[] = {\n";
    for (uint32_t index : table.slots) s << "    " << index << ",\n";
    s << "};\n\nconstexpr EmbeddedEntry kEntries[] = {\n";
    for (const SourceFile& file : files) {
      const Content& c = contents[file.content];
      s << "    {{" << cxx_string_view(file.path) << ", {" << blob << " + " << c.offset << ", "
        << c.compressed.size() << "}}, " << c.bytes.size() << "},\n";
    }
    s << "};\n\n";
  }
  if (!digests.empty()) {
    s << "constexpr std::string_view kScriptDigests[] = {\n";
    for (const std::string& digest : digests) s << "    " << cxx_string_view(digest) << ",\n";
    s << "};\n\n";
  }
  s << "}  // namespace\n\n";
  char key[32];
  std::snprintf(key, sizeof key, "0x%016llxull", static_cast<unsigned long long>(table.key));
  const char* const none = "{}";
  s << "extern const EmbeddedTable " << name << ";\n"
    << "constexpr EmbeddedTable " << name << " = {" << key << ", "
    << (files.empty() ? none : "kDisplacements") << ", " << (files.empty() ? none : "kSlots")
    << ", " << (files.empty() ? none : "kEntries") << ", "
    << (digests.empty() ? none : "kScriptDigests") << "};\n\n";
  s << "}  // namespace vestrion::generated\n";
  return std::move(s).str();
}

bool is_identifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || !is_identifier(argv[4])) {
    std::cerr << "usage: embed-assets FOLDER OUT_CPP OUT_BLOB NAME (NAME a C++ identifier)\n";
    return 2;
  }
  try {
    const fs::path folder = argv[1];
    std::vector<Content> contents;
    const std::vector<SourceFile> files = collect_files(folder, contents);
    compress_all(contents);

    std::string blob;
    for (Content& c : contents) {
      c.offset = blob.size();
      blob += c.compressed;
    }
    // The assembler needs a symbol with a size even for an empty folder.
    if (blob.empty()) blob.push_back('\0');

    std::vector<std::string> digests;
    for (const SourceFile& file : files) {
      if (file.path.ends_with(".js")) digests.push_back(script_digest(contents[file.content].bytes));
    }

    PathTable table;
    if (!files.empty()) {
      table = build_path_table(files);
      check_path_table(table, files);
    }

    write_file(argv[3], blob);
    write_file(argv[2],
               generate_source(argv[4], argv[3], blob.size(), files, contents, table, digests));
  } catch (const std::exception& e) {
    std::cerr << "embed-assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
