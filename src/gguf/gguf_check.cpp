/*
 * Opens a model file, wraps it in a buffered Source and runs the header checks in a fixed order,
 * stopping at the first reason. FileSource serves read_at calls from one 1 MiB window and refills
 * it with pread at the requested offset whenever a read starts outside it, so the header's many
 * small reads are served mostly from memory. first_failure reads the header, then checks the
 * tensors against the file size, then the hyperparameters, then the vocabulary; each later check
 * works on the Header and Meta that the read filled. check_source turns the first reason into an
 * error whose text is made valid UTF-8.
 */
#include "gguf/gguf_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "gguf/gguf_hparam_check.h"
#include "gguf/gguf_reader.h"
#include "gguf/gguf_source.h"
#include "gguf/gguf_tensor_check.h"
#include "gguf/gguf_vocabulary_check.h"

namespace vestrion {
namespace gguf {
namespace {

// Reads through one window of 1 MiB: the header is read front to back in small pieces.
class FileSource final : public Source {
 public:
  FileSource(ScopedFd fd, uint64_t size) : Source(size), fd_(std::move(fd)), window_(new uint8_t[kWindow]) {}

  std::optional<std::string> read_at(uint64_t offset, void* dst, size_t n) override {
    auto* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
      // A read that runs past the window's end copies what the window holds and refills at the
      // next offset. For example, with the window at 0 and kWindow bytes filled, 8 bytes at
      // kWindow-3 copy 3 bytes, refill at kWindow, then copy 5.
      if (offset >= start_ && offset < start_ + filled_) {
        const size_t part = std::min<uint64_t>(n, start_ + filled_ - offset);
        std::memcpy(out, window_.get() + (offset - start_), part);
        out += part;
        offset += part;
        n -= part;
        continue;
      }
      if (auto failed = fill(offset)) return failed;
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kWindow = size_t{1} << 20;

  std::optional<std::string> fill(uint64_t offset) {
    start_ = offset;
    filled_ = 0;
    // The window is clipped to the bytes left, and an offset at or past the end counts as a
    // truncated header.
    const size_t want = offset < size() ? std::min<uint64_t>(kWindow, size() - offset) : 0;
    if (want == 0) return "file ends inside the header";
    while (filled_ < want) {
      // Short reads continue from where the last one stopped, and EINTR retries the same read.
      const ssize_t got = ::pread(fd_.get(), window_.get() + filled_, want - filled_, static_cast<off_t>(offset + filled_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return "read failed: " + os_error_text(errno);
      if (got == 0) return "file ends inside the header";  // shrunk while being read
      filled_ += static_cast<size_t>(got);
    }
    return std::nullopt;
  }

  ScopedFd fd_;
  std::unique_ptr<uint8_t[]> window_;
  uint64_t start_ = 0;
  size_t filled_ = 0;
};

Reason first_failure(Source& source, const GgufNeeds& needs) {
  Header h;
  if (auto bad = read_header(source, h)) return bad;
  const Meta m(h);
  if (auto bad = check_tensors(h, m, source.size())) return bad;
  if (auto bad = check_hyperparameters(h, m, needs)) return bad;
  return check_vocabulary(h, m);
}

}  // namespace

Status check_source(Source& source, const GgufNeeds& needs) {
  // Reasons quote names from the file (the architecture is part of every key), and they travel to
  // the page as JSON text.
  if (auto bad = first_failure(source, needs)) return err(utf8_lossy(*bad));
  return {};
}

}  // namespace gguf

Status check_gguf_file(const std::filesystem::path& path, const GgufNeeds& needs) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return err("cannot open the model file: " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err("cannot read the model file: " + os_error_text(errno));
  // Only a regular file's st_size bounds the reads that FileSource makes.
  if (!S_ISREG(st.st_mode)) return err("the model file is not a regular file");
  gguf::FileSource source(std::move(fd), static_cast<uint64_t>(st.st_size));
  return gguf::check_source(source, needs);
}

}  // namespace vestrion
