/*
 * Tests the model status: its compact JSON form, with "state" always the first key, and how
 * set_model_status and get_model_status keep it in AppState and report it. The fixture gives each
 * test a ModelTestShell that records emitted events, with a fresh AppState registered in its
 * store. set_model_status stores the value and emits a "model-status" event. get_model_status
 * reads the stored value back. A status lock poisoned by a throwing holder makes reads answer
 * loading, while writes still emit their event.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "model_test_shell.h"
#include "models/app_state.h"
#include "models/model_commands.h"
#include "models/model_status.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

using testing::ModelTestShell;
using testing::TempDir;

struct StatusCase {
  const char* name;
  ModelStatus status;
  const char* text;
};

class SerializeModelStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(SerializeModelStatus, CompactWithStateFirst) {
  EXPECT_EQ(serialize_model_status(GetParam().status).dump(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerializeModelStatus,
    ::testing::Values(
        StatusCase{"loading", ModelLoading{}, R"({"state":"loading"})"},
        StatusCase{"ready", ModelReady{}, R"({"state":"ready"})"},
        StatusCase{"downloading", ModelDownloading{18446744073709551615u, 25527744, 100},
                   R"({"state":"downloading","downloaded":18446744073709551615,"total":25527744,"percent":100})"},
        StatusCase{"downloading_unknown_total", ModelDownloading{8388608, 0, 0},
                   R"({"state":"downloading","downloaded":8388608,"total":0,"percent":0})"},
        StatusCase{"failed_escaped", ModelFailed{"a \"q\" \\ b\nс"},
                   "{\"state\":\"failed\",\"error\":\"a \\\"q\\\" \\\\ b\\nс\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

class ModelStatusTest : public ::testing::Test {
 protected:
  ModelStatusTest() : app(*new ModelTestShell(tmp.path)) { app.store().manage(std::make_shared<AppState>()); }
  // Dereferences try_get unchecked; this holds only because the constructor has already registered
  // an AppState.
  AppState& state() { return *app.store().try_get<AppState>(); }

  TempDir tmp;
  ModelTestShell& app;  // leaked on purpose: pool threads may outlive the test
};

// With nothing set yet, the answer is loading and no event has been emitted.
TEST_F(ModelStatusTest, LoadingBeforeAnything) {
  EXPECT_EQ(*get_model_status(app), json::parse(R"({"state":"loading"})"));
  EXPECT_TRUE(app.events().empty());
}

// Each set emits its own event in order, and get answers only the latest value.
TEST_F(ModelStatusTest, SetStoresAndSendsEachChange) {
  set_model_status(app, state(), ModelDownloading{5, 0, 0});
  set_model_status(app, state(), ModelFailed{"нет \"сети\""});
  const json failed = {{"state", "failed"}, {"error", "нет \"сети\""}};
  EXPECT_EQ(*get_model_status(app), failed);
  EXPECT_EQ(app.payloads("model-status"),
            (std::vector<json>{json{{"state", "downloading"}, {"downloaded", 5}, {"total", 0}, {"percent", 0}},
                               failed}));
}

// Throwing while the guard holds the status lock leaves that lock poisoned. The later set still
// emits "failed", but reads fall back to loading.
TEST_F(ModelStatusTest, PoisonedMutexAnswersLoadingAndStillSends) {
  set_model_status(app, state(), ModelReady{});
  try {
    PoisonGuard guard(state().model_status);
    throw std::runtime_error("a task failed holding the status");
  } catch (const std::runtime_error&) {
  }
  set_model_status(app, state(), ModelFailed{"x"});
  EXPECT_EQ(*get_model_status(app), json::parse(R"({"state":"loading"})"));
  const json failed = {{"state", "failed"}, {"error", "x"}};
  EXPECT_EQ(app.payloads("model-status").back(), failed);
}

}  // namespace
}  // namespace vestrion
