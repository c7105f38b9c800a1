// What the GGUF pre-check knows of the format: the value types, what it keeps of a header (keys,
// tensor table, the vocabulary's digest) and typed access to the metadata. Shared by the reader and
// the checks (gguf_reader.h, gguf_tensor_check.h, gguf_hparam_check.h, gguf_vocabulary_check.h).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestrion::gguf {

// Why llama.cpp must not be given the file, or nothing when this part of it is sound.
using Reason = std::optional<std::string>;

constexpr uint32_t kMaxDims = 4;  // GGML_MAX_DIMS
// Small numeric arrays are kept for the checks (per-layer values, float parameters).
constexpr uint64_t kKeptArray = 1024;
constexpr uint64_t kKeptString = 1024;

// gguf_type
enum : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7, kString = 8,
  kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12, kTypeCount = 13,
};

constexpr std::array<uint8_t, kTypeCount> kTypeSizes = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};

// The type's name as reasons give it ("u32"), or its number when it is not a type.
std::string type_name(uint32_t type);

// A key, name or text of the file quoted for a reason: at most 64 bytes, NULs shown, valid UTF-8.
std::string shown(std::string_view text);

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

}  // namespace vestrion::gguf
