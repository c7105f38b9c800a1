/*
 * Downloads one file over HTTP into a part file beside its destination, and renames it into place
 * only after the length, the digest and an optional content check agree. DownloadVariant selects
 * the part name, whether a digest is always made, the error texts and a progress callback.
 * run_verified_download does the work through HttpSink callbacks, and PartFileCleanup removes the
 * part file on every failure.
 */
#include "net/download.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/utf8.h"
#include "net/http_get.h"
#include "net/part_file_writer.h"

namespace vestrion {

namespace fs = std::filesystem;

// ---- The three variants and their texts ----

namespace {

std::string num(std::uint64_t n) { return std::to_string(n); }

// Each variant supplies its own short-body and mismatch texts; the chat and embed texts leave the
// URL out.
std::string file_short_body(std::string_view url, std::uint64_t downloaded, std::uint64_t total) {
  return "загрузка " + std::string(url) + " оборвалась: " + num(downloaded) + " из " + num(total) +
         " байт";
}

std::string file_mismatch(std::string_view url, std::string_view expected,
                          std::string_view digest) {
  return "контрольная сумма " + std::string(url) + " не сошлась (ожидался " +
         std::string(expected) + ", получен " + std::string(digest) + ")";
}

std::string chat_short_body(std::string_view, std::uint64_t downloaded, std::uint64_t total) {
  return "загрузка оборвалась: получено " + num(downloaded) + " из " + num(total) +
         " байт (VPN/прокси?)";
}

std::string chat_mismatch(std::string_view, std::string_view expected, std::string_view digest) {
  return "контрольная сумма не сошлась (ожидался " + std::string(expected) + ", получен " +
         std::string(digest) + ") \u2014 файл повреждён";
}

std::string embed_short_body(std::string_view, std::uint64_t downloaded, std::uint64_t total) {
  return "загрузка embed-модели оборвалась: " + num(downloaded) + " из " + num(total) + " байт";
}

std::string embed_mismatch(std::string_view, std::string_view expected, std::string_view digest) {
  return "контрольная сумма embed-модели не сошлась (ожидался " + std::string(expected) +
         ", получен " + std::string(digest) + ")";
}

}  // namespace

DownloadVariant file_download_variant() {
  DownloadVariant v;
  v.part_name = DownloadVariant::PartName::AppendPart;
  v.always_make_digest = false;
  v.short_body_text = &file_short_body;
  v.mismatch_text = &file_mismatch;
  return v;
}

namespace {

// A model file: "name.gguf.part" while it downloads, its digest always made for its record.
DownloadVariant gguf_download_variant(decltype(DownloadVariant::short_body_text) short_body_text,
                                      decltype(DownloadVariant::mismatch_text) mismatch_text) {
  DownloadVariant v;
  v.part_name = DownloadVariant::PartName::GgufPartSuffix;
  v.always_make_digest = true;
  v.short_body_text = short_body_text;
  v.mismatch_text = mismatch_text;
  return v;
}

}  // namespace

DownloadVariant chat_model_download_variant(
    std::function<void(std::uint64_t downloaded, std::uint64_t total)> on_piece) {
  DownloadVariant v = gguf_download_variant(&chat_short_body, &chat_mismatch);
  v.on_piece = std::move(on_piece);
  return v;
}

DownloadVariant embed_model_download_variant() {
  return gguf_download_variant(&embed_short_body, &embed_mismatch);
}

// Example: destination "models/model-s.gguf" gives "models/model-s.gguf.part" with GgufPartSuffix;
// "data.bin" gives "data.gguf.part" with it and "data.bin.part" with AppendPart.
fs::path part_file_path(const fs::path& destination, const DownloadVariant& variant) {
  fs::path part = destination;
  if (variant.part_name == DownloadVariant::PartName::GgufPartSuffix) {
    part.replace_extension("gguf.part");
  } else {
    part += ".part";
  }
  return part;
}

// ---- The steps ----

namespace {

std::string read_body_error(const std::string& e) { return "read body: " + e; }
std::string write_error(const fs::path& p, const std::string& e) {
  return "write(" + display_path(p) + "): " + e;
}
std::string sync_error(const fs::path& p, const std::string& e) {
  return "sync(" + display_path(p) + "): " + e;
}
std::string rename_error(const fs::path& from, const fs::path& to, const std::string& e) {
  return "rename(" + display_path(from) + " -> " + display_path(to) + "): " + e;
}
std::string create_error(const fs::path& p, const std::string& e) {
  return "create(" + display_path(p) + "): " + e;
}

}  // namespace

Status create_destination_folder(const fs::path& destination) {
  const fs::path folder = destination.parent_path();
  // create_dirs returns an errno-style code, with 0 for success.
  if (int e = create_dirs(folder); e != 0) {
    return err("create_dir_all(" + display_path(folder) + "): " + os_error_message(e));
  }
  return {};
}

namespace {

// Removes the part file of a failed attempt, whatever way the download ends (an exception from
// the progress callback included); kept only once it became the destination.
class PartFileCleanup {
 public:
  explicit PartFileCleanup(const fs::path& part) : part_(part) {}
  ~PartFileCleanup() {
    // The unlink result is ignored, since there is nothing left to report it to.
    if (armed_) ::unlink(part_.c_str());
  }
  PartFileCleanup(const PartFileCleanup&) = delete;
  PartFileCleanup& operator=(const PartFileCleanup&) = delete;
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  // Holds a reference, so the path it names must outlive the guard; run_verified_download declares
  // part before it.
  const fs::path& part_;
  bool armed_ = false;
};

std::string unverifiable_text(const std::string& url) {
  return "GET " + url + ": сервер не сообщил размер файла, а контрольной суммы нет: такой файл не проверить";
}

}  // namespace

// Returns the hex SHA-256 of the bytes written, or an empty string when no digest was made. Each
// check comes before the rename, so the destination name appears only for a complete, verified and
// synced file.
Result<std::string> run_verified_download(const std::string& url, const fs::path& destination,
                                          const std::optional<std::string>& expected_digest,
                                          const DownloadVariant& variant,
                                          const ClientSettings& settings) {
  const fs::path part = part_file_path(destination, variant);
  // The digest is made when one is expected or when the variant always wants one for its record.
  const bool make_digest = expected_digest.has_value() || variant.always_make_digest;
  // Declared first, so that it runs last: the writer has finished and the file is closed by then.
  PartFileCleanup cleanup(part);
  // Declared before the writer, which finishes (also when an exception passes) while the part
  // file is still open.
  ScopedFd file;
  std::optional<PartFileWriter> writer;
  std::string sink_error;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;

  const auto create_part = [&] {
    file = ScopedFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.ok()) {
      sink_error = create_error(part, os_error_message(errno));
      return false;
    }
    // Armed only once the open succeeded, so a failed open never removes someone else's file.
    cleanup.arm();
    writer.emplace(file.get(), make_digest);
    return true;
  };
  // Every byte received reaches the part file before the download ends, whatever ends it.
  const auto finish_writing = [&]() -> std::optional<std::string> {
    if (!writer) return std::nullopt;
    if (const int e = writer->finish(); e != 0) {
      return write_error(part, write_failure_text(e, os_error_message));
    }
    return std::nullopt;
  };

  HttpSink sink;
  sink.body_timeout = HttpSink::BodyTimeout::PerRead;
  sink.on_head = [&](long status, std::uint64_t announced) {
    // A 204, a 206, a 304 or a redirect without a target carries no file, whatever its body.
    if (status != 200) {
      sink_error = "GET " + url + ": ответ " + std::to_string(status) + " вместо файла";
      return false;
    }
    // Without a length or an expected digest, neither the short-body test nor the digest test
    // could reject a truncated body.
    if (announced == 0 && !expected_digest) {
      sink_error = unverifiable_text(url);
      return false;
    }
    total = announced;
    return create_part();
  };
  sink.on_body = [&](std::string_view piece) {
    // Example: total 1000, downloaded 900, piece 150: 150 > 100 fails. Because downloaded never
    // exceeds bound, bound - downloaded cannot wrap.
    const std::uint64_t bound = total != 0 ? total : variant.max_unannounced_bytes;
    if (piece.size() > bound - downloaded) {
      if (auto failed = finish_writing()) {
        sink_error = std::move(*failed);
      } else {
        sink_error = read_body_error("the body is longer than " + std::to_string(bound) + " bytes");
      }
      return false;
    }
    if (!writer->add(piece)) {
      if (auto failed = finish_writing()) sink_error = std::move(*failed);
      return false;
    }
    downloaded += piece.size();
    // on_piece receives the running count and the announced total, 0 when none was announced.
    if (variant.on_piece) variant.on_piece(downloaded, total);
    return true;
  };

  if (auto failure = http_get(url, settings, sink)) {
    (void)finish_writing();  // the failure that ended the transfer is the one reported
    switch (failure->stage) {
      case HttpFailure::Stage::Client:
        return err("http client: " + failure->text);
      case HttpFailure::Stage::Request:
        return err("GET " + url + ": " + failure->text);
      case HttpFailure::Stage::Body:
        return err(read_body_error(failure->text));
      case HttpFailure::Stage::Sink:
        // A sink callback returned false, and sink_error holds the reason it set.
        return err(sink_error);
    }
  }
  // No part file here means on_head never accepted a response.
  if (!file.ok()) return err(sink_error.empty() ? unverifiable_text(url) : sink_error);
  if (auto failed = finish_writing()) return err(*failed);

  // Example: total 1000 with 600 received gives the variant's short-body text.
  if (total != 0 && downloaded != total) {
    return err(variant.short_body_text(url, downloaded, total));
  }
  // Only reachable with no announced total and an expected digest, since a zero count against a
  // known total fails the test above.
  if (downloaded == 0) return err("GET " + url + ": пустой ответ вместо файла");
  std::string digest;
  if (make_digest) digest = sha256_hex(writer->digest());
  if (expected_digest && !digest_matches(*expected_digest, digest)) {
    return err(variant.mismatch_text(url, *expected_digest, digest));
  }

  if (const int e = writer->writeback_error(); e != 0) {
    return err(sync_error(part, os_error_message(e)));
  }
  // The expected digest already proves the content, so the variant's check runs only without one.
  if (!expected_digest && variant.check) {
    if (Status proven = variant.check(part); !proven) return err(url + ": не тот файл: " + proven.error());
  }
  // Synced and closed before the rename, so the destination name never points at unsynced bytes.
  if (const int e = sync_fd(file.get()); e != 0) return err(sync_error(part, os_error_message(e)));
  if (const int e = file.close(); e != 0) return err(sync_error(part, os_error_message(e)));
  if (::rename(part.c_str(), destination.c_str()) != 0) {
    return err(rename_error(part, destination, os_error_message(errno)));
  }
  // The part name no longer exists after the rename, so the guard must not unlink it.
  cleanup.disarm();
  // The new name must outlive a power loss too, not only the bytes behind it.
  sync_folder(destination.parent_path());
  return digest;
}

Status download_file(const std::string& url, const fs::path& destination,
                     const std::optional<std::string>& expected_digest, FileCheck check,
                     const ClientSettings& settings) {
  std::error_code ec;
  // An existing destination, whether a file or a folder, counts as done, with no download and no
  // check.
  if (fs::exists(fs::status(destination, ec))) return {};
  if (auto made = create_destination_folder(destination); !made) return made;
  DownloadVariant variant = file_download_variant();
  variant.check = std::move(check);
  auto done = run_verified_download(url, destination, expected_digest, variant, settings);
  // The digest from the download is not passed back to the caller.
  if (!done) return err(done.error());
  return {};
}

}  // namespace vestrion
