#include "models/model_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto events = app.payloads("model-status");
      if (events.size() > after) {
        const auto& last = events.back()["state"];
        if (last == "ready" || last == "failed") return events;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the load job did not end";
    return app.payloads("model-status");
  }
  // The first successful job of a process starts the update check; with no manifest on the server
  // it ends right after its one request.
  void wait_for_update_check_to_give_up() {
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (server.request_count("/model-manifest.json") == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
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
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<json> events;
  while (std::chrono::steady_clock::now() < until) {
    events = app.payloads("model-status");
    if (std::count(events.begin(), events.end(), kReady) == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  // The first job's ready and the reload's loading may come in either order.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.back(), kReady);
  EXPECT_EQ(std::count(events.begin(), events.end(), kReady), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), kLoading), 3);
  EXPECT_EQ(server.request_count("/model-s.gguf"), 1);
}

TEST_F(ModelCommands, UpdateWithNothingLoadedOrPresentChangesNothing) {
  auto answer = std::make_shared<AnswerBox>();
  update_model(app, answer);
  EXPECT_EQ(answer->wait(), (json{{"ok", nullptr}}));
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(*get_model_status(app), kLoading);
}

TEST_F(ModelCommands, UpdateUnloadsDeletesTheTiersFilesAndClearsTheAnnouncement) {
  put_local_model();
  for (const char* f : {"models/main.gguf", "models/model-s.source", "models/main.source",
                        "models/model-m.gguf", "models/model-m.source"})
    write_file(app.local(f), "x");
  fs::create_directories(app.dir(BaseDir::Resource) / "models");
  write_file(app.dir(BaseDir::Resource) / "models/model-s.gguf", "x");
  run_model_load_job(app);
  wait_for_update_check_to_give_up();
  {
    auto pending = state().pending_update.lock();
    *pending = "abc";
  }
  app.clear_events();

  auto answer = std::make_shared<AnswerBox>();
  update_model(app, answer);
  EXPECT_EQ(answer->wait(), (json{{"ok", nullptr}}));
  EXPECT_FALSE(loaded());
  for (const char* gone :
       {"models/model-s.gguf", "models/main.gguf", "models/model-s.source", "models/main.source"})
    EXPECT_FALSE(fs::exists(app.local(gone))) << gone;
  for (const char* kept : {"models/model-m.gguf", "models/model-m.source"})
    EXPECT_TRUE(fs::exists(app.local(kept))) << kept;
  EXPECT_TRUE(fs::exists(app.dir(BaseDir::Resource) / "models/model-s.gguf"));
  EXPECT_EQ(*get_model_update(app), json(nullptr));
  EXPECT_EQ(*get_model_status(app), kReady);  // the status is left as it was
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(state().cancel_requested.load(), 1);
  EXPECT_EQ(state().generation_cancels.load(), 1u);
}

// A load that comes for model_slot while update_model removes the files must find none of them and
// download the new model: loading the old file as it disappears either fails or leaves a model
// loaded whose file is gone.
TEST_F(ModelCommands, ALoadArrivingDuringAnUpdateDownloadsTheNewModel) {
  put_local_model();
  serve(kOtherChatModel, "model-s.gguf");
  server.write_manifest();
  ASSERT_TRUE(ensure_main_model(app));
  app.clear_events();

  // The update's first look at a folder comes after it has freed the model, on its way to the
  // files: a load starts there and is given a moment to get as far as it can.
  std::atomic<bool> armed{true};
  std::thread load;
  Status loaded_by_load = err("the load never ran");
  app.on_base_dir([&](BaseDir) {
    if (!armed.exchange(false)) return;
    load = std::thread([&] { loaded_by_load = ensure_main_model(app); });
    (void)app.wait_for("model-status", kLoading, 1s);
  });
  auto answer = std::make_shared<AnswerBox>();
  update_model(app, answer);
  EXPECT_EQ(answer->wait(), (json{{"ok", nullptr}}));
  ASSERT_TRUE(load.joinable()) << "the update never looked for its files";
  load.join();
  app.on_base_dir(nullptr);

  ASSERT_TRUE(loaded_by_load) << loaded_by_load.error();
  EXPECT_TRUE(loaded());
  ASSERT_TRUE(fs::exists(app.local("models/model-s.gguf"))) << "the loaded model's file is gone";
  EXPECT_EQ(digest_of(app.local("models/model-s.gguf")), digest_of(kOtherChatModel));
  EXPECT_EQ(app.payloads("model-status").front(), downloading(0, 0, 0));
}

TEST_F(ModelCommands, UpdateLeavesAPoisonedAnnouncementAndStillAnswersNull) {
  try {
    auto guard = state().pending_update.lock();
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
    auto slot = model_slot(app).lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto reload = std::make_shared<AnswerBox>();
  reload_model(app, reload);
  auto update = std::make_shared<AnswerBox>();
  update_model(app, update);
  const json refused = {{"err", kModelInternalError}};
  EXPECT_EQ(reload->wait(), refused);
  EXPECT_EQ(update->wait(), refused);
  EXPECT_TRUE(app.events().empty());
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
  std::this_thread::sleep_for(300ms);  // time for a second check, which must not come
  EXPECT_EQ(server.request_count("/model-manifest.json"), 2);
  EXPECT_EQ(app.payloads("model-update-available").size(), 1u);
}

}  // namespace
}  // namespace vestrion
