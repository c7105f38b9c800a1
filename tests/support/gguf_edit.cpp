/*
 * Builds altered copies of GGUF model files for tests, in two ways. GgufBytes walks a valid header
 * once and records byte offsets of each metadata key and of each tensor's dimension, type and
 * offset fields, so put can overwrite them in place without changing the file's size.
 * with_metadata instead loads the metadata into a gguf_context, lets a callback edit it, and
 * writes the new metadata followed by the original tensor data. set_token_text, set_token_type and
 * shorten_array are edits for such callbacks: each copies an array out of the context, changes the
 * copy and writes the whole array back.
 */
#include "support/gguf_edit.h"

#include <ggml.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/test_support.h"

namespace vestrion::testing {
namespace {

// Only fixed-width scalars have a size; strings and arrays throw here, so skip_value must handle
// them before its default case.
size_t type_size(uint32_t type) {
  switch (type) {
    case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
    case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
    default: throw std::runtime_error("no fixed size for GGUF type " + std::to_string(type));
  }
}

// Walks the header of a valid file, front to back.
class Walker {
 public:
  // Holds a reference, so the string must outlive the walker; GgufBytes passes its own member.
  explicit Walker(const std::string& bytes) : bytes_(bytes) {}

  template <class T>
  T take() {
    // Checks bounds before memcpy; the copy also avoids reading a value at an unaligned address.
    if (pos_ + sizeof(T) > bytes_.size()) throw std::runtime_error("GGUF header ends early");
    T value;
    std::memcpy(&value, bytes_.data() + pos_, sizeof value);
    pos_ += sizeof value;
    return value;
  }
  std::string text() {
    const auto n = take<uint64_t>();
    std::string s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // Arrays recurse once per element. An array of three uint32 advances 4 (element type) + 8
  // (count) + 12 bytes.
  void skip_value(uint32_t type) {
    switch (type) {
      case GGUF_TYPE_STRING: text(); return;
      case GGUF_TYPE_ARRAY: {
        const auto elem = take<uint32_t>();
        const auto n = take<uint64_t>();
        for (uint64_t i = 0; i < n; ++i) skip_value(elem);
        return;
      }
      default: pos_ += type_size(type);
    }
  }
  size_t pos() const { return pos_; }

 private:
  const std::string& bytes_;
  size_t pos_ = 0;
};

struct GgufDeleter {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
struct GgmlDeleter {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};

}  // namespace

// Reads magic, version, tensor count and key count, then the key entries, then the tensor infos,
// in file order; a later duplicate name overwrites the earlier offsets.
GgufBytes::GgufBytes(std::string file) : bytes(std::move(file)) {
  Walker w(bytes);
  w.take<uint32_t>();  // magic
  w.take<uint32_t>();  // version
  const auto n_tensors = w.take<int64_t>();
  const auto n_kv = w.take<int64_t>();
  for (int64_t i = 0; i < n_kv; ++i) {
    const size_t key_at = w.pos();
    const std::string key = w.text();
    const auto type = w.take<uint32_t>();
    // Stores where the key entry starts and where its value starts, just past the type field.
    keys_[key] = {key_at, w.pos()};
    w.skip_value(type);
  }
  for (int64_t i = 0; i < n_tensors; ++i) {
    const std::string name = w.text();
    TensorPlace place{};
    const auto n_dims = w.take<uint32_t>();
    place.dims = w.pos();
    for (uint32_t d = 0; d < n_dims; ++d) w.take<int64_t>();
    place.type = w.pos();
    w.take<int32_t>();
    place.offset = w.pos();
    w.take<uint64_t>();
    tensors_[name] = place;
  }
  // Marks the end of the tensor infos.
  header_end_ = w.pos();
}

GgufBytes GgufBytes::read(const std::filesystem::path& model) { return GgufBytes(read_file(model)); }

void GgufBytes::put(size_t at, const void* value, size_t size) {
  if (at + size > bytes.size()) throw std::out_of_range("edit past the end of the file");
  std::memcpy(bytes.data() + at, value, size);
}

std::string with_metadata(const std::filesystem::path& model, const std::function<void(gguf_context*)>& edit) {
  ggml_context* tensors = nullptr;
  // no_alloc reads tensor descriptions without their data; the ggml context comes back through
  // `tensors` and is owned before the null check, so it is freed on that throw too.
  gguf_init_params params{/*no_alloc=*/true, &tensors};
  std::unique_ptr<gguf_context, GgufDeleter> meta(gguf_init_from_file(model.c_str(), params));
  std::unique_ptr<ggml_context, GgmlDeleter> owned_tensors(tensors);
  if (!meta) throw std::runtime_error("cannot read " + model.string());
  // Taken before the edit, which may change the metadata size; tensor data is copied from the
  // original file starting at this old offset.
  const size_t data_offset = gguf_get_data_offset(meta.get());
  edit(meta.get());
  std::string out(gguf_get_meta_size(meta.get()), '\0');
  gguf_get_meta_data(meta.get(), out.data());
  const std::string original = read_file(model);
  out.append(original, data_offset);
  return out;
}

// Copies every token text, changes one and writes the array back; texts stays alive so the c_str
// pointers hold until gguf_set_arr_str. An id past the end throws through at.
void set_token_text(gguf_context* meta, uint32_t id, const std::string& text) {
  const int64_t key = gguf_find_key(meta, "tokenizer.ggml.tokens");
  const size_t n = gguf_get_arr_n(meta, key);
  std::vector<std::string> texts(n);
  std::vector<const char*> items(n);
  for (size_t i = 0; i < n; ++i) texts[i] = gguf_get_arr_str(meta, key, i);
  texts.at(id) = text;
  for (size_t i = 0; i < n; ++i) items[i] = texts[i].c_str();
  gguf_set_arr_str(meta, "tokenizer.ggml.tokens", items.data(), n);
}

// The same copy-and-replace for the int32 token types.
void set_token_type(gguf_context* meta, uint32_t id, int32_t type) {
  const int64_t key = gguf_find_key(meta, "tokenizer.ggml.token_type");
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(meta, key));
  std::vector<int32_t> types(data, data + gguf_get_arr_n(meta, key));
  types.at(id) = type;
  gguf_set_arr_data(meta, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
}

// Keeps the first count elements; strings are copied one by one, and other elements as count times
// type_size raw bytes, so nested arrays throw.
void shorten_array(gguf_context* meta, const std::string& key, size_t count) {
  const int64_t id = gguf_find_key(meta, key.c_str());
  const gguf_type type = gguf_get_arr_type(meta, id);
  if (type == GGUF_TYPE_STRING) {
    std::vector<std::string> texts(count);
    std::vector<const char*> items(count);
    for (size_t i = 0; i < count; ++i) {
      texts[i] = gguf_get_arr_str(meta, id, i);
      items[i] = texts[i].c_str();
    }
    gguf_set_arr_str(meta, key.c_str(), items.data(), count);
    return;
  }
  const auto* data = static_cast<const char*>(gguf_get_arr_data(meta, id));
  const std::vector<char> kept(data, data + count * type_size(type));
  gguf_set_arr_data(meta, key.c_str(), type, kept.data(), count);
}

}  // namespace vestrion::testing
