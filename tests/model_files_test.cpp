// The model files through the whole program (the headless driver and the loopback model server
// with its faults): never left without a working model, never keeping junk, never leaving what a
// failed download or save wrote.
#include <sys/mount.h>
#include <sys/resource.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat_test_support.h"
#include "model_test_shell.h"
#include "rag_test_support.h"
#include "speech_test_support.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A page a captive portal or a proxy answers every request with.
const std::string kPortalPage = "<html><head><title>Wi-Fi</title></head><body>Войдите в сеть</body></html>\n";

class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override { server.start(tmp.path / "server"); }

  std::vector<std::string> env(std::vector<std::string> more = {}) {
    more.push_back("VESTRION_TEST_MODEL_BASE_URL=" + server.base_url());
    more.push_back("VESTRION_TEST_TOTAL_MEMORY=8589934592");  // the small tier
    return more;
  }
  fs::path home() { return tmp.path / "home"; }
  fs::path local(const std::string& name) { return home() / "ru.quorvex.local" / name; }
  // The chat model, the embedding model and the voice on the server, with their manifest.
  void serve_every_model_file() {
    fs::copy_file(kChatModel, server.dir() / "model-s.gguf");
    fs::copy_file(kEmbedModel, server.dir() / "embed.gguf");
    fs::copy_file(kVoiceModel, server.dir() / "tts.onnx");
    fs::copy_file(kVoiceConfig, server.dir() / "tts.onnx.json");
    server.write_manifest();
  }


  // A generation on a busy machine may take long; no rewrite pass runs before this one.
  static bool answers(Headless& app) {
    const json got = app.call("generate", opening("Привет", 2), kGenerationTimeout);
    return got.contains("ok");
  }

  // Files of the models folder whose names say they were left over (part files, staged updates,
  // temporary files).
  std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".part") || name.ends_with(".tmp") || name.find(".update.") != std::string::npos)
        out.push_back(fs::relative(entry.path(), folder).string());
    }
    return out;
  }

  TempDir tmp;
  test::ModelServer server;
};

// An update whose download fails leaves the old file loaded and answering, the status ready, the
// failure told and the offer standing; once the server is sound, the update replaces the model.
TEST_F(ModelFiles, AFailedUpdateLeavesTheWorkingModelReadyAndTheOfferStanding) {
  fs::create_directories(local("models"));
  fs::copy_file(kChatModel, local("models/model-s.gguf"));
  fs::copy_file(kOtherChatModel, server.dir() / "model-s.gguf");
  server.write_manifest();
  const json offer = digest_of(kOtherChatModel);

  Headless app(home(), env());
  ASSERT_EQ(statuses_until_done(app).back(), kReady);
  ASSERT_EQ(app.wait_event("model-update-available"), offer);

  server.set_fault("/model-s.gguf", test::ServerFault::status(503));
  const json failed = app.call("update_model", json::object(), kGenerationTimeout);
  EXPECT_EQ(failed["err"], "GET " + server.url("model-s.gguf") + ": The requested URL returned error: 503");
  EXPECT_EQ(app.call("get_model_status")["ok"], kReady);
  EXPECT_EQ(app.call("get_model_update")["ok"], offer);
  EXPECT_EQ(digest_of(local("models/model-s.gguf")), digest_of(kChatModel));
  EXPECT_TRUE(leftovers(local("models")).empty());
  EXPECT_TRUE(answers(app));

  server.clear_faults();
  const json updated = app.call("update_model", json::object(), kGenerationTimeout);
  ASSERT_TRUE(updated.contains("ok")) << updated;
  EXPECT_EQ(statuses_until_done(app), (std::vector<json>{kLoading, kLoading, kReady}));
  EXPECT_EQ(digest_of(local("models/model-s.gguf")), digest_of(kOtherChatModel));
  EXPECT_EQ(app.call("get_model_update")["ok"], nullptr);
  EXPECT_TRUE(leftovers(local("models")).empty());
  EXPECT_TRUE(answers(app));
  EXPECT_EQ(app.close_and_wait(), 0);
}

struct PortalCase {
  const char* name;
  bool with_length;
};

class ModelFilesPortal : public ModelFiles, public ::testing::WithParamInterface<PortalCase> {};

// A captive portal answers the manifest and every file with its page. Nothing is kept under a
// model's name; once the server is back, the real files come.
TEST_P(ModelFilesPortal, APageIsNeverKeptAsAModelAndTheRealFilesComeOnceTheServerIsBack) {
  serve_every_model_file();
  server.set_fault("*", test::ServerFault::page(kPortalPage, GetParam().with_length));

  {
    Headless app(home(), env());
    const std::vector<json> statuses = statuses_until_done(app);
    ASSERT_EQ(statuses.back()["state"], "failed");
    const std::string url = server.url("model-s.gguf");
    const std::string error = statuses.back()["error"];
    EXPECT_TRUE(error.starts_with(GetParam().with_length ? url + ": не тот файл: " : "GET " + url + ": ")) << error;
    EXPECT_TRUE(app.call("preload_tts").contains("err"));
    app.close_and_wait();
  }
  for (const char* never : {"models/model-s.gguf", "models/embed.gguf", "models/Piper.onnx", "models/Piper.onnx.json"})
    EXPECT_FALSE(fs::exists(local(never))) << never;
  EXPECT_TRUE(leftovers(local("models")).empty());

  server.clear_faults();
  Headless app(home(), env());
  ASSERT_EQ(statuses_until_done(app).back(), kReady);
  EXPECT_EQ(app.call("preload_tts")["ok"], nullptr);
  // The embedding model comes after the first chat-model load, on its own.
  wait_until([&] { return fs::exists(local("models/embed.gguf")); }, 15s);
  EXPECT_EQ(digest_of(local("models/model-s.gguf")), digest_of(kChatModel));
  EXPECT_EQ(digest_of(local("models/embed.gguf")), digest_of(kEmbedModel));
  EXPECT_EQ(digest_of(local("models/Piper.onnx")), digest_of(kVoiceModel));
  EXPECT_EQ(digest_of(local("models/Piper.onnx.json")), digest_of(kVoiceConfig));
  EXPECT_EQ(app.close_and_wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pages, ModelFilesPortal,
                         ::testing::Values(PortalCase{"with_length", true}, PortalCase{"without_length", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A page an older version kept under the voice's and the embedding model's names fails to load and
// is fetched again from the server, at the first start that finds it.
TEST_F(ModelFiles, AVoiceOrEmbeddingModelOnDiskThatDoesNotLoadIsFetchedAgain) {
  serve_every_model_file();
  for (const char* junk : {"models/embed.gguf", "models/Piper.onnx", "models/Piper.onnx.json"})
    write_file(local(junk), kPortalPage);
  Headless app(home(), env());
  ASSERT_EQ(statuses_until_done(app).back(), kReady);
  EXPECT_EQ(app.call("preload_tts")["ok"], nullptr);
  EXPECT_TRUE(app.call("synthesize_speech", {{"text", "Да."}}).contains("ok"));
  wait_until([&] { return digest_of(local("models/embed.gguf")) == digest_of(kEmbedModel); }, 15s);
  EXPECT_EQ(digest_of(local("models/embed.gguf")), digest_of(kEmbedModel));
  EXPECT_EQ(digest_of(local("models/Piper.onnx")), digest_of(kVoiceModel));
  EXPECT_EQ(digest_of(local("models/Piper.onnx.json")), digest_of(kVoiceConfig));
  EXPECT_EQ(app.close_and_wait(), 0);
}

// Part files of every kind that an earlier run left (a crash, or a tier no longer chosen) go at the
// next start; a folder of such a name is not ours and stays.
TEST_F(ModelFiles, StartUpRemovesThePartFilesOfEveryDownload) {
  server.set_fault("*", test::ServerFault::status(404));
  const std::vector<std::string> stale = {
      "models/model-s.gguf.part",        "models/model-m.gguf.part",  "models/model-m.update.gguf",
      "models/model-s.update.gguf.part", "models/embed.gguf.part",    "models/Piper.onnx.part",
      "models/Piper.onnx.json.part",     "models/model-s.source.tmp", "models/embed-vectors.cache.tmp"};
  for (const auto& name : stale) write_file(local(name), std::string(4096, 'x'));
  fs::create_directories(local("models/other.part"));
  Headless app(home(), env());
  ASSERT_EQ(statuses_until_done(app).back()["state"], "failed");
  EXPECT_EQ(leftovers(local("models")), std::vector<std::string>{"other.part"});
  EXPECT_EQ(app.close_and_wait(), 0);
}

// A trickle keeps a download going for ever unless a low-speed limit ends it (shortened here to
// two seconds through the driver's Env); the model slot is then free for a reload.
TEST_F(ModelFiles, ATricklingServerFailsTheDownloadAndTheModelCommandsAnswer) {
  fs::copy_file(kChatModel, server.dir() / "model-s.gguf");
  server.write_manifest();
  server.set_fault("/model-s.gguf", test::ServerFault::slow(64, 0.5));
  Headless app(home(), env({"VESTRION_TEST_LOW_SPEED_SECONDS=2"}));
  const auto start = std::chrono::steady_clock::now();
  const std::vector<json> statuses = statuses_until_done(app);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(statuses.back()["state"], "failed");
  EXPECT_TRUE(statuses.back()["error"].get<std::string>().starts_with("read body: Operation too slow"))
      << statuses.back();
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(leftovers(local("models")).empty());
  server.clear_faults();
  EXPECT_TRUE(app.call("reload_model", json::object(), 10s).contains("ok"));
  EXPECT_EQ(statuses_until_done(app).back(), kReady);
  EXPECT_EQ(app.close_and_wait(), 0);
}

// A small tmpfs as the data folder's disk where this machine lets us mount one, else a file-size
// limit for the driver: a download and a save that fail on it leave no part or temporary file,
// and a small save succeeds afterwards (a leftover would hold the space it needs).
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
    fs::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The driver inherits a file-size limit (and SIGXFSZ ignored, so a write past it fails with EFBIG).
class InheritedFileSizeLimit {
 public:
  explicit InheritedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~InheritedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(ModelFiles, AFullDiskLeavesNoPartOrTemporaryFileAndASmallSaveThenSucceeds) {
  fs::copy_file(kChatModel, server.dir() / "model-s.gguf");  // 25 MB: more than the disk holds
  server.write_manifest();
  constexpr std::size_t kDisk = 4 << 20;
  SmallDisk disk(home(), kDisk);
  std::unique_ptr<Headless> app;
  if (disk.mounted()) {
    app = std::make_unique<Headless>(home(), env());
  } else {
    InheritedFileSizeLimit limit(kDisk);
    app = std::make_unique<Headless>(home(), env());
  }
  const std::vector<json> statuses = statuses_until_done(*app);
  ASSERT_EQ(statuses.back()["state"], "failed");
  const std::string error = statuses.back()["error"];
  EXPECT_TRUE(error.starts_with("write(" + local("models/model-s.gguf.part").string() + "): ")) << error;

  const json too_big = app->call("save_conversations", {{"data", std::string(kDisk + (1 << 20), 'a')}});
  EXPECT_TRUE(too_big.contains("err")) << too_big.dump().substr(0, 200);
  EXPECT_TRUE(leftovers(local("")).empty());
  EXPECT_EQ(app->call("save_profile", {{"data", "{\"name\":\"Аня\"}"}})["ok"], nullptr);
  EXPECT_EQ(app->call("save_settings", {{"data", "{\"modelTier\":\"small\"}"}})["ok"], nullptr);
  EXPECT_EQ(app->call("load_profile")["ok"], "{\"name\":\"Аня\"}");
  EXPECT_EQ(app->close_and_wait(), 0);
}

}  // namespace
}  // namespace vestrion
