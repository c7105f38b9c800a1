// The verified download shared by every model file: the body received in pieces of at most 64 KiB,
// written into a part file beside the destination and hashed with SHA-256 as it arrives (in large
// blocks, beside the receiving: models/part_file_writer.h), checked against the announced length
// and the expected digest (or, without a digest, by the caller's check of what the file is),
// synced, and only then renamed to the destination. A destination is therefore absent or complete
// and verified; a failure removes the part file, so a failed attempt leaves the folder as it was.
//
// Only a 200 answer with a body is a file; a body with neither an announced length nor an
// expected digest is refused before anything is written, since nothing could tell a cut-off body
// or a proxy's page from the file.
//
// Threading: everything here blocks the calling thread and keeps no shared state; downloads of
// different destinations may run at once. The callers keep two downloads of one destination apart.
// A download writes and hashes on two threads of its own, joined before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sha256.h"
#include "net/model_server.h"

namespace vestrion {

inline constexpr std::size_t kDownloadReadSize = 65536;

// Proof that a file fetched without an expected digest is what its name says (a GGUF model, an
// ONNX model, a voice configuration): run on the complete part file before it takes its name.
// Its error text says why not. Empty: nothing to prove.
using FileCheck = std::function<Status(const std::filesystem::path& file)>;

// What differs between the three downloads (the voice files through download_file, the chat
// model, the embedding model). Build one with the functions below.
struct DownloadVariant {
  enum class PartName {
    AppendPart,      // "models/Piper.onnx" -> "models/Piper.onnx.part"
    GgufPartSuffix,  // "models/model-s.gguf" -> "models/model-s.gguf.part" (extension replaced)
  };
  PartName part_name = PartName::AppendPart;
  // Whether the digest text is made when no expected digest is given (it goes into a record).
  bool always_make_digest = false;
  std::string (*short_body_text)(std::string_view url, std::uint64_t downloaded,
                                 std::uint64_t total) = nullptr;
  std::string (*mismatch_text)(std::string_view url, std::string_view expected,
                               std::string_view digest_text) = nullptr;
  // Called on the downloading thread after each piece was received and counted (its bytes reach
  // the part file and the digest a block later, on the download's own threads).
  // total is the announced length, 0 when unknown. May be empty. An exception it throws ends the
  // download (part file closed and kept) and propagates to the caller.
  std::function<void(std::uint64_t downloaded, std::uint64_t total)> on_piece;
  // Run when no expected digest is given (see FileCheck); its failure reads
  // "{url}: не тот файл: {its text}".
  FileCheck check;
  // The most bytes a body without an announced length may bring before the download ends.
  std::uint64_t max_unannounced_bytes = kMaxUnannouncedBytes;
  static constexpr std::uint64_t kMaxUnannouncedBytes = std::uint64_t{64} << 30;
};

DownloadVariant file_download_variant();
// on_piece applies the chat model's progress rule (events about every 8 MiB and at the total).
DownloadVariant chat_model_download_variant(
    std::function<void(std::uint64_t downloaded, std::uint64_t total)> on_piece);
DownloadVariant embed_model_download_variant();

std::filesystem::path part_file_path(const std::filesystem::path& destination,
                                     const DownloadVariant& variant);

// Creates the destination's folder and its missing parents ("create_dir_all({}): {}").
// Every caller does this before run_verified_download; a destination without a folder is fine.
Status create_destination_folder(const std::filesystem::path& destination);

// The verified-download steps: GET url, stream into part_file_path(destination, variant), check
// length and digest (or run variant.check), sync, rename over destination. Returns the digest
// text, or "" when it was not made (no expected digest and !always_make_digest). Error texts:
// "http client: {}", "GET {}: {}" (also a status other than 200, an empty body, and a body that
// could not be verified), "create({}): {}", "read body: {}" (also a body past its announced length
// or past max_unannounced_bytes, and one below the low-speed limit), "write({}): {}", the
// variant's short-body and mismatch texts, "{url}: не тот файл: {}", "sync({}): {}",
// "rename({} -> {}): {}". Every failure after the part file was made removes it. Memory use is
// constant whatever the size (the writer's ring of blocks).
Result<std::string> run_verified_download(const std::string& url,
                                          const std::filesystem::path& destination,
                                          const std::optional<std::string>& expected_digest,
                                          const DownloadVariant& variant,
                                          const ClientSettings& settings = kDownloadClientSettings);

// Anything existing at destination (even an empty file or a folder) counts as done, with no
// request. Otherwise creates the parent folders and runs the verified download with
// file_download_variant() and check. Sends no events.
Status download_file(const std::string& url, const std::filesystem::path& destination,
                     const std::optional<std::string>& expected_digest, FileCheck check = {},
                     const ClientSettings& settings = kDownloadClientSettings);

}  // namespace vestrion
