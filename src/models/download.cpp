/*
 * Downloads a URL into a part file beside its destination and hashes it with OpenSSL's SHA-256 as
 * it arrives. The part is renamed over the destination only after the length check, the digest
 * check, an fsync and the close have all succeeded. Sha256 keeps its EVP context behind a heap Ctx
 * so that it can be moved, and sha256_hex finishes that context and resets it. The three
 * DownloadVariant builders differ in the part file's name, whether a digest is always made, and
 * the Russian texts for a short body or a mismatch. run_verified_download drives http_get through
 * sink callbacks that share its local file, counters and error text.
 */
#include "models/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "models/http_get.h"

namespace vestrion {

namespace fs = std::filesystem;

// ---- SHA-256 ----

struct Sha256::Ctx {
  // Owned by Ctx and freed together with it in the destructor.
  EVP_MD_CTX* md = nullptr;
};

namespace {

void init_sha256(EVP_MD_CTX* md) {
  // An initialisation failure is reported as std::bad_alloc, like a failed allocation.
  if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

}  // namespace

Sha256::Sha256() : ctx_(new Ctx) {
  ctx_->md = EVP_MD_CTX_new();
  // The destructor does not run for a constructor that throws, so free both here.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_->md);
    delete ctx_;
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) {
    EVP_MD_CTX_free(ctx_->md);
    delete ctx_;
  }
}

// The moved-from object keeps a null ctx_, which its destructor skips. It must not be updated or
// finished afterwards.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Swapping hands this object's old context to other, whose destructor then frees it.
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(ctx_->md, data, size);
}

std::string sha256_hex(Sha256& running) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // OpenSSL reports the digest's byte count, 32 for SHA-256, so the text comes out 64 characters
  // long.
  EVP_DigestFinal_ex(running.ctx_->md, digest, &length);
  // A finished context must not be fed again; start it afresh so a misuse hashes nothing stale.
  init_sha256(running.ctx_->md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

// Folds only ASCII A to Z, so "AB12" matches "ab12". Texts of different length never match.
bool digest_matches(std::string_view expected, std::string_view digest_text) {
  if (expected.size() != digest_text.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (lower(expected[i]) != lower(digest_text[i])) return false;
  }
  return true;
}

// ---- The three variants and their texts ----

namespace {

std::string num(std::uint64_t n) { return std::to_string(n); }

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

// The digest is made even without an expected one, so the caller always receives its text.
DownloadVariant chat_model_download_variant(
    std::function<void(std::uint64_t downloaded, std::uint64_t total)> on_piece) {
  DownloadVariant v;
  v.part_name = DownloadVariant::PartName::GgufPartSuffix;
  v.always_make_digest = true;
  v.short_body_text = &chat_short_body;
  v.mismatch_text = &chat_mismatch;
  v.on_piece = std::move(on_piece);
  return v;
}

DownloadVariant embed_model_download_variant() {
  DownloadVariant v;
  v.part_name = DownloadVariant::PartName::GgufPartSuffix;
  v.always_make_digest = true;
  v.short_body_text = &embed_short_body;
  v.mismatch_text = &embed_mismatch;
  return v;
}

// GgufPartSuffix replaces the extension: "models/model-s.gguf" becomes "models/model-s.gguf.part",
// and "x.bin" becomes "x.gguf.part". AppendPart keeps the whole name and adds ".part".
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


std::string system_text(int error) { return std::system_category().message(error); }

class FileDescriptor {
 public:
  FileDescriptor() = default;
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool open_truncated(const fs::path& p) {
    // O_TRUNC makes each attempt start the part file from zero, discarding the bytes of any
    // earlier attempt.
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd_ >= 0;
  }
  int get() const { return fd_; }
  // Returns 0 or the errno of close.
  int close() {
    // A second call sees -1 and returns 0, so the destructor does nothing after an explicit close.
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// nullopt when every byte was written.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write is retried. A short write leaves the rest in bytes for the next
      // round, and a write of 0 bytes counts as a failure so the loop cannot spin without
      // progress.
      if (errno == EINTR) continue;
      return system_text(errno);
    }
    if (n == 0) return std::string("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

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
  if (folder.empty()) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err("create_dir_all(" + display_path(folder) + "): " + ec.message());
  return {};
}

Result<std::string> run_verified_download(const std::string& url, const fs::path& destination,
                                          const std::optional<std::string>& expected_digest,
                                          const DownloadVariant& variant,
                                          const ClientSettings& settings) {
  // These locals are captured by reference in the sink's callbacks, which http_get calls before it
  // returns.
  const fs::path part = part_file_path(destination, variant);
  FileDescriptor file;
  std::string sink_error;
  Sha256 running;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;

  const auto create_part = [&] {
    if (file.open_truncated(part)) return true;
    sink_error = create_error(part, system_text(errno));
    return false;
  };

  HttpSink sink;
  sink.body_timeout = HttpSink::BodyTimeout::PerRead;
  // Keeps the announced length, 0 when unknown, for the short-body check. The part file is created
  // only when the response head arrives, and returning false ends the download at the Sink stage.
  sink.on_head = [&](std::uint64_t announced) {
    total = announced;
    return create_part();
  };
  sink.on_body = [&](std::string_view piece) {
    // Bytes are hashed and counted only after they reach the file, so the digest covers exactly
    // what the part file holds.
    if (auto e = write_all(file.get(), piece)) {
      sink_error = write_error(part, *e);
      return false;
    }
    running.update(piece.data(), piece.size());
    downloaded += piece.size();
    if (variant.on_piece) variant.on_piece(downloaded, total);
    return true;
  };

  if (auto failure = http_get(url, settings, sink)) {
    switch (failure->stage) {
      case HttpFailure::Stage::Client:
        return err("http client: " + failure->text);
      case HttpFailure::Stage::Request:
        return err("GET " + url + ": " + failure->text);
      case HttpFailure::Stage::Body:
        return err(read_body_error(failure->text));
      case HttpFailure::Stage::Sink:
        // One of the callbacks returned false after storing its reason in sink_error.
        return err(sink_error);
    }
  }
  // If the head callback never ran, the part file is created now, so a successful request always
  // leaves a file to sync and rename.
  if (file.get() < 0 && !create_part()) return err(sink_error);

  // An unknown total skips this check. With a total of 1000 and 600 bytes received, the variant's
  // short-body text is returned and the part file is kept.
  if (total != 0 && downloaded != total) {
    return err(variant.short_body_text(url, downloaded, total));
  }
  std::string digest;
  // Without an expected digest and without always_make_digest, digest stays empty and is returned
  // as "".
  if (expected_digest || variant.always_make_digest) digest = sha256_hex(running);
  if (expected_digest && !digest_matches(*expected_digest, digest)) {
    return err(variant.mismatch_text(url, *expected_digest, digest));
  }

  // The data is synced and the descriptor closed before the rename, so the destination never names
  // bytes that are not yet on disk. A close error is reported with the sync text.
  if (::fsync(file.get()) != 0) return err(sync_error(part, system_text(errno)));
  if (const int e = file.close(); e != 0) return err(sync_error(part, system_text(e)));
  // The part file sits in the destination's folder, so the rename stays on one file system and
  // replaces any existing destination in one step.
  if (::rename(part.c_str(), destination.c_str()) != 0) {
    return err(rename_error(part, destination, system_text(errno)));
  }
  return digest;
}

Status download_file(const std::string& url, const fs::path& destination,
                     const std::optional<std::string>& expected_digest,
                     const ClientSettings& settings) {
  std::error_code ec;
  // On a status error fs::status reports no file, so the download goes ahead.
  if (fs::exists(fs::status(destination, ec))) return {};
  if (auto made = create_destination_folder(destination); !made) return made;
  auto done = run_verified_download(url, destination, expected_digest, file_download_variant(),
                                    settings);
  // Only the error text is passed on; the digest returned on success is dropped.
  if (!done) return err(done.error());
  return {};
}

}  // namespace vestrion
