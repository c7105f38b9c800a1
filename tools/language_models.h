// Tiny chat and embedding models of random weights that llama.cpp loads and runs like real ones: the
// real tokenizers, the real architectures, only a few layers of a few dozen columns.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vestrion::test_models {

// The two tokens the chat template wraps the reasoning in; the qwen2 vocabulary has none, so two of
// its unused ids take these texts.
inline constexpr int32_t kThinkToken = 151667;
inline constexpr int32_t kEndThinkToken = 151668;

struct ChatModelShape {
  uint32_t n_layer = 2;
  uint32_t n_embd = 64;
  uint32_t n_head = 4;
  uint32_t n_head_kv = 2;
  uint32_t n_ff = 128;
  uint32_t n_ctx_train = 4096;
};

// qwen2 architecture, tokenizer of `vocab_file` (ggml-vocab-qwen2.gguf), tied output embeddings.
// Throws std::runtime_error on failure.
void write_chat_model(const std::filesystem::path& vocab_file, const std::filesystem::path& out,
                      uint64_t seed, const ChatModelShape& shape = {});

struct EmbeddingModelShape {
  uint32_t n_layer = 2;
  uint32_t n_embd = 64;
  uint32_t n_head = 4;
  uint32_t n_ff = 128;
  uint32_t n_ctx_train = 512;
};

// The shape of a real small embedding model at the given width: heads of 32 columns, a feed-forward
// four times as wide. REQUIRES: width is a positive multiple of 32.
EmbeddingModelShape embedding_shape_of_width(uint32_t n_layer, uint32_t width);

// bert architecture with mean pooling, tokenizer of `vocab_file` (ggml-vocab-bert-bge.gguf).
// Throws std::runtime_error on failure.
void write_embedding_model(const std::filesystem::path& vocab_file, const std::filesystem::path& out,
                           uint64_t seed, const EmbeddingModelShape& shape = {});

}  // namespace vestrion::test_models
