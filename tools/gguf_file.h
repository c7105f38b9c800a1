// A GGUF model file of seeded random weights, assembled in memory and streamed to disk: the header
// first, then each tensor's data made on the fly, so a large vocabulary never sits in memory twice.
#pragma once

#include <gguf.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vestrion::test_models {

enum class Fill {
  kRandom,  // uniform in [-scale, scale]
  kOnes,
  kZeros,
  kSparse,  // zeros except the given entries
};

// llama_token_type values
inline constexpr int32_t kControlToken = 3;
inline constexpr int32_t kUserDefinedToken = 4;  // always tokenised as one piece, special parsing or not

struct TokenEdit {
  std::string text;  // empty: keep the vocabulary's text
  int32_t type;
};

class GgufFile {
 public:
  GgufFile();
  ~GgufFile();
  GgufFile(const GgufFile&) = delete;
  GgufFile& operator=(const GgufFile&) = delete;

  // For the scalar and string keys; gguf.h's setters replace a key that is already present.
  gguf_context* meta() { return meta_; }

  // Copies every "tokenizer." key of the vocabulary file, with `edits` applied by token id.
  // Throws std::runtime_error when the file can't be read, holds a key type not handled here, or an
  // edited id is outside the vocabulary.
  void copy_tokenizer(const std::filesystem::path& vocab_file, const std::map<int32_t, TokenEdit>& edits = {});

  // `ne` in ggml order: the row length first.
  void add_tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne, Fill fill,
                  float scale = 0.0f);
  // Zeros except `entries`, keyed by the flat index (row * row length + column).
  void add_sparse_tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                         std::map<int64_t, float> entries);

  // Writes PATH.tmp and renames it over PATH, so a reader never sees half a file. The same seed and
  // the same calls give the same bytes. Throws std::runtime_error on I/O failure.
  void write(const std::filesystem::path& path, uint64_t seed) const;

 private:
  struct Tensor {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
    Fill fill;
    float scale;
    std::map<int64_t, float> entries;
  };

  gguf_context* meta_;
  std::vector<Tensor> tensors_;
};

}  // namespace vestrion::test_models
