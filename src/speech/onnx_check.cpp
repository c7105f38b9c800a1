/*
 * Checks that a file or buffer reads at its top level as the protocol-buffer fields of an ONNX
 * model, with an ir_version and a non-empty graph. Both entry points wrap their source in a ReadAt
 * callback for check_fields. check_fields walks tag after tag, reading only tags, varints and
 * lengths, and skips each field's body by offset. The file variant also records any OS read error,
 * which replaces the structural message.
 */
#include "speech/onnx_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/os_error.h"

namespace vestrion {
namespace {

// ModelProto's field numbers that matter here.
constexpr std::uint64_t kIrVersionField = 1;
constexpr std::uint64_t kGraphField = 7;

enum WireType : std::uint64_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Reads bytes [offset, offset + count) of the file or the buffer; fewer when the end comes first.
using ReadAt = std::function<std::size_t(std::uint64_t offset, unsigned char* out, std::size_t count)>;

struct Varint {
  std::uint64_t value;
  std::size_t length;
};

// A varint takes at most 10 bytes of seven value bits each, lowest group first, and a byte with
// its top bit clear ends it. For example, 0xAC 0x02 gives 0x2C + (2 << 7) = 300 with length 2. The
// result is nullopt when no ending byte comes within what read returned.
std::optional<Varint> read_varint(const ReadAt& read, std::uint64_t offset) {
  unsigned char bytes[10];
  const std::size_t got = read(offset, bytes, sizeof bytes);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < got; ++i) {
    value |= static_cast<std::uint64_t>(bytes[i] & 0x7F) << (7 * i);
    if ((bytes[i] & 0x80) == 0) return Varint{value, i + 1};
  }
  return std::nullopt;
}

Status check_fields(const ReadAt& read, std::uint64_t size) {
  if (size == 0) return err("empty file");
  bool ir_version = false;
  bool graph = false;
  for (std::uint64_t at = 0; at < size;) {
    const auto tag = read_varint(read, at);
    // A tag is field << 3 | wire, so 0x08 is field 1 (ir_version) as a varint and 0x3A is field 7
    // (graph) length-delimited.
    if (!tag || at + tag->length > size) return err("broken field tag at byte " + std::to_string(at));
    at += tag->length;
    const std::uint64_t field = tag->value >> 3;
    const std::uint64_t wire = tag->value & 7;
    if (field == 0) return err("field number 0 at byte " + std::to_string(at));
    switch (wire) {
      case kVarint: {
        const auto v = read_varint(read, at);
        if (!v || at + v->length > size) return err("broken varint at byte " + std::to_string(at));
        at += v->length;
        if (field == kIrVersionField) ir_version = true;
        break;
      }
      // Fixed-width fields are skipped unread; an overrun is caught after the switch.
      case kFixed64:
        at += 8;
        break;
      case kFixed32:
        at += 4;
        break;
      case kLengthDelimited: {
        const auto n = read_varint(read, at);
        if (!n || at + n->length > size) return err("broken length at byte " + std::to_string(at));
        at += n->length;
        // The length is compared with what is left rather than added to at, because at + length
        // could overflow for a huge length; an empty graph field does not count.
        if (n->value > size - at) return err("field " + std::to_string(field) + " runs past the end of the file");
        if (field == kGraphField && n->value > 0) graph = true;
        at += n->value;
        break;
      }
      default:
        return err("wire type " + std::to_string(wire) + " at byte " + std::to_string(at) + " is no ONNX model");
    }
    if (at > size) return err("the last field runs past the end of the file");
  }
  if (!ir_version) return err("no ir_version");
  if (!graph) return err("no graph");
  return {};
}

}  // namespace

Status check_onnx_bytes(std::string_view bytes) {
  const ReadAt read = [bytes](std::uint64_t offset, unsigned char* out, std::size_t count) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(count, bytes.size() - offset);
    bytes.copy(reinterpret_cast<char*>(out), n, offset);
    return n;
  };
  return check_fields(read, bytes.size());
}

Status check_onnx_file(const std::filesystem::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err("not a regular file");
  int read_error = 0;
  const ReadAt read = [&](std::uint64_t offset, unsigned char* out, std::size_t count) -> std::size_t {
    for (;;) {
      const ssize_t n = ::pread(fd.get(), out, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_error = errno;
        return 0;
      }
      return static_cast<std::size_t>(n);
    }
  };
  Status checked = check_fields(read, static_cast<std::uint64_t>(st.st_size));
  // A failed pread returns 0, which check_fields reports as a broken tag or varint; the OS error,
  // when there was one, replaces that message.
  if (read_error != 0) return err(os_error_text(read_error));
  return checked;
}

}  // namespace vestrion
