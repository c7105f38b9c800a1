#include "gguf/gguf_reader.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace vestrion::gguf {
namespace {

// ---- Limits. Each is far above what real models use and keeps llama.cpp, which trusts these
// counts, from asserting or spending unbounded memory or time. ----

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
// GGML_MAX_NAME: a tensor name must leave room for its terminating NUL.
constexpr uint64_t kMaxTensorName = 63;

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

bool read_gguf_header(Reader& r, Header& h) {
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

}  // namespace

Reason read_header(Source& source, Header& h) {
  Reader r(source);
  if (!read_gguf_header(r, h)) return r.error();
  return std::nullopt;
}

}  // namespace vestrion::gguf
