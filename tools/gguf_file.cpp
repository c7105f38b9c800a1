/*
 * Builds a GGUF model file in memory and writes it to disk with bytes that depend only on the
 * calls made and the seed. GgufFile keeps its key-value pairs in meta_ and a list of tensor
 * descriptions in tensors_. copy_tokenizer fills meta_ from another GGUF file's "tokenizer." keys
 * through copy_array and copy_value, applying token edits on the way. add_tensor and
 * add_sparse_tensor only record a name, shape and fill rule, and no tensor data exists before
 * write(). write() builds a fresh header from meta_ plus the tensor shapes, streams the header
 * bytes, then writes each tensor's values slice by slice from a seeded generator, padding each
 * tensor to the file alignment.
 */
#include "gguf_file.h"

#include <ggml.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace vestrion::test_models {
namespace {

// splitmix64: tiny, and gives the same numbers with every compiler and standard library, unlike the
// <random> distributions.
class Random {
 public:
  // The whole generator state is this one word, so two generators built from the same seed return
  // the same sequence.
  explicit Random(uint64_t seed) : state_(seed) {}

  // Each call advances the state by a fixed increment, wrapping modulo 2^64, and scrambles a copy
  // of the new state with xor-shifts and multiplications. The state itself is never scrambled.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [-1, 1).
  float symmetric() { return static_cast<float>(next() >> 40) / static_cast<float>(1 << 23) - 1.0f; }

 private:
  uint64_t state_;
};

// These deleters let unique_ptr free each C handle when its owner leaves scope, including when a
// later step throws.
struct GgufDeleter {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;

struct GgmlDeleter {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using GgmlPtr = std::unique_ptr<ggml_context, GgmlDeleter>;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// String arrays are gathered as pointers into src, except that for the tokens key an edit with
// non-empty text points its id at the edit's own string, which lives in the caller's map for the
// whole call. The token_type key gets each edited id's type. Any other array of plain values is
// copied as n raw elements of its type.
void copy_array(gguf_context* dst, const gguf_context* src, int64_t id,
                const std::map<int32_t, TokenEdit>& edits) {
  const char* key = gguf_get_key(src, id);
  const size_t n = gguf_get_arr_n(src, id);
  const gguf_type type = gguf_get_arr_type(src, id);
  const std::string name = key;

  if (type == GGUF_TYPE_STRING) {
    std::vector<const char*> items(n);
    for (size_t i = 0; i < n; ++i) items[i] = gguf_get_arr_str(src, id, i);
    if (name == "tokenizer.ggml.tokens") {
      for (const auto& [token, edit] : edits) {
        // Ids are range-checked only here, against the tokens array. The token_type branch below
        // skips an out-of-range id instead, so the throw happens when the tokens key is reached.
        if (token < 0 || static_cast<size_t>(token) >= n) {
          throw std::runtime_error("token id " + std::to_string(token) + " is outside the vocabulary");
        }
        // An edit with empty text keeps the vocabulary's text and changes only the type, as
        // language_models.cpp does for its stray end-of-sentence id.
        if (!edit.text.empty()) items[token] = edit.text.c_str();
      }
    }
    gguf_set_arr_str(dst, key, items.data(), n);
    return;
  }

  if (name == "tokenizer.ggml.token_type") {
    // The types are read into an int32_t vector and written back under the source type, so any
    // other element type is refused.
    if (type != GGUF_TYPE_INT32) throw std::runtime_error("token types are not 32-bit integers");
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(src, id));
    std::vector<int32_t> types(data, data + n);
    for (const auto& [token, edit] : edits) {
      if (token >= 0 && static_cast<size_t>(token) < n) types[token] = edit.type;
    }
    gguf_set_arr_data(dst, key, type, types.data(), n);
    return;
  }

  // An array of arrays has no flat run of element data to copy, so it is refused.
  if (type == GGUF_TYPE_ARRAY) throw std::runtime_error(name + ": nested arrays are not handled");
  gguf_set_arr_data(dst, key, type, gguf_get_arr_data(src, id), n);
}

// The setter is chosen by the stored type. Only strings, u32, i32, u64, f32 and bool are handled,
// and any other type, such as a 64-bit float, throws with the key and type names.
void copy_value(gguf_context* dst, const gguf_context* src, int64_t id) {
  const char* key = gguf_get_key(src, id);
  switch (gguf_get_kv_type(src, id)) {
    case GGUF_TYPE_STRING: gguf_set_val_str(dst, key, gguf_get_val_str(src, id)); break;
    case GGUF_TYPE_UINT32: gguf_set_val_u32(dst, key, gguf_get_val_u32(src, id)); break;
    case GGUF_TYPE_INT32: gguf_set_val_i32(dst, key, gguf_get_val_i32(src, id)); break;
    case GGUF_TYPE_UINT64: gguf_set_val_u64(dst, key, gguf_get_val_u64(src, id)); break;
    case GGUF_TYPE_FLOAT32: gguf_set_val_f32(dst, key, gguf_get_val_f32(src, id)); break;
    case GGUF_TYPE_BOOL: gguf_set_val_bool(dst, key, gguf_get_val_bool(src, id)); break;
    default:
      throw std::runtime_error(std::string(key) + ": value type " +
                               gguf_type_name(gguf_get_kv_type(src, id)) + " is not handled");
  }
}

void write_bytes(FILE* file, const void* data, size_t size, const std::string& path) {
  // A zero size skips fwrite altogether, so an empty buffer's data pointer is never passed to it.
  // Errors name `path`, the final file name, not the temporary one.
  if (size != 0 && std::fwrite(data, 1, size, file) != size) {
    throw std::runtime_error("cannot write " + path);
  }
}

// Generated in slices so the largest tensor (the token embeddings) needs no full-size buffer.
void write_tensor_data(FILE* file, const std::string& path, ggml_type type, int64_t count, Fill fill,
                       float scale, const std::map<int64_t, float>& entries, Random& random) {
  // Each slice holds 1 << 20 = 1048576 values, at most 4 MiB of floats plus 2 MiB of halves. A
  // count of 2500000 is written as 1048576, 1048576 and 402848 values.
  constexpr int64_t kSlice = 1 << 20;
  std::vector<float> values;
  std::vector<ggml_fp16_t> halves;
  // values and halves are reused across slices, and only the last, shorter slice resizes them.
  for (int64_t done = 0; done < count; done += kSlice) {
    const int64_t n = std::min(kSlice, count - done);
    values.resize(n);
    for (auto& v : values) {
      // symmetric() keeps the top 24 bits of next() and divides by 2^23, giving -1 up to just
      // under 1. Times kWeightScale 0.05 that is [-0.05, 0.05).
      v = fill == Fill::kRandom ? scale * random.symmetric() : fill == Fill::kOnes ? 1.0f : 0.0f;
    }
    // entries is ordered by flat index, so lower_bound finds the first entry in this slice and the
    // loop stops at the slice's end. With done = 1048576, an entry at 1048580 lands in values[4].
    // Entries at or past count are never written.
    for (auto it = entries.lower_bound(done); it != entries.end() && it->first < done + n; ++it) {
      values[it->first - done] = it->second;
    }
    // F16 is converted a whole slice at a time. The else branch writes raw floats, which
    // add_tensor limits to F32.
    if (type == GGML_TYPE_F16) {
      halves.resize(n);
      ggml_fp32_to_fp16_row(values.data(), halves.data(), n);
      write_bytes(file, halves.data(), halves.size() * sizeof(ggml_fp16_t), path);
    } else {
      write_bytes(file, values.data(), values.size() * sizeof(float), path);
    }
  }
}

}  // namespace

// meta_ is a raw pointer owned by this object and freed in the destructor, which is why copying is
// deleted.
GgufFile::GgufFile() : meta_(gguf_init_empty()) {}

GgufFile::~GgufFile() { gguf_free(meta_); }

void GgufFile::copy_tokenizer(const std::filesystem::path& vocab_file, const std::map<int32_t, TokenEdit>& edits) {
  // no_alloc reads only the vocabulary's keys and tensor descriptions, not its tensor data, and
  // the null ctx asks for no ggml context.
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  GgufPtr src(gguf_init_from_file(vocab_file.c_str(), params));
  if (!src) throw std::runtime_error("cannot read vocabulary " + vocab_file.string());

  // Keys are visited in file order. Only keys starting with "tokenizer." are copied, so the
  // vocabulary file's own architecture and general keys never reach meta_.
  for (int64_t id = 0; id < gguf_get_n_kv(src.get()); ++id) {
    const std::string key = gguf_get_key(src.get(), id);
    if (!key.starts_with("tokenizer.")) continue;
    if (gguf_get_kv_type(src.get(), id) == GGUF_TYPE_ARRAY) {
      copy_array(meta_, src.get(), id, edits);
    } else {
      copy_value(meta_, src.get(), id);
    }
  }
}

void GgufFile::add_tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne, Fill fill,
                          float scale) {
  // Limiting the type to F16 and F32 keeps write_tensor_data's two output branches exhaustive.
  if (type != GGML_TYPE_F16 && type != GGML_TYPE_F32) {
    throw std::runtime_error(name + ": only F16 and F32 weights are generated");
  }
  // scale only matters for Fill::kRandom, and entries starts empty.
  tensors_.push_back({name, type, std::move(ne), fill, scale, {}});
}

void GgufFile::add_sparse_tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                                 std::map<int64_t, float> entries) {
  // The entries are attached to tensors_.back(), which relies on add_tensor appending exactly one
  // record.
  add_tensor(name, type, std::move(ne), Fill::kSparse);
  tensors_.back().entries = std::move(entries);
}

void GgufFile::write(const std::filesystem::path& path, uint64_t seed) const {
  // The header is built on a copy of the keys so that write() can be called again, e.g. with another
  // seed.
  GgufPtr header(gguf_init_empty());
  gguf_set_kv(header.get(), meta_);

  // The context holds only tensor headers: no_alloc leaves out their data, and the size is the
  // per-tensor overhead times one more than the tensor count.
  ggml_init_params params{ggml_tensor_overhead() * (tensors_.size() + 1), nullptr, /*no_alloc=*/true};
  GgmlPtr shapes(ggml_init(params));
  for (const Tensor& t : tensors_) {
    ggml_tensor* tensor = ggml_new_tensor(shapes.get(), t.type, static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(tensor, t.name.c_str());
    gguf_add_tensor(header.get(), tensor);
  }

  // The metadata size and bytes come from the finished header, so every tensor must be added to it
  // before this point.
  std::vector<uint8_t> meta(gguf_get_meta_size(header.get()));
  gguf_get_meta_data(header.get(), meta.data());

  // The temporary name is the full path plus ".tmp". Error messages below name the final path,
  // except when creating the file fails.
  const std::filesystem::path tmp = path.string() + ".tmp";
  const std::string shown = path.string();
  {
    FilePtr file(std::fopen(tmp.c_str(), "wb"));
    if (!file) throw std::runtime_error("cannot create " + tmp.string());
    write_bytes(file.get(), meta.data(), meta.size(), shown);

    const size_t alignment = gguf_get_alignment(header.get());
    const std::vector<uint8_t> zeros(alignment, 0);
    for (size_t i = 0; i < tensors_.size(); ++i) {
      const Tensor& t = tensors_[i];
      // One stream per tensor: adding or dropping a tensor leaves the others' weights unchanged.
      Random random(seed * 0x100000001B3ull + i);
      // count is the product of the dimensions, and an empty ne gives 1 value.
      int64_t count = 1;
      for (int64_t n : t.ne) count *= n;
      write_tensor_data(file.get(), shown, t.type, count, t.fill, t.scale, t.entries, random);
      const size_t size = gguf_get_tensor_size(header.get(), static_cast<int64_t>(i));
      // Padding is (alignment - size % alignment) % alignment. With alignment 32, a 6-byte tensor
      // gets 26 zero bytes and a 64-byte one gets 0, the outer % turning 32 into 0.
      write_bytes(file.get(), zeros.data(), (alignment - size % alignment) % alignment, shown);
    }
    // Flush errors surface here. The block then closes the file before the rename.
    if (std::fflush(file.get()) != 0) throw std::runtime_error("cannot write " + shown);
  }
  // The rename replaces any existing file at path. If any earlier step throws, path is left as it
  // was.
  std::filesystem::rename(tmp, path);
}

}  // namespace vestrion::test_models
