// The headless driver's own contract: every started command is answered before it ends at the end
// of its input, and a bad line is answered instead of ending the driver.
#include <gtest/gtest.h>

#include <set>

#include "support/test_support.h"

namespace vestrion::testing {
namespace {

TEST(HeadlessDriver, AnswersEveryStartedCommandBeforeEndingAtEndOfInput) {
  TempDir data;
  // Nothing listens there, so the start-up load fails fast and never downloads.
  Headless driver(data.path, {"VESTRION_TEST_MODEL_BASE_URL=http://127.0.0.1:9/"});
  // reload_model answers from the blocking pool, after the input has already ended.
  std::vector<int> ids = {driver.send("reload_model", json::object()), driver.send("get_model_status", json::object()),
                          driver.send("no_such_command", json::object()), driver.send("load_profile", json::object())};
  EXPECT_EQ(driver.close_and_wait(), 0) << driver.stderr_text();

  std::set<int> answered;
  for (const json& line : driver.lines()) {
    ASSERT_TRUE(line.is_object()) << line;
    if (line.contains("event")) {
      EXPECT_TRUE(line.contains("payload")) << line;
      continue;
    }
    ASSERT_TRUE(line.contains("id")) << line;
    EXPECT_NE(line.contains("ok"), line.contains("err")) << line;
    answered.insert(line["id"].get<int>());
  }
  EXPECT_EQ(answered, std::set<int>(ids.begin(), ids.end()));
}

TEST(HeadlessDriver, BadLinesAreAnsweredAndTheDriverGoesOn) {
  TempDir data;
  Headless driver(data.path, {"VESTRION_TEST_MODEL_BASE_URL=http://127.0.0.1:9/"});
  driver.send_raw("this is not json");
  driver.send_raw(R"({"id":41})");
  driver.send_raw(R"({"id":42,"cmd":7})");
  EXPECT_EQ(driver.call("load_settings")["ok"], "");
  EXPECT_EQ(driver.close_and_wait(), 0);

  std::vector<json> errors;
  for (const json& line : driver.lines())
    if (line.contains("err")) errors.push_back(line);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_TRUE(errors[0]["id"].is_null());
  EXPECT_EQ(errors[1]["id"], 41);
  EXPECT_EQ(errors[2]["id"], 42);
}

}  // namespace
}  // namespace vestrion::testing
