// The whole program as the page sees it: the headless driver starts, runs setup_app and loads the
// chat model from the loopback model server.
#include <gtest/gtest.h>

#include "model_test_shell.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ModelStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start(tmp.path / "server");
    fs::copy_file(kChatModel, server.dir() / "model-s.gguf");
    server.write_manifest();
  }
  std::vector<std::string> env() {
    return {"VESTRION_TEST_MODEL_BASE_URL=" + server.base_url(), "VESTRION_TEST_TOTAL_MEMORY=8589934592"};
  }

  TempDir tmp;
  test::ModelServer server;
};

TEST_F(ModelStartup, FirstStartDownloadsThenSecondStartOnlyLoads) {
  const fs::path data = tmp.path / "data";
  {
    Headless app(data, env());
    auto events = statuses_until_done(app);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), kReady);
    EXPECT_EQ(events[events.size() - 2], kLoading);
    expect_progress(std::vector<json>(events.begin(), events.end() - 2), fs::file_size(kChatModel), true);
    EXPECT_EQ(app.call("get_model_status")["ok"], kReady);
    app.close_and_wait();
  }
  EXPECT_EQ(read_file(data / "ru.quorvex.local/models/model-s.gguf"), read_file(kChatModel));
  {
    Headless app(data, env());
    EXPECT_EQ(statuses_until_done(app), (std::vector<json>{kLoading, kReady}));
    app.close_and_wait();
  }
  EXPECT_EQ(server.request_count("/model-s.gguf"), 1);
}

TEST_F(ModelStartup, LegacyModelIsMovedAtStartAndLoaded) {
  const fs::path local = tmp.path / "data/ru.quorvex.local";
  fs::create_directories(local / "models");
  fs::copy_file(kChatModel, local / "models/main.gguf");
  write_file(local / "models/main.source", R"({"tier":"medium","file":"main.gguf"})");
  write_file(local / "settings.json", R"({"modelTier":"medium"})");
  Headless app(tmp.path / "data", env());
  EXPECT_EQ(statuses_until_done(app), (std::vector<json>{kLoading, kReady}));
  EXPECT_TRUE(fs::exists(local / "models/model-m.gguf"));
  EXPECT_TRUE(fs::exists(local / "models/model-m.source"));
  app.close_and_wait();
}

}  // namespace
}  // namespace vestrion
