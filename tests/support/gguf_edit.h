// Malformed copies of the generated GGUF models, for tests that hand llama.cpp or the pre-check a
// file with one field broken. The generated files are valid, so the field walker here trusts them.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace vestrion::testing {

// A whole model file in memory with the byte offset of each of its header fields.
class GgufBytes {
 public:
  explicit GgufBytes(std::string bytes);
  static GgufBytes read(const std::filesystem::path& model);

  // Offset of a key's value, after its type tag (a string's or an array's first byte is its
  // length or element type); throws std::out_of_range for an unknown key.
  size_t value_at(const std::string& key) const { return keys_.at(key).value; }
  // Offset of a key's length prefix.
  size_t key_at(const std::string& key) const { return keys_.at(key).key; }
  // Offsets inside a tensor's record.
  size_t tensor_dims_at(const std::string& name) const { return tensors_.at(name).dims; }
  size_t tensor_type_at(const std::string& name) const { return tensors_.at(name).type; }
  size_t tensor_offset_at(const std::string& name) const { return tensors_.at(name).offset; }
  // End of the tensor table: the header's size before the padding to the data.
  size_t header_end() const { return header_end_; }

  void put_u32(size_t at, uint32_t value) { put(at, &value, sizeof value); }
  void put_u64(size_t at, uint64_t value) { put(at, &value, sizeof value); }
  void put_f32(size_t at, float value) { put(at, &value, sizeof value); }

  std::string bytes;

 private:
  struct KeyPlace {
    size_t key;
    size_t value;
  };
  struct TensorPlace {
    size_t dims;
    size_t type;
    size_t offset;
  };
  void put(size_t at, const void* value, size_t size);

  std::map<std::string, KeyPlace> keys_;
  std::map<std::string, TensorPlace> tensors_;
  size_t header_end_ = 0;
};

// The model with its metadata rewritten through gguf.h (a key's type or value changed, a key
// added or removed, an array shortened) and its tensor data kept as it was. Tensor records must
// stay as they are.
std::string with_metadata(const std::filesystem::path& model, const std::function<void(gguf_context*)>& edit);

// Edits for with_metadata.
void set_token_text(gguf_context* meta, uint32_t id, const std::string& text);
void set_token_type(gguf_context* meta, uint32_t id, int32_t type);
void shorten_array(gguf_context* meta, const std::string& key, size_t count);

}  // namespace vestrion::testing
