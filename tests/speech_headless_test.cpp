// Speech through the headless driver: the start-up preload, espeak-ng's process-wide
// initialisation, and no ONNX Runtime telemetry files in a clean environment.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "speech_test_support.h"
#include "support/model_server.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Headless;
using testing::json;
using testing::read_file;
using testing::TempDir;

using testing::kVoiceConfig;
using testing::kVoiceModel;

fs::path local_data(const fs::path& data_home) { return data_home / "ru.quorvex.local"; }

void place_voice(const fs::path& data_home) {
  const fs::path models = local_data(data_home) / "models";
  fs::create_directories(models);
  fs::copy_file(kVoiceModel, models / "Piper.onnx");
  fs::copy_file(kVoiceConfig, models / "Piper.onnx.json");
}

// Every path under root, relative to it.
std::vector<std::string> everything_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(entry.path(), root));
  return out;
}

void expect_wav_url(const json& answer) {
  ASSERT_TRUE(answer.contains("ok")) << answer;
  auto bytes = testing::decode_wav_data_url(answer["ok"].get<std::string>());
  ASSERT_TRUE(bytes);
  auto wav = testing::parse_wav(*bytes);
  ASSERT_TRUE(wav);
  EXPECT_FALSE(wav->samples.empty());
  testing::expect_wav_header(*wav, 22050, wav->samples.size());
}

class SpeechHeadless : public ::testing::Test {
 protected:
  void SetUp() override { server.start(tmp.path / "server"); }
  std::string server_variable() { return "VESTRION_TEST_MODEL_BASE_URL=" + server.base_url(); }

  TempDir tmp;
  test::ModelServer server;
};

TEST_F(SpeechHeadless, TheStartUpPreloadDownloadsAndLoadsTheVoice) {
  fs::copy_file(kVoiceModel, server.dir() / "tts.onnx");
  fs::copy_file(kVoiceConfig, server.dir() / "tts.onnx.json");
  server.write_manifest();
  const fs::path home = tmp.path / "home";
  Headless driver(home, {server_variable()});
  // No command asks for the voice: the start-up hook's preload fetches it.
  const fs::path config = local_data(home) / "models/Piper.onnx.json";
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(config); }, 30s)) << "the preload wrote no voice";
  EXPECT_EQ(read_file(local_data(home) / "models/Piper.onnx"), read_file(kVoiceModel));
  EXPECT_EQ(driver.call("preload_tts")["ok"], nullptr);
  expect_wav_url(driver.call("synthesize_speech", {{"text", "Привет! Как ваши финансы?"}}));
  EXPECT_EQ(server.request_count("/tts.onnx"), 1);
  EXPECT_EQ(server.request_count("/tts.onnx.json"), 1);
}

TEST_F(SpeechHeadless, AnUnusablePhonemizerDataFolderFailsEverySynthesis) {
  const fs::path home = tmp.path / "home";
  place_voice(home);
  const fs::path data = tmp.path / "espeak";
  fs::create_directories(data / "espeak-ng-data");  // there, but empty
  Headless driver(home, {server_variable(), "VESTRION_ESPEAK_DATA=" + data.string()});
  EXPECT_EQ(driver.call("preload_tts")["ok"], nullptr);  // the phonemizer starts with the first synthesis
  const std::string expected =
      "не удалось синтезировать речь: Phonemization error: eSpeak-ng error: Failed to initialize eSpeak-ng (code 2). "
      "Try setting `VESTRION_ESPEAK_DATA` to the directory containing `espeak-ng-data`.";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(driver.call("synthesize_speech", {{"text", "Да."}})["err"], expected) << i;
  EXPECT_EQ(driver.call("synthesize_speech", {{"text", "**"}})["err"], "нет текста для озвучки");
}

TEST_F(SpeechHeadless, ThePhonemizerDataSettingIsUsedOnlyWhenItHoldsTheData) {
  struct Case {
    const char* name;
    std::string setting;
  };
  // Debian's data folder, named through the setting; a folder without the data falls back to
  // espeak-ng's default.
  const Case cases[] = {{"named", "/usr/lib/x86_64-linux-gnu"}, {"without_data", (tmp.path / "nothing").string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = tmp.path / c.name;
    place_voice(home);
    Headless driver(home, {server_variable(), "VESTRION_ESPEAK_DATA=" + c.setting});
    expect_wav_url(driver.call("synthesize_speech", {{"text", "Да."}}));
  }
}

// Runs this test program's child test (below) in an environment of only PATH, HOME and TMPDIR.
int run_bare_environment_child(const fs::path& home, const fs::path& temp) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=SpeechTelemetryChild.DISABLED_BareEnvironment"};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "TMPDIR=" + temp.string()};
  // A sanitizer build's settings (its suppressions) reach the child too; ONNX Runtime reads none.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only ever run by the test below, in a child: an ONNX Runtime environment made the plain way.
TEST(SpeechTelemetryChild, DISABLED_BareEnvironment) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bare");
}

TEST_F(SpeechHeadless, NoTelemetryOrOtherFilesUnderHomeOrTemp) {
  // Without the program's guard ONNX Runtime writes under both folders; CI's variables (CI=true
  // among them) hide that, so every child here starts from an environment of only what is given.
  // (espeak-ng's audio output, never needed for phonemes, would write there too.)
  const fs::path bare_home = tmp.path / "bare-home", bare_temp = tmp.path / "bare-temp";
  fs::create_directories(bare_home);
  fs::create_directories(bare_temp);
  ASSERT_EQ(run_bare_environment_child(bare_home, bare_temp), 0);
  EXPECT_FALSE(everything_under(bare_home).empty()) << "the check below would see no telemetry files at all";

  const fs::path data_home = tmp.path / "data", home = tmp.path / "home", temp = tmp.path / "temp";
  fs::create_directories(home);
  fs::create_directories(temp);
  place_voice(data_home);
  {
    Headless driver(data_home, {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "TMPDIR=" + temp.string(),
                                server_variable()},
                    Headless::Environment::OnlyGiven);
    expect_wav_url(driver.call("synthesize_speech", {{"text", "Привет! Как ваши финансы?"}}));
    // ONNX Runtime writes its files while its environment is made, and espeak-ng while it starts,
    // both before this answer: they are there now or not at all (the bare child's are there when
    // it ends, and so is a program's that ends the moment its environment is made).
    EXPECT_EQ(everything_under(home), std::vector<std::string>{});
    EXPECT_EQ(everything_under(temp), std::vector<std::string>{});
    EXPECT_EQ(driver.close_and_wait(), 0);
  }
  EXPECT_EQ(everything_under(home), std::vector<std::string>{});
  EXPECT_EQ(everything_under(temp), std::vector<std::string>{});
}

}  // namespace
}  // namespace vestrion
