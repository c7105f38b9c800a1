// The verified download shared by every model file: the body received in pieces of at most 64 KiB,
// written into a part file beside the destination and hashed with SHA-256 as it arrives (in large
// blocks, beside the receiving: models/part_file_writer.h), checked against the announced length
// and the expected digest, synced, and only then renamed to the destination. A destination is
// therefore absent or complete and verified; a failure leaves only the part file, holding every
// byte received.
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
#include "models/model_server.h"

namespace vestrion {

inline constexpr std::size_t kDownloadReadSize = 65536;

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
// length and digest, sync, rename over destination. Returns the digest text, or "" when it was not
// made (no expected digest and !always_make_digest). Error texts: "http client: {}", "GET {}: {}",
// "create({}): {}", "read body: {}", "write({}): {}", the variant's short-body and mismatch
// texts, "sync({}): {}", "rename({} -> {}): {}". Memory use is constant whatever the size (the
// writer's ring of blocks).
Result<std::string> run_verified_download(const std::string& url,
                                          const std::filesystem::path& destination,
                                          const std::optional<std::string>& expected_digest,
                                          const DownloadVariant& variant,
                                          const ClientSettings& settings = kDownloadClientSettings);

// Anything existing at destination (even an empty file or a folder) counts as done, with no
// request. Otherwise creates the parent folders and runs the verified download with
// file_download_variant(). Sends no events.
Status download_file(const std::string& url, const std::filesystem::path& destination,
                     const std::optional<std::string>& expected_digest,
                     const ClientSettings& settings = kDownloadClientSettings);

}  // namespace vestrion
