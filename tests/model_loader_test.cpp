/*
 * Tests for the model loader. The first group checks the rule that decides when a download sends a
 * progress event. The rest drive ensure_main_model through ModelFixture's shell and loopback
 * server. They cover the first download, manifest names and digests, files already found, the
 * early return once a model is loaded, and failures that must leave no part file. They also cover
 * the once-per-run listeners and fast-exit registration, and a poisoned slot. Checks that need
 * process-wide state (the fast exit, a missing llama backend) run in a child process through death
 * tests.
 */
#include "models/model_loader.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "model_test_shell.h"
#include "net/download.h"
#include "support/gguf_edit.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Row i of pieces pairs with row i of expected, and the test asserts the two vectors have the same
// length. A total of 0 stands for a length the server did not send.
struct ProgressCase {
  const char* name;
  std::vector<std::pair<uint64_t, uint64_t>> pieces;  // (downloaded, total) after each piece
  std::vector<std::optional<ModelDownloading>> expected;
};

class DownloadProgressRule : public ::testing::TestWithParam<ProgressCase> {};

// One DownloadProgress is fed every piece of a row in order, so it keeps its state between pieces;
// this is what lets a row test that the 8 MiB step counts from the last event and not from zero.
TEST_P(DownloadProgressRule, EventsEveryEightMiBAndAtTheTotal) {
  DownloadProgress progress;
  ASSERT_EQ(GetParam().pieces.size(), GetParam().expected.size());
  for (size_t i = 0; i < GetParam().pieces.size(); ++i) {
    auto [downloaded, total] = GetParam().pieces[i];
    auto event = progress.after_piece(downloaded, total);
    const auto& want = GetParam().expected[i];
    // The presence check is an ASSERT so that a missing event stops the row before `want` or
    // `event` would be dereferenced empty.
    ASSERT_EQ(event.has_value(), want.has_value()) << "piece " << i;
    if (!event) continue;
    EXPECT_EQ(event->downloaded, want->downloaded);
    EXPECT_EQ(event->total, want->total);
    EXPECT_EQ(event->percent, want->percent);
  }
}

constexpr uint64_t kMiB = 1024 * 1024;

// Traced rows: in known_total, 8 MiB of 20 MiB gives 8/20 = 40 % and 16 MiB gives 80 %. In
// step_counts_from_last_event, 16 MiB is only 8 MiB − 5 past the event at 8 MiB + 5, so nothing is
// sent; 16 MiB + 5 is exactly 8 MiB past it, so an event is sent. With total 0 the percent stays
// 0, and reaching "the total" never triggers an event. 300 of 200 caps at 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadProgressRule,
    ::testing::Values(
        ProgressCase{"just_below_step",
                     {{8 * kMiB - 1, 0}, {8 * kMiB, 0}},
                     {std::nullopt, ModelDownloading{8 * kMiB, 0, 0}}},
        ProgressCase{
            "step_counts_from_last_event",
            {{8 * kMiB + 5, 0}, {16 * kMiB, 0}, {16 * kMiB + 5, 0}},
            {ModelDownloading{8 * kMiB + 5, 0, 0}, std::nullopt, ModelDownloading{16 * kMiB + 5, 0, 0}}},
        ProgressCase{
            "known_total",
            {{65536, 20 * kMiB}, {8 * kMiB, 20 * kMiB}, {16 * kMiB, 20 * kMiB}, {20 * kMiB, 20 * kMiB}},
            {std::nullopt, ModelDownloading{8 * kMiB, 20 * kMiB, 40},
             ModelDownloading{16 * kMiB, 20 * kMiB, 80}, ModelDownloading{20 * kMiB, 20 * kMiB, 100}}},
        ProgressCase{"small_file_only_at_total",
                     {{100, 200}, {200, 200}},
                     {std::nullopt, ModelDownloading{200, 200, 100}}},
        ProgressCase{"beyond_total_caps_percent", {{300, 200}}, {ModelDownloading{300, 200, 100}}},
        ProgressCase{
            "unknown_total_never_ends_with_event", {{100, 0}, {200, 0}}, {std::nullopt, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

class EnsureMainModel : public ModelFixture {};

// With a digest in the manifest, the status events are download progress and then one kLoading as
// the last. The source record stores the tier, the served file name and the hash as compact JSON.
TEST_F(EnsureMainModel, FirstStartDownloadsWithKnownLengthThenLoads) {
  serve(kChatModel, "model-s.gguf");
  server.write_manifest();
  ASSERT_TRUE(ensure_main_model(app)) << "";
  auto events = app.payloads("model-status");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), kLoading);
  events.pop_back();
  expect_progress(events, fs::file_size(kChatModel), true);
  EXPECT_TRUE(loaded());
  EXPECT_EQ(read_file(app.local("models/model-s.gguf")), read_file(kChatModel));
  EXPECT_EQ(read_file(app.local("models/model-s.source")),
            R"({"tier":"small","file":"model-s.gguf","hash":")" + digest_of(kChatModel) + R"("})");
}

// The manifest gives a name but no "small-h" digest; the digest computed while downloading is
// written to the source record instead.
TEST_F(EnsureMainModel, DownloadWithoutDigestRecordsTheComputedDigest) {
  serve(kChatModel, "model-s.gguf");
  serve_manifest(json{{"small", "model-s.gguf"}});
  auto result = ensure_main_model(app);
  ASSERT_TRUE(result) << result.error();
  auto events = app.payloads("model-status");
  ASSERT_EQ(events.back(), kLoading);
  events.pop_back();
  expect_progress(events, fs::file_size(kChatModel), true);
  auto record = read_local_model(read_file(app.local("models/model-s.source")));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->hash, digest_of(kChatModel));
}

// Without a length and without a digest nothing tells a cut-off body or a proxy's page from the
// model; without a digest the file must at least pass the GGUF pre-check.
TEST_F(EnsureMainModel, AnUnverifiableBodyIsNeverKept) {
  // The same app is reused for both rows, so each row also shows that the earlier failure left
  // nothing to trip over.
  serve(kChatModel, "model-s.gguf");
  serve_manifest(json{{"small", "model-s.gguf"}});
  const std::string url = server.url("model-s.gguf");
  const std::pair<test::ServerFault, std::string> cases[] = {
      {test::ServerFault::chunked(),
       "GET " + url + ": сервер не сообщил размер файла, а контрольной суммы нет: такой файл не проверить"},
      {test::ServerFault::page("<html><body>Войдите в сеть</body></html>", true), url + ": не тот файл: "},
  };
  // A chunked body is refused before anything is kept, since neither a length nor a digest can
  // vouch for it. A page with a length fails the GGUF pre-check with "не тот файл".
  for (const auto& [fault, error_start] : cases) {
    server.set_fault("/model-s.gguf", fault);
    auto result = ensure_main_model(app);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(error_start)) << result.error();
    for (const char* never : {"models/model-s.gguf", "models/model-s.gguf.part", "models/model-s.source"})
      EXPECT_FALSE(fs::exists(app.local(never))) << never;
    EXPECT_FALSE(loaded());
  }
}

// 16 GiB of memory selects the medium tier. The local name is model-m.gguf whatever the manifest
// calls the file. The upper-case digest is accepted, and the record stores the digest in
// digest_of's form, not the manifest's.
TEST_F(EnsureMainModel, ManifestNameAndUppercaseDigestOfTheMediumTier) {
  env().set_total_physical_memory(16 * kGiB);
  serve(kOtherChatModel, "medium-v2.gguf");
  std::string upper = digest_of(kOtherChatModel);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  serve_manifest(json{{"medium", "medium-v2.gguf"}, {"medium-h", upper}});
  auto result = ensure_main_model(app);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(app.local("models/model-m.gguf")), read_file(kOtherChatModel));
  EXPECT_EQ(read_file(app.local("models/model-m.source")),
            R"({"tier":"medium","file":"medium-v2.gguf","hash":")" + digest_of(kOtherChatModel) + R"("})");
}

// A model at bin/main.gguf under the temp folder is used as found. No manifest or file request is
// made, and only kLoading is sent.
TEST_F(EnsureMainModel, FoundFileSendsOnlyLoadingAndFetchesNothing) {
  serve(kChatModel, "model-s.gguf");
  server.write_manifest();
  fs::create_directories(tmp.path / "bin");
  fs::copy_file(kChatModel, tmp.path / "bin" / "main.gguf");
  ASSERT_TRUE(ensure_main_model(app));
  EXPECT_EQ(app.payloads("model-status"), std::vector<json>{kLoading});
  EXPECT_EQ(server.request_count("/model-manifest.json"), 0);
  EXPECT_EQ(server.request_count("/model-s.gguf"), 0);
}

TEST_F(EnsureMainModel, LoadedModelReturnsAtOnceWithoutLookingAtAnything) {
  // Writing an empty file first makes the models folder exist, which copy_file needs; the copy
  // then overwrites it.
  write_file(app.local("models/model-s.gguf"), "");
  fs::copy_file(kChatModel, app.local("models/model-s.gguf"), fs::copy_options::overwrite_existing);
  ASSERT_TRUE(ensure_main_model(app));
  app.clear_events();
  fs::remove(app.local("models/model-s.gguf"));
  // With the file removed and the data folder unresolvable, any look at the disk or the settings
  // would fail, so the second success proves the loaded model is returned before any of that.
  app.make_unresolvable(BaseDir::AppLocalData);  // any look at the settings or the disk would show
  ASSERT_TRUE(ensure_main_model(app));
  EXPECT_TRUE(app.events().empty());
}

// A well-formed file that llama.cpp still refuses (a pre-tokenizer it does not know).
TEST_F(EnsureMainModel, UnloadableFileFailsBothAttemptsAndStays) {
  // The file passes the GGUF pre-check but llama refuses it. Each attempt sends kLoading, fails
  // with the same text and keeps the file.
  write_file(app.local("models/model-s.gguf"), with_metadata(kChatModel, [](gguf_context* meta) {
               gguf_set_val_str(meta, "tokenizer.ggml.pre", "unknown-to-llama");
             }));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = ensure_main_model(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "load_from_file(" + app.local("models/model-s.gguf").string() +
                                  "): null result from llama cpp");
    EXPECT_TRUE(fs::exists(app.local("models/model-s.gguf")));
    EXPECT_FALSE(loaded());
  }
  EXPECT_EQ(app.payloads("model-status"), (std::vector<json>{kLoading, kLoading}));
}

uint64_t chat_size() { return fs::file_size(kChatModel); }

// One failure row: how to break the start and the error text (exact, or its beginning). No part file
// stays behind, whatever failed.
struct FailureCase {
  const char* name;
  std::function<void(ModelFixture&, test::ModelServer&, ModelTestShell&)> arrange;
  std::function<std::string(test::ModelServer&, ModelTestShell&)> text;
  // When true, only the beginning of the error is compared, for texts whose tail comes from the
  // transport.
  bool prefix_only;
  bool downloading_events;            // whether the (0,0,0) event was sent
};

class EnsureMainModelFailure : public ModelFixture, public ::testing::WithParamInterface<FailureCase> {};

std::string part_path(ModelTestShell& app) { return app.local("models/model-s.gguf.part").string(); }

// Each row starts from a served model and a manifest, then arrange breaks one thing before the
// single ensure_main_model call.
TEST_P(EnsureMainModelFailure, ReportsTheTextAndLeavesNoPartFile) {
  const auto& c = GetParam();
  serve(kChatModel, "model-s.gguf");
  server.write_manifest();
  c.arrange(*this, server, app);
  auto result = ensure_main_model(app);
  ASSERT_FALSE(result);
  const std::string want = c.text(server, app);
  if (c.prefix_only)
    EXPECT_EQ(result.error().substr(0, want.size()), want) << result.error();
  else
    EXPECT_EQ(result.error(), want);
  EXPECT_FALSE(loaded());
  EXPECT_FALSE(fs::exists(app.local("models/model-s.gguf")));
  EXPECT_FALSE(fs::exists(part_path(app)));
  auto events = app.payloads("model-status");
  if (c.downloading_events) {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), downloading(0, 0, 0));
    EXPECT_EQ(events.back()["state"], "downloading");  // the status stays at the last download event
  } else {
    EXPECT_TRUE(events.empty());
  }
}


INSTANTIATE_TEST_SUITE_P(
    Rows, EnsureMainModelFailure,
    ::testing::Values(
        FailureCase{"server_unreachable",
                    [](auto& f, auto& s, auto&) {
                      // The server is stopped and the base URL moved, so the request fails inside
                      // the transport; only "GET <url>: " is fixed.
                      s.stop();
                      f.env().set_model_base_url("http://127.0.0.1:9/");
                    },
                    [](auto&, auto&) { return std::string("GET http://127.0.0.1:9/model-s.gguf: "); }, true,
                    true},
        FailureCase{
            "status_404",
            [](auto&, auto& s, auto&) { s.set_fault("/model-s.gguf", test::ServerFault::status(404)); },
            [](auto& s, auto&) { return "GET " + s.url("model-s.gguf") + ": "; }, true, true},
        FailureCase{
            "status_503",
            [](auto&, auto& s, auto&) { s.set_fault("/model-s.gguf", test::ServerFault::status(503)); },
            [](auto& s, auto&) { return "GET " + s.url("model-s.gguf") + ": "; }, true, true},
        FailureCase{"digest_mismatch",
                    [](auto& f, auto&, auto&) {
                      // A digest of 64 zeros cannot match. The message shows the expected and the
                      // computed digest in that order.
                      f.serve_manifest(json{{"small-h", std::string(64, '0')}});
                    },
                    [](auto&, auto&) {
                      return "контрольная сумма не сошлась (ожидался " + std::string(64, '0') + ", получен " +
                             digest_of(kChatModel) + ") — файл повреждён";
                    },
                    false, true},
        FailureCase{
            "rejected_name_keeps_digest",
            [](auto& f, auto&, auto&) {
              // The "../other.gguf" name is rejected and the default model-s.gguf is fetched, but
              // the manifest's digest still applies. The mismatch therefore names other's digest
              // as expected and the chat model's as received.
              f.serve(kOtherChatModel, "other.gguf");
              f.serve_manifest(json{{"small", "../other.gguf"}, {"small-h", digest_of(kOtherChatModel)}});
            },
            [](auto&, auto&) {
              return "контрольная сумма не сошлась (ожидался " + digest_of(kOtherChatModel) + ", получен " +
                     digest_of(kChatModel) + ") — файл повреждён";
            },
            false, true},
        FailureCase{"digest_of_63_characters",
                    [](auto& f, auto&, auto&) {
                      // A digest one character short is still compared, not skipped, so the
                      // download fails on it.
                      f.serve_manifest(json{{"small-h", digest_of(kChatModel).substr(1)}});
                    },
                    [](auto&, auto&) {
                      return "контрольная сумма не сошлась (ожидался " + digest_of(kChatModel).substr(1) +
                             ", получен " + digest_of(kChatModel) + ") — файл повреждён";
                    },
                    false, true},
        FailureCase{
            "folder_not_creatable",
            [](auto&, auto&, auto& a) { write_file(a.local("models"), "a file where the folder belongs"); },
            [](auto&, auto& a) { return "create_dir_all(" + a.local("models").string() + "): "; }, true,
            false},
        FailureCase{"app_local_data_unresolvable",
                    [](auto&, auto&, auto& a) { a.make_unresolvable(BaseDir::AppLocalData); },
                    [](auto&, auto&) {
                      return std::string("cannot resolve AppLocalData path: no such base directory");
                    },
                    false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A body cut at 1 MiB may surface either as a transport read error or as the short-body check,
// which names 1048576 bytes received of the full size.
TEST_F(EnsureMainModel, BodyCutShortNamesTheBrokenTransferOrTheShortBody) {
  serve(kChatModel, "model-s.gguf");
  server.write_manifest();
  server.set_fault("/model-s.gguf", test::ServerFault::cut_at(1 << 20));
  auto result = ensure_main_model(app);
  ASSERT_FALSE(result);
  const std::string short_body =
      "загрузка оборвалась: получено 1048576 из " + std::to_string(chat_size()) + " байт (VPN/прокси?)";
  EXPECT_TRUE(result.error().starts_with("read body: ") || result.error() == short_body) << result.error();
  EXPECT_FALSE(fs::exists(app.local("models/model-s.gguf.part")));
  EXPECT_FALSE(fs::exists(app.local("models/model-s.gguf")));
}

TEST_F(EnsureMainModel, PartFileOfAnEarlierFailureIsStartedAfresh) {
  serve(kChatModel, "model-s.gguf");
  server.write_manifest();
  // The stale part file is 30 MiB, more than the model. The result equals the model exactly, so
  // the download overwrote the part file instead of appending to it.
  write_file(app.local("models/model-s.gguf.part"), std::string(30 << 20, 'x'));
  ASSERT_TRUE(ensure_main_model(app));
  EXPECT_EQ(read_file(app.local("models/model-s.gguf")), read_file(kChatModel));
}

// Each test's shell is fresh: its once-per-run work has not run and its slot is not poisoned.
TEST_F(EnsureMainModel, OnceActionsRunAtTheFirstSuccessOnly) {
  // A failed load runs none of the once-per-run actions. The first success runs each once, and a
  // reload after unload runs none again.
  write_file(app.local("models/model-s.gguf"), "not a model");
  EXPECT_FALSE(ensure_main_model(app));
  EXPECT_EQ(app.first_load_notifications, 0);
  EXPECT_EQ(env().fast_exit_registrations(), 0);
  fs::copy_file(kChatModel, app.local("models/model-s.gguf"), fs::copy_options::overwrite_existing);
  ASSERT_TRUE(ensure_main_model(app));
  EXPECT_EQ(app.first_load_notifications, 1);
  EXPECT_EQ(env().fast_exit_registrations(), 1);
  unload();
  ASSERT_TRUE(ensure_main_model(app));
  EXPECT_EQ(app.first_load_notifications, 1);
  EXPECT_EQ(env().fast_exit_registrations(), 1);
}

TEST_F(EnsureMainModel, FirstLoadListenersRunInTheOrderOfSubscriptionBeforeTheFastExit) {
  // A static pointer lets the listeners, which capture nothing, reach this test's vector.
  static std::vector<std::string>* order;
  std::vector<std::string> seen;
  order = &seen;
  on_first_chat_model_load(app, [](Shell& shell) {
    order->push_back("second listener, fast exits so far: " +
                     std::to_string(static_cast<ModelTestShell&>(shell).fake_env().fast_exit_registrations()));
  });
  on_first_chat_model_load(app, [](Shell&) { order->push_back("third listener"); });
  fs::create_directories(app.local("models"));
  fs::copy_file(kChatModel, app.local("models/model-s.gguf"));
  ASSERT_TRUE(ensure_main_model(app));
  // The fixture's listener runs first, then the two added here in order. All run before the fast
  // exit is registered, as the second listener sees a count of 0.
  EXPECT_EQ(app.first_load_notifications, 1);  // the fixture's own listener, subscribed first
  EXPECT_EQ(seen, (std::vector<std::string>{"second listener, fast exits so far: 0", "third listener"}));
  EXPECT_EQ(env().fast_exit_registrations(), 1);
}

TEST_F(EnsureMainModel, PoisonedSlotFailsEveryCall) {
  // Throwing while the lock is held poisons the slot. Every later call fails with kPoisonedLock
  // and sends no event, not even kLoading.
  try {
    auto slot = model_slot(app).lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  fs::create_directories(app.local("models"));
  fs::copy_file(kChatModel, app.local("models/model-s.gguf"));
  for (int call = 0; call < 2; ++call) {
    auto result = ensure_main_model(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kPoisonedLock);
  }
  EXPECT_TRUE(app.events().empty());
}

TEST(FastExit, NormalExitEndsWithCodeZero) {
  // The threadsafe style re-runs the test binary for the child, so process-wide exit handlers stay
  // out of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [&] {
    // After register_fast_exit, std::exit(7) is expected to end the process with code 0.
    SystemEnv("").register_fast_exit();
    std::exit(7);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// No backend: the backend is process-wide, so the check runs in a fresh process, which removes its
// own folder before it ends.
class EnsureMainModelWithoutBackend : public ::testing::Test {};

TEST_F(EnsureMainModelWithoutBackend, FailsAfterSendingLoading) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // kLoading is sent before the backend is checked. The placeholder file "x" stays on disk after
  // the failure.
  auto check = [] {
    TempDir tmp;
    auto* app = new ModelTestShell(tmp.path);
    app->store().manage(std::make_shared<AppState>());
    write_file(app->local("models/model-s.gguf"), "x");
    auto result = ensure_main_model(*app);
    return !llama_backend_ready() && !result && result.error() == "llama backend not initialized" &&
           app->payloads("model-status") == std::vector<json>{kLoading} &&
           fs::exists(app->local("models/model-s.gguf"));
  };
  // _Exit reports the check as the exit code without running any handler that could change it.
  EXPECT_EXIT(std::_Exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vestrion
