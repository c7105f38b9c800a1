// Outside input whose only bound used to be its size: a manifest of a gigabyte from the model
// server, and a driver line whose id is nested 100,000 deep. Both reach the real headless driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "model_test_shell.h"
#include "net/model_server.h"
#include "support/model_server.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The most memory the process has held at once (VmHWM), in bytes; 0 when it cannot be read.
std::uint64_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class BoundedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start(tmp.path / "server");
    fs::copy_file(kChatModel, server.dir() / "model-s.gguf");
  }
  std::vector<std::string> env() {
    return {"VESTRION_TEST_MODEL_BASE_URL=" + server.base_url(), "VESTRION_TEST_TOTAL_MEMORY=8589934592"};
  }
  static json last_status(Headless& app) {
    for (;;) {
      json e = app.wait_event("model-status", 120s);
      if (e.is_null() || e["state"] == "ready" || e["state"] == "failed") return e;
    }
  }

  TempDir tmp;
  test::ModelServer server;
};

// The manifest names a file the server does not have and is padded with spaces to 1 GiB, still
// one valid JSON text. Read whole it would name that file (a failed download) and cost the
// process more than the gigabyte; past the bound it is no manifest, so the default file is
// fetched and loaded, and the process never holds much of the body.
TEST_F(BoundedInput, AGigabyteManifestIsNoManifestAndCostsNoMemory) {
  constexpr std::uint64_t kBody = std::uint64_t{1} << 30;
  write_file(server.dir() / "model-manifest.json", R"({"small":"absent-model.gguf"})");
  server.set_fault("/model-manifest.json", test::ServerFault::padded_to(kBody));
  Headless app(tmp.path / "data", env());
  EXPECT_EQ(last_status(app), kReady);
  // Once loaded, the update check fetches the manifest again (the voice's loading may have too).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server.request_count("/model-manifest.json") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(server.request_count("/model-manifest.json"), 2);
  EXPECT_EQ(app.call("get_model_update")["ok"], nullptr);
  const std::uint64_t peak = peak_resident_bytes(app.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, kBody / 4) << "peak resident memory of the driver";
  EXPECT_EQ(server.request_count("/absent-model.gguf"), 0);
  EXPECT_EQ(app.close_and_wait(), 0);
}

// The id would be copied into the answer and printed: both recurse once per level.
TEST_F(BoundedInput, ADriverLineNested100000DeepGetsAnErrorAnswer) {
  server.write_manifest();
  Headless app(tmp.path / "data", env());
  app.send_raw(R"({"id":)" + nested_arrays(100000) + R"(,"cmd":"load_profile","args":{}})");
  app.send_raw(R"({"id":7,"cmd":"load_profile","args":)" + nested_arrays(100000) + "}");
  EXPECT_TRUE(app.call("load_profile").contains("ok")) << "the driver no longer answers";
  std::vector<json> errors;
  for (const json& line : app.lines())
    if (line.contains("err")) errors.push_back(line);
  EXPECT_EQ(errors, (std::vector<json>{{{"id", nullptr}, {"err", "malformed command line"}},
                                       {{"id", nullptr}, {"err", "malformed command line"}}}));
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace vestrion
