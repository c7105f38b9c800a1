// The GGUF pre-check on the generated models and on copies with one field broken: each malformed
// file is rejected with a reason that names what is wrong, and nothing it reads can crash it.
#include "gguf/gguf_check.h"
#include "gguf/gguf_head_check.h"

#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "support/gguf_edit.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The largest u32, used to push ids, counts and lengths to the top of their range; its decimal
// form 4294967295 is what the expected reasons quote.
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
// 2^40 = 1099511627776, far beyond any generated file; the reasons for over-long strings, keys and
// counts quote this number.
constexpr uint64_t kTiB = uint64_t{1} << 40;

// Both generated models live in the test models directory; the chat cases edit qwen2 keys and the
// embedding cases bert keys.
fs::path chat_model() { return test_models_dir() / "chat.gguf"; }
fs::path embed_model() { return test_models_dir() / "embed.gguf"; }

// The generated files, read once per test program when a test first asks.
const GgufBytes& chat_bytes() {
  // A function-local static, so the file is read on the first call and shared by every later test
  // in the process; being const, any edit has to go through a copy (see patched).
  static const GgufBytes bytes = GgufBytes::read(chat_model());
  return bytes;
}
const GgufBytes& embed_bytes() {
  static const GgufBytes bytes = GgufBytes::read(embed_model());
  return bytes;
}

// Passes the whole string as the data and its length as the file size, so the check sees exactly
// these bytes as the file; needs default to a value-initialised GgufNeeds unless a case supplies a
// minimum context.
Status check_bytes(const std::string& bytes, const GgufNeeds& needs = {}) {
  return check_gguf_head(bytes, bytes.size(), needs);
}

// A copy of a generated model with one edit of its bytes.
template <class Edit>
std::string patched(const GgufBytes& model, Edit edit) {
  // The copy keeps the shared cached model untouched, so one case's edit never leaks into another.
  GgufBytes copy = model;
  edit(copy);
  // The edited bytes are moved out because the copy is discarded on return.
  return std::move(copy.bytes);
}

// Renames a key in place to another of the same length.
void rename_key(GgufBytes& b, const std::string& from, const std::string& to) {
  // Equal lengths keep every later offset in the file valid; ASSERT_EQ returns from this void
  // function on a mismatch, so the memcpy below is not reached.
  ASSERT_EQ(from.size(), to.size());
  // key_at gives the offset of the key's 8-byte length (key_longer_than_the_file overwrites it
  // there), so +8 lands on the key's text.
  std::memcpy(b.bytes.data() + b.key_at(from) + 8, to.data(), to.size());
}

// One malformed-file case: name becomes the test's suffix, make builds the bytes only when that
// test runs, and reason is the exact text (or its beginning) the check must give.
struct Malformed {
  const char* name;
  std::string (*make)();
  const char* reason;
  bool prefix = false;  // the reason is the beginning of the text (the rest names a position)
  // Passed to the check as the needed minimum context; only embedding_rows_too_few_for_the_input
  // sets it, to 512.
  uint32_t min_context = 0;
};

// Parameterised fixture; each Malformed value below becomes one test named after its name field.
class MalformedModel : public ::testing::TestWithParam<Malformed> {};

// Builds the case's bytes, runs the header check on them and compares the rejection reason.
TEST_P(MalformedModel, IsRejectedWithItsReason) {
  const Malformed& c = GetParam();
  const std::string bytes = c.make();
  // Braces build the needs from the case's minimum context, 0 for every case but one.
  const auto result = check_bytes(bytes, {c.min_context});
  // ASSERT stops the test on acceptance, so error() is never read from a successful result.
  ASSERT_FALSE(result) << "accepted";
  if (c.prefix) {
    // Compares only the first strlen(reason) characters, e.g. the 17 of "file ends inside ",
    // because the rest of the text names a position that depends on the file.
    EXPECT_EQ(result.error().substr(0, std::strlen(c.reason)), c.reason) << result.error();
  } else {
    EXPECT_EQ(result.error(), c.reason);
  }
}

// Overwrites a stored value in place, so the key keeps its type and the file its layout; only the
// number changes.
std::string chat_u32(const char* key, uint32_t value) {
  return patched(chat_bytes(), [&](GgufBytes& b) { b.put_u32(b.value_at(key), value); });
}
std::string chat_f32(const char* key, float value) {
  return patched(chat_bytes(), [&](GgufBytes& b) { b.put_f32(b.value_at(key), value); });
}
// Goes through a gguf_context built from the model file, so an edit can add a key or change a
// value's type or length, which an in-place byte patch cannot.
std::string chat_meta(void (*edit)(gguf_context*)) { return with_metadata(chat_model(), edit); }
std::string embed_meta(void (*edit)(gguf_context*)) { return with_metadata(embed_model(), edit); }

// The final lambda names each instance after its case, so a failure reports e.g.
// Cases/MalformedModel.IsRejectedWithItsReason/empty_file.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedModel,
    ::testing::Values(
        // The values that made llama.cpp abort the process at load.
        Malformed{"block_count_0", [] { return chat_u32("qwen2.block_count", 0); },
                  "qwen2.block_count 0 out of range [1, 512]"},
        Malformed{"block_count_100000", [] { return chat_u32("qwen2.block_count", 100000); },
                  "qwen2.block_count 100000 out of range [1, 512]"},
        Malformed{"block_count_max", [] { return chat_u32("qwen2.block_count", kMax32); },
                  "qwen2.block_count 4294967295 out of range [1, 512]"},
        Malformed{"bert_block_count_0",
                  [] { return patched(embed_bytes(), [](GgufBytes& b) { b.put_u32(b.value_at("bert.block_count"), 0); }); },
                  "bert.block_count 0 out of range [1, 512]"},
        Malformed{"nextn_layers_beyond_blocks",
                  [] { return chat_meta([](gguf_context* m) { gguf_set_val_u32(m, "qwen2.nextn_predict_layers", 3); }); },
                  "qwen2.nextn_predict_layers 3 out of range [0, 2]"},
        Malformed{"too_many_experts",
                  [] { return chat_meta([](gguf_context* m) { gguf_set_val_u32(m, "qwen2.expert_count", 2000); }); },
                  "qwen2.expert_count 2000 out of range [0, 1024]"},
        Malformed{"experts_none_used",
                  [] { return chat_meta([](gguf_context* m) { gguf_set_val_u32(m, "qwen2.expert_count", 4); }); },
                  "qwen2.expert_count 4 but no expert is used"},
        Malformed{"unknown_rope_scaling",
                  [] { return chat_meta([](gguf_context* m) { gguf_set_val_str(m, "qwen2.rope.scaling.type", "bogus"); }); },
                  "qwen2.rope.scaling.type 'bogus' unknown"},
        Malformed{"duplicate_token_text",
                  [] { return chat_meta([](gguf_context* m) { set_token_text(m, 5, "!"); }); },
                  "tokens 0 and 5 have the same text"},
        Malformed{"empty_token_meets_its_stand_in",
                  [] {
                    return chat_meta([](gguf_context* m) {
                      set_token_text(m, 7, "");
                      // Token 9 is chosen only to differ from 7; the reason lists the lower id
                      // first.
                      set_token_text(m, 9, "[EMPTY_7]");
                    });
                  },
                  "tokens 7 and 9 have the same text"},
        Malformed{"bert_byte_token",
                  [] { return embed_meta([](gguf_context* m) { set_token_type(m, 100, 6); }); },
                  "token 100 is a byte token, which a bert vocabulary cannot have"},
        // Values that loaded as ready and tripped a generation or an embedding later.
        Malformed{"rms_epsilon_nan", [] { return chat_f32("qwen2.attention.layer_norm_rms_epsilon", NAN); },
                  "'qwen2.attention.layer_norm_rms_epsilon' is not a finite number"},
        Malformed{"rms_epsilon_negative", [] { return chat_f32("qwen2.attention.layer_norm_rms_epsilon", -1); },
                  "qwen2.attention.layer_norm_rms_epsilon -1 is not positive"},
        Malformed{"bert_epsilon_nan",
                  [] { return patched(embed_bytes(), [](GgufBytes& b) { b.put_f32(b.value_at("bert.attention.layer_norm_epsilon"), NAN); }); },
                  "'bert.attention.layer_norm_epsilon' is not a finite number"},
        Malformed{"key_width_unlike_value_width",
                  [] { return chat_meta([](gguf_context* m) { gguf_set_val_u32(m, "qwen2.attention.key_length", 8); }); },
                  "head width: key 8, value 16 (they must be equal and non-zero)"},
        Malformed{"rope_dimensions_unlike_head_width",
                  [] { return chat_meta([](gguf_context* m) { gguf_set_val_u32(m, "qwen2.rope.dimension_count", 8); }); },
                  "qwen2.rope.dimension_count 8 differs from the head width 16"},
        Malformed{"heads_not_a_multiple_of_kv_heads", [] { return chat_u32("qwen2.attention.head_count_kv", 3); },
                  "layer 0: 4 heads are not a multiple of 3 key/value heads"},
        Malformed{"layers_unlike",
                  [] {
                    // A per-layer array of head_count_kv whose entries differ, so the layers no
                    // longer share one head count.
                    return chat_meta([](gguf_context* m) {
                      const uint32_t kv[] = {2, 4};
                      // Two u32 elements, 2 and 4, replace the single stored value.
                      gguf_set_arr_data(m, "qwen2.attention.head_count_kv", GGUF_TYPE_UINT32, kv, 2);
                    });
                  },
                  "qwen2 layers must all have the same head counts"},
        Malformed{"spm_without_byte_tokens",
                  [] { return chat_meta([](gguf_context* m) { gguf_set_val_str(m, "tokenizer.ggml.model", "llama"); }); },
                  "the vocabulary has no token for byte <0x00>"},
        Malformed{"integer_weights",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u32(b.tensor_type_at("blk.0.attn_q.weight"), GGML_TYPE_I16); }); },
                  "tensor 'blk.0.attn_q.weight' has type 25, which llama.cpp cannot use as a weight"},
        Malformed{"dot_product_only_type",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u32(b.tensor_type_at("blk.0.attn_q.weight"), GGML_TYPE_Q8_1); }); },
                  "tensor 'blk.0.attn_q.weight' has type 9, which llama.cpp cannot use as a weight"},
        Malformed{"half_precision_norm",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u32(b.tensor_type_at("output_norm.weight"), GGML_TYPE_F16); }); },
                  "tensor 'output_norm.weight' has type f16, expected f32"},
        Malformed{"embedding_rows_too_few_for_the_input",
                  [] { return patched(embed_bytes(), [](GgufBytes& b) { b.put_u32(b.value_at("bert.context_length"), 16); }); },
                  "bert.context_length 16 is below the 512 positions one input may use", false, 512},
        Malformed{"embedding_width_out_differs",
                  [] { return embed_meta([](gguf_context* m) { gguf_set_val_u32(m, "bert.embedding_length_out", 32); }); },
                  "bert.embedding_length_out 32 differs from bert.embedding_length 64"},
        // The values the issue lists, which llama.cpp loaded as ready.
        Malformed{"context_length_0", [] { return chat_u32("qwen2.context_length", 0); },
                  "qwen2.context_length 0 out of range [1, 2147483647]"},
        Malformed{"context_length_max", [] { return chat_u32("qwen2.context_length", kMax32); },
                  "qwen2.context_length 4294967295 out of range [1, 2147483647]"},
        Malformed{"rope_base_nan", [] { return chat_f32("qwen2.rope.freq_base", NAN); },
                  "'qwen2.rope.freq_base' is not a finite number"},
        Malformed{"rope_base_zero", [] { return chat_f32("qwen2.rope.freq_base", 0); },
                  "qwen2.rope.freq_base 0 is not positive"},
        Malformed{"bos_outside_vocabulary", [] { return chat_u32("tokenizer.ggml.bos_token_id", kMax32); },
                  "tokenizer.ggml.bos_token_id 4294967295 is not a token of the vocabulary of 151936"},
        Malformed{"eos_outside_vocabulary", [] { return chat_u32("tokenizer.ggml.eos_token_id", kMax32); },
                  "tokenizer.ggml.eos_token_id 4294967295 is not a token of the vocabulary of 151936"},
        Malformed{"eos_just_past_vocabulary", [] { return chat_u32("tokenizer.ggml.eos_token_id", 151936); },
                  "tokenizer.ggml.eos_token_id 151936 is not a token of the vocabulary of 151936"},
        Malformed{"bert_separator_outside_vocabulary",
                  [] { return patched(embed_bytes(), [](GgufBytes& b) { b.put_u32(b.value_at("tokenizer.ggml.seperator_token_id"), kMax32); }); },
                  "tokenizer.ggml.seperator_token_id 4294967295 is not a token of the vocabulary of 30522"},
        Malformed{"token_types_shorter_than_tokens",
                  [] { return chat_meta([](gguf_context* m) { shorten_array(m, "tokenizer.ggml.token_type", 1000); }); },
                  "tokenizer.ggml.token_type has 1000 entries for 151936 tokens"},
        Malformed{"no_vocabulary",
                  [] { return chat_meta([](gguf_context* m) { gguf_set_val_str(m, "tokenizer.ggml.model", "no_vocab"); }); },
                  "tokenizer.ggml.model 'no_vocab': the model has no vocabulary"},
        Malformed{"wrong_key_type",
                  [] { return chat_meta([](gguf_context* m) { gguf_set_val_f32(m, "qwen2.block_count", 2); }); },
                  "'qwen2.block_count' has type f32, expected u32"},
        Malformed{"split_model",
                  [] { return chat_meta([](gguf_context* m) { gguf_set_val_u16(m, "split.count", 3); }); },
                  "split.count 3: split models are not supported"},
        // The container itself.
        Malformed{"tensor_data_past_the_end",
                  [] {
                    // Dropping the last byte cuts into blk.1.ffn_down.weight, which the expected
                    // reason shows is the tensor whose data ends the file.
                    std::string bytes = chat_bytes().bytes;
                    bytes.pop_back();
                    return bytes;
                  },
                  "tensor 'blk.1.ffn_down.weight' data runs past the end of the file"},
        Malformed{"tensor_larger_than_the_file",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u64(b.tensor_dims_at("blk.1.ffn_down.weight") + 8, 1 << 20); }); },
                  "tensor 'blk.1.ffn_down.weight' data runs past the end of the file"},
        Malformed{"tensor_elements_overflow",
                  [] {
                    // Setting two dimensions to 2^40 each gives 2^80 elements, which no 64-bit
                    // count can hold.
                    return patched(chat_bytes(), [](GgufBytes& b) {
                      b.put_u64(b.tensor_dims_at("token_embd.weight"), kTiB);
                      // tensor_dims_at points at the first 8-byte dimension, so +8 is the second.
                      b.put_u64(b.tensor_dims_at("token_embd.weight") + 8, kTiB);
                    });
                  },
                  "tensor 'token_embd.weight' is too large"},
        Malformed{"tensor_dimension_zero",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u64(b.tensor_dims_at("output_norm.weight"), 0); }); },
                  "tensor 'output_norm.weight' dimension 0 is 0"},
        Malformed{"tensor_dimension_negative",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u64(b.tensor_dims_at("output_norm.weight"), ~uint64_t{0}); }); },
                  "tensor 'output_norm.weight' dimension 0 is -1"},
        Malformed{"tensor_dimension_count",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u32(b.tensor_dims_at("output_norm.weight") - 4, 5); }); },
                  "tensor 'output_norm.weight' has 5 dimensions (1 to 4 allowed)"},
        Malformed{"tensor_offset_out_of_order",
                  [] {
                    // Moves the first-byte offset of output_norm.weight's data to 32; the reason
                    // is matched as a prefix because its tail names the expected offset.
                    return patched(chat_bytes(), [](GgufBytes& b) {
                      b.put_u64(b.tensor_offset_at("output_norm.weight"), 32);
                    });
                  },
                  "tensor 'output_norm.weight' data offset 32, expected ", true},
        Malformed{"tensor_type_unknown",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u32(b.tensor_type_at("token_embd.weight"), 1000); }); },
                  "tensor 'token_embd.weight' has type 1000, which llama.cpp cannot use as a weight"},
        Malformed{"duplicate_tensor",
                  [] {
                    // Turns the existing blk.0.attn_k.bias into a second blk.0.attn_q.bias by
                    // changing one letter of its name.
                    return patched(chat_bytes(), [](GgufBytes& b) {
                      const std::string name = "blk.0.attn_k.bias";
                      // Going back from the dimensions past the 4-byte dimension count and the
                      // whole name reaches the name's first byte; find("_k") is 10 in
                      // "blk.0.attn_k.bias", so +11 is the 'k'.
                      b.bytes[b.tensor_dims_at(name) - 4 - name.size() + name.find("_k") + 1] = 'q';
                    });
                  },
                  "tensor 'blk.0.attn_q.bias' appears twice"},
        Malformed{"string_longer_than_the_file",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u64(b.value_at("general.name"), kTiB); }); },
                  "value of 'general.name': length 1099511627776 runs past the end of the file"},
        Malformed{"token_longer_than_the_file",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u64(b.value_at("tokenizer.ggml.tokens") + 12, kTiB); }); },
                  "tokenizer.ggml.tokens item 0: length 1099511627776 runs past the end of the file"},
        Malformed{"array_longer_than_the_file",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u64(b.value_at("tokenizer.ggml.merges") + 4, 1 << 22); }); },
                  "file ends inside value of 'tokenizer.ggml.merges'"},
        Malformed{"array_count_huge",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u64(b.value_at("tokenizer.ggml.token_type") + 4, ~uint64_t{0}); }); },
                  "'tokenizer.ggml.token_type' has 18446744073709551615 elements, more than 16777216"},
        Malformed{"nested_array",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u32(b.value_at("tokenizer.ggml.merges"), GGUF_TYPE_ARRAY); }); },
                  "'tokenizer.ggml.merges' is an array of unknown type 9"},
        Malformed{"unknown_value_type",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u32(b.value_at("general.name") - 4, 99); }); },
                  "'general.name' has unknown type 99"},
        Malformed{"key_longer_than_the_file",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u64(b.key_at("general.name"), kTiB); }); },
                  "key 1: length 1099511627776 runs past the end of the file"},
        Malformed{"duplicate_key",
                  [] { return patched(chat_bytes(), [](GgufBytes& b) { rename_key(b, "general.file_type", "qwen2.block_count"); }); },
                  "key 'qwen2.block_count' appears twice"},
        Malformed{"alignment_not_a_power_of_two",
                  [] {
                    // general.file_type and general.alignment both have 17 characters, so the key
                    // can be renamed in place without moving anything.
                    return patched(chat_bytes(), [](GgufBytes& b) {
                      rename_key(b, "general.file_type", "general.alignment");
                      // The value stored under the renamed key, a u32, becomes 3, which is not a
                      // power of two.
                      b.put_u32(b.value_at("general.file_type"), 3);
                    });
                  },
                  "general.alignment 3 is not a power of two"},
        Malformed{"tensor_count_huge", [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u64(8, kTiB); }); },
                  "tensor count 1099511627776 out of range [0, 32768]"},
        Malformed{"key_count_huge", [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u64(16, kTiB); }); },
                  "key count 1099511627776 out of range [0, 4096]"},
        Malformed{"truncated_header",
                  [] { return chat_bytes().bytes.substr(0, chat_bytes().header_end() / 2); },
                  "file ends inside ", true},
        Malformed{"truncated_before_the_counts", [] { return chat_bytes().bytes.substr(0, 12); },
                  "file ends inside the header"},
        Malformed{"empty_file", [] { return std::string(); }, "file ends inside the header"},
        Malformed{"version_1", [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u32(4, 1); }); },
                  "GGUF version 1 not supported"},
        Malformed{"other_byte_order", [] { return patched(chat_bytes(), [](GgufBytes& b) { b.put_u32(4, 0x03000000); }); },
                  "GGUF version 50331648 not supported"},
        Malformed{"not_gguf", [] { return std::string("PK\x03\x04 a zip file, not a model"); }, "not a GGUF file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both chat models must pass with the default needs; the embedding model must pass when 512
// positions are asked of it, the same minimum under which a context length of 16 is rejected.
TEST(GgufCheck, GeneratedModelsPass) {
  for (const auto& model : {chat_model(), test_models_dir() / "chat-b.gguf"}) {
    const auto result = check_gguf_file(model);
    EXPECT_TRUE(result) << model << ": " << result.error();
  }
  const auto embed = check_gguf_file(embed_model(), {512});
  EXPECT_TRUE(embed) << embed.error();
}

// File-system failures come back as reasons like any malformed content does.
TEST(GgufCheck, FileProblemsAreReasonsToo) {
  TempDir tmp;
  // A path inside the fresh temporary directory that was never created.
  EXPECT_EQ(check_gguf_file(tmp.path / "absent.gguf").error(),
            "cannot open the model file: No such file or directory (os error 2)");
  // The directory itself is passed as the model file.
  EXPECT_EQ(check_gguf_file(tmp.path).error(), "the model file is not a regular file");
  // The first 100000 bytes of the chat model; only the fixed 17-character beginning is compared
  // because where the cut lands decides the rest.
  write_file(tmp.path / "short.gguf", chat_bytes().bytes.substr(0, 100000));
  EXPECT_EQ(check_gguf_file(tmp.path / "short.gguf").error().substr(0, 17), "file ends inside ");
}

// llama.cpp reads every text of the metadata as a C string: what follows a NUL is not there.
TEST(GgufCheck, TextsEndAtTheirFirstNul) {
  // A token that ends early is the text of another token (llama.cpp asserts on the pair).
  const GgufBytes& chat = chat_bytes();
  // Maps each token text to its first id; emplace keeps the first entry when a text repeats.
  std::map<std::string, uint32_t> ids;
  // Offsets of each text's first byte, just past its 8-byte length, so a single byte can be
  // overwritten later.
  std::vector<size_t> places;  // where each token's text starts
  std::vector<std::string> texts;
  // value_at points at the array's element type; +12 skips that u32 and the u64 element count to
  // the first item. The loop reads 151936 items, the vocabulary size the reasons quote.
  for (size_t at = chat.value_at("tokenizer.ggml.tokens") + 12; texts.size() < 151936;) {
    uint64_t n;
    // Each item is a u64 length followed by that many bytes; memcpy reads the length at any
    // alignment.
    std::memcpy(&n, chat.bytes.data() + at, sizeof n);
    places.push_back(at + 8);
    texts.push_back(chat.bytes.substr(at + 8, n));
    ids.emplace(texts.back(), static_cast<uint32_t>(texts.size() - 1));
    at += 8 + n;
  }
  // Stays 0 until the search below finds a token whose one-byte prefix is also a whole token.
  uint32_t longer = 0;  // the first token of two or more bytes whose first byte is a token too
  while (texts[longer].size() < 2 || !ids.count(texts[longer].substr(0, 1))) ++longer;
  // The id of the token whose text is that single first byte.
  const uint32_t shorter = ids.at(texts[longer].substr(0, 1));
  // A NUL as the second byte makes the longer token read as its first byte alone, the text of the
  // shorter token.
  const std::string cut = patched(chat, [&](GgufBytes& b) { b.bytes[places[longer] + 1] = '\0'; });
  // The reason always lists the smaller id first, whichever of the two that is.
  EXPECT_EQ(check_bytes(cut).error(), "tokens " + std::to_string(std::min(shorter, longer)) + " and " +
                                          std::to_string(std::max(shorter, longer)) + " have the same text");

  // A value that ends early says what llama.cpp will read.
  GgufBytes none(chat_meta([](gguf_context* m) { gguf_set_val_str(m, "tokenizer.ggml.model", "none!"); }));
  // "none!" is five bytes; +8 skips the length and +4 reaches the '!', so a C-string read sees
  // "none", which the reason treats as a model with no vocabulary.
  none.bytes[none.value_at("tokenizer.ggml.model") + 8 + 4] = '\0';
  EXPECT_EQ(check_bytes(none.bytes).error(), "tokenizer.ggml.model 'none': the model has no vocabulary");

  // A key or tensor name with a NUL would answer for a shorter one.
  const std::string key = patched(chat, [](GgufBytes& b) { b.bytes[b.key_at("general.name") + 8 + 7] = '\0'; });
  // The reason shows the NUL escaped as \0 so the whole stored name stays visible.
  EXPECT_EQ(check_bytes(key).error(), "key 'general\\0name' holds a NUL byte");
  // Seven bytes back from the dimension count is the dot of ".weight" at the end of the tensor's
  // name.
  const std::string name = patched(chat, [](GgufBytes& b) {
    b.bytes[b.tensor_dims_at("output_norm.weight") - 4 - 7] = '\0';
  });
  // The tensor is named by its index, 1, as well as by its escaped name.
  EXPECT_EQ(check_bytes(name).error(), "tensor 1 name 'output_norm\\0weight' holds a NUL byte");
}

// A precompiled charsmap of 256 nodes in which only "A" has a child: it maps to "a".
struct Charsmap {
  // All 256 nodes start at zero; bytes() fills in the one for "A".
  std::vector<uint32_t> nodes = std::vector<uint32_t>(256, 0);
  // The replacement text "a" with its terminating NUL, two bytes.
  std::string replacements = std::string("a\0", 2);
  // 0x41 ^ 0x80 = 0xC1, so the node for "A" leads to node 0x80; the tests change this to point
  // elsewhere.
  uint32_t leaf_base = 0x41 ^ 0x80;  // the leaf's value sits in node 0x80

  // Serialises a u32 blob length, the node array and then the replacement texts; with 256 nodes
  // that is 4 + 1024 + 2 bytes.
  std::vector<uint8_t> bytes() {
    // Set here rather than in the initialiser so a changed leaf_base counts; by default (0xC1 <<
    // 10) | 0x100 | 0x41 = 0x30541, the byte 0x41 in the low bits.
    nodes[0x41] = (leaf_base << 10) | (1U << 8) | 0x41;
    std::vector<uint8_t> out(4 + nodes.size() * 4);
    // The length counts bytes of nodes, not nodes, so 256 nodes give 1024.
    const uint32_t blob = static_cast<uint32_t>(nodes.size() * 4);
    std::memcpy(out.data(), &blob, 4);
    std::memcpy(out.data() + 4, nodes.data(), blob);
    out.insert(out.end(), replacements.begin(), replacements.end());
    return out;
  }
};

// The embedding model's vocabulary read by the t5 tokenizer, with this charsmap.
std::string t5_with(Charsmap map) {
  // with_metadata takes a plain function pointer, so the edit cannot capture; the bytes live in a
  // static that each call overwrites before the edit runs.
  static std::vector<uint8_t> bytes;
  bytes = map.bytes();
  return embed_meta([](gguf_context* m) {
    gguf_set_val_str(m, "tokenizer.ggml.model", "t5");
    gguf_set_arr_data(m, "tokenizer.ggml.precompiled_charsmap", GGUF_TYPE_UINT8, bytes.data(), bytes.size());
  });
}

// The t5 tokenizer walks the charsmap for every text it reads and ends the process when a step
// leaves it; every state reachable from its root is walked with every byte.
TEST(GgufCheck, CharsmapIsWalkedFromItsRootWithEveryByte) {
  // The unchanged map, whose every step stays inside its 256 nodes, must pass.
  EXPECT_TRUE(check_bytes(t5_with({}))) << check_bytes(t5_with({})).error();
  Charsmap short_array;
  // With 200 nodes the entry for "A" and node 0x80 still fit; the reason names node 200, the first
  // index past the shortened array.
  short_array.nodes.resize(200);
  EXPECT_EQ(check_bytes(t5_with(short_array)).error(), "tokenizer.ggml.precompiled_charsmap: node 200 lies outside the array");
  Charsmap leaf_outside;
  // Points the "A" step at node 300, past the 256 nodes.
  leaf_outside.leaf_base = 0x41 ^ 300;
  EXPECT_EQ(check_bytes(t5_with(leaf_outside)).error(), "tokenizer.ggml.precompiled_charsmap: node 300 lies outside the array");
  Charsmap deeper_state_outside;  // after "A" the walk goes on from state 0x41 ^ 0x41 ^ 0x1C0 = 0x1C0
  deeper_state_outside.leaf_base = 0x41 ^ 0x1C0;
  // 0x1C1 entries keep state 0x1C0 itself inside the array, so the failure comes from a step
  // beyond it; 449 is the first index past the end.
  deeper_state_outside.nodes.resize(0x1C1);
  EXPECT_EQ(check_bytes(t5_with(deeper_state_outside)).error(), "tokenizer.ggml.precompiled_charsmap: node 449 lies outside the array");
  Charsmap replacement_outside;
  // The leaf for "A" now gives replacement offset 7, beyond the two bytes of replacement text.
  replacement_outside.nodes[0x80] = 7;
  EXPECT_EQ(check_bytes(t5_with(replacement_outside)).error(),
            "tokenizer.ggml.precompiled_charsmap: replacement 7 is not a text of the map");
  Charsmap unterminated;
  // Without its NUL the only replacement has no terminated text starting at offset 0.
  unterminated.replacements = "a";
  EXPECT_EQ(check_bytes(t5_with(unterminated)).error(), "tokenizer.ggml.precompiled_charsmap: replacement 0 is not a text of the map");
}

// The embedding model's vocabulary is reused with other tokenizer models to reach their limits on
// token texts.
TEST(GgufCheck, TrieTokenizersTakeShortTokensOnly) {
  const auto t5 = check_bytes(embed_meta([](gguf_context* m) {
    gguf_set_val_str(m, "tokenizer.ggml.model", "t5");
    // One token 2000 bytes long, above the t5 limit of 1024 the reason names.
    set_token_text(m, 1000, std::string(2000, 'x'));
  }));
  EXPECT_EQ(t5.error(), "token 1000 is 2000 bytes long; the t5 tokenizer takes at most 1024");
  // The rwkv tokenizer loops forever on a byte that begins tokens but is no token itself.
  const auto rwkv = check_bytes(embed_meta([](gguf_context* m) { gguf_set_val_str(m, "tokenizer.ggml.model", "rwkv"); }));
  // Only the first 44 characters are compared; the reason ends with the offending byte in
  // hexadecimal.
  EXPECT_EQ(rwkv.error().substr(0, 44), "the rwkv vocabulary has no token for byte 0x") << rwkv.error();
}

// Whatever a file says about itself, the reason is text the page can show.
TEST(GgufCheck, ReasonsAreValidUtf8) {
  // Puts a 0xFF byte at the start of a tensor name and gives that tensor an unknown type, so the
  // reason has to quote the name.
  const std::string bad_name = patched(chat_bytes(), [](GgufBytes& b) {
    const std::string name = "output_norm.weight";
    // Back past the dimension count and the whole name lands on its first byte, the 'o'.
    b.bytes[b.tensor_dims_at(name) - 4 - name.size()] = '\xff';
    b.put_u32(b.tensor_type_at("output_norm.weight"), 1000);
  });
  const auto named = check_bytes(bad_name);
  ASSERT_FALSE(named);
  // The invalid byte appears as U+FFFD, the bytes EF BF BD, in place of the 'o'; the rest of the
  // name is kept.
  EXPECT_EQ(named.error(), "tensor '\xEF\xBF\xBDutput_norm.weight' has type 1000, which llama.cpp cannot use as a weight");

  // The architecture is part of every key a reason names.
  const std::string bad_architecture =
      patched(chat_bytes(), [](GgufBytes& b) { b.bytes[b.value_at("general.architecture") + 8] = '\xff'; });
  // Key names the check builds from the architecture carry the same replacement character.
  EXPECT_EQ(check_bytes(bad_architecture).error(), "\xEF\xBF\xBDwen2.block_count missing");
}

// A header with the given tensors and room for their data; the tensor checks come first, so a
// model that passes them fails for its missing architecture.
std::string tensors_only(const std::vector<std::tuple<const char*, std::vector<int64_t>, ggml_type>>& tensors) {
  // A gguf_context with tensors but no keys at all, so general.architecture is always missing.
  std::unique_ptr<gguf_context, decltype(&gguf_free)> meta(gguf_init_empty(), &gguf_free);
  // no_alloc is true, so the ggml context holds only tensor headers and needs just their overhead.
  ggml_init_params params{ggml_tensor_overhead() * tensors.size(), nullptr, true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> shapes(ggml_init(params), &ggml_free);
  size_t data = 0;
  for (const auto& [name, ne, type] : tensors) {
    ggml_tensor* t = ggml_new_tensor(shapes.get(), type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name);
    gguf_add_tensor(meta.get(), t);
    // Each tensor's data is padded to the default alignment, matching where the writer places the
    // next tensor.
    data += GGML_PAD(ggml_nbytes(t), GGUF_DEFAULT_ALIGNMENT);
  }
  // The meta size includes the padding after the header, so the data that follows starts aligned.
  std::string bytes(gguf_get_meta_size(meta.get()), '\0');
  gguf_get_meta_data(meta.get(), bytes.data());
  // Zeros appended as the tensors' data so none of it runs past the end.
  bytes.resize(bytes.size() + data);
  return bytes;
}

// The one tensor of a tensors_only header, vector of 64, written as a matrix of one row of 64
// (ggml's own writer drops trailing dimensions of 1; other writers keep them).
std::string as_one_row_matrix(const char* name, ggml_type type) {
  // The written header stores the single dimension 64 with a dimension count of 1.
  GgufBytes b(tensors_only({{name, {64}, type}}));
  const size_t dims = b.tensor_dims_at(name);
  // dims - 4 is the tensor's u32 dimension count, raised to 2.
  b.put_u32(dims - 4, 2);
  const int64_t one = 1;
  // Inserts a second 8-byte dimension of 1 right after the first, which grows the header by 8
  // bytes.
  b.bytes.insert(dims + 8, reinterpret_cast<const char*>(&one), sizeof one);
  // The larger header can push the aligned data start one alignment further, so the same amount is
  // added at the end.
  b.bytes.append(GGUF_DEFAULT_ALIGNMENT, '\0');  // the data may start one alignment later
  return b.bytes;
}

// Norms and biases must be F32, also when stored as one row of a matrix; a matrix of one row that
// is neither may be F16.
TEST(GgufCheck, VectorsMustBeSinglePrecision) {
  // An F32 norm passes every tensor check, so the first failure is the missing architecture.
  EXPECT_EQ(check_bytes(tensors_only({{"output_norm.weight", {64}, GGML_TYPE_F32}})).error(), "general.architecture missing");
  EXPECT_EQ(check_bytes(tensors_only({{"rope_freqs.weight", {32}, GGML_TYPE_F16}})).error(),
            "tensor 'rope_freqs.weight' has type f16, expected f32");
  EXPECT_EQ(check_bytes(as_one_row_matrix("blk.0.attn_norm.weight", GGML_TYPE_F16)).error(),
            "tensor 'blk.0.attn_norm.weight' has type f16, expected f32");
  EXPECT_EQ(check_bytes(as_one_row_matrix("blk.0.ffn_up.bias", GGML_TYPE_BF16)).error(),
            "tensor 'blk.0.ffn_up.bias' has type bf16, expected f32");
  // cls_out.weight is neither a norm nor a bias, so an F16 row passes the tensor checks.
  EXPECT_EQ(check_bytes(as_one_row_matrix("cls_out.weight", GGML_TYPE_F16)).error(), "general.architecture missing");
  // token_types.weight has two rows, yet the expected reason still asks for F32.
  EXPECT_EQ(check_bytes(tensors_only({{"token_types.weight", {64, 2}, GGML_TYPE_F16}})).error(),
            "tensor 'token_types.weight' has type f16, expected f32");
}

// The sizes the check computes for each weight type are ggml's own: a model of two tensors of
// that type passes the tensor checks exactly when the type is one ggml can multiply.
TEST(GgufCheck, WeightTypesAndSizesAgreeWithGgml) {
  // Tries every type ggml knows, one two-tensor model per type.
  for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
    const auto type = static_cast<ggml_type>(t);
    if (ggml_blck_size(type) == 0) continue;  // removed from ggml
    std::unique_ptr<gguf_context, decltype(&gguf_free)> meta(gguf_init_empty(), &gguf_free);
    ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
    std::unique_ptr<ggml_context, decltype(&ggml_free)> shapes(ggml_init(params), &ggml_free);
    ggml_tensor* last = nullptr;
    for (const char* name : {"first.weight", "second.weight"}) {
      // Three blocks per row and five rows, so each row is a whole number of blocks for any block
      // size.
      last = ggml_new_tensor_2d(shapes.get(), type, ggml_blck_size(type) * 3, 5);
      ggml_set_name(last, name);
      gguf_add_tensor(meta.get(), last);
    }
    // The header with its padding, then the data up to the last byte of the second tensor.
    std::string bytes(gguf_get_meta_size(meta.get()), '\0');
    gguf_get_meta_data(meta.get(), bytes.data());
    // The second tensor's offset within the data plus its size makes the file end exactly at its
    // last byte, with no padding after it.
    bytes.resize(bytes.size() + gguf_get_tensor_offset(meta.get(), 1) + ggml_nbytes(last));
    const auto result = check_bytes(bytes);
    // No case may pass, since the model has no architecture; what differs is which check fails
    // first.
    ASSERT_FALSE(result);
    // Not multipliable: Q8_1, Q8_K and every type from I8 to F64; this covers I16 (type 25) and
    // Q8_1 (type 9) from the malformed cases.
    const bool multipliable = t != GGML_TYPE_Q8_1 && t != GGML_TYPE_Q8_K && (t < GGML_TYPE_I8 || t > GGML_TYPE_F64);
    if (multipliable) {
      EXPECT_EQ(result.error(), "general.architecture missing") << ggml_type_name(type);
    } else {
      // The first tensor is the one rejected, named by its type's number.
      EXPECT_EQ(result.error(), "tensor 'first.weight' has type " + std::to_string(t) + ", which llama.cpp cannot use as a weight");
    }
    // One byte less and the second tensor no longer fits.
    if (multipliable) {
      // Trimming one byte leaves the second tensor's data one byte short.
      bytes.pop_back();
      EXPECT_EQ(check_bytes(bytes).error(), "tensor 'second.weight' data runs past the end of the file") << ggml_type_name(type);
    }
  }
}

}  // namespace
}  // namespace vestrion
