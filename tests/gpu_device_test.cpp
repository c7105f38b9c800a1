// The device rule and the Vulkan backend on the real software driver (lavapipe): the chat model runs
// with every layer on a Vulkan device, the software device is no GPU unless a test says so, a
// failed GPU load leaves the CPU load working, and the program needs no Vulkan loader to start.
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
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using namespace testing;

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

std::string g_log;
void keep_log(ggml_log_level, const char* text, void*) { g_log += text; }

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
  if (auto loaded = load_backend_modules(); !loaded) return loaded.error();
  llama_backend_init();
  return "";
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

TEST_F(VulkanBackend, SoftwareDeviceRunsTheChatModelWithEveryLayerOnlyWhenTestsCountIt) {
  in_fresh_process({{"VK_ICD_FILENAMES", lavapipe.string()}, {"GGML_VK_VISIBLE_DEVICES", "0"}}, [] {
    if (auto failure = start_backends(); !failure.empty()) return failure;
    const auto devices = list_offload_devices();
    if (devices.size() != 1 || !devices[0].software || devices[0].integrated)
      return std::string("expected one software device, got ") + std::to_string(devices.size());
    if (!choose_gpu_devices(devices, OffloadPolicy{}).empty()) return std::string("software device chosen");

    auto gpu = ModelPlacement::all_layers_on(choose_gpu_devices(devices, OffloadPolicy{true}));
    g_log.clear();
    llama_model_ptr on_gpu(llama_model_load_from_file(kChatModel.c_str(), gpu.params()));
    if (!on_gpu) return "GPU load failed:\n" + g_log;
    const std::string offloaded = "offloaded " + std::to_string(llama_model_n_layer(on_gpu.get()) + 1) + "/" +
                                  std::to_string(llama_model_n_layer(on_gpu.get()) + 1) + " layers to GPU";
    if (g_log.find(offloaded) == std::string::npos) return "not every layer on the GPU:\n" + g_log;

    std::vector<llama_token> generated;
    const auto gpu_logits = run_prompt(on_gpu.get(), kPrompt, 4, &generated);
    if (gpu_logits.empty() || generated.size() != 4) return std::string("no tokens from the GPU");

    auto cpu = ModelPlacement::cpu_only();
    llama_model_ptr on_cpu(llama_model_load_from_file(kChatModel.c_str(), cpu.params()));
    const auto cpu_logits = on_cpu ? run_prompt(on_cpu.get(), kPrompt, 0, nullptr) : std::vector<float>{};
    if (cpu_logits.size() != gpu_logits.size()) return std::string("no logits from the CPU");
    float scale = 0, worst = 0;
    for (size_t i = 0; i < cpu_logits.size(); ++i) {
      scale = std::max(scale, std::fabs(cpu_logits[i]));
      worst = std::max(worst, std::fabs(cpu_logits[i] - gpu_logits[i]));
    }
    if (!(worst <= 0.01f * scale))
      return "GPU logits differ from the CPU's by " + std::to_string(worst) + " of " + std::to_string(scale);
    return std::string();
  });
}

TEST_F(VulkanBackend, SoftwareDeviceIsHiddenByDefault) {
  in_fresh_process({{"VK_ICD_FILENAMES", lavapipe.string()}}, [] {
    if (auto failure = start_backends(); !failure.empty()) return failure;
    const auto devices = list_offload_devices();
    return devices.empty() ? std::string() : "device listed: " + devices[0].description;
  });
}

// A device too small for the model, made with the backend's own limits: no device buffer above
// 512 KiB, and the weights kept in one buffer (allocation limit 1 GiB) instead of pieces that fit.
// Each weight of a 24-layer model fits, all of them (1.7 MiB) do not: the load fails as on a GPU
// whose memory is too small.
TEST_F(VulkanBackend, GpuTooSmallFailsTheGpuLoadAndLeavesTheCpuLoadWorking) {
  in_fresh_process({{"VK_ICD_FILENAMES", lavapipe.string()},
                    {"GGML_VK_VISIBLE_DEVICES", "0"},
                    {"GGML_VK_FORCE_MAX_BUFFER_SIZE", "524288"},
                    {"GGML_VK_FORCE_MAX_ALLOCATION_SIZE", "1073741824"}},
                   [&] {
                     TempDir tmp;
                     const fs::path deep = tmp.path / "deep.gguf";
                     const std::string make = (build_dir() / "make-test-models").string() + " " +
                                              tmp.path.string() + " --chat-name deep.gguf --layers 24 >/dev/null 2>&1";
                     if (std::system(make.c_str()) != 0) return std::string("cannot make the 24-layer model");
                     if (auto failure = start_backends(); !failure.empty()) return failure;
                     auto gpu = ModelPlacement::all_layers_on(choose_gpu_devices(list_offload_devices(), {true}));
                     g_log.clear();
                     llama_model_ptr on_gpu(llama_model_load_from_file(deep.c_str(), gpu.params()));
                     if (on_gpu) return std::string("GPU load succeeded");
                     if (g_log.find("unable to allocate Vulkan0 buffer") == std::string::npos)
                       return "GPU load failed otherwise:\n" + g_log;
                     auto cpu = ModelPlacement::cpu_only();
                     llama_model_ptr on_cpu(llama_model_load_from_file(deep.c_str(), cpu.params()));
                     if (!on_cpu) return "CPU load failed:\n" + g_log;
                     return run_prompt(on_cpu.get(), kPrompt, 0, nullptr).empty() ? std::string("no logits")
                                                                                 : std::string();
                   });
}

TEST_F(VulkanBackend, NoDriverMeansNoDeviceAndTheCpuLoad) {
  in_fresh_process({{"VK_ICD_FILENAMES", "/nonexistent/icd.json"}}, [] {
    if (auto failure = start_backends(); !failure.empty()) return failure;
    if (!list_offload_devices().empty()) return std::string("a device without a driver");
    auto cpu = ModelPlacement::cpu_only();
    llama_model_ptr on_cpu(llama_model_load_from_file(kChatModel.c_str(), cpu.params()));
    return on_cpu ? std::string() : "CPU load failed:\n" + g_log;
  });
}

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
