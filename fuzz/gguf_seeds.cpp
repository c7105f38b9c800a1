// gguf-seeds MODELS_DIR OUT_DIR: the seed corpus of gguf_check_fuzz, made from the generated test
// models: their headers (no tensor data) with the vocabulary cut to a few hundred tokens, so that
// every seed passes the whole check quickly and the fuzzer starts deep inside it.
#include <gguf.h>
#include <ggml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The vocabulary size of every seed, which is also the row count given to the embedding and output
// tensors.
constexpr size_t kTokens = 300;

// Lets unique_ptr free gguf contexts with gguf_free.
struct GgufDeleter {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
// Lets unique_ptr free ggml contexts with ggml_free.
struct GgmlDeleter {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};

// Keeps the first n strings, or all of them if the array is shorter, then overwrites the leading
// ones with replace. For example, 256 byte tokens over 300 kept tokens leave the last 44 original.
// A missing key leaves the metadata unchanged.
void cut_strings(gguf_context* meta, const char* key, size_t n, const std::vector<std::string>& replace = {}) {
  const int64_t id = gguf_find_key(meta, key);
  if (id < 0) return;
  std::vector<std::string> texts;
  for (size_t i = 0; i < n && i < gguf_get_arr_n(meta, id); ++i) texts.push_back(gguf_get_arr_str(meta, id, i));
  for (size_t i = 0; i < replace.size() && i < texts.size(); ++i) texts[i] = replace[i];
  std::vector<const char*> items;
  for (const auto& t : texts) items.push_back(t.c_str());
  gguf_set_arr_str(meta, key, items.data(), items.size());
}

// Reads the token types as int32, keeps at most n of them and writes them back as INT32. A missing
// key leaves the metadata unchanged.
void cut_types(gguf_context* meta, size_t n) {
  const int64_t id = gguf_find_key(meta, "tokenizer.ggml.token_type");
  if (id < 0) return;
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(meta, id));
  std::vector<int32_t> types(data, data + std::min(n, gguf_get_arr_n(meta, id)));
  gguf_set_arr_data(meta, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
}

// Special ids beyond the cut vocabulary point at its last token.
void clamp_special_ids(gguf_context* meta, size_t n) {
  std::vector<std::string> keys;  // setting a value reorders the keys
  for (int64_t i = 0; i < gguf_get_n_kv(meta); ++i) {
    const std::string key = gguf_get_key(meta, i);
    // For example, an end-of-sequence id of 151643 with n = 300 becomes 299.
    if (key.starts_with("tokenizer.ggml.") && key.ends_with("_token_id") && gguf_get_kv_type(meta, i) == GGUF_TYPE_UINT32 &&
        gguf_get_val_u32(meta, i) >= n) {
      keys.push_back(key);
    }
  }
  for (const auto& key : keys) gguf_set_val_u32(meta, key.c_str(), static_cast<uint32_t>(n - 1));
}

// A charsmap for the t5 tokenizer: 256 nodes in which "A" is normalised to "a".
std::vector<uint8_t> small_charsmap() {
  // Laid out as a 4-byte size of the node table (1024), then the 256 nodes, then "a" and a
  // terminating zero: 1030 bytes in all.
  std::vector<uint32_t> nodes(256, 0);
  nodes[0x41] = ((0x41U ^ 0x80U) << 10) | (1U << 8) | 0x41;
  std::vector<uint8_t> out(4 + nodes.size() * 4);
  const uint32_t blob = static_cast<uint32_t>(nodes.size() * 4);
  std::memcpy(out.data(), &blob, 4);
  std::memcpy(out.data() + 4, nodes.data(), blob);
  out.push_back('a');
  out.push_back(0);
  return out;
}

// kAsIs keeps the model's tokenizer, kSentencePiece switches to "llama" with byte tokens, and
// kUnigram switches to "t5" with the small charsmap.
enum class Vocab { kAsIs, kSentencePiece, kUnigram };

// Reads the model's metadata and tensor shapes without its data. Returns false only when the model
// cannot be read.
bool write_seed(const fs::path& model, const fs::path& out, Vocab vocab) {
  ggml_context* tensors = nullptr;
  std::unique_ptr<gguf_context, GgufDeleter> meta(gguf_init_from_file(model.c_str(), {true, &tensors}));
  std::unique_ptr<ggml_context, GgmlDeleter> owned(tensors);
  if (!meta) return false;
  std::vector<std::string> bytes;
  if (vocab == Vocab::kUnigram) {
    const std::vector<uint8_t> map = small_charsmap();
    gguf_set_val_str(meta.get(), "tokenizer.ggml.model", "t5");
    gguf_set_arr_data(meta.get(), "tokenizer.ggml.precompiled_charsmap", GGUF_TYPE_UINT8, map.data(), map.size());
  }
  if (vocab == Vocab::kSentencePiece) {
    // A SentencePiece vocabulary: a token for every byte.
    for (int b = 0; b < 256; ++b) {
      char text[8];
      std::snprintf(text, sizeof text, "<0x%02X>", b);
      bytes.push_back(text);
    }
    gguf_set_val_str(meta.get(), "tokenizer.ggml.model", "llama");
  }
  // With kSentencePiece, the 256 byte tokens take the first places of the cut vocabulary.
  cut_strings(meta.get(), "tokenizer.ggml.tokens", kTokens, bytes);
  cut_strings(meta.get(), "tokenizer.ggml.merges", kTokens);
  cut_types(meta.get(), kTokens);
  clamp_special_ids(meta.get(), kTokens);
  // The tensor table again, with the embedding rows cut like the vocabulary, so that llama.cpp
  // accepts the shapes too.
  std::unique_ptr<gguf_context, GgufDeleter> seed(gguf_init_empty());
  // Copies every key-value pair, already cut, into an empty context that then gets a new tensor
  // table.
  gguf_set_kv(seed.get(), meta.get());
  const int64_t n_tensors = gguf_get_n_tensors(meta.get());
  std::unique_ptr<ggml_context, GgmlDeleter> shapes(
      ggml_init({ggml_tensor_overhead() * static_cast<size_t>(n_tensors + 1), nullptr, true}));
  for (int64_t i = 0; i < n_tensors; ++i) {
    const ggml_tensor* original = ggml_get_tensor(tensors, gguf_get_tensor_name(meta.get(), i));
    int64_t ne[GGML_MAX_DIMS];
    std::copy(original->ne, original->ne + GGML_MAX_DIMS, ne);
    const std::string name = original->name;
    // For example, a shape of {896, 151936} becomes {896, 300}, matching the cut vocabulary.
    if (name == "token_embd.weight" || name == "output.weight") ne[1] = kTokens;
    ggml_tensor* t = ggml_new_tensor(shapes.get(), original->type, ggml_n_dims(original), ne);
    ggml_set_name(t, original->name);
    gguf_add_tensor(seed.get(), t);
  }
  // Only the serialized metadata and tensor table are written; the file holds no tensor data.
  std::string header(gguf_get_meta_size(seed.get()), '\0');
  gguf_get_meta_data(seed.get(), header.data());
  std::ofstream(out, std::ios::binary).write(header.data(), static_cast<std::streamsize>(header.size()));
  return true;
}

}  // namespace

// Exits with 2 on wrong usage, 1 when a model cannot be read, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: gguf-seeds MODELS_DIR OUT_DIR\n", stderr);
    return 2;
  }
  const fs::path models = argv[1];
  const fs::path out = argv[2];
  fs::create_directories(out);
  // Four seeds: both models as they are, the chat model with a SentencePiece byte vocabulary, and
  // the embedding model with a t5 unigram tokenizer. The && stops at the first model that cannot
  // be read.
  const bool ok = write_seed(models / "chat.gguf", out / "chat-header", Vocab::kAsIs) &&
                  write_seed(models / "embed.gguf", out / "embed-header", Vocab::kAsIs) &&
                  write_seed(models / "chat.gguf", out / "chat-spm-header", Vocab::kSentencePiece) &&
                  write_seed(models / "embed.gguf", out / "embed-t5-header", Vocab::kUnigram);
  if (!ok) std::fputs("gguf-seeds: cannot read the test models\n", stderr);
  return ok ? 0 : 1;
}
