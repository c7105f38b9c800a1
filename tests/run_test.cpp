// How the process ends: an exit request or a close request of any window exits at once with 0;
// every other run event does nothing.
#include <gtest/gtest.h>

#include "app/run.h"
#include "in_process_shell.h"
#include "support/test_support.h"

namespace vestrion::testing {
namespace {

struct EndCase {
  const char* name;
  RunEvent event;
};

class RunEventEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(RunEventEnds, TheProcessAtOnceWithCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No folder: the child that re-runs this test ends by _exit and would never remove one.
  InProcessShell shell("/nonexistent");
  // The requested code is ignored, and nothing printed or flushed afterwards is seen.
  EXPECT_EXIT(
      {
        std::printf("unflushed");
        on_run_event(shell, GetParam().event);
        std::fprintf(stderr, "still running\n");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "^$");
}

INSTANTIATE_TEST_SUITE_P(
    Events, RunEventEnds,
    ::testing::Values(EndCase{"ExitRequestWithCode5", {RunEventKind::ExitRequested, "", 5}},
                      EndCase{"ExitRequestWithCode0", {RunEventKind::ExitRequested, "", 0}},
                      EndCase{"CloseOfMain", {RunEventKind::WindowCloseRequested, "main", 0}},
                      EndCase{"CloseOfAnotherLabel", {RunEventKind::WindowCloseRequested, "other", 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunEvent, EveryOtherEventDoesNothing) {
  InProcessShell shell("/nonexistent");
  for (RunEventKind kind : {RunEventKind::Ready, RunEventKind::Exit}) {
    on_run_event(shell, RunEvent{kind, "main", 7});
  }
  SUCCEED();
}

}  // namespace
}  // namespace vestrion::testing
