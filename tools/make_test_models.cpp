// make-test-models DIR: writes the tiny chat, embedding and voice models the tests load, in a few
// seconds and always with the same bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <llama.h>

#include "language_models.h"
#include "voice_model.h"

namespace {

namespace fs = std::filesystem;
using namespace vestrion::test_models;

// This text is printed to stderr whenever parse_options fails.
constexpr const char* kUsage =
    "usage: make-test-models DIR [--chat-name NAME [--seed N] [--layers N]]\n"
    "       make-test-models DIR --embed-name NAME [--seed N] [--layers N] [--width N]\n"
    "  Without options writes into DIR (created if missing): chat.gguf and chat-b.gguf (two chat\n"
    "  models with different weights), chat-talk.gguf (varied tokens), chat-end.gguf,\n"
    "  chat-split.gguf and chat-story.gguf (scripted replies), embed.gguf and embed-b.gguf (two\n"
    "  embedding models of one width and different sizes), voice.onnx and voice.onnx.json, and\n"
    "  voice-2.onnx and voice-2.onnx.json (the same voice with two speakers), chat-q8.gguf and\n"
    "  chat-q4k.gguf (a wider chat model quantised to Q8_0 and Q4_K_M, as real models are).\n"
    "  With --chat-name writes only the chat model DIR/NAME, from weight seed N (default 1; seed 1\n"
    "  gives chat.gguf, seed 2 chat-b.gguf) with N layers (default 2).\n"
    "  With --embed-name writes only the embedding model DIR/NAME, from weight seed N (default 3,\n"
    "  as embed.gguf) with N layers (default 2); --width N (a multiple of 32) gives it the shape of\n"
    "  a real small model of that width (heads of 32 columns), e.g. --layers 12 --width 384.\n";

// Distinct seeds give the files different weights. kChatSeed is also used for the wide model
// behind the quantised files.
constexpr uint64_t kChatSeed = 1;
constexpr uint64_t kSecondChatSeed = 2;
constexpr uint64_t kEmbeddingSeed = 3;
constexpr uint64_t kTalkSeed = 4;
// The second embedding model: same width as embed.gguf, one layer more, so another file size.
constexpr uint32_t kSecondEmbeddingLayers = 3;

// Each optional stays empty unless its option appears, and a repeated option keeps its last value.
struct Options {
  fs::path dir;
  std::optional<std::string> chat_name;
  std::optional<std::string> embed_name;
  std::optional<uint64_t> seed;
  std::optional<uint32_t> layers;
  std::optional<uint32_t> width;
};

// A name that reaches outside DIR would make the tool write where nobody asked.
bool is_plain_name(const std::string& name) {
  // The name must be non-empty, contain no '/' and not be "." or "..", so "../x" and "a/b" are
  // refused.
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Only decimal digits are accepted, with no sign or spaces, and an empty string fails.
std::optional<uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    // The guard runs before each multiply. Once value passes (UINT64_MAX - 9) / 10, any further
    // digit is refused, which also refuses a few values just under UINT64_MAX that would fit.
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  bool seen_numbers = false;
  // Options that take a value match only when an argument follows, so a trailing "--seed" falls
  // through to the final else and fails.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--chat-name" && has_value) {
      options.chat_name = argv[++i];
    } else if (arg == "--embed-name" && has_value) {
      options.embed_name = argv[++i];
    } else if ((arg == "--seed" || arg == "--layers" || arg == "--width") && has_value) {
      // Ranges are checked per option: layers from 1 to 64, width from 32 to 4096 in steps of 32.
      // Width 384 passes and 100 fails.
      const auto value = parse_number(argv[++i]);
      if (!value) return std::nullopt;
      if (arg == "--seed") {
        options.seed = *value;
      } else if (arg == "--layers") {
        if (*value == 0 || *value > 64) return std::nullopt;
        options.layers = static_cast<uint32_t>(*value);
      } else {
        if (*value == 0 || *value > 4096 || *value % 32 != 0) return std::nullopt;
        options.width = static_cast<uint32_t>(*value);
      }
      seen_numbers = true;
    } else if (!arg.starts_with("-") && options.dir.empty()) {
      options.dir = arg;
    } else {
      return std::nullopt;
    }
  }
  // At most one name is allowed, --width needs --embed-name, and any number option needs a name.
  // "DIR --seed 5" alone fails.
  if (options.chat_name && options.embed_name) return std::nullopt;
  if (options.chat_name && !is_plain_name(*options.chat_name)) return std::nullopt;
  if (options.embed_name && !is_plain_name(*options.embed_name)) return std::nullopt;
  if (options.width && !options.embed_name) return std::nullopt;
  if (options.dir.empty() || (seen_numbers && !options.chat_name && !options.embed_name)) return std::nullopt;
  return options;
}

// Only the write callback is timed. fs::file_size throws if the file is missing, and main reports
// that as an error.
void timed(const fs::path& file, const std::function<void()>& write) {
  const auto start = std::chrono::steady_clock::now();
  write();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The file name is left-aligned in 16 characters, the size right-aligned in 10, and the seconds
  // shown to two decimals.
  std::printf("%-16s %10ju bytes %6.2f s\n", file.filename().c_str(),
              static_cast<uintmax_t>(fs::file_size(file)), seconds);
}

// A chat model as wide as the quantised formats' blocks need (256 columns for the K-quants) with
// the matrices real models are shipped in, so that its decode runs the CPU backend's quantised
// kernels, large batches included, as a real model's does.
void write_quantised_chat_models(const fs::path& dir, const fs::path& qwen2_vocab) {
  // n_layer and n_ctx_train keep their defaults of 2 and 4096. Each head is 256 / 4 = 64 columns,
  // and the kv width is 128.
  ChatModelShape wide;
  wide.n_embd = 256;
  wide.n_head = 4;
  wide.n_head_kv = 2;
  wide.n_ff = 768;
  // write() adds its own ".tmp" and renames onto this name. The file is only an input to
  // quantising and is removed afterwards.
  const fs::path f16 = dir / "chat-wide-f16.gguf.tmp";
  // The empty callback silences llama's log for the rest of the process, not just this function.
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);  // a line for every tensor
  write_chat_model(qwen2_vocab, f16, kChatSeed, wide);
  for (const auto& format : {std::pair{"chat-q8.gguf", LLAMA_FTYPE_MOSTLY_Q8_0},
                             std::pair{"chat-q4k.gguf", LLAMA_FTYPE_MOSTLY_Q4_K_M}}) {
    const fs::path out = dir / format.first;
    timed(out, [&] {
      llama_model_quantize_params params = llama_model_quantize_default_params();
      params.ftype = format.second;
      params.nthread = 2;
      // If quantising throws, the remove below is skipped and the F16 file stays in DIR.
      if (llama_model_quantize(f16.c_str(), out.c_str(), &params) != 0) {
        throw std::runtime_error("cannot quantise " + out.string());
      }
    });
  }
  fs::remove(f16);
}

// Each timed call prints one line as its file is finished.
void write_all(const fs::path& dir, const fs::path& vocab_dir) {
  const fs::path qwen2_vocab = vocab_dir / "ggml-vocab-qwen2.gguf";
  timed(dir / "chat.gguf", [&] { write_chat_model(qwen2_vocab, dir / "chat.gguf", kChatSeed); });
  timed(dir / "chat-b.gguf", [&] { write_chat_model(qwen2_vocab, dir / "chat-b.gguf", kSecondChatSeed); });
  // 32 columns with 2 heads of 16 and one kv head give a kv width of 16, and the output is untied.
  ChatModelShape talking;
  talking.n_embd = 32;
  talking.n_head = 2;
  talking.n_head_kv = 1;
  talking.n_ff = 64;
  talking.untied_output = true;
  timed(dir / "chat-talk.gguf", [&] { write_chat_model(qwen2_vocab, dir / "chat-talk.gguf", kTalkSeed, talking); });
  // The trigger is byte-level text looked up through byte_level_text. end is a special token
  // matched on its raw text.
  const ScriptToken trigger{"\n\n"};
  const ScriptToken end{"<|im_end|>", true};
  // Two tokens make one step: "\n\n" predicts <|im_end|>.
  timed(dir / "chat-end.gguf", [&] { write_scripted_chat_model(qwen2_vocab, dir / "chat-end.gguf", {trigger, end}); });
  // A byte-order mark, "Ok", "Ж" split into its two bytes, "!".
  timed(dir / "chat-split.gguf", [&] {
    // Nine tokens make eight steps, and each single byte must be its own vocabulary entry.
    write_scripted_chat_model(qwen2_vocab, dir / "chat-split.gguf",
                              {trigger, {"\xEF"}, {"\xBB"}, {"\xBF"}, {"Ok"}, {"\xD0"}, {"\x96"}, {"!"}, end});
  });
  // Fifteen words, one token each, then the end token.
  timed(dir / "chat-story.gguf", [&] {
    // 1 + 15 + 1 = 17 tokens, exactly the 16-step limit of write_scripted_chat_model.
    std::vector<ScriptToken> story = {trigger};
    for (const char* word : {"One", " two", " three", " four", " five", " six", " seven", " eight", " nine", " ten",
                             " eleven", " twelve", " thirteen", " fourteen", " fifteen"}) {
      story.push_back({word});
    }
    story.push_back(end);
    write_scripted_chat_model(qwen2_vocab, dir / "chat-story.gguf", story);
  });
  const fs::path bert_vocab = vocab_dir / "ggml-vocab-bert-bge.gguf";
  timed(dir / "embed.gguf", [&] { write_embedding_model(bert_vocab, dir / "embed.gguf", kEmbeddingSeed); });
  // Only the layer count differs from embed.gguf: 64 columns, three layers instead of two, and the
  // same seed.
  EmbeddingModelShape second;
  second.n_layer = kSecondEmbeddingLayers;
  timed(dir / "embed-b.gguf", [&] { write_embedding_model(bert_vocab, dir / "embed-b.gguf", kEmbeddingSeed, second); });
  timed(dir / "voice.onnx", [&] { write_voice_model(dir / "voice.onnx", dir / "voice.onnx.json"); });
  timed(dir / "voice-2.onnx", [&] { write_two_speaker_voice_model(dir / "voice-2.onnx", dir / "voice-2.onnx.json"); });
  // This runs last, because it silences llama's logging for the rest of the run.
  write_quantised_chat_models(dir, qwen2_vocab);
}

}  // namespace

// Exit codes are 2 for bad arguments (after printing the usage), 1 for any std::exception, and 0
// for success.
int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    // DIR and any missing parents are created first, and a single model's name is joined to DIR
    // below.
    fs::create_directories(options->dir);
    const fs::path vocab_dir = VESTRION_LLAMA_VOCAB_DIR;
    if (options->chat_name) {
      const fs::path out = options->dir / *options->chat_name;
      ChatModelShape shape;
      // Only the layer count and seed reach the chat model, since --width without --embed-name was
      // already refused.
      shape.n_layer = options->layers.value_or(shape.n_layer);
      timed(out, [&] {
        write_chat_model(vocab_dir / "ggml-vocab-qwen2.gguf", out, options->seed.value_or(kChatSeed), shape);
      });
    } else if (options->embed_name) {
      const fs::path out = options->dir / *options->embed_name;
      EmbeddingModelShape shape;
      // Width is applied first and layers after, so --layers wins. "--layers 12 --width 384" gives
      // 12 layers of 384 columns, 12 heads and a feed-forward of 1536.
      if (options->width) shape = embedding_shape_of_width(shape.n_layer, *options->width);
      shape.n_layer = options->layers.value_or(shape.n_layer);
      timed(out, [&] {
        write_embedding_model(vocab_dir / "ggml-vocab-bert-bge.gguf", out, options->seed.value_or(kEmbeddingSeed), shape);
      });
    } else {
      write_all(options->dir, vocab_dir);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-test-models: %s\n", e.what());
    return 1;
  }
  return 0;
}
