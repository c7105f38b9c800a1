#include "models/gguf_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace vestrion {
namespace {

// ---- Limits. Each is far above what real models use and keeps llama.cpp, which trusts these
// counts, from asserting or spending unbounded memory or time. ----

// LLAMA_MAX_LAYERS of the pinned llama.cpp; block_count outside [1, it] is a GGML_ASSERT
// (llama-model.cpp, load_hparams).
constexpr uint32_t kMaxLayers = 512;
// LLAMA_MAX_EXPERTS; more is a GGML_ASSERT in load_hparams.
constexpr uint32_t kMaxExperts = 1024;
// gguf.cpp compares every key and every tensor name with all earlier ones, and ggml_init asserts
// when the tensor table's context cannot be allocated. Real models have about 50 keys and at most
// a few thousand tensors.
constexpr uint64_t kMaxKeys = 4096;
constexpr uint64_t kMaxTensors = 32768;
// The GGUF format's own limit on a key.
constexpr uint64_t kMaxKeyLength = 65535;
// gguf.cpp's limit on a string (GGUF_MAX_STRING_LENGTH).
constexpr uint64_t kMaxStringLength = uint64_t{1} << 30;
// llama.cpp prints every array element into one string while loading; real arrays (tokens,
// merges, scores) have a few hundred thousand elements.
constexpr uint64_t kMaxArrayElements = uint64_t{1} << 24;
constexpr uint64_t kMaxVocabulary = uint64_t{1} << 24;
// The t5 and rwkv tokenizers keep their tokens in a trie that llama.cpp builds and walks by
// recursion, one stack frame per byte: a token of about 50 KB overflows an 8 MiB stack. Real
// tokens are a few dozen bytes.
constexpr uint64_t kMaxTrieToken = 1024;
// GGML_MAX_NAME: a tensor name must leave room for its terminating NUL.
constexpr uint64_t kMaxTensorName = 63;
constexpr uint32_t kMaxDims = 4;  // GGML_MAX_DIMS
// llama.cpp hands widths, lengths and counts out as int32_t.
constexpr uint64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
// Small numeric arrays are kept for the checks (per-layer values, float parameters).
constexpr uint64_t kKeptArray = 1024;
constexpr uint64_t kKeptString = 1024;
// How much of a key, name or text a reason quotes.
constexpr size_t kQuoted = 64;

// gguf_type
enum : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7, kString = 8,
  kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12, kTypeCount = 13,
};

constexpr std::array<const char*, kTypeCount> kTypeNames = {
    "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64"};
constexpr std::array<uint8_t, kTypeCount> kTypeSizes = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};

std::string type_name(uint32_t type) { return type < kTypeCount ? kTypeNames[type] : std::to_string(type); }

// ggml types a model may store its weights in, with their block size in elements and block size
// in bytes (ggml_blck_size, ggml_type_size). Left out: the removed types (gguf.cpp refuses them),
// the integer types and F64, which the CPU kernels cannot multiply (SIGSEGV or GGML_ABORT inside
// ggml), and Q8_1 / Q8_K, which exist only as the other operand of a dot product.
struct WeightType {
  uint32_t id;
  const char* name;
  uint32_t block;
  uint32_t bytes;
};
constexpr WeightType kWeightTypes[] = {
    {0, "f32", 1, 4},         {1, "f16", 1, 2},         {2, "q4_0", 32, 18},      {3, "q4_1", 32, 20},
    {6, "q5_0", 32, 22},      {7, "q5_1", 32, 24},      {8, "q8_0", 32, 34},      {10, "q2_K", 256, 84},
    {11, "q3_K", 256, 110},   {12, "q4_K", 256, 144},   {13, "q5_K", 256, 176},   {14, "q6_K", 256, 210},
    {16, "iq2_xxs", 256, 66}, {17, "iq2_xs", 256, 74},  {18, "iq3_xxs", 256, 98}, {19, "iq1_s", 256, 50},
    {20, "iq4_nl", 32, 18},   {21, "iq3_s", 256, 110},  {22, "iq2_s", 256, 82},   {23, "iq4_xs", 256, 136},
    {29, "iq1_m", 256, 56},   {30, "bf16", 1, 2},       {34, "tq1_0", 256, 54},   {35, "tq2_0", 256, 66},
    {39, "mxfp4", 32, 17},    {40, "nvfp4", 64, 36},    {41, "q1_0", 128, 18},    {42, "q2_0", 64, 18},
};
constexpr uint32_t kTypeF32 = 0;

const WeightType* weight_type(uint32_t id) {
  for (const auto& t : kWeightTypes) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

std::string shown(std::string_view text) {
  std::string out = "'";
  for (char c : text.substr(0, kQuoted)) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return utf8_lossy(out) + (text.size() > kQuoted ? "…'" : "'");
}

// ---- Where the bytes come from ----

class Source {
 public:
  explicit Source(uint64_t size) : size_(size) {}
  virtual ~Source() = default;
  uint64_t size() const { return size_; }
  // Copies exactly n bytes at offset (offset + n <= size() is checked by the caller). On failure
  // returns the reason.
  virtual std::optional<std::string> read_at(uint64_t offset, void* dst, size_t n) = 0;

 private:
  uint64_t size_;
};

class MemorySource final : public Source {
 public:
  MemorySource(std::string_view head, uint64_t file_size) : Source(file_size), head_(head) {}
  std::optional<std::string> read_at(uint64_t offset, void* dst, size_t n) override {
    if (offset > head_.size() || head_.size() - offset < n) return "file ends inside the header";
    std::memcpy(dst, head_.data() + offset, n);
    return std::nullopt;
  }

 private:
  std::string_view head_;
};

// Reads through one window of 1 MiB: the header is read front to back in small pieces.
class FileSource final : public Source {
 public:
  FileSource(ScopedFd fd, uint64_t size) : Source(size), fd_(std::move(fd)), window_(new uint8_t[kWindow]) {}

  std::optional<std::string> read_at(uint64_t offset, void* dst, size_t n) override {
    auto* out = static_cast<uint8_t*>(dst);
    while (n > 0) {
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
    const size_t want = offset < size() ? std::min<uint64_t>(kWindow, size() - offset) : 0;
    if (want == 0) return "file ends inside the header";
    while (filled_ < want) {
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

// ---- What the header holds ----

struct Value {
  uint32_t type = 0;       // gguf_type; kArray for an array
  uint32_t elem_type = 0;  // arrays only
  uint64_t count = 1;      // elements of an array
  uint64_t bits = 0;       // a scalar number, as read (little-endian, zero-extended)
  std::string text;        // a string of at most kKeptString bytes
  bool text_kept = false;
  std::vector<uint64_t> items;  // a numeric array of at most kKeptArray elements
  bool items_kept = false;
};

struct TensorInfo {
  std::string name;
  uint32_t n_dims = 0;
  std::array<uint64_t, kMaxDims> ne = {1, 1, 1, 1};
  uint32_t type = 0;
  uint64_t offset = 0;
};

struct TokenHash {
  uint64_t a, b;
  uint32_t id;
};

// Two independent 64-bit hashes of a token's text. Equal texts always collide, which is all the
// duplicate test needs; a false alarm between different texts needs a 128-bit collision.
class TextHasher {
 public:
  void update(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      a_ = (a_ ^ p[i]) * 0x100000001B3ull;
      b_ = (b_ + p[i] + 1) * 0x9E3779B97F4A7C15ull;
      b_ ^= b_ >> 29;
    }
    length_ += n;
  }
  TokenHash finish(uint32_t id) const {
    return {mix(a_ ^ length_), mix(b_ + length_ * 0xC2B2AE3D27D4EB4Full), id};
  }

 private:
  static uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t a_ = 0xCBF29CE484222325ull;
  uint64_t b_ = 0x243F6A8885A308D3ull;
  uint64_t length_ = 0;
};

// llama.cpp's llama_unescape_rwkv_token, keeping only what the check needs: the first byte of the
// unescaped text and how many bytes it has.
class RwkvUnescape {
 public:
  void feed(uint8_t c) {
    if (hex_remaining_ != 0) {
      hex_ = static_cast<uint8_t>((hex_ << 4) + (c >= 'a' ? c - 'a' + 10 : c - '0'));
      if (--hex_remaining_ == 0) {
        emit(hex_);
        hex_ = 0;
      }
      return;
    }
    if (escaping_) {
      escaping_ = false;
      switch (c) {
        case 't': emit('\t'); return;
        case 'n': emit('\n'); return;
        case 'r': emit('\r'); return;
        case 'x': hex_remaining_ = 2; return;
        default: emit(c); return;
      }
    }
    if (c == '\\') {
      escaping_ = true;
      return;
    }
    emit(c);
  }
  uint64_t length() const { return length_; }
  uint8_t first() const { return first_; }

 private:
  void emit(uint8_t b) {
    if (length_++ == 0) first_ = b;
  }
  bool escaping_ = false;
  uint8_t hex_remaining_ = 0;
  uint8_t hex_ = 0;
  uint64_t length_ = 0;
  uint8_t first_ = 0;
};

struct Vocabulary {
  uint64_t count = 0;
  std::vector<TokenHash> hashes;
  std::array<bool, 256> byte_tokens = {};  // "<0xHH>" or the byte itself, as llama.cpp looks them up
  std::vector<int32_t> types;              // tokenizer.ggml.token_type
  bool types_kept = false;
  uint64_t longest = 0;  // bytes of the longest token text, and its id
  uint32_t longest_id = 0;
  // For the rwkv tokenizer: bytes that begin a token, and bytes that are a token of their own.
  std::array<bool, 256> rwkv_starts = {};
  std::array<bool, 256> rwkv_single = {};
  std::vector<uint8_t> charsmap;  // tokenizer.ggml.precompiled_charsmap
};

struct Header {
  std::map<std::string, Value> kv;
  std::vector<TensorInfo> tensors;
  Vocabulary vocab;
  uint64_t tensor_table_end = 0;
};

const char* const kTokensKey = "tokenizer.ggml.tokens";
const char* const kTokenTypeKey = "tokenizer.ggml.token_type";
const char* const kCharsmapKey = "tokenizer.ggml.precompiled_charsmap";

// ---- Reading, every length and count checked against what is left of the file ----

class Reader {
 public:
  explicit Reader(Source& source) : source_(source) {}

  const std::string& error() const { return error_; }
  uint64_t pos() const { return pos_; }
  uint64_t left() const { return source_.size() - pos_; }

  bool fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  bool bytes(void* dst, uint64_t n, const std::string& what) {
    if (n > left()) return fail("file ends inside " + what);
    if (auto failed = source_.read_at(pos_, dst, static_cast<size_t>(n))) return fail(*failed);
    pos_ += n;
    return true;
  }

  template <class T>
  bool number(T& value, const std::string& what) {
    return bytes(&value, sizeof value, what);
  }

  bool skip(uint64_t n, const std::string& what) {
    if (n > left()) return fail("file ends inside " + what);
    pos_ += n;
    return true;
  }

  // A string's length prefix, checked before anything is read or allocated.
  bool length(uint64_t& n, uint64_t cap, const std::string& what) {
    if (!number(n, what)) return false;
    if (n > left()) return fail(what + ": length " + std::to_string(n) + " runs past the end of the file");
    if (n > cap) return fail(what + ": length " + std::to_string(n) + " exceeds " + std::to_string(cap));
    return true;
  }

  bool string(std::string& out, uint64_t cap, const std::string& what) {
    uint64_t n = 0;
    if (!length(n, cap, what)) return false;
    out.resize(static_cast<size_t>(n));
    return bytes(out.data(), n, what);
  }

  // Streams a string of any allowed length through `sink(bytes, n)` in pieces.
  template <class Sink>
  bool stream(uint64_t n, const std::string& what, Sink&& sink) {
    uint8_t piece[4096];
    while (n > 0) {
      const size_t part = static_cast<size_t>(std::min<uint64_t>(n, sizeof piece));
      if (!bytes(piece, part, what)) return false;
      sink(piece, part);
      n -= part;
    }
    return true;
  }

 private:
  Source& source_;
  uint64_t pos_ = 0;
  std::string error_;
};

// llama.cpp takes every text of the metadata as a C string, so a token ends at its first NUL.
bool read_token(Reader& r, Vocabulary& vocab, uint32_t id) {
  const std::string what = std::string(kTokensKey) + " item " + std::to_string(id);
  uint64_t length = 0;
  if (!r.length(length, kMaxStringLength, what)) return false;
  TextHasher hasher;
  std::array<uint8_t, 8> head{};
  size_t head_len = 0;
  uint64_t n = 0;  // the text as llama.cpp sees it
  bool ended = false;
  RwkvUnescape rwkv;
  auto take = [&](const uint8_t* p, size_t text) {
    hasher.update(p, text);
    for (size_t i = 0; i < text; ++i) rwkv.feed(p[i]);
  };
  const bool ok = r.stream(length, what, [&](const uint8_t* p, size_t part) {
    if (ended) return;
    const auto* nul = static_cast<const uint8_t*>(std::memchr(p, 0, part));
    const size_t text = nul ? static_cast<size_t>(nul - p) : part;
    for (size_t i = 0; i < text && head_len < head.size(); ++i) head[head_len++] = p[i];
    take(p, text);
    n += text;
    ended = nul != nullptr;
  });
  if (!ok) return false;
  if (n == 0) {
    // llama.cpp stores an empty token under this name, where it can meet a real token of that text.
    const std::string stand_in = "[EMPTY_" + std::to_string(id) + "]";
    take(reinterpret_cast<const uint8_t*>(stand_in.data()), stand_in.size());
  } else if (n == 1) {
    vocab.byte_tokens[head[0]] = true;
  } else if (n == 6 && head[0] == '<' && head[1] == '0' && head[2] == 'x' && head[5] == '>') {
    auto hex = [](uint8_t c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    const int hi = hex(head[3]);
    const int lo = hex(head[4]);
    if (hi >= 0 && lo >= 0) vocab.byte_tokens[hi * 16 + lo] = true;
  }
  vocab.hashes.push_back(hasher.finish(id));
  if (n > vocab.longest) {
    vocab.longest = n;
    vocab.longest_id = id;
  }
  if (rwkv.length() > 0) vocab.rwkv_starts[rwkv.first()] = true;
  if (rwkv.length() == 1) vocab.rwkv_single[rwkv.first()] = true;
  return true;
}

bool read_array(Reader& r, Header& h, const std::string& key, Value& v) {
  const std::string what = "value of " + shown(key);
  if (!r.number(v.elem_type, what)) return false;
  if (!r.number(v.count, what)) return false;
  if (v.elem_type >= kTypeCount || v.elem_type == kArray) {
    return r.fail(shown(key) + " is an array of unknown type " + std::to_string(v.elem_type));
  }
  const bool tokens = key == kTokensKey;
  const uint64_t cap = tokens ? kMaxVocabulary : kMaxArrayElements;
  if (v.count > cap) {
    return r.fail(shown(key) + " has " + std::to_string(v.count) + " elements, more than " + std::to_string(cap));
  }
  if (v.elem_type == kString) {
    // Each string has at least its 8-byte length.
    if (v.count > r.left() / 8) return r.fail("file ends inside " + what);
    // Nothing is reserved from the count: memory grows only with what the file really holds.
    if (tokens) h.vocab.count = v.count;
    for (uint64_t i = 0; i < v.count; ++i) {
      if (tokens) {
        if (!read_token(r, h.vocab, static_cast<uint32_t>(i))) return false;
        continue;
      }
      uint64_t n = 0;
      if (!r.length(n, kMaxStringLength, what) || !r.skip(n, what)) return false;
    }
    return true;
  }
  const uint64_t size = kTypeSizes[v.elem_type];
  if (v.count > r.left() / size) return r.fail("file ends inside " + what);
  if (key == kCharsmapKey && (v.elem_type == kU8 || v.elem_type == kI8)) {
    constexpr uint64_t kPiece = 65536;
    for (uint64_t done = 0; done < v.count; done += kPiece) {
      const uint64_t n = std::min(kPiece, v.count - done);
      h.vocab.charsmap.resize(static_cast<size_t>(done + n));
      if (!r.bytes(h.vocab.charsmap.data() + done, n, what)) return false;
    }
    return true;
  }
  if (key == kTokenTypeKey && v.elem_type == kI32) {
    constexpr uint64_t kPiece = 65536;
    for (uint64_t done = 0; done < v.count; done += kPiece) {
      const uint64_t n = std::min(kPiece, v.count - done);
      h.vocab.types.resize(static_cast<size_t>(done + n));
      if (!r.bytes(h.vocab.types.data() + done, n * size, what)) return false;
    }
    h.vocab.types_kept = true;
    return true;
  }
  if (v.count > kKeptArray) return r.skip(v.count * size, what);
  v.items.resize(static_cast<size_t>(v.count));
  for (auto& item : v.items) {
    if (!r.bytes(&item, size, what)) return false;
  }
  v.items_kept = true;
  return true;
}

bool read_value(Reader& r, Header& h, const std::string& key, Value& v) {
  const std::string what = "value of " + shown(key);
  if (!r.number(v.type, what)) return false;
  if (v.type >= kTypeCount) return r.fail(shown(key) + " has unknown type " + std::to_string(v.type));
  if (v.type == kArray) return read_array(r, h, key, v);
  if (v.type == kString) {
    uint64_t n = 0;
    if (!r.length(n, kMaxStringLength, what)) return false;
    if (n > kKeptString) return r.skip(n, what);
    v.text.resize(static_cast<size_t>(n));
    v.text_kept = true;
    if (!r.bytes(v.text.data(), n, what)) return false;
    v.text.resize(std::strlen(v.text.c_str()));  // what llama.cpp reads: a C string
    return true;
  }
  return r.bytes(&v.bits, kTypeSizes[v.type], what);
}

bool read_tensor_info(Reader& r, TensorInfo& t, uint64_t index) {
  const std::string what = "tensor " + std::to_string(index);
  if (!r.string(t.name, kMaxTensorName, what + " name")) return false;
  if (t.name.empty()) return r.fail(what + " has an empty name");
  if (t.name.find('\0') != std::string::npos) return r.fail(what + " name " + shown(t.name) + " holds a NUL byte");
  const std::string named = "tensor " + shown(t.name);
  if (!r.number(t.n_dims, named)) return false;
  if (t.n_dims < 1 || t.n_dims > kMaxDims) {
    return r.fail(named + " has " + std::to_string(t.n_dims) + " dimensions (1 to 4 allowed)");
  }
  for (uint32_t d = 0; d < t.n_dims; ++d) {
    int64_t ne = 0;
    if (!r.number(ne, named)) return false;
    if (ne < 1) return r.fail(named + " dimension " + std::to_string(d) + " is " + std::to_string(ne));
    t.ne[d] = static_cast<uint64_t>(ne);
  }
  int32_t type = 0;
  if (!r.number(type, named)) return false;
  t.type = static_cast<uint32_t>(type);
  return r.number(t.offset, named);
}

bool read_header(Reader& r, Header& h) {
  char magic[4];
  if (!r.bytes(magic, 4, "the header")) return false;
  if (std::memcmp(magic, "GGUF", 4) != 0) return r.fail("not a GGUF file");
  uint32_t version = 0;
  int64_t n_tensors = 0;
  int64_t n_kv = 0;
  if (!r.number(version, "the header") || !r.number(n_tensors, "the header") || !r.number(n_kv, "the header")) {
    return false;
  }
  // Version 1 is no longer read by llama.cpp; a byte-swapped file shows as a huge version.
  if (version != 2 && version != 3) return r.fail("GGUF version " + std::to_string(version) + " not supported");
  if (n_tensors < 0 || static_cast<uint64_t>(n_tensors) > kMaxTensors) {
    return r.fail("tensor count " + std::to_string(n_tensors) + " out of range [0, " + std::to_string(kMaxTensors) + "]");
  }
  if (n_kv < 0 || static_cast<uint64_t>(n_kv) > kMaxKeys) {
    return r.fail("key count " + std::to_string(n_kv) + " out of range [0, " + std::to_string(kMaxKeys) + "]");
  }

  for (int64_t i = 0; i < n_kv; ++i) {
    std::string key;
    if (!r.string(key, kMaxKeyLength, "key " + std::to_string(i))) return false;
    if (key.empty()) return r.fail("key " + std::to_string(i) + " is empty");
    // llama.cpp looks keys up as C strings: "k\0x" would answer for "k".
    if (key.find('\0') != std::string::npos) return r.fail("key " + shown(key) + " holds a NUL byte");
    auto [it, fresh] = h.kv.try_emplace(key);
    if (!fresh) return r.fail("key " + shown(key) + " appears twice");
    if (!read_value(r, h, key, it->second)) return false;
  }

  std::unordered_set<std::string> names;
  h.tensors.reserve(static_cast<size_t>(n_tensors));
  for (int64_t i = 0; i < n_tensors; ++i) {
    TensorInfo t;
    if (!read_tensor_info(r, t, static_cast<uint64_t>(i))) return false;
    if (!names.insert(t.name).second) return r.fail("tensor " + shown(t.name) + " appears twice");
    h.tensors.push_back(std::move(t));
  }
  h.tensor_table_end = r.pos();
  return true;
}

// ---- Typed access to the metadata ----

class Meta {
 public:
  explicit Meta(const Header& h) : h_(h) {}

  const Value* find(const std::string& key) const {
    auto it = h_.kv.find(key);
    return it == h_.kv.end() ? nullptr : &it->second;
  }

  // A key that llama.cpp reads as one type: a value of any other type makes it throw, which we
  // report the same way.
  std::optional<std::string> wrong_type(const std::string& key, uint32_t type) const {
    const Value* v = find(key);
    if (!v || v->type == type) return std::nullopt;
    return shown(key) + " has type " + type_name(v->type) + ", expected " + type_name(type);
  }

  std::optional<uint32_t> u32(const std::string& key) const {
    const Value* v = find(key);
    if (!v || v->type != kU32) return std::nullopt;
    return static_cast<uint32_t>(v->bits);
  }

  std::optional<float> f32(const std::string& key) const {
    const Value* v = find(key);
    if (!v || v->type != kF32) return std::nullopt;
    float f;
    const uint32_t bits = static_cast<uint32_t>(v->bits);
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }

  const std::string* text(const std::string& key) const {
    const Value* v = find(key);
    if (!v || v->type != kString || !v->text_kept) return nullptr;
    return &v->text;
  }

 private:
  const Header& h_;
};

double as_double(uint32_t type, uint64_t bits) {
  if (type == kF32) {
    float f;
    const uint32_t b = static_cast<uint32_t>(bits);
    std::memcpy(&f, &b, sizeof f);
    return f;
  }
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// ---- The checks ----

using Reason = std::optional<std::string>;

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string range_text(const std::string& key, uint64_t value, uint64_t lo, uint64_t hi) {
  return key + " " + std::to_string(value) + " out of range [" + std::to_string(lo) + ", " + std::to_string(hi) + "]";
}

// A u32 key: present when `required`, within [lo, hi].
Reason check_u32(const Meta& m, const std::string& key, bool required, uint64_t lo, uint64_t hi,
                 std::optional<uint32_t>* out = nullptr) {
  if (auto wrong = m.wrong_type(key, kU32)) return wrong;
  const auto value = m.u32(key);
  if (!value) return required ? Reason(key + " missing") : std::nullopt;
  if (*value < lo || *value > hi) return range_text(key, *value, lo, hi);
  if (out) *out = value;
  return std::nullopt;
}

// A per-layer key that llama.cpp reads as one u32 for every layer, or as an array of one value
// per layer (elements u32, i32 or bool). Fills `values` with one value per layer when present.
Reason per_layer(const Meta& m, const std::string& key, uint32_t n_layer, std::vector<uint32_t>& values) {
  values.clear();
  const Value* v = m.find(key);
  if (!v) return std::nullopt;
  if (v->type != kArray) {
    if (auto wrong = m.wrong_type(key, kU32)) return wrong;
    values.assign(n_layer, static_cast<uint32_t>(v->bits));
  } else {
    if (v->elem_type != kU32 && v->elem_type != kI32 && v->elem_type != kBool) {
      return key + " is an array of " + type_name(v->elem_type) + ", expected u32";
    }
    if (v->count != n_layer) {
      return key + " has " + std::to_string(v->count) + " values for " + std::to_string(n_layer) + " layers";
    }
    for (uint64_t item : v->items) values.push_back(static_cast<uint32_t>(item));
  }
  for (uint32_t value : values) {
    if (value > kMaxInt32) return range_text(key, value, 0, kMaxInt32);
  }
  return std::nullopt;
}

bool uniform(const std::vector<uint32_t>& values) {
  return std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) == values.end();
}

Reason check_tensors(const Header& h, const Meta& m, uint64_t file_size) {
  const Value* alignment_value = m.find("general.alignment");
  uint64_t alignment = 32;  // GGUF_DEFAULT_ALIGNMENT
  if (alignment_value) {
    if (auto wrong = m.wrong_type("general.alignment", kU32)) return wrong;
    alignment = alignment_value->bits;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
      return "general.alignment " + std::to_string(alignment) + " is not a power of two";
    }
  }
  if (h.tensors.empty()) return std::nullopt;
  const uint64_t table_end = h.tensor_table_end;
  const uint64_t data_start = (table_end + alignment - 1) / alignment * alignment;
  if (data_start < table_end || data_start > file_size) return "file ends before the tensor data";

  uint64_t expected = 0;
  for (const TensorInfo& t : h.tensors) {
    const std::string named = "tensor " + shown(t.name);
    const WeightType* type = weight_type(t.type);
    if (!type) return named + " has type " + std::to_string(t.type) + ", which llama.cpp cannot use as a weight";
    // Norms and biases feed element-wise operations whose CPU kernels take only F32 there (an F16
    // vector aborts inside ggml), and llama.cpp accepts a vector stored as one row of a matrix;
    // bert's token-type rows are added the same way.
    const bool one_row = t.ne[1] == 1 && t.ne[2] == 1 && t.ne[3] == 1;
    const bool norm_or_bias = t.name.find("norm") != std::string::npos || t.name.ends_with(".bias");
    const bool token_types = t.name.ends_with("token_types.weight");
    if (((one_row && (t.n_dims == 1 || norm_or_bias)) || token_types) && t.type != kTypeF32) {
      return named + " has type " + type->name + ", expected f32";
    }
    if (t.ne[0] % type->block != 0) {
      return named + " row of " + std::to_string(t.ne[0]) + " elements is not a whole number of " + type->name + " blocks";
    }
    uint64_t elements = t.ne[0];
    uint64_t bytes = t.ne[0] / type->block * type->bytes;
    for (uint32_t d = 1; d < kMaxDims; ++d) {
      if (__builtin_mul_overflow(elements, t.ne[d], &elements) || __builtin_mul_overflow(bytes, t.ne[d], &bytes)) {
        return named + " is too large";
      }
    }
    if (elements > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return named + " is too large";
    if (t.offset != expected) {
      return named + " data offset " + std::to_string(t.offset) + ", expected " + std::to_string(expected);
    }
    uint64_t end = 0;
    if (__builtin_add_overflow(data_start, t.offset, &end) || __builtin_add_overflow(end, bytes, &end) || end > file_size) {
      return named + " data runs past the end of the file";
    }
    const uint64_t padded = (bytes + alignment - 1) / alignment * alignment;
    if (padded < bytes || __builtin_add_overflow(expected, padded, &expected)) return named + " is too large";
  }
  return std::nullopt;
}

// Special tokens that llama.cpp reads by id.
constexpr const char* kSpecialTokenKeys[] = {
    "tokenizer.ggml.bos_token_id",       "tokenizer.ggml.eos_token_id",     "tokenizer.ggml.eot_token_id",
    "tokenizer.ggml.eom_token_id",       "tokenizer.ggml.unknown_token_id", "tokenizer.ggml.seperator_token_id",
    "tokenizer.ggml.padding_token_id",   "tokenizer.ggml.cls_token_id",     "tokenizer.ggml.mask_token_id",
    "tokenizer.ggml.fim_pre_token_id",   "tokenizer.ggml.fim_suf_token_id", "tokenizer.ggml.fim_mid_token_id",
    "tokenizer.ggml.fim_pad_token_id",   "tokenizer.ggml.fim_rep_token_id", "tokenizer.ggml.fim_sep_token_id",
    "tokenizer.ggml.prefix_token_id",    "tokenizer.ggml.suffix_token_id",  "tokenizer.ggml.middle_token_id",
};

constexpr int32_t kByteTokenType = 6;  // LLAMA_TOKEN_TYPE_BYTE

std::string hex_byte(int b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

// The t5 tokenizer normalises text by walking the charsmap's XOR-compressed double array (XCDA)
// from its root, byte by byte, and throws out of llama_tokenize (ending the process) when a step
// leaves the array or a replacement text is not there. Any byte but NUL may follow in a text, so
// every state reachable from the root is tried with every byte (llama-vocab.cpp, normalize_prefix).
Reason check_charsmap(const std::vector<uint8_t>& map) {
  const std::string name = kCharsmapKey;
  uint32_t blob = 0;
  if (map.size() < sizeof blob) return name + " is too short";
  std::memcpy(&blob, map.data(), sizeof blob);
  if (uint64_t{blob} + sizeof blob >= map.size()) return name + ": the array of " + std::to_string(blob) + " bytes runs past its end";
  const uint8_t* xcda = map.data() + sizeof blob;
  const uint64_t nodes = blob / 4;
  const uint8_t* replacements = xcda + blob;
  const uint64_t replacements_size = map.size() - sizeof blob - blob;
  if (nodes == 0) return std::nullopt;  // llama.cpp does not walk an empty array
  // A replacement is read up to its NUL: one starting after the last NUL runs off the map.
  const uint8_t* last_nul = nullptr;
  for (uint64_t i = replacements_size; i-- > 0;) {
    if (replacements[i] == 0) {
      last_nul = replacements + i;
      break;
    }
  }
  auto node = [&](uint64_t i) {
    uint32_t packed;
    std::memcpy(&packed, xcda + i * 4, sizeof packed);
    return packed;
  };
  auto base = [](uint32_t p) { return (p >> 10) << ((p & (1U << 9)) >> 6); };
  const uint64_t bound = nodes + 256;  // a state s with s ^ c inside the array for every c
  std::vector<bool> seen(static_cast<size_t>(bound));
  std::vector<uint32_t> todo = {base(node(0))};
  while (!todo.empty()) {
    const uint32_t state = todo.back();
    todo.pop_back();
    if (state >= bound) return name + ": node " + std::to_string(state) + " lies outside the array";
    if (seen[state]) continue;
    seen[state] = true;
    for (uint32_t c = 1; c < 256; ++c) {
      const uint32_t child = state ^ c;
      if (child >= nodes) return name + ": node " + std::to_string(child) + " lies outside the array";
      const uint32_t packed = node(child);
      if ((packed & ((1U << 31) | 0xff)) != c) continue;
      const uint32_t next = child ^ base(packed);
      if ((packed >> 8) & 1) {
        if (next >= nodes) return name + ": node " + std::to_string(next) + " lies outside the array";
        const uint64_t at = node(next) & ((1U << 31) - 1);
        if (at >= replacements_size || !last_nul || replacements + at > last_nul) {
          return name + ": replacement " + std::to_string(at) + " is not a text of the map";
        }
      }
      todo.push_back(next);
    }
  }
  return std::nullopt;
}

Reason check_vocabulary(Header& h, const Meta& m) {
  if (auto wrong = m.wrong_type("tokenizer.ggml.model", kString)) return wrong;
  const std::string* model = m.text("tokenizer.ggml.model");
  if (!model) return std::string("tokenizer.ggml.model missing");
  // Without a vocabulary every tokenisation is a GGML_ASSERT (llama-vocab.cpp, tokenize).
  if (*model == "no_vocab" || *model == "none") return "tokenizer.ggml.model " + shown(*model) + ": the model has no vocabulary";

  const Value* tokens = m.find(kTokensKey);
  if (!tokens) return std::string(kTokensKey) + " missing";
  if (tokens->type != kArray || tokens->elem_type != kString) return std::string(kTokensKey) + " is not an array of strings";
  Vocabulary& vocab = h.vocab;
  const uint64_t n_vocab = vocab.count;
  if (n_vocab == 0) return std::string(kTokensKey) + " is empty";

  // llama.cpp asserts that no two tokens share a text (llama-vocab.cpp, load).
  std::vector<TokenHash>& sorted = vocab.hashes;
  std::sort(sorted.begin(), sorted.end(), [](const TokenHash& x, const TokenHash& y) {
    return x.a != y.a ? x.a < y.a : x.b != y.b ? x.b < y.b : x.id < y.id;
  });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].a == sorted[i - 1].a && sorted[i].b == sorted[i - 1].b) {
      return "tokens " + std::to_string(sorted[i - 1].id) + " and " + std::to_string(sorted[i].id) + " have the same text";
    }
  }

  if (const Value* types = m.find(kTokenTypeKey)) {
    if (types->type != kArray || types->elem_type != kI32) return std::string(kTokenTypeKey) + " is not an array of i32";
    if (types->count < n_vocab) {
      return std::string(kTokenTypeKey) + " has " + std::to_string(types->count) + " entries for " + std::to_string(n_vocab) + " tokens";
    }
    // A byte token of a WordPiece vocabulary is a GGML_ABORT while llama.cpp builds its piece cache
    // (llama-vocab.cpp, token_to_byte).
    if (*model == "bert" && vocab.types_kept) {
      for (uint64_t i = 0; i < n_vocab; ++i) {
        if (vocab.types[i] == kByteTokenType) return "token " + std::to_string(i) + " is a byte token, which a bert vocabulary cannot have";
      }
    }
  }
  if (const Value* scores = m.find("tokenizer.ggml.scores")) {
    if (scores->type != kArray || (scores->elem_type != kF32 && scores->elem_type != kI32)) {
      return std::string("tokenizer.ggml.scores is not an array of f32");
    }
    if (scores->count < n_vocab) {
      return "tokenizer.ggml.scores has " + std::to_string(scores->count) + " entries for " + std::to_string(n_vocab) + " tokens";
    }
  }
  // The SentencePiece tokenizer falls back to a byte's token for any piece it cannot match and
  // throws out of llama_tokenize (ending the process) when that token is missing.
  if (*model == "llama") {
    for (int b = 0; b < 256; ++b) {
      if (!vocab.byte_tokens[b]) return "the vocabulary has no token for byte <" + hex_byte(b) + ">";
    }
  }
  // Tokens in a trie walked by recursion.
  if ((*model == "t5" || *model == "rwkv") && vocab.longest > kMaxTrieToken) {
    return "token " + std::to_string(vocab.longest_id) + " is " + std::to_string(vocab.longest) + " bytes long; the " +
           *model + " tokenizer takes at most " + std::to_string(kMaxTrieToken);
  }
  // The rwkv tokenizer matches the longest token at each position; where a byte begins tokens but
  // is not one itself and none of them matches, it starts over from the beginning of the text,
  // forever, and its output grows without bound.
  if (*model == "rwkv") {
    for (int b = 0; b < 256; ++b) {
      if (vocab.rwkv_starts[b] && !vocab.rwkv_single[b]) {
        return "the rwkv vocabulary has no token for byte " + hex_byte(b) + ", which begins other tokens";
      }
    }
  }
  if (*model == "t5") {
    if (const Value* map = m.find(kCharsmapKey)) {
      if (map->type != kArray || (map->elem_type != kU8 && map->elem_type != kI8)) {
        return std::string(kCharsmapKey) + " is not an array of bytes";
      }
      if (auto bad = check_charsmap(vocab.charsmap)) return bad;
    }
  }
  for (const char* key : kSpecialTokenKeys) {
    if (auto wrong = m.wrong_type(key, kU32)) return wrong;
    if (auto id = m.u32(key); id && *id >= n_vocab) {
      return std::string(key) + " " + std::to_string(*id) + " is not a token of the vocabulary of " + std::to_string(n_vocab);
    }
  }
  return std::nullopt;
}

// Architectures whose graph has one attention of n_head heads and one feed-forward per layer, all
// layers alike.
bool plain_transformer(const std::string& arch) { return arch == "qwen2" || arch == "bert"; }

Reason check_hyperparameters(const Header& h, const Meta& m, const GgufNeeds& needs) {
  if (auto wrong = m.wrong_type("general.architecture", kString)) return wrong;
  const std::string* arch_text = m.text("general.architecture");
  if (!arch_text || arch_text->empty()) {
    return std::string(m.find("general.architecture") ? "general.architecture too long or empty" : "general.architecture missing");
  }
  const std::string& arch = *arch_text;
  auto key = [&](const char* suffix) { return arch + "." + suffix; };

  // A split model makes llama.cpp open its sibling files by name; the models here are one file.
  if (const Value* split = m.find("split.count"); split && split->type != kArray && split->type != kString &&
                                                  split->bits > 1) {
    return "split.count " + std::to_string(split->bits) + ": split models are not supported";
  }

  std::optional<uint32_t> n_layer;
  if (auto bad = check_u32(m, key("block_count"), true, 1, kMaxLayers, &n_layer)) return bad;
  std::optional<uint32_t> n_ctx;
  const uint64_t min_ctx = std::max<uint64_t>(1, needs.min_context_length);
  if (auto bad = check_u32(m, key("context_length"), true, 1, kMaxInt32, &n_ctx)) return bad;
  if (*n_ctx < min_ctx) {
    return key("context_length") + " " + std::to_string(*n_ctx) + " is below the " + std::to_string(min_ctx) +
           " positions one input may use";
  }
  std::optional<uint32_t> n_embd;
  if (auto bad = check_u32(m, key("embedding_length"), true, 1, kMaxInt32, &n_embd)) return bad;
  if (auto bad = check_u32(m, key("nextn_predict_layers"), false, 0, *n_layer)) return bad;
  for (const char* suffix : {"attention.key_length", "attention.value_length", "rope.dimension_count",
                             "embedding_length_out"}) {
    if (auto bad = check_u32(m, key(suffix), false, 0, kMaxInt32)) return bad;
  }
  // llama.cpp casts it to enum llama_pooling_type unchecked; LLAMA_POOLING_TYPE_RANK is the last.
  if (auto bad = check_u32(m, key("pooling_type"), false, 0, 4)) return bad;

  // The expert counts that load_hparams asserts on.
  std::optional<uint32_t> n_expert;
  std::optional<uint32_t> n_groups;
  std::optional<uint32_t> n_group_used;
  if (auto bad = check_u32(m, key("expert_count"), false, 0, kMaxExperts, &n_expert)) return bad;
  if (auto bad = check_u32(m, key("expert_group_count"), false, 0, kMaxExperts, &n_groups)) return bad;
  if (auto bad = check_u32(m, key("expert_group_used_count"), false, 0, kMaxExperts, &n_group_used)) return bad;
  std::vector<uint32_t> used;
  if (auto bad = per_layer(m, key("expert_used_count"), *n_layer, used)) return bad;
  const uint32_t experts = n_expert.value_or(0);
  const uint32_t groups = n_groups.value_or(0);
  const uint32_t group_used = n_group_used.value_or(0);
  const uint32_t used_max = used.empty() ? 0 : *std::max_element(used.begin(), used.end());
  if (used_max > experts) return key("expert_used_count") + " " + std::to_string(used_max) + " exceeds " + key("expert_count") + " " + std::to_string(experts);
  if (experts > 0) {
    if (used_max == 0) return key("expert_count") + " " + std::to_string(experts) + " but no expert is used";
    if (groups >= experts) return key("expert_group_count") + " " + std::to_string(groups) + " not below the expert count " + std::to_string(experts);
    if (groups > 1 && (experts % groups != 0 || group_used == 0 || group_used >= groups)) {
      return key("expert_group_count") + " " + std::to_string(groups) + " and " + key("expert_group_used_count") + " " +
             std::to_string(group_used) + " do not divide " + std::to_string(experts) + " experts";
    }
  } else if (groups != 0) {
    return key("expert_group_count") + " " + std::to_string(groups) + " without experts";
  }

  // Head counts per layer: grouped-query attention broadcasts the key/value heads over the query
  // heads, which ggml asserts divide evenly.
  std::vector<uint32_t> heads;
  std::vector<uint32_t> kv_heads;
  std::vector<uint32_t> ff;
  if (auto bad = per_layer(m, key("attention.head_count"), *n_layer, heads)) return bad;
  if (auto bad = per_layer(m, key("attention.head_count_kv"), *n_layer, kv_heads)) return bad;
  if (auto bad = per_layer(m, key("feed_forward_length"), *n_layer, ff)) return bad;
  if (kv_heads.empty()) kv_heads = heads;
  for (size_t i = 0; i < kv_heads.size() && i < heads.size(); ++i) {
    if (kv_heads[i] > 0 && (heads[i] == 0 || heads[i] % kv_heads[i] != 0)) {
      return "layer " + std::to_string(i) + ": " + std::to_string(heads[i]) + " heads are not a multiple of " +
             std::to_string(kv_heads[i]) + " key/value heads";
    }
  }

  // Without a known scaling type load_hparams asserts.
  if (auto wrong = m.wrong_type(key("rope.scaling.type"), kString)) return wrong;
  if (m.find(key("rope.scaling.type"))) {
    const std::string* name = m.text(key("rope.scaling.type"));
    if (!name || (*name != "none" && *name != "linear" && *name != "yarn" && *name != "longrope")) {
      return key("rope.scaling.type") + " " + (name ? shown(*name) : std::string("(too long)")) + " unknown";
    }
  }

  // Every float parameter of the architecture must be a number; the norms' epsilons reach ggml,
  // which asserts eps >= 0 (NaN included), and a RoPE base of NaN or 0 makes every position alike.
  const std::string prefix = arch + ".";
  for (const auto& [name, v] : h.kv) {
    if (!name.starts_with(prefix)) continue;
    const uint32_t type = v.type == kArray ? v.elem_type : v.type;
    if (type != kF32 && type != kF64) continue;
    const auto values = v.type == kArray ? v.items : std::vector<uint64_t>{v.bits};
    for (uint64_t bits : values) {
      if (!std::isfinite(as_double(type, bits))) return shown(name) + " is not a finite number";
    }
  }
  for (const char* suffix : {"rope.freq_base", "rope.freq_base_swa", "attention.layer_norm_epsilon",
                             "attention.layer_norm_rms_epsilon"}) {
    if (auto wrong = m.wrong_type(key(suffix), kF32)) return wrong;
    if (auto f = m.f32(key(suffix)); f && !(*f > 0)) return key(suffix) + " " + number_text(*f) + " is not positive";
  }
  if (auto wrong = m.wrong_type(key("rope.scaling.factor"), kF32)) return wrong;
  if (auto f = m.f32(key("rope.scaling.factor")); f && *f < 0) return key("rope.scaling.factor") + " " + number_text(*f) + " is negative";

  if (plain_transformer(arch)) {
    // The graph builds every layer like the first and asserts that a head's key, value and
    // rotated widths agree (models/qwen2.cpp, models/bert.cpp).
    if (heads.empty()) return key("attention.head_count") + " missing";
    // The tensors of every layer are shaped by the first layer's head counts, the graph by each
    // layer's own (a mismatch asserts in ggml).
    if (!uniform(heads) || !uniform(kv_heads)) return arch + " layers must all have the same head counts";
    if (heads[0] == 0) return key("attention.head_count") + " 0 out of range [1, " + std::to_string(kMaxInt32) + "]";
    if (kv_heads[0] == 0) return key("attention.head_count_kv") + " 0 out of range [1, " + std::to_string(kMaxInt32) + "]";
    if (!ff.empty() && ff[0] == 0) return key("feed_forward_length") + " 0 out of range [1, " + std::to_string(kMaxInt32) + "]";
    const uint32_t head_width = *n_embd / heads[0];
    const uint32_t k = m.u32(key("attention.key_length")).value_or(head_width);
    const uint32_t v = m.u32(key("attention.value_length")).value_or(head_width);
    if (k == 0 || k != v) {
      return "head width: key " + std::to_string(k) + ", value " + std::to_string(v) + " (they must be equal and non-zero)";
    }
    if (arch == "qwen2") {
      const uint32_t rot = m.u32(key("rope.dimension_count")).value_or(k);
      if (rot != k) return key("rope.dimension_count") + " " + std::to_string(rot) + " differs from the head width " + std::to_string(k);
    }
    // Readers of the embeddings take embedding_length floats per vector.
    if (auto out = m.u32(key("embedding_length_out")); out && *out != 0 && *out != *n_embd) {
      return key("embedding_length_out") + " " + std::to_string(*out) + " differs from " + key("embedding_length") + " " +
             std::to_string(*n_embd);
    }
  }
  return std::nullopt;
}

Reason first_failure(Source& source, const GgufNeeds& needs) {
  Header h;
  Reader r(source);
  if (!read_header(r, h)) return r.error();
  const Meta m(h);
  if (auto bad = check_tensors(h, m, source.size())) return bad;
  if (auto bad = check_hyperparameters(h, m, needs)) return bad;
  return check_vocabulary(h, m);
}

Status check(Source& source, const GgufNeeds& needs) {
  // Reasons quote names from the file (the architecture is part of every key), and they travel to
  // the page as JSON text.
  if (auto bad = first_failure(source, needs)) return err(utf8_lossy(*bad));
  return {};
}

}  // namespace

Status check_gguf_file(const std::filesystem::path& path, const GgufNeeds& needs) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return err("cannot open the model file: " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err("cannot read the model file: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err("the model file is not a regular file");
  FileSource source(std::move(fd), static_cast<uint64_t>(st.st_size));
  return check(source, needs);
}

Status check_gguf_head(std::string_view head, uint64_t file_size, const GgufNeeds& needs) {
  MemorySource source(head, file_size);
  return check(source, needs);
}

}  // namespace vestrion
