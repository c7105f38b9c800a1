#include "models/model_commands.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "model_test_shell.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ModelCommands : public ModelFixture {
 protected:
  // Waits until the model-status events end in one of ready or failed after at least `after` events.
  std::vector<json> statuses_until_done(size_t after = 0) {
    const bool done = app.wait_for_events([&](const std::vector<json>& events) {
      const auto statuses = ModelTestShell::payloads_in(events, "model-status");
      if (statuses.size() <= after) return false;
      const auto& last = statuses.back()["state"];
      return last == "ready" || last == "failed";
    });
    if (!done) ADD_FAILURE() << "the load job did not end";
    return app.payloads("model-status");
  }
  void put_local_model() {
    fs::create_directories(app.local("models"));
    fs::copy_file(kChatModel, app.local("models/model-s.gguf"), fs::copy_options::overwrite_existing);
  }
};

TEST_F(ModelCommands, LoadJobEndsReadyAndGetModelStatusSaysSo) {
  put_local_model();
  run_model_load_job(app);
  EXPECT_EQ(app.payloads("model-status"), (std::vector<json>{kLoading, kReady}));
  EXPECT_EQ(*get_model_status(app), kReady);
}

TEST_F(ModelCommands, RetryAfterAFailedJobSendsLoadingThenTheJobsEvents) {
  serve(kChatModel, "model-s.gguf");
  server.write_manifest();
  server.set_fault("/model-s.gguf", test::ServerFault::status(404));
  run_model_load_job(app);
  auto events = app.payloads("model-status");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], downloading(0, 0, 0));
  EXPECT_EQ(events[1]["state"], "failed");
  EXPECT_TRUE(events[1]["error"].get<std::string>().starts_with("GET " + server.url("model-s.gguf") + ": "));

  server.clear_faults();
  app.clear_events();
  EXPECT_EQ(*retry_model_load(app), json(nullptr));
  events = statuses_until_done();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], kLoading);
  EXPECT_EQ(events[1], downloading(0, 0, 0));
  EXPECT_EQ(events[events.size() - 2], kLoading);
  EXPECT_EQ(events.back(), kReady);
  EXPECT_EQ(*get_model_status(app), kReady);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESTRION_SANITIZED_BUILD 1
#endif
#endif

#ifndef VESTRION_SANITIZED_BUILD
// Caps the address space a little above what the process maps now: a new thread's stack no longer
// fits, so the system refuses every thread started from here on.
bool refuse_new_threads() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  const bool read = statm != nullptr && std::fscanf(statm, "%lu", &pages) == 1;
  if (statm != nullptr) std::fclose(statm);
  if (!read) return false;
  const rlim_t cap = static_cast<rlim_t>(pages) * 4096 + (4 << 20);
  const rlimit limit{cap, cap};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}
#endif

// A load job whose thread the system refuses: the call answers the system's text, the status says
// failed with the same text (the page offers the retry), and the process goes on.
TEST_F(ModelCommands, ARefusedThreadAnswersTheRetryAndFailsTheStatus) {
#ifdef VESTRION_SANITIZED_BUILD
  GTEST_SKIP() << "an address-space cap breaks the sanitizers' own mappings";
#else
  // A fresh process: one forked from this one could take a stack that glibc keeps from an ended
  // thread, which the cap does not refuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [this] {
    if (!refuse_new_threads()) return 2;
    auto answer = retry_model_load(app);
    if (answer) return 3;
    const json status = *get_model_status(app);
    const json failed = {{"state", "failed"}, {"error", answer.error()}};
    return !answer.error().empty() && status == failed ? 0 : 4;
  };
  EXPECT_EXIT(
      {
        const int code = child();
        std::error_code ignored;
        fs::remove_all(tmp.path, ignored);  // this process's own folder: no teardown runs after _Exit
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(ModelCommands, RetryWithTheModelLoadedSendsReadyAgain) {
  put_local_model();
  run_model_load_job(app);
  app.clear_events();
  EXPECT_EQ(*retry_model_load(app), json(nullptr));
  EXPECT_EQ(statuses_until_done(1), (std::vector<json>{kLoading, kReady}));
}

TEST_F(ModelCommands, ReloadLoadsTheSameFileAgain) {
  put_local_model();
  run_model_load_job(app);
  app.clear_events();
  state().cancel_requested.store(0);
  auto answer = std::make_shared<AnswerBox>();
  reload_model(app, answer);
  EXPECT_EQ(state().cancel_requested.load(), 1);
  EXPECT_EQ(state().generation_cancels.load(), 1u);  // stops every generation accepted before it
  EXPECT_EQ(answer->wait(), (json{{"ok", nullptr}}));
  EXPECT_EQ(statuses_until_done(), (std::vector<json>{kLoading, kLoading, kReady}));
  // The file is found again; only the once-per-run update check may have asked for the manifest.
  EXPECT_EQ(server.request_count("/model-s.gguf"), 0);
  EXPECT_TRUE(loaded());
}

TEST_F(ModelCommands, ReloadAfterTheTierChangedDownloadsTheOtherTier) {
  put_local_model();
  serve(kOtherChatModel, "model-m.gguf");
  server.write_manifest();
  run_model_load_job(app);
  write_file(app.local("settings.json"), R"({"modelTier":"medium"})");
  app.clear_events();
  auto answer = std::make_shared<AnswerBox>();
  reload_model(app, answer);
  EXPECT_EQ(answer->wait(), (json{{"ok", nullptr}}));
  auto events = statuses_until_done();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0], kLoading);
  std::vector<json> progress(events.begin() + 1, events.end() - 2);
  expect_progress(progress, fs::file_size(kOtherChatModel), true);
  EXPECT_EQ(events[events.size() - 2], kLoading);
  EXPECT_EQ(events.back(), kReady);
  EXPECT_EQ(read_file(app.local("models/model-m.gguf")), read_file(kOtherChatModel));
}

TEST_F(ModelCommands, ReloadWaitsForARunningDownloadWithoutHoldingTheWindow) {
  serve(kChatModel, "model-s.gguf");
  server.write_manifest();
  // About three seconds for the whole body.
  server.set_fault("/model-s.gguf", test::ServerFault::slow(1 << 20, 0.12));
  ASSERT_TRUE(start_model_load_job(app));
  ASSERT_TRUE(app.wait_for("model-status", downloading(0, 0, 0)));

  auto answer = std::make_shared<AnswerBox>();
  const auto before = std::chrono::steady_clock::now();
  reload_model(app, answer);
  auto status = get_model_status(app);  // another command, answered while the download runs
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  EXPECT_EQ((*status)["state"], "downloading");
  EXPECT_FALSE(answer->answered());

  EXPECT_EQ(answer->wait(), (json{{"ok", nullptr}}));
  // The first job ends ready, then the reload's loading and its job's loading and ready.
  app.wait_for_events([](const std::vector<json>& all) {
    const auto statuses = ModelTestShell::payloads_in(all, "model-status");
    return std::count(statuses.begin(), statuses.end(), kReady) == 2;
  });
  const std::vector<json> events = app.payloads("model-status");
  // The first job's ready and the reload's loading may come in either order.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.back(), kReady);
  EXPECT_EQ(std::count(events.begin(), events.end(), kReady), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), kLoading), 3);
  EXPECT_EQ(server.request_count("/model-s.gguf"), 1);
}

// A failed update changes nothing: no file, record, status or announcement, and nothing left over.
TEST_F(ModelCommands, AnUpdateWhoseDownloadFailsLeavesTheWorkingModelAndTheOffer) {
  put_local_model();
  write_file(app.local("models/model-s.source"), R"({"tier":"small","file":"model-s.gguf","hash":"old"})");
  serve(kOtherChatModel, "model-s.gguf");
  server.write_manifest();
  const json offer = digest_of(kOtherChatModel);
  run_model_load_job(app);
  ASSERT_TRUE(app.wait_for("model-update-available", offer));
  app.clear_events();
  // The folder's own time changes with every part file made and removed; its files must not.
  const auto files = [&] {
    auto snapshot = folder_snapshot(app.local("models"));
    snapshot.erase(".");
    return snapshot;
  };
  const auto before = files();
  ASSERT_EQ(before.size(), 2u);

  struct Case {
    const char* name;
    test::ServerFault fault;
    std::string error_start;
  };
  const std::string url = server.url("model-s.gguf");
  const Case cases[] = {
      {"status_503", test::ServerFault::status(503), "GET " + url + ": The requested URL returned error: 503"},
      {"cut_short", test::ServerFault::cut_at(1 << 20), ""},
      {"page_instead_of_the_file", test::ServerFault::page("<html>login</html>", true), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_fault("/model-s.gguf", c.fault);
    if (std::string(c.name) == "page_instead_of_the_file") serve_manifest(json::object());  // no digest
    auto answer = std::make_shared<AnswerBox>();
    update_model(app, answer);
    const json got = answer->wait();
    ASSERT_TRUE(got.contains("err")) << got;
    EXPECT_TRUE(got["err"].get<std::string>().starts_with(c.error_start)) << got;
    EXPECT_TRUE(loaded());
    EXPECT_EQ(files(), before);
    EXPECT_EQ(*get_model_update(app), offer);
    EXPECT_EQ(*get_model_status(app), kReady);
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(state().generation_cancels.load(), 0u);
    server.clear_faults();
    server.write_manifest();
  }
}

TEST_F(ModelCommands, AnUpdateReplacesFileAndRecordOnlyOnceVerifiedThenLoadsTheNewModel) {
  put_local_model();
  for (const char* f : {"models/main.gguf", "models/model-s.source", "models/main.source",
                        "models/model-m.gguf", "models/model-m.source"})
    write_file(app.local(f), "x");
  fs::create_directories(app.dir(BaseDir::Resource) / "models");
  write_file(app.dir(BaseDir::Resource) / "models/model-s.gguf", "x");
  serve(kOtherChatModel, "model-s.gguf");
  server.write_manifest();
  run_model_load_job(app);
  ASSERT_TRUE(app.wait_for("model-update-available", json(digest_of(kOtherChatModel))));
  app.clear_events();

  auto answer = std::make_shared<AnswerBox>();
  update_model(app, answer);
  EXPECT_EQ(answer->wait(), (json{{"ok", nullptr}}));
  EXPECT_EQ(statuses_until_done(), (std::vector<json>{kLoading, kLoading, kReady}));
  EXPECT_TRUE(loaded());
  EXPECT_EQ(digest_of(app.local("models/model-s.gguf")), digest_of(kOtherChatModel));
  EXPECT_EQ(read_file(app.local("models/model-s.source")),
            local_model_json({"small", "model-s.gguf", digest_of(kOtherChatModel)}));
  for (const char* gone : {"models/main.gguf", "models/main.source", "models/model-s.update.gguf",
                           "models/model-s.update.gguf.part"})
    EXPECT_FALSE(fs::exists(app.local(gone))) << gone;
  for (const char* kept : {"models/model-m.gguf", "models/model-m.source"})
    EXPECT_TRUE(fs::exists(app.local(kept))) << kept;
  EXPECT_TRUE(fs::exists(app.dir(BaseDir::Resource) / "models/model-s.gguf"));
  EXPECT_EQ(*get_model_update(app), json(nullptr));
}

// The new model arrives beside the working one: generations and loads go on with the old model
// for the whole download.
TEST_F(ModelCommands, TheWorkingModelStaysUsableWhileAnUpdateDownloads) {
  put_local_model();
  serve(kOtherChatModel, "model-s.gguf");
  server.write_manifest();
  ASSERT_TRUE(ensure_main_model(app));
  app.clear_events();
  server.set_fault("/model-s.gguf", test::ServerFault::stall_at(1 << 20, 5));

  auto answer = std::make_shared<AnswerBox>();
  update_model(app, answer);
  ASSERT_TRUE(wait_until([&] { return fs::exists(app.local("models/model-s.update.gguf.part")); }, 10s))
      << "the update never began";
  EXPECT_TRUE(ensure_main_model(app));  // at once: the model is still loaded
  EXPECT_TRUE(loaded());
  EXPECT_EQ(digest_of(app.local("models/model-s.gguf")), digest_of(kChatModel));
  EXPECT_TRUE(app.events().empty());
  // All of that was seen while the download still ran.
  ASSERT_TRUE(fs::exists(app.local("models/model-s.update.gguf.part")));

  EXPECT_EQ(answer->wait(), (json{{"ok", nullptr}}));
  EXPECT_EQ(statuses_until_done().back(), kReady);
  EXPECT_EQ(digest_of(app.local("models/model-s.gguf")), digest_of(kOtherChatModel));
}

TEST_F(ModelCommands, UpdateLeavesAPoisonedAnnouncementAndStillAnswersNull) {
  put_local_model();
  serve(kOtherChatModel, "model-s.gguf");
  server.write_manifest();
  try {
    PoisonGuard guard(state().pending_update);
    *guard = "abc";
    throw std::runtime_error("a task failed holding the pending update");
  } catch (const std::runtime_error&) {
  }
  auto answer = std::make_shared<AnswerBox>();
  update_model(app, answer);
  EXPECT_EQ(answer->wait(), (json{{"ok", nullptr}}));
  EXPECT_EQ(*get_model_update(app), json(nullptr));
}

// Each test's shell is fresh: its slot is not poisoned and its first load job has not run.
TEST_F(ModelCommands, PoisonedSlotRefusesReloadAndUpdate) {
  try {
    PoisonGuard slot(model_slot(app));
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  serve(kOtherChatModel, "model-s.gguf");
  server.write_manifest();
  auto reload = std::make_shared<AnswerBox>();
  reload_model(app, reload);
  auto update = std::make_shared<AnswerBox>();
  update_model(app, update);
  const json refused = {{"err", kModelInternalError}};
  EXPECT_EQ(reload->wait(), refused);
  EXPECT_EQ(update->wait(), refused);
  EXPECT_TRUE(app.events().empty());
  // The verified download never took the model's name, and is gone.
  EXPECT_FALSE(fs::exists(app.local("models/model-s.gguf")));
  EXPECT_FALSE(fs::exists(app.local("models/model-s.update.gguf")));
  // retry does not take the slot itself: its job fails inside the load.
  (void)retry_model_load(app);
  auto events = statuses_until_done(1);
  EXPECT_EQ(events.back(), (json{{"state", "failed"}, {"error", kPoisonedLock}}));
}

TEST_F(ModelCommands, OnlyTheFirstSuccessfulJobStartsTheUpdateCheck) {
  serve(kChatModel, "model-s.gguf");
  serve_manifest(json{{"small-h", std::string(64, 'a')}});
  server.set_fault("/model-s.gguf", test::ServerFault::status(500));
  run_model_load_job(app);  // fails: no check
  put_local_model();
  EXPECT_EQ(server.request_count("/model-manifest.json"), 1);  // the failed download's
  run_model_load_job(app);  // first success: the check runs and announces
  EXPECT_TRUE(app.wait_for("model-update-available", json(std::string(64, 'a'))));
  EXPECT_EQ(server.request_count("/model-manifest.json"), 2);

  // retry_model_load sends loading at once; its job then ends with one more event.
  const size_t before_retry = app.payloads("model-status").size();
  (void)retry_model_load(app);
  EXPECT_EQ(statuses_until_done(before_retry + 1).back(), kReady);
  // A second check would be started right after that ready and fetch the manifest at once: waited
  // for, with a bound, it must not come.
  EXPECT_FALSE(wait_until([&] { return server.request_count("/model-manifest.json") > 2; }, 300ms))
      << "a second update check ran";
  EXPECT_EQ(server.request_count("/model-manifest.json"), 2);
  EXPECT_EQ(app.payloads("model-update-available").size(), 1u);
}

}  // namespace
}  // namespace vestrion
