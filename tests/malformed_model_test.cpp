// A model file with a correct digest but malformed contents: the load fails with the load-failure
// text at every start instead of ending the process, and values that llama.cpp would load as
// ready and trip on later fail at load too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "model_test_shell.h"
#include "support/gguf_edit.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The largest 32-bit value; the expected texts show it as 4294967295, which is above the
// context-length bound of 2147483647 and is no token of a 151936-token vocabulary.
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

// Reads the chat model's bytes, overwrites the 32-bit value stored for `key` in place and returns
// the bytes, so only that one value differs from the working file.
std::string chat_with_u32(const char* key, uint32_t value) {
  GgufBytes model = GgufBytes::read(kChatModel);
  model.put_u32(model.value_at(key), value);
  return std::move(model.bytes);
}

// Each test starts a model server in its own temporary folder; `env()` hands its base URL to the
// headless process.
class MalformedModelStartup : public ::testing::Test {
 protected:
  void SetUp() override { server.start(tmp.path / "server"); }
  std::vector<std::string> env() {
    return {"VESTRION_TEST_MODEL_BASE_URL=" + server.base_url(), "VESTRION_TEST_TOTAL_MEMORY=8589934592"};
  }
  // Reads model-status events until one is ready or failed; a null event also ends the loop and is
  // returned, so a silent app fails the caller's comparison instead of hanging.
  static json last_status(Headless& app) {
    for (;;) {
      json e = app.wait_event("model-status", 60s);
      if (e.is_null() || e["state"] == "ready" || e["state"] == "failed") return e;
    }
  }

  TempDir tmp;
  test::ModelServer server;
};

// llama.cpp asserts on a layer count of 0 (GGML_ASSERT, SIGABRT, and ggml's backtrace through gdb
// on stdout). The file arrives with its correct digest, keeps its name, and is tried again at
// every start.
TEST_F(MalformedModelStartup, LayerCountZeroFailsTheLoadAtEveryStart) {
  // The server's manifest is written after the file, so it describes the malformed bytes and the
  // download is accepted as they are.
  write_file(server.dir() / "model-s.gguf", chat_with_u32("qwen2.block_count", 0));
  server.write_manifest();
  const fs::path data = tmp.path / "data";
  const fs::path model = data / "ru.quorvex.local/models/model-s.gguf";
  const json failed = {{"state", "failed"},
                       {"error", "load_from_file(" + model.string() + "): qwen2.block_count 0 out of range [1, 512]"}};
  // The first start downloads the file and the second finds it on disk; the single request counted
  // at the end shows that the second start does not download again.
  for (int start = 0; start < 2; ++start) {
    Headless app(data, env());
    const json status = last_status(app);
    // Every stdout line is parsed as JSON, and discarded ones are the lines that are not JSON, so
    // any llama.cpp output reaching stdout is caught here.
    const auto lines = app.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& l) { return l.is_discarded(); }), 0)
        << "lines on stdout that are not JSON";
    ASSERT_EQ(status, failed) << "start " << start << "; exit status " << app.close_and_wait();
    EXPECT_EQ(app.call("get_model_status")["ok"], failed);
    // An exit status of 0 means the process ended on its own after the failed load rather than
    // being aborted.
    EXPECT_EQ(app.close_and_wait(), 0);
    EXPECT_TRUE(fs::exists(model));
  }
  EXPECT_EQ(server.request_count("/model-s.gguf"), 1);
}

// Values that llama.cpp loads as ready and a generation then trips on; found on disk, they fail the
// load with the load-failure text and leave the slot empty.
struct LoadsAsReady {
  // Used as the test name suffix by the instantiation below.
  const char* name;
  std::string (*make)();
  // The text expected after `format_load_error` wraps it with the file path.
  const char* reason;
};

class MalformedChatModel : public ModelFixture, public ::testing::WithParamInterface<LoadsAsReady> {};

TEST_P(MalformedChatModel, FailsAtLoad) {
  // Written straight into the local models folder, so the load finds it without any download.
  const fs::path file = app.local("models/model-s.gguf");
  write_file(file, GetParam().make());
  const auto result = ensure_main_model(app);
  ASSERT_FALSE(result) << "loaded";
  EXPECT_EQ(result.error(), format_load_error(file, GetParam().reason));
  EXPECT_FALSE(loaded());
  // Only the loading event is sent; the failure comes back through the result of
  // `ensure_main_model`, not as a failed status event.
  EXPECT_EQ(app.payloads("model-status"), std::vector<json>{kLoading});
}

using MalformedModelFile = ModelFixture;

TEST_F(MalformedModelFile, FileThatIsNoModelFailsWithTheReason) {
  const fs::path file = app.local("models/model-s.gguf");
  write_file(file, "not a model");
  EXPECT_EQ(ensure_main_model(app).error(), format_load_error(file, "not a GGUF file"));
  // A file that fails to load is kept, not deleted.
  EXPECT_TRUE(fs::exists(file));
}

// Each case changes exactly one value of the working chat model and expects the load to report
// that value's reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedChatModel,
    ::testing::Values(
        LoadsAsReady{"context_length_0", [] { return chat_with_u32("qwen2.context_length", 0); },
                     "qwen2.context_length 0 out of range [1, 2147483647]"},
        LoadsAsReady{"context_length_max", [] { return chat_with_u32("qwen2.context_length", kMax32); },
                     "qwen2.context_length 4294967295 out of range [1, 2147483647]"},
        LoadsAsReady{"rope_base_nan",
                     [] {
                       // `put_f32` patches the stored float in place; the cases that use
                       // `with_metadata` set the value through the gguf_context setters instead.
                       GgufBytes model = GgufBytes::read(kChatModel);
                       model.put_f32(model.value_at("qwen2.rope.freq_base"), NAN);
                       return std::move(model.bytes);
                     },
                     "'qwen2.rope.freq_base' is not a finite number"},
        LoadsAsReady{"rope_scaling_factor_nan",
                     [] { return with_metadata(kChatModel, [](gguf_context* m) { gguf_set_val_f32(m, "qwen2.rope.scaling.factor", NAN); }); },
                     "'qwen2.rope.scaling.factor' is not a finite number"},
        LoadsAsReady{"epsilon_infinite",
                     [] {
                       GgufBytes model = GgufBytes::read(kChatModel);
                       model.put_f32(model.value_at("qwen2.attention.layer_norm_rms_epsilon"), INFINITY);
                       return std::move(model.bytes);
                     },
                     "'qwen2.attention.layer_norm_rms_epsilon' is not a finite number"},
        LoadsAsReady{"bos_max", [] { return chat_with_u32("tokenizer.ggml.bos_token_id", kMax32); },
                     "tokenizer.ggml.bos_token_id 4294967295 is not a token of the vocabulary of 151936"},
        LoadsAsReady{"eos_max", [] { return chat_with_u32("tokenizer.ggml.eos_token_id", kMax32); },
                     "tokenizer.ggml.eos_token_id 4294967295 is not a token of the vocabulary of 151936"},
        LoadsAsReady{"padding_max", [] { return chat_with_u32("tokenizer.ggml.padding_token_id", kMax32); },
                     "tokenizer.ggml.padding_token_id 4294967295 is not a token of the vocabulary of 151936"},
        LoadsAsReady{"eot_max",
                     [] { return with_metadata(kChatModel, [](gguf_context* m) { gguf_set_val_u32(m, "tokenizer.ggml.eot_token_id", kMax32); }); },
                     "tokenizer.ggml.eot_token_id 4294967295 is not a token of the vocabulary of 151936"},
        LoadsAsReady{"pooling_type_unknown",
                     [] { return with_metadata(kChatModel, [](gguf_context* m) { gguf_set_val_u32(m, "qwen2.pooling_type", 99); }); },
                     "qwen2.pooling_type 99 out of range [0, 4]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vestrion
