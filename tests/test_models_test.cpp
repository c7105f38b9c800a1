// The generated test models load and run in the real libraries exactly as the program uses them:
// chat model through llama.cpp with ChatML and reasoning markers, embedding model with mean pooling,
// voice through ONNX Runtime with ids from its own phoneme map.
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <gtest/gtest.h>
#include <llama-cpp.h>
#include <llama.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "models/llama_backend.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;

// Folder holding the generated models the tests read; every model path below is joined onto it.
const fs::path kModels = VESTRION_TEST_MODELS_DIR;

// A user turn, then an opened assistant turn whose reasoning block is already closed and empty.
// The tokenizer test expects two im_start markers in it and one each of the other three.
constexpr char kChatPrompt[] =
    "<|im_start|>user\nПривет<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
// Token ids the chat vocabulary must give its four markers; ChatMarkersAreSingleTokens checks each
// one against its text.
constexpr llama_token kImStart = 151644;
constexpr llama_token kImEnd = 151645;
constexpr llama_token kThink = 151667;
constexpr llama_token kEndThink = 151668;

// Audio samples the voice model emits per input id. The output length is the id count times this,
// so 21 ids give 5376 samples.
constexpr int64_t kVoiceSamplesPerId = 256;

// Passed to llama_log_set so that only warnings and errors reach stderr; informational lines from
// each model load are dropped.
void quiet_llama_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

// Loads with default parameters; the pointer is empty when loading fails, which every caller
// checks with ASSERT_TRUE.
llama_model_ptr load_model(const fs::path& file) {
  // The static lambda runs once per process, before the first load, so the log hook and the
  // backend setup come first however many tests load models.
  static const bool initialised = [] {
    llama_log_set(quiet_llama_log, nullptr);
    (void)init_llama_backend();
    return true;
  }();
  (void)initialised;
  return llama_model_ptr(llama_model_load_from_file(file.c_str(), llama_model_default_params()));
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool add_special,
                                  bool parse_special) {
  // Room for one token per byte plus a few added specials, so a 12-byte text gets 20 slots. A
  // negative return leaves the vector empty.
  std::vector<llama_token> tokens(text.size() + 8);
  const int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), add_special, parse_special);
  tokens.resize(std::max(n, 0));
  return tokens;
}

std::string detokenize(const llama_vocab* vocab, const std::vector<llama_token>& tokens) {
  // Sixteen bytes per token plus sixteen spare. unparse_special writes markers back as their text,
  // which lets the prompt round-trip; a negative return gives an empty string.
  std::string text(tokens.size() * 16 + 16, '\0');
  const int n = llama_detokenize(vocab, tokens.data(), static_cast<int32_t>(tokens.size()), text.data(),
                                 static_cast<int32_t>(text.size()), /*remove_special=*/false,
                                 /*unparse_special=*/true);
  text.resize(std::max(n, 0));
  return text;
}

// One thread: the tiny models compute in microseconds, and on a busy machine several threads wait
// on each other far longer than that.
llama_context_ptr chat_context(llama_model* model) {
  auto params = llama_context_default_params();
  // 512 positions hold the prompt plus the 32 tokens sampled one by one in the sampling test, and
  // an equal n_batch lets the whole prompt go in one decode.
  params.n_ctx = 512;
  params.n_batch = 512;
  params.n_threads = 1;
  params.n_threads_batch = 1;
  return llama_context_ptr(llama_init_from_model(model, params));
}

// The logits after the whole prompt, which the first sampled token comes from.
std::vector<float> prompt_logits(llama_model* model, llama_context* ctx) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  auto tokens = tokenize(vocab, kChatPrompt, true, true);
  // The whole prompt goes in one batch; a decode error gives an empty vector.
  if (llama_decode(ctx, llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))) != 0) return {};
  // Index -1 selects the last token's logits, one float per vocabulary entry.
  const float* logits = llama_get_logits_ith(ctx, -1);
  return {logits, logits + llama_vocab_n_tokens(vocab)};
}

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Infinite when the sizes differ.
float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  float largest = 0.0f;
  // Largest absolute gap between matching elements, so {1, 2} against {1, 2.5} gives 0.5.
  for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
  return largest;
}

// One expected marker: its text, the single id it must tokenize to, and whether the vocabulary
// treats it as end of generation.
struct ChatMarker {
  const char* text;
  llama_token id;
  bool ends_generation;
};

TEST(ChatTestModel, ChatMarkersAreSingleTokens) {
  auto model = load_model(kModels / "chat.gguf");
  ASSERT_TRUE(model);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  // Only im_end ends generation, so a reply stops at the end of the assistant turn and not at a
  // reasoning marker.
  for (const ChatMarker& m : {ChatMarker{"<|im_start|>", kImStart, false}, ChatMarker{"<|im_end|>", kImEnd, true},
                              ChatMarker{"<think>", kThink, false}, ChatMarker{"</think>", kEndThink, false}}) {
    SCOPED_TRACE(m.text);
    // Tokenized without added specials but with special parsing on, each marker must come out as
    // exactly its one id.
    EXPECT_EQ(tokenize(vocab, m.text, false, true), std::vector<llama_token>{m.id});
    EXPECT_STREQ(llama_vocab_get_text(vocab, m.id), m.text);
    EXPECT_EQ(llama_vocab_is_eog(vocab, m.id), m.ends_generation);
  }
}

TEST(ChatTestModel, ChatPromptTokenisesIntoMarkersAndRoundTrips) {
  auto model = load_model(kModels / "chat.gguf");
  ASSERT_TRUE(model);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  const auto tokens = tokenize(vocab, kChatPrompt, /*add_special=*/true, /*parse_special=*/true);
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.front(), kImStart) << "no beginning-of-text token may be added before ChatML";
  // Two im_start markers, one for the user turn and one for the assistant turn; the single im_end
  // closes the user turn.
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), kImStart), 2);
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), kImEnd), 1);
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), kThink), 1);
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), kEndThink), 1);
  // Detokenizing with specials unparsed must give back the exact prompt bytes.
  EXPECT_EQ(detokenize(vocab, tokens), kChatPrompt);

  // Without special parsing a user's typed "<|im_start|>" must stay plain text.
  const auto typed = tokenize(vocab, kChatPrompt, true, /*parse_special=*/false);
  EXPECT_EQ(std::count(typed.begin(), typed.end(), kImStart), 0);
}

// Runs the decode-and-sample test once per chat model file, named by the parameter.
class ChatModelFiles : public ::testing::TestWithParam<const char*> {};

TEST_P(ChatModelFiles, DecodesThePromptAndSamplesWithTheFullChain) {
  auto model = load_model(kModels / GetParam());
  ASSERT_TRUE(model);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  const int32_t n_vocab = llama_vocab_n_tokens(vocab);
  // The template embedded in the file must be ChatML, recognised here by its im_start marker.
  const char* chat_template = llama_model_chat_template(model.get(), nullptr);
  ASSERT_NE(chat_template, nullptr);
  EXPECT_NE(std::string(chat_template).find("<|im_start|>"), std::string::npos);

  auto ctx = chat_context(model.get());
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(all_finite(prompt_logits(model.get(), ctx.get())));

  // Sequence breakers for the DRY sampler; the count 4 passed with them must match this array.
  const char* breakers[] = {"\n", ":", "\"", "*"};
  // The chain applies its samplers in the order added: repetition penalties over the last 64
  // tokens, DRY, top-k 40, top-p 0.95, min-p 0.05, temperature 0.8, and finally the dist sampler
  // draws the token. The fixed seed 1234 makes the draws repeatable.
  llama_sampler_ptr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(n_vocab, 64, 1.1f, 0.0f, 0.0f));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dry(vocab, 0.8f, 1.75f, 2,
                                                              llama_model_n_ctx_train(model.get()), breakers, 4));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(40));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(0.95f, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(0.05f, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(0.8f));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(1234));

  std::set<llama_token> distinct;
  // Each sampled token is decoded back in, so the next sample reads logits that follow it. The
  // prompt plus 32 tokens stay inside the 512-position context.
  for (int i = 0; i < 32; ++i) {
    // Index -1 again takes the last logits, those of the batch decoded just before.
    llama_token token = llama_sampler_sample(chain.get(), ctx.get(), -1);
    ASSERT_GE(token, 0);
    ASSERT_LT(token, n_vocab);
    distinct.insert(token);
    ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&token, 1)), 0) << "after " << i << " tokens";
  }
  EXPECT_GT(distinct.size(), 1u) << "random weights should not collapse onto one token";
}

// Both generated chat files must pass the same checks.
INSTANTIATE_TEST_SUITE_P(BothVersions, ChatModelFiles, ::testing::Values("chat.gguf", "chat-b.gguf"));

// Same prompt through both files: the vocabulary sizes must match, but the logits must differ by
// more than 0.001 somewhere, so the two files hold different weights.
TEST(ChatTestModel, SecondChatModelComputesSomethingElse) {
  auto a = load_model(kModels / "chat.gguf");
  auto b = load_model(kModels / "chat-b.gguf");
  ASSERT_TRUE(a && b);
  auto ctx_a = chat_context(a.get());
  auto ctx_b = chat_context(b.get());
  ASSERT_TRUE(ctx_a && ctx_b);
  const auto logits_a = prompt_logits(a.get(), ctx_a.get());
  const auto logits_b = prompt_logits(b.get(), ctx_b.get());
  ASSERT_FALSE(logits_a.empty());
  ASSERT_EQ(logits_a.size(), logits_b.size());
  EXPECT_GT(largest_difference(logits_a, logits_b), 1e-3f);
}

// A fresh context per text: a bert model keeps no memory between batches that could be cleared.
std::vector<float> embed(llama_model* model, const std::string& text, enum llama_pooling_type pooling) {
  auto params = llama_context_default_params();
  // embeddings turns on vector output, and pooling_type chooses how token vectors are combined;
  // UNSPECIFIED leaves the choice to the model.
  params.embeddings = true;
  params.n_ctx = 512;
  params.n_batch = 512;
  // n_ubatch equal to n_batch lets a text of up to 512 tokens go through in a single step.
  params.n_ubatch = 512;
  params.n_threads = 1;
  params.n_threads_batch = 1;
  params.pooling_type = pooling;
  llama_context_ptr ctx(llama_init_from_model(model, params));
  if (!ctx) return {};

  // Special parsing is off, so marker-like text in a chunk stays literal; an empty token list is
  // treated as failure.
  auto tokens = tokenize(llama_model_get_vocab(model), text, /*add_special=*/true, false);
  if (tokens.empty() || llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))) != 0) {
    return {};
  }
  const int n_embd = llama_model_n_embd(model);
  if (pooling != LLAMA_POOLING_TYPE_NONE) {
    // llama_batch_get_one puts every token in sequence 0, so the pooled vector is read for that
    // sequence.
    const float* pooled = llama_get_embeddings_seq(ctx.get(), 0);
    return pooled ? std::vector<float>(pooled, pooled + n_embd) : std::vector<float>{};
  }
  // Per-token vectors, averaged here to check the model's own pooling against.
  std::vector<float> mean(n_embd, 0.0f);
  for (size_t t = 0; t < tokens.size(); ++t) {
    const float* row = llama_get_embeddings_ith(ctx.get(), static_cast<int32_t>(t));
    if (!row) return {};
    // Each row is divided by the token count before it is added, so with 4 tokens every row
    // contributes a quarter of its values.
    for (int i = 0; i < n_embd; ++i) mean[i] += row[i] / static_cast<float>(tokens.size());
  }
  return mean;
}

TEST(EmbeddingTestModel, GivesFiniteMeanPooledVectorsThatFollowTheText) {
  auto model = load_model(kModels / "embed.gguf");
  ASSERT_TRUE(model);
  const size_t n_embd = static_cast<size_t>(llama_model_n_embd(model.get()));
  const std::string question = "Сколько я трачу на еду в месяц?";

  const auto pooled = embed(model.get(), question, LLAMA_POOLING_TYPE_UNSPECIFIED);
  ASSERT_EQ(pooled.size(), n_embd);
  EXPECT_TRUE(all_finite(pooled));
  // At least one nonzero element rules out an all-zero result.
  EXPECT_TRUE(std::any_of(pooled.begin(), pooled.end(), [](float v) { return v != 0.0f; }));

  // The model's own pooling, left unspecified by the caller, must be the mean of the token vectors.
  EXPECT_LT(largest_difference(pooled, embed(model.get(), question, LLAMA_POOLING_TYPE_NONE)), 1e-4f);

  // A fresh context on the same text must give bit-identical values, and a different text must
  // change them.
  EXPECT_EQ(embed(model.get(), question, LLAMA_POOLING_TYPE_UNSPECIFIED), pooled);
  EXPECT_NE(embed(model.get(), "mortgage and savings deposit", LLAMA_POOLING_TYPE_UNSPECIFIED), pooled);
}

// allow_exceptions false turns a missing or broken file into a discarded value instead of a throw,
// so the tests fail at their is_object check.
nlohmann::json read_voice_config() {
  std::ifstream in(kModels / "voice.onnx.json");
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// One Unicode scalar value per UTF-8 sequence; the text comes from espeak-ng or our own file.
std::vector<std::string> split_codepoints(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone sets the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four. "ё" (lead 0xD1) is two bytes and an emoji (lead 0xF0) is four; substr clamps
    // a sequence cut short at the end.
    const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// A JSON pointer plus the json type test its value must pass, called through a member-function
// pointer.
struct ConfigKey {
  const char* pointer;
  bool (nlohmann::json::*has_type)() const noexcept;
};

TEST(VoiceTestModel, ConfigHoldsEveryKeyTheVoiceLoaderReads) {
  const auto config = read_voice_config();
  ASSERT_TRUE(config.is_object());

  for (const ConfigKey& key : {
           ConfigKey{"/audio/sample_rate", &nlohmann::json::is_number_unsigned},
           ConfigKey{"/espeak/voice", &nlohmann::json::is_string},
           ConfigKey{"/inference/noise_scale", &nlohmann::json::is_number},
           ConfigKey{"/inference/length_scale", &nlohmann::json::is_number},
           ConfigKey{"/inference/noise_w", &nlohmann::json::is_number},
           ConfigKey{"/num_speakers", &nlohmann::json::is_number_unsigned},
           ConfigKey{"/speaker_id_map", &nlohmann::json::is_object},
           ConfigKey{"/phoneme_id_map", &nlohmann::json::is_object},
       }) {
    SCOPED_TRACE(key.pointer);
    const nlohmann::json::json_pointer pointer(key.pointer);
    ASSERT_TRUE(config.contains(pointer));
    // Calls the stored test on the value found, for example is_number_unsigned for
    // /audio/sample_rate.
    EXPECT_TRUE((config.at(pointer).*key.has_type)());
  }
  EXPECT_EQ(config["espeak"]["voice"], "ru");
  EXPECT_EQ(config["num_speakers"], 1) << "one speaker: the model takes no speaker id input";

  const auto& ids = config["phoneme_id_map"];
  // piper_ids needs these three: ^ starts the id sequence, _ separates phonemes and $ ends it.
  for (const char* marker : {"^", "_", "$"}) EXPECT_TRUE(ids.contains(marker)) << marker;
  for (const auto& [phoneme, list] : ids.items()) {
    SCOPED_TRACE(phoneme);
    // Each key must be a single scalar, because phonemes are looked up one code point at a time.
    EXPECT_EQ(split_codepoints(phoneme).size(), 1u);
    ASSERT_TRUE(list.is_array());
    EXPECT_FALSE(list.empty());
    for (const auto& id : list) EXPECT_TRUE(id.is_number_unsigned());
  }
}

// The clauses a finance reply is made of, as espeak-ng writes them in IPA for the voice's language.
std::vector<std::string> espeak_phonemes(const std::string& voice, const std::string& text) {
  // espeak-ng is set up once per process, with its default data path and synchronous output. If
  // setup fails, every call returns no clauses.
  static const bool ok = [] {
    espeak_ng_InitializePath(nullptr);
    return espeak_ng_Initialize(nullptr) == ENS_OK &&
           espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr) == ENS_OK;
  }();
  std::vector<std::string> clauses;
  if (!ok || espeak_ng_SetVoiceByName(voice.c_str()) != ENS_OK) return clauses;
  const void* cursor = text.c_str();
  // Each espeak_TextToPhonemes call returns one clause and moves the cursor past it, setting the
  // cursor to null at the end of the text.
  while (cursor != nullptr) {
    const char* phonemes = espeak_TextToPhonemes(&cursor, espeakCHARS_UTF8, espeakPHONEMES_IPA);
    if (phonemes != nullptr) clauses.emplace_back(phonemes);
  }
  return clauses;
}

TEST(VoiceTestModel, PhonemeMapCoversWhatEspeakWritesForTheVoice) {
  const auto config = read_voice_config();
  ASSERT_TRUE(config.is_object());
  const auto clauses = espeak_phonemes(
      config["espeak"]["voice"].get<std::string>(),
      "Привет! Как ваши финансы? Съешь же ещё этих мягких французских булок, да выпей чаю. "
      "Широкая электрификация южных губерний даст мощный толчок подъёму сельского хозяйства. "
      "Бюджет на месяц: 1234 рубля 56 копеек, подушка безопасности, ипотека, облигации, 10%.");
  // The text mixes several sentences, numbers, a colon and a percent sign, so it must come out as
  // many clauses; fewer than five means the voice did not load.
  ASSERT_GE(clauses.size(), 5u) << "espeak-ng found no Russian voice";

  const auto& ids = config["phoneme_id_map"];
  for (const auto& clause : clauses) {
    for (const auto& phoneme : split_codepoints(clause)) {
      // Every code point espeak-ng writes needs ids, or piper_ids would throw from map.at on it.
      EXPECT_TRUE(ids.contains(phoneme)) << "\"" << phoneme << "\" in \"" << clause << "\"";
    }
  }
}

Ort::Env& ort_env() {
  // Must be in the environment before the first Env, or the library reports usage over the network.
  static Ort::Env env = [] {
    // overwrite 0 keeps any value already set in the environment.
    setenv("ORT_DISABLE_TELEMETRY", "1", /*overwrite=*/0);
    return Ort::Env(ORT_LOGGING_LEVEL_WARNING, "test-models");
  }();
  return env;
}

// Shape and samples of the output tensor, copied out so they outlive the Ort outputs.
struct VoiceRun {
  std::vector<int64_t> shape;
  std::vector<float> samples;
};

VoiceRun run_voice(Ort::Session& session, std::vector<int64_t> ids, std::vector<float> scales) {
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t id_shape[] = {1, static_cast<int64_t>(ids.size())};
  const int64_t length_shape[] = {1};
  // scales holds noise_scale, length_scale and noise_w in that order, as the test builds it.
  const int64_t scale_shape[] = {3};
  int64_t lengths[] = {static_cast<int64_t>(ids.size())};
  // CreateTensor wraps these buffers in place, so ids, lengths and scales must stay alive through
  // Run; here all of them are locals of this call.
  Ort::Value inputs[] = {
      Ort::Value::CreateTensor<int64_t>(memory, ids.data(), ids.size(), id_shape, 2),
      Ort::Value::CreateTensor<int64_t>(memory, lengths, 1, length_shape, 1),
      Ort::Value::CreateTensor<float>(memory, scales.data(), scales.size(), scale_shape, 1),
  };
  const char* input_names[] = {"input", "input_lengths", "scales"};
  const char* output_names[] = {"output"};
  // Inputs are bound by name in the listed order; 3 and 1 are the input and output counts.
  auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, inputs, 3, output_names, 1);

  VoiceRun run;
  auto info = outputs[0].GetTensorTypeAndShapeInfo();
  run.shape = info.GetShape();
  const float* data = outputs[0].GetTensorData<float>();
  run.samples.assign(data, data + info.GetElementCount());
  return run;
}

// Builds ^ _ p1 _ p2 _ ... _ $ by appending each entry's whole id list. For "ab" with one id per
// entry that is 7 ids, and the 9 code points of the test word give 21. map.at throws on a phoneme
// that has no entry.
std::vector<int64_t> piper_ids(const nlohmann::json& map, const std::string& phonemes) {
  auto append = [&](std::vector<int64_t>& ids, const std::string& p) {
    for (const auto& id : map.at(p)) ids.push_back(id.get<int64_t>());
  };
  std::vector<int64_t> ids;
  append(ids, "^");
  append(ids, "_");
  for (const auto& p : split_codepoints(phonemes)) {
    append(ids, p);
    append(ids, "_");
  }
  append(ids, "$");
  return ids;
}

// One altered run: a label, the phonemes to speak, and the three scales.
struct VoiceVariant {
  const char* what;
  const char* phonemes;
  std::vector<float> scales;
};

TEST(VoiceTestModel, RunsInOnnxRuntimeAndFollowsIdsAndScales) {
  const auto config = read_voice_config();
  ASSERT_TRUE(config.is_object());
  const auto& map = config["phoneme_id_map"];
  const auto& inference = config["inference"];
  const std::vector<float> scales = {inference["noise_scale"].get<float>(), inference["length_scale"].get<float>(),
                                     inference["noise_w"].get<float>()};

  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  // With spinning off, the single worker thread does not busy-wait between operators.
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(ort_env(), (kModels / "voice.onnx").c_str(), options);

  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> inputs;
  for (size_t i = 0; i < session.GetInputCount(); ++i) inputs.push_back(session.GetInputNameAllocated(i, allocator).get());
  // Input names and their order must be the ones run_voice binds.
  EXPECT_EQ(inputs, (std::vector<std::string>{"input", "input_lengths", "scales"}));
  ASSERT_EQ(session.GetOutputCount(), 1u);
  EXPECT_STREQ(session.GetOutputNameAllocated(0, allocator).get(), "output");

  const char* word = "prʲivʲˈet";
  const auto base_ids = piper_ids(map, word);
  const VoiceRun base = run_voice(session, base_ids, scales);
  // One channel of 256 samples per id, so the shape's last dimension is the id count times 256.
  EXPECT_EQ(base.shape, (std::vector<int64_t>{1, 1, static_cast<int64_t>(base_ids.size()) * kVoiceSamplesPerId}));
  ASSERT_FALSE(base.samples.empty());
  EXPECT_TRUE(std::all_of(base.samples.begin(), base.samples.end(),
                          [](float s) { return std::isfinite(s) && s >= -1.0f && s <= 1.0f; }));
  EXPECT_EQ(run_voice(session, base_ids, scales).samples, base.samples) << "same input, same samples";

  // Each variant changes one thing from the base run and must change the samples. The other word
  // has as many code points as the base, and a larger length_scale still gives the same count
  // because the output length follows the ids, so the sizes must match.
  for (const VoiceVariant& v : {
           VoiceVariant{"another word", "prʲivʲˈot", scales},
           VoiceVariant{"noise_scale", word, {scales[0] + 0.1f, scales[1], scales[2]}},
           VoiceVariant{"length_scale", word, {scales[0], scales[1] + 0.1f, scales[2]}},
           VoiceVariant{"noise_w", word, {scales[0], scales[1], scales[2] + 0.1f}},
       }) {
    SCOPED_TRACE(v.what);
    const VoiceRun other = run_voice(session, piper_ids(map, v.phonemes), v.scales);
    ASSERT_EQ(other.samples.size(), base.samples.size());
    EXPECT_NE(other.samples, base.samples);
  }
}

// Model digests and "is this file new" checks elsewhere rely on the same command making the same
// bytes every time.
TEST(MakeTestModels, WritesTheSameBytesEveryTime) {
  // A folder per process id keeps concurrent test runs from writing into each other's output.
  const fs::path dir = fs::temp_directory_path() / ("vestrion-test-models-" + std::to_string(getpid()));
  const std::string tool = std::string(VESTRION_BUILD_DIR) + "/make-test-models";
  auto run = [&](const std::string& args) {
    // Tool and folder are single-quoted for the shell, output is discarded, and a zero status
    // counts as success.
    return std::system(("'" + tool + "' '" + dir.string() + "' " + args + " > /dev/null").c_str());
  };
  ASSERT_EQ(run(""), 0);
  // A second run writes one chat model with seed 2 under another name; it must equal chat-b.gguf
  // byte for byte.
  ASSERT_EQ(run("--chat-name seed-two.gguf --seed 2"), 0);

  auto bytes = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Reads the whole file. A missing file gives an empty string, which the empty check catches.
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Pair {
    const char* made;
    const char* reference;
  };
  for (const Pair& p : {Pair{"chat.gguf", "chat.gguf"}, Pair{"chat-b.gguf", "chat-b.gguf"},
                        Pair{"seed-two.gguf", "chat-b.gguf"}, Pair{"embed.gguf", "embed.gguf"},
                        Pair{"embed-b.gguf", "embed-b.gguf"},
                        Pair{"voice.onnx", "voice.onnx"}, Pair{"voice.onnx.json", "voice.onnx.json"}}) {
    SCOPED_TRACE(p.made);
    const std::string made = bytes(dir / p.made);
    EXPECT_FALSE(made.empty());
    // Each file written now must equal the reference copy in the models folder.
    EXPECT_TRUE(made == bytes(kModels / p.reference));
  }
  // The two reference chat models must differ, or the seed comparison would prove nothing.
  EXPECT_FALSE(bytes(kModels / "chat.gguf") == bytes(kModels / "chat-b.gguf"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vestrion
