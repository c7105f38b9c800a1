// Tiny chat and embedding models of random weights that llama.cpp loads and runs like real ones: the
// real tokenizers, the real architectures, only a few layers of a few dozen columns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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
  // An output matrix of its own instead of the token embeddings: with tied random weights the last
  // token scores highest, so greedy decoding repeats it; untied, the tokens vary.
  bool untied_output = false;
};

// qwen2 architecture, tokenizer of `vocab_file` (ggml-vocab-qwen2.gguf), tied output embeddings.
// Throws std::runtime_error on failure.
void write_chat_model(const std::filesystem::path& vocab_file, const std::filesystem::path& out,
                      uint64_t seed, const ChatModelShape& shape = {});

// One token of a scripted reply: the bytes it renders to (looked up through the byte-level
// vocabulary's byte-to-character map) or, when special, a special token's own text.
struct ScriptToken {
  std::string text;
  bool special = false;
};

// A one-layer qwen2 model whose next token depends only on the current one: after script[0] it
// gives script[1], then script[2], and so on, each by a wide margin. Every other token has a zero
// embedding and so no preference. script[0..n-2] must be distinct (at most 16). Chat prompts end
// with "\n\n", the natural script[0]. Throws std::runtime_error on failure.
void write_scripted_chat_model(const std::filesystem::path& vocab_file, const std::filesystem::path& out,
                               const std::vector<ScriptToken>& script);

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
