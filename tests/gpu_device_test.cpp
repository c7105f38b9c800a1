// GPU offload on the real Vulkan backend with Debian's software driver (lavapipe): the device rule and
// the order of loads, the chat model with every layer on a Vulkan device producing tokens, the
// software device being no GPU unless a test says so, a failed GPU load falling back to the CPU
// with the status ending ready, no driver meaning a single CPU load, the embedding model staying on
// the CPU, and the program needing no Vulkan loader to start.
#include "models/gpu_device.h"

#include <gtest/gtest.h>
#include <llama-cpp.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model_test_shell.h"
#include "models/llama_backend.h"
#include "rag/embed_setup.h"
#include "rag/embedding.h"
#include "rag/rag_state.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

// ---- The rule, on devices described by hand ----

// Distinct handles that the rule only compares, never follows.
std::array<char, 4> g_handles;
ggml_backend_dev_t handle(int i) { return reinterpret_cast<ggml_backend_dev_t>(&g_handles[i]); }

OffloadDevice dedicated(int i) { return {handle(i), "Vulkan" + std::to_string(i), "dGPU", false, false}; }
OffloadDevice integrated(int i) { return {handle(i), "Vulkan" + std::to_string(i), "iGPU", true, false}; }
OffloadDevice software(int i) {
  return {handle(i), "Vulkan" + std::to_string(i), "llvmpipe (LLVM 15.0.6, 256 bits)", false, true};
}

struct RuleCase {
  const char* name;
  std::vector<OffloadDevice> devices;
  bool software_counts;
  std::vector<int> chosen;
};

class GpuRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(GpuRule, ChoosesTheDevicesOfTheGpuLoad) {
  std::vector<ggml_backend_dev_t> want;
  for (int i : GetParam().chosen) want.push_back(handle(i));
  EXPECT_EQ(choose_gpu_devices(GetParam().devices, OffloadPolicy{GetParam().software_counts}), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GpuRule,
    ::testing::Values(RuleCase{"no_device", {}, false, {}},
                      RuleCase{"software_only", {software(0)}, false, {}},
                      RuleCase{"software_when_tests_count_it", {software(0)}, true, {0}},
                      RuleCase{"dedicated_before_integrated", {integrated(0), dedicated(1)}, false, {1}},
                      RuleCase{"integrated_alone", {integrated(0)}, false, {0}},
                      RuleCase{"every_dedicated_in_order", {dedicated(2), integrated(0), dedicated(1)}, false, {2, 1}},
                      RuleCase{"software_never_hides_integrated", {software(0), integrated(1)}, false, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

struct PlacementCase {
  const char* name;
  std::vector<OffloadDevice> devices;
  bool software_counts;
  std::vector<int> gpu_load_on;  // the devices of the first load; none: the CPU load alone
};

class ChatModelLoads : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(ChatModelLoads, EveryLayerOnTheGpuThenNoneOrTheCpuAlone) {
  auto loads = chat_model_placements(GetParam().devices, OffloadPolicy{GetParam().software_counts});
  const bool gpu = !GetParam().gpu_load_on.empty();
  ASSERT_EQ(loads.size(), gpu ? 2u : 1u);
  if (gpu) {
    std::vector<ggml_backend_dev_t> want;
    for (int i : GetParam().gpu_load_on) want.push_back(handle(i));
    EXPECT_EQ(loads[0].gpu_layers(), 2147483647);
    EXPECT_EQ(loads[0].devices(), want);
    const llama_model_params params = loads[0].params();
    EXPECT_EQ(params.n_gpu_layers, 2147483647);
    EXPECT_EQ(params.devices[want.size()], nullptr);
  }
  // The CPU load names no device at all, so llama.cpp hands no batch to a GPU either.
  const llama_model_params cpu = loads.back().params();
  EXPECT_EQ(cpu.n_gpu_layers, 0);
  ASSERT_NE(cpu.devices, nullptr);
  EXPECT_EQ(cpu.devices[0], nullptr);
  EXPECT_TRUE(loads.back().devices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatModelLoads,
    ::testing::Values(PlacementCase{"no_device", {}, false, {}},
                      PlacementCase{"software_only", {software(0)}, false, {}},
                      PlacementCase{"software_when_tests_count_it", {software(0)}, true, {0}},
                      PlacementCase{"dedicated_and_integrated", {integrated(0), dedicated(1)}, false, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The real Vulkan backend in a fresh process each: the backends are loaded once per process ----

const fs::path kChatModel = fs::path(VESTRION_TEST_MODELS_DIR) / "chat.gguf";
constexpr char kPrompt[] = "<|im_start|>user\nПривет<|im_end|>\n";

// The software driver's manifest from mesa-vulkan-drivers, which scripts/setup.sh installs.
fs::path lavapipe_manifest() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/share/vulkan/icd.d", ec))
    if (entry.path().filename().string().starts_with("lvp_icd")) return entry.path();
  return {};
}

std::mutex g_log_mu;
std::string g_log;
void keep_log(ggml_log_level, const char* text, void*) {
  std::lock_guard lock(g_log_mu);
  g_log += text;
}
std::string take_log() {
  std::lock_guard lock(g_log_mu);
  return std::exchange(g_log, {});
}

// How often llama.cpp began loading a model file, by the line it writes at the start of each load.
int loads_in(const std::string& log) {
  int n = 0;
  for (size_t at = 0; (at = log.find("loaded meta data with", at)) != std::string::npos; ++at) ++n;
  return n;
}

// The line llama.cpp writes when every layer of a model of n_layer blocks (plus its output layer)
// went to the GPU.
std::string every_layer_offloaded(int32_t n_layer) {
  return "offloaded " + std::to_string(n_layer + 1) + "/" + std::to_string(n_layer + 1) + " layers to GPU";
}
constexpr char kVulkanWeights[] = "Vulkan0 model buffer size";

// Runs body in a fresh process with the environment set first; body returns "" or what went wrong.
void in_fresh_process(std::vector<std::pair<const char*, std::string>> env, std::function<std::string()> body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
    for (const auto& [name, value] : env) setenv(name, value.c_str(), 1);
    llama_log_set(keep_log, nullptr);
    std::string failure = body();
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    std::_Exit(failure.empty() ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

std::string start_backends() {
  if (auto started = init_llama_backend(); !started) return started.error();
  return "";
}

// A fresh shell whose data folder holds the chat model as the small tier's file.
ModelTestShell* shell_with_chat_model(const fs::path& root, const fs::path& model, bool software_counts) {
  auto* app = new ModelTestShell(root);  // leaked: pool jobs may outlive the check
  app->fake_env().set_total_physical_memory(8 * kGiB);
  app->fake_env().set_software_gpu_counts(software_counts);
  app->store().manage(std::make_shared<AppState>());
  fs::create_directories(app->local("models"));
  fs::copy_file(model, app->local("models/model-s.gguf"));
  return app;
}

// Feeds the prompt one token at a time (the software driver compiles the one-row kernels much faster
// than the batch ones), then greedily picks `extra` more tokens into generated. Returns the logits
// after the prompt, or nothing when a step fails.
std::vector<float> run_prompt(llama_model* model, const std::string& prompt, int extra,
                              std::vector<llama_token>* generated) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  std::vector<llama_token> tokens(prompt.size() + 8);
  tokens.resize(llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), false, true));
  llama_context_params cparams = llama_context_default_params();
  cparams.n_ctx = 64;
  cparams.n_batch = 64;
  cparams.n_threads = cparams.n_threads_batch = 2;
  llama_context_ptr ctx(llama_init_from_model(model, cparams));
  if (!ctx || tokens.empty()) return {};
  for (llama_token& token : tokens)
    if (llama_decode(ctx.get(), llama_batch_get_one(&token, 1)) != 0) return {};
  const float* logits = llama_get_logits_ith(ctx.get(), -1);
  std::vector<float> out(logits, logits + llama_vocab_n_tokens(vocab));
  llama_sampler_ptr greedy(llama_sampler_init_greedy());
  for (int i = 0; i < extra; ++i) {
    llama_token next = llama_sampler_sample(greedy.get(), ctx.get(), -1);
    generated->push_back(next);
    if (llama_decode(ctx.get(), llama_batch_get_one(&next, 1)) != 0) return {};
  }
  return out;
}

class VulkanBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    lavapipe = lavapipe_manifest();
    ASSERT_FALSE(lavapipe.empty()) << "no software Vulkan driver: run scripts/setup.sh (mesa-vulkan-drivers)";
  }
  fs::path lavapipe;
};

// The logits after the prompt from the CPU, for comparison; empty when the load or a step fails.
std::vector<float> cpu_logits(const fs::path& model) {
  auto cpu = ModelPlacement::cpu_only();
  llama_model_ptr on_cpu(llama_model_load_from_file(model.c_str(), cpu.params()));
  return on_cpu ? run_prompt(on_cpu.get(), kPrompt, 0, nullptr) : std::vector<float>{};
}

// "" when the two sets of logits agree to 1 % of the largest one.
std::string compare_logits(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size() || want.empty()) return "no logits to compare";
  float scale = 0, worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    scale = std::max(scale, std::fabs(want[i]));
    worst = std::max(worst, std::fabs(want[i] - got[i]));
  }
  if (worst <= 0.01f * scale) return "";
  return "logits differ from the CPU's by " + std::to_string(worst) + " of " + std::to_string(scale);
}

TEST_F(VulkanBackend, ChatModelLoadsWithEveryLayerOnTheSoftwareDeviceOnlyWhenTestsCountIt) {
  in_fresh_process({{"VK_ICD_FILENAMES", lavapipe.string()}, {"GGML_VK_VISIBLE_DEVICES", "0"}}, [] {
    if (auto failure = start_backends(); !failure.empty()) return failure;
    const auto& devices = llama_offload_devices();
    if (devices.size() != 1 || !devices[0].software || devices[0].integrated)
      return std::string("expected one software device, got ") + std::to_string(devices.size());

    TempDir tmp;
    // As the program sees it: the software device is no GPU, so one load on the CPU.
    (void)take_log();
    auto* plain = shell_with_chat_model(tmp.path / "plain", kChatModel, false);
    if (auto loaded = ensure_main_model(*plain); !loaded) return "CPU load failed: " + loaded.error();
    std::string log = take_log();
    if (loads_in(log) != 1 || log.find(kVulkanWeights) != std::string::npos)
      return "expected one load on the CPU:\n" + log;

    // Counted as a GPU: every layer on it, and tokens that agree with the CPU's.
    auto* app = shell_with_chat_model(tmp.path / "gpu", kChatModel, true);
    if (auto loaded = ensure_main_model(*app); !loaded) return "GPU load failed: " + loaded.error();
    log = take_log();
    PoisonGuard slot(model_slot(*app));
    llama_model* model = slot->get();
    if (loads_in(log) != 1 || log.find(every_layer_offloaded(llama_model_n_layer(model))) == std::string::npos)
      return "not one load with every layer on the GPU:\n" + log;
    std::vector<llama_token> generated;
    const auto gpu_logits = run_prompt(model, kPrompt, 4, &generated);
    if (gpu_logits.empty() || generated.size() != 4) return std::string("no tokens from the GPU");
    return compare_logits(gpu_logits, cpu_logits(kChatModel));
  });
}

TEST_F(VulkanBackend, SoftwareDeviceIsHiddenByDefault) {
  in_fresh_process({{"VK_ICD_FILENAMES", lavapipe.string()}}, [] {
    if (auto failure = start_backends(); !failure.empty()) return failure;
    const auto& devices = llama_offload_devices();
    return devices.empty() ? std::string() : "device listed: " + devices[0].description;
  });
}

// The backend's own limits that make the software device too small for a 24-layer model: no device
// buffer above 512 KiB, and the weights kept in one buffer (allocation limit 1 GiB) instead of
// pieces that fit. Each weight fits, all of them (1.7 MiB) do not: the load fails as on a GPU whose
// memory is too small.
const std::vector<std::pair<const char*, std::string>> kTooSmall = {
    {"GGML_VK_FORCE_MAX_BUFFER_SIZE", "524288"}, {"GGML_VK_FORCE_MAX_ALLOCATION_SIZE", "1073741824"}};
constexpr int kDeepLayers = 24;

// Makes the 24-layer chat model in folder; "" or what went wrong.
std::string make_deep_model(const fs::path& folder) {
  const std::string make = (build_dir() / "make-test-models").string() + " " + folder.string() +
                           " --chat-name deep.gguf --layers " + std::to_string(kDeepLayers) + " >/dev/null 2>&1";
  return std::system(make.c_str()) == 0 ? "" : "cannot make the 24-layer model";
}

TEST_F(VulkanBackend, GpuTooSmallFailsTheGpuLoadAndTheChatModelLoadsOnTheCpu) {
  auto env = kTooSmall;
  env.insert(env.end(), {{"VK_ICD_FILENAMES", lavapipe.string()}, {"GGML_VK_VISIBLE_DEVICES", "0"}});
  in_fresh_process(env, [&] {
    TempDir tmp;
    if (auto failure = make_deep_model(tmp.path); !failure.empty()) return failure;
    const fs::path deep = tmp.path / "deep.gguf";
    if (auto failure = start_backends(); !failure.empty()) return failure;
    (void)take_log();
    auto* app = shell_with_chat_model(tmp.path, deep, true);
    if (auto loaded = ensure_main_model(*app); !loaded) return "load failed: " + loaded.error();
    const std::string log = take_log();
    const size_t gpu_failure = log.find("unable to allocate Vulkan0 buffer");
    if (loads_in(log) != 2 || gpu_failure == std::string::npos ||
        log.find(kVulkanWeights) != std::string::npos || log.find("CPU", gpu_failure) == std::string::npos)
      return "expected a failed GPU load, then one on the CPU:\n" + log;
    PoisonGuard slot(model_slot(*app));
    return compare_logits(run_prompt(slot->get(), kPrompt, 0, nullptr), cpu_logits(deep));
  });
}

TEST_F(VulkanBackend, NoDriverMeansNoDeviceAndOneLoadOnTheCpu) {
  in_fresh_process({{"VK_ICD_FILENAMES", "/nonexistent/icd.json"}}, [] {
    if (auto failure = start_backends(); !failure.empty()) return failure;
    if (!llama_offload_devices().empty()) return std::string("a device without a driver");
    TempDir tmp;
    (void)take_log();
    auto* app = shell_with_chat_model(tmp.path, kChatModel, true);
    if (auto loaded = ensure_main_model(*app); !loaded) return "CPU load failed: " + loaded.error();
    const std::string log = take_log();
    return loads_in(log) == 1 ? std::string() : "expected one load:\n" + log;
  });
}

TEST_F(VulkanBackend, EmbeddingModelStaysOnTheCpuBesideAGpu) {
  in_fresh_process({{"VK_ICD_FILENAMES", lavapipe.string()}, {"GGML_VK_VISIBLE_DEVICES", "0"}}, [] {
    if (auto failure = start_backends(); !failure.empty()) return failure;
    if (llama_offload_devices().empty()) return std::string("no software device");
    (void)take_log();
    auto model = load_embed_model_file(fs::path(VESTRION_TEST_MODELS_DIR) / "embed.gguf");
    if (!model) return "embedding model not loaded: " + model.error();
    RagState state;
    *PoisonGuard(state.embed_model_slot) = std::move(*model);
    if (!embed_text(state, "Как создать подушку безопасности?", true)) return std::string("no embedding");
    // Neither the weights nor the embedding's work buffers on the device.
    const std::string log = take_log();
    if (loads_in(log) != 1 || log.find("Vulkan0") != std::string::npos)
      return "the embedding model reached the GPU:\n" + log;
    return std::string();
  });
}

// ---- The whole program: the headless driver loads the chat model at start and publishes ready ----

struct StartCase {
  const char* name;
  bool software_driver;  // else no driver at all
  bool visible;          // the backend made to list the software device
  bool counted;          // the driver's Env counts it as a GPU
  bool too_small;        // the device cannot hold the 24-layer model
  int loads;
  bool weights_on_gpu;
};

class ProgramStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ProgramStart, ChatModelEndsReady) {
  const StartCase& c = GetParam();
  const fs::path lavapipe = lavapipe_manifest();
  ASSERT_FALSE(lavapipe.empty()) << "no software Vulkan driver: run scripts/setup.sh (mesa-vulkan-drivers)";
  TempDir tmp;
  const fs::path models = tmp.path / "data/ru.quorvex.local/models";
  fs::create_directories(models);
  if (c.too_small) {
    ASSERT_EQ(make_deep_model(tmp.path), "");
    fs::rename(tmp.path / "deep.gguf", models / "model-s.gguf");
  } else {
    fs::copy_file(kChatModel, models / "model-s.gguf");
  }
  std::vector<std::string> env = {"VESTRION_TEST_MODEL_BASE_URL=http://127.0.0.1:9/",
                                  "VESTRION_TEST_TOTAL_MEMORY=8589934592",
                                  "VK_ICD_FILENAMES=" + (c.software_driver ? lavapipe.string() : "/nonexistent/icd.json")};
  if (c.visible) env.push_back("GGML_VK_VISIBLE_DEVICES=0");
  if (c.counted) env.push_back("VESTRION_TEST_SOFTWARE_GPU=1");
  if (c.too_small)
    for (const auto& [name, value] : kTooSmall) env.push_back(std::string(name) + "=" + value);

  Headless app(tmp.path / "data", env);
  const json loading = app.wait_event("model-status", 60s);
  const json done = app.wait_event("model-status", 120s);
  EXPECT_EQ(loading, kLoading);
  EXPECT_EQ(done, kReady);
  EXPECT_EQ(app.call("get_model_status")["ok"], kReady);
  EXPECT_EQ(app.close_and_wait(), 0);

  const std::string log = app.stderr_text();
  EXPECT_EQ(loads_in(log), c.loads) << log;
  EXPECT_EQ(log.find(kVulkanWeights) != std::string::npos, c.weights_on_gpu) << log;
  EXPECT_EQ(log.find(every_layer_offloaded(2)) != std::string::npos, c.weights_on_gpu) << log;
  EXPECT_EQ(log.find("unable to allocate Vulkan0 buffer") != std::string::npos, c.too_small) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramStart,
    ::testing::Values(StartCase{"every_layer_on_the_software_device", true, true, true, false, 1, true},
                      StartCase{"gpu_too_small_falls_back_to_the_cpu", true, true, true, true, 2, false},
                      StartCase{"software_device_is_no_gpu", true, true, false, false, 1, false},
                      StartCase{"software_device_hidden", true, false, true, false, 1, false},
                      StartCase{"no_driver", false, false, true, false, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The Vulkan loader is needed only by the Vulkan module, which the program loads itself: nothing that
// the loader of executables resolves at start may ask for it.
TEST(VulkanLoader, ProgramsStartWithoutIt) {
  for (const char* program : {"vestrion", "vestrion-headless"}) {
    const std::string command = "ldd " + (build_dir() / program).string() + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    std::array<char, 4096> buffer;
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
    EXPECT_NE(out.find("libllama"), std::string::npos) << out;
    EXPECT_EQ(out.find("libvulkan"), std::string::npos) << program << ":\n" << out;
  }
}

}  // namespace
}  // namespace vestrion
