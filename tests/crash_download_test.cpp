// A start cut off while it fetches its models: the headless driver, fed slowly by the loopback
// model server, is killed with SIGKILL at one moment of the download (a seeded share of a file's
// body, a seeded time after the start, or the instant it opens a given file); then
//   - every final name in the data folder holds the whole, verified file (its digest is the
//     manifest's), the chat model's record names that digest, and nothing else but .part/.tmp
//     leftovers is there;
//   - the next start, served at full speed, ends ready with the voice and the embedding model, and
//     leaves no leftover behind.
// VESTRION_CRASH_SEED replaces the seed (it is printed with every failure).
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "model_test_shell.h"
#include "support/model_server.h"
#include "crash_seed.h"
#include "support/open_trap.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Headless;
using testing::json;
using testing::read_file;
using testing::TempDir;

// Where the driver is cut off.
enum class At {
  Share,  // once file (a .part) holds this seeded share of its final size
  Time,   // a seeded time after the start
  Open,   // the instant the driver opens the file of that name (with a final '*': any name so begun)
};

struct Moment {
  At at;
  const char* file;
};

struct CrashCase {
  const char* name;
  std::vector<Moment> kills;  // one start per kill, on the same data folder
};

// What a final name must hold: the bytes the manifest's digest key names.
const std::map<std::string, std::string>& final_files() {
  static const std::map<std::string, std::string> files = {
      {"model-s.gguf", "small-h"},
      {"embed.gguf", "embed-h"},
      {"Piper.onnx", "tts-h"},
      {"Piper.onnx.json", "tts-json-h"},
  };
  return files;
}

// Served files: local name -> (generated model, remote name, how slowly it is served).
struct Served {
  const char* local;
  const char* remote;
  fs::path model;
  uint64_t piece;
};

const std::vector<Served>& served() {
  static const std::vector<Served> files = {
      // About a second each at 20 ms per piece: kills land inside the bodies.
      {"model-s.gguf", "model-s.gguf", testing::kChatModel, 512 * 1024},
      {"embed.gguf", "embed.gguf", fs::path(VESTRION_TEST_MODELS_DIR) / "embed.gguf", 128 * 1024},
      {"Piper.onnx", "tts.onnx", fs::path(VESTRION_TEST_MODELS_DIR) / "voice.onnx", 128},
      {"Piper.onnx.json", "tts.onnx.json", fs::path(VESTRION_TEST_MODELS_DIR) / "voice.onnx.json", 256},
  };
  return files;
}

bool ends_with(const std::string& s, std::string_view suffix) { return s.ends_with(suffix); }

class CrashDownload : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    server.start(tmp.path / "server");
    for (const Served& s : served()) fs::copy_file(s.model, server.dir() / s.remote);
    server.write_manifest();
    manifest = json::parse(read_file(server.dir() / "model-manifest.json"));
    for (const Served& s : served()) sizes[s.local] = fs::file_size(s.model);
  }

  std::vector<std::string> driver_env() {
    return {"VESTRION_TEST_MODEL_BASE_URL=" + server.base_url(),
            "VESTRION_TEST_TOTAL_MEMORY=" + std::to_string(8 * testing::kGiB)};
  }

  void serve_slowly() {
    for (const Served& s : served())
      server.set_fault(std::string("/") + s.remote, test::ServerFault::slow(s.piece, 0.02));
  }

  // Starts the driver and kills it at the moment; false (with a test failure) when the moment
  // never came.
  bool start_and_kill(const fs::path& home, const Moment& moment, std::mt19937& rng) {
    const fs::path models = home / "ru.quorvex.local" / "models";
    std::optional<testing::OpenTrap> trap;
    if (moment.at == At::Open) {
      fs::create_directories(models);
      trap.emplace(std::vector<fs::path>{models.parent_path(), models});
      if (!trap->usable()) {
        skipped = trap->why();
        return false;
      }
      std::string name = moment.file;
      const bool prefix = name.ends_with('*');
      if (prefix) name.pop_back();
      trap->arm([name, prefix](const fs::path& path) {
        const std::string opened = path.filename();
        return prefix ? opened.starts_with(name) : opened == name;
      });
    }
    // Drawn whatever the moment, so that each kill's draws stay the same when a case changes.
    const double share = std::uniform_real_distribution<double>(0.05, 0.95)(rng);
    const int delay_ms = std::uniform_int_distribution<int>(0, 400)(rng);

    Headless driver(home, driver_env());
    bool came = true;
    switch (moment.at) {
      case At::Open:
        came = trap->wait_fired(60s).has_value();
        if (!came) ADD_FAILURE() << "the driver never opened " << moment.file;
        break;
      case At::Time:
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        break;
      case At::Share: {
        const fs::path part = models / moment.file;
        const auto want = static_cast<off_t>(share * static_cast<double>(sizes.at(fs::path(moment.file).stem())));
        const auto until = std::chrono::steady_clock::now() + 60s;
        struct stat st {};
        // A small file may be whole and renamed between two looks: the kill then comes after it.
        fs::path final_name = part;
        final_name.replace_extension();
        while (!(::stat(part.c_str(), &st) == 0 && st.st_size >= want) && !fs::exists(final_name)) {
          if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << part << " never reached " << want << " bytes";
            came = false;
            break;
          }
          std::this_thread::sleep_for(1ms);
        }
        break;
      }
    }
    if (moment.at != At::Open)
      EXPECT_FALSE(driver.wait_exit(0ms).has_value()) << "the driver ended by itself; stderr: " << driver.stderr_text();
    driver.kill_now();
    EXPECT_EQ(driver.wait_exit(0ms), std::optional<int>(-1)) << "the driver ended by itself";
    return came;
  }

  // The data folder after a kill or a start: final names whole and verified, only leftovers else.
  void expect_only_whole_files(const fs::path& home, bool leftovers_allowed) {
    const fs::path models = home / "ru.quorvex.local" / "models";
    if (!fs::exists(models)) return;
    for (const auto& entry : fs::directory_iterator(models)) {
      const std::string name = entry.path().filename();
      SCOPED_TRACE(name);
      if (auto key = final_files().find(name); key != final_files().end()) {
        EXPECT_EQ(testing::digest_of(entry.path()), manifest[key->second].get<std::string>())
            << "a final name holds a partial or unverified file";
      } else if (name == "model-s.source") {
        const std::string text = read_file(entry.path());
        const json record = json::parse(text, nullptr, false);
        ASSERT_TRUE(record.is_object()) << "the chat model's record is torn: '" << text << "'";
        EXPECT_EQ(record.value("tier", ""), "small");
        EXPECT_EQ(record.value("file", ""), "model-s.gguf");
        EXPECT_EQ(record.value("hash", ""), manifest["small-h"].get<std::string>());
        EXPECT_TRUE(fs::exists(models / "model-s.gguf")) << "a record without its model";
      } else if (name == "embed-vectors.cache") {
        // Written in the background once the embedding model loads, under a temporary name first;
        // its wholeness after kills is the vector cache's crash test's.
      } else if (ends_with(name, ".part") || ends_with(name, ".tmp")) {
        EXPECT_TRUE(leftovers_allowed) << "a leftover stays after a whole start";
      } else {
        ADD_FAILURE() << "an unexpected file in the models folder";
      }
    }
  }

  // The next start at full speed: ready, with the voice and the embedding model, all verified.
  void expect_recovery(const fs::path& home) {
    server.clear_faults();
    const fs::path models = home / "ru.quorvex.local" / "models";
    {
      Headless driver(home, driver_env());
      json status;
      const auto until = std::chrono::steady_clock::now() + 60s;
      for (;;) {
        status = driver.call("get_model_status")["ok"];
        if (status.value("state", "") == "ready" || status.value("state", "") == "failed") break;
        if (std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(status, testing::kReady) << driver.stderr_text();
      EXPECT_EQ(driver.call("preload_tts")["ok"], nullptr);
      // The embedding model comes after the first chat-model load, in the background; the record
      // may be written by the update check after it.
      for (int i = 0; i < 600 && !(fs::exists(models / "embed.gguf") && fs::exists(models / "model-s.source")); ++i)
        std::this_thread::sleep_for(50ms);
      EXPECT_EQ(driver.close_and_wait(), 0) << driver.stderr_text();
    }
    for (const auto& [name, key] : final_files()) EXPECT_TRUE(fs::exists(models / name)) << name;
    EXPECT_TRUE(fs::exists(models / "model-s.source"));
    expect_only_whole_files(home, /*leftovers_allowed=*/false);
  }

  TempDir tmp;
  test::ModelServer server;
  json manifest;
  std::map<std::string, uint64_t> sizes;
  std::string skipped;
};

TEST_P(CrashDownload, EveryFinalNameHoldsAVerifiedFileAndTheNextStartRecovers) {
  const CrashCase& c = GetParam();
  const uint32_t seed = testing::crash_seed() ^ static_cast<uint32_t>(std::hash<std::string>{}(c.name));
  SCOPED_TRACE(testing::crash_seed_trace());
  std::mt19937 rng(seed);
  const fs::path home = tmp.path / "home";
  serve_slowly();
  for (size_t k = 0; k < c.kills.size(); ++k) {
    SCOPED_TRACE("kill " + std::to_string(k + 1));
    const bool came = start_and_kill(home, c.kills[k], rng);
    if (!skipped.empty()) GTEST_SKIP() << "fanotify is not allowed here: " << skipped;
    expect_only_whole_files(home, /*leftovers_allowed=*/true);
    if (!came || HasFatalFailure()) return;
  }
  expect_recovery(home);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CrashDownload,
    ::testing::Values(
        CrashCase{"StartUp", {{At::Time, nullptr}, {At::Time, nullptr}}},
        CrashCase{"ChatModelBody", {{At::Share, "model-s.gguf.part"}, {At::Share, "model-s.gguf.part"}}},
        CrashCase{"VoiceBody", {{At::Share, "Piper.onnx.part"}}},
        CrashCase{"EmbeddingModelBody", {{At::Share, "embed.gguf.part"}}},
        CrashCase{"ChatModelPartCreated", {{At::Open, "model-s.gguf.part"}}},
        CrashCase{"ChatModelRecordWritten", {{At::Open, "model-s.source*"}}},
        CrashCase{"ChatModelOpenedToLoad", {{At::Open, "model-s.gguf"}, {At::Open, "model-s.gguf"}}},
        CrashCase{"VoiceConfigPartCreated", {{At::Open, "Piper.onnx.json.part"}}},
        CrashCase{"EmbeddingModelOpenedToLoad", {{At::Open, "embed.gguf"}}}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vestrion
