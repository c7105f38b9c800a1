/*
 * Tests the start-up path: migrating a legacy chat model to its tier name, moving a file only onto
 * nothing, the order of start-up steps, and `setup_app` as a whole. Each migration case writes its
 * files under a temporary root and fakes the physical memory of a `ModelTestShell`. It then runs
 * `migrate_legacy_model` and compares the whole file tree with the expected one. The start-up
 * order test records each step's letter through the global `g_steps`. The `setup_app` cases run
 * inside `EXPECT_EXIT` children, because the llama backend they initialise is process-wide and
 * refuses a second start.
 */
#include <gtest/gtest.h>

#include <llama.h>

#include "app/setup_app.h"
#include "model_test_shell.h"
#include "models/legacy_model.h"
#include "models/llama_backend.h"
#include "models/model_commands.h"
#include "rag_test_support.h"
#include "speech/tts_slot.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Files (relative to the temporary root) with their contents before and after the migration.
struct MigrationCase {
  const char* name;
  // Total physical memory handed to the fake environment; with no readable tier record, it picks
  // the tier.
  uint64_t memory;
  // Paths relative to the root, mapped to file contents; `after` must match the whole tree
  // exactly.
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> after;
};

// Prefix of the app-local data folder under the root, the same place `app->local(...)` resolves
// to.
const std::string L = "data/ru.quorvex.local/";

// Only regular files are listed, so folders left empty after a move do not take part in the
// comparison.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  return out;
}

class MigrateLegacyModel : public ::testing::TestWithParam<MigrationCase> {};

// The full tree is compared, so a file that was overwritten, left behind or moved twice fails the
// case.
TEST_P(MigrateLegacyModel, MovesToTheTiersNamesWithoutOverwriting) {
  TempDir tmp;
  auto* app = new ModelTestShell(tmp.path);
  app->fake_env().set_total_physical_memory(GetParam().memory);
  for (const auto& [path, text] : GetParam().before) write_file(tmp.path / path, text);
  migrate_legacy_model(*app);
  EXPECT_EQ(files_under(tmp.path), GetParam().after);
}

const std::string kSmallRecord = R"({"tier":"small","file":"main.gguf","hash":""})";
const std::string kMediumRecord = R"({"tier":"medium","file":"main.gguf"})";
// The tier in another case is not read as medium: at 8 GiB the file goes to model-s, as the memory
// alone would choose.
const std::string kCapitalRecord = R"({"tier":"Medium","file":"main.gguf"})";
constexpr uint64_t k8GiB = 8 * kGiB;
constexpr uint64_t k16GiB = 16 * kGiB;

// Memory threshold: exactly 16 GiB gives model-m and one byte less gives model-s. A readable
// record beats both the memory and the settings. An unreadable record falls back to memory. The
// model and its record move separately, so an occupied target blocks only its own file. A record
// without a model moves nothing, and files outside the app-local folder are never touched.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrateLegacyModel,
    ::testing::Values(
        MigrationCase{"nothing_legacy", k8GiB, {{L + "settings.json", "{}"}}, {{L + "settings.json", "{}"}}},
        MigrationCase{"small_record",
                      k16GiB,
                      {{L + "models/main.gguf", "M"}, {L + "models/main.source", kSmallRecord}},
                      {{L + "models/model-s.gguf", "M"}, {L + "models/model-s.source", kSmallRecord}}},
        MigrationCase{"no_record_16gib", k16GiB, {{L + "models/main.gguf", "M"}}, {{L + "models/model-m.gguf", "M"}}},
        MigrationCase{"no_record_just_below_16gib",
                      k16GiB - 1,
                      {{L + "models/main.gguf", "M"}},
                      {{L + "models/model-s.gguf", "M"}}},
        MigrationCase{"record_tier_in_other_case",
                      k8GiB,
                      {{L + "models/main.gguf", "M"}, {L + "models/main.source", kCapitalRecord}},
                      {{L + "models/model-s.gguf", "M"}, {L + "models/model-s.source", kCapitalRecord}}},
        MigrationCase{"record_wins_over_memory_and_setting",
                      k8GiB,
                      {{L + "models/main.gguf", "M"},
                       {L + "models/main.source", kMediumRecord},
                       {L + "settings.json", R"({"modelTier":"small"})"}},
                      {{L + "models/model-m.gguf", "M"},
                       {L + "models/model-m.source", kMediumRecord},
                       {L + "settings.json", R"({"modelTier":"small"})"}}},
        MigrationCase{"unreadable_record_uses_memory",
                      k16GiB,
                      {{L + "models/main.gguf", "M"}, {L + "models/main.source", "{"}},
                      {{L + "models/model-m.gguf", "M"}, {L + "models/model-m.source", "{"}}},
        MigrationCase{"target_model_exists",
                      k8GiB,
                      {{L + "models/main.gguf", "OLD"},
                       {L + "models/main.source", kSmallRecord},
                       {L + "models/model-s.gguf", "NEW"}},
                      {{L + "models/main.gguf", "OLD"},
                       {L + "models/model-s.source", kSmallRecord},
                       {L + "models/model-s.gguf", "NEW"}}},
        MigrationCase{"target_record_exists",
                      k8GiB,
                      {{L + "models/main.gguf", "M"},
                       {L + "models/main.source", kSmallRecord},
                       {L + "models/model-s.source", "NEWER"}},
                      {{L + "models/model-s.gguf", "M"},
                       {L + "models/main.source", kSmallRecord},
                       {L + "models/model-s.source", "NEWER"}}},
        MigrationCase{"record_without_model",
                      k8GiB,
                      {{L + "models/main.source", kSmallRecord}},
                      {{L + "models/main.source", kSmallRecord}}},
        MigrationCase{"legacy_beside_executable_stays",
                      k8GiB,
                      {{"bin/models/main.gguf", "M"}, {"bin/main.gguf", "M"}},
                      {{"bin/models/main.gguf", "M"}, {"bin/main.gguf", "M"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Presence is checked by name, not by kind, so a directory called main.gguf is moved like a file
// (8 GiB gives model-s).
TEST(MigrateLegacyModel, FolderNamedLikeTheLegacyModelCountsAsPresent) {
  TempDir tmp;
  auto* app = new ModelTestShell(tmp.path);
  app->fake_env().set_total_physical_memory(k8GiB);
  fs::create_directories(app->local("models/main.gguf"));
  migrate_legacy_model(*app);
  EXPECT_TRUE(fs::is_directory(app->local("models/model-s.gguf")));
}

// The file is written before the folder is made unresolvable. The migration must then find
// nothing, leaving the file where it was.
TEST(MigrateLegacyModel, UnresolvableAppLocalDataMovesNothing) {
  TempDir tmp;
  auto* app = new ModelTestShell(tmp.path);
  write_file(app->local("models/main.gguf"), "M");
  app->make_unresolvable(BaseDir::AppLocalData);
  migrate_legacy_model(*app);
  EXPECT_TRUE(fs::exists(tmp.path / (L + "models/main.gguf")));
}

struct RenameCase {
  const char* name;
  // A `false` in a `_given` field passes `nullopt` for that path instead of a path under the root.
  bool source_given, source_exists, target_given, target_exists;
  bool moved;
};

class RenameIfAbsent : public ::testing::TestWithParam<RenameCase> {};

// A move happens only when both paths are given, the source exists and the target does not; in
// every other case both files stay as they were.
TEST_P(RenameIfAbsent, MovesOnlyOntoNothing) {
  TempDir tmp;
  const auto& c = GetParam();
  if (c.source_exists) write_file(tmp.path / "s", "S");
  if (c.target_exists) write_file(tmp.path / "t", "T");
  rename_if_absent(c.source_given ? std::optional(tmp.path / "s") : std::nullopt,
                   c.target_given ? std::optional(tmp.path / "t") : std::nullopt);
  if (c.moved) {
    EXPECT_FALSE(fs::exists(tmp.path / "s"));
    EXPECT_EQ(read_file(tmp.path / "t"), "S");
  } else {
    EXPECT_EQ(fs::exists(tmp.path / "s"), c.source_exists);
    if (c.target_exists) {
      EXPECT_EQ(read_file(tmp.path / "t"), "T");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameIfAbsent,
                         ::testing::Values(RenameCase{"moves", true, true, true, false, true},
                                           RenameCase{"target_exists", true, true, true, true, false},
                                           RenameCase{"no_source", true, false, true, false, false},
                                           RenameCase{"source_absent", false, true, true, false, false},
                                           RenameCase{"target_absent", true, true, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The order of the start-up steps ----

std::vector<std::string>* g_steps = nullptr;
// Appends its letter to `g_steps`, which must point at a live vector before `run_startup`. With
// `Ok` false it returns the error "step <letter> failed".
template <char Name, bool Ok = true>
Status step(Shell&) {
  g_steps->push_back(std::string(1, Name));
  return Ok ? Status() : err(std::string("step ") + Name + " failed");
}

TEST(RunStartup, PhaseByPhaseThenInModuleOrderAndStopsAtTheFirstError) {
  std::vector<std::string> steps;
  g_steps = &steps;
  TempDir tmp;
  InProcessShell app(tmp.path);
  // Expected order by phase: State (a, b), Wire (c), Migrate (d), Preload (e), Load (f, g). Within
  // a phase, steps follow module order, whatever order each module lists them in.
  const std::vector<Module> modules = {
      Module{"first", {}, {{StartupPhase::Load, step<'f'>}, {StartupPhase::State, step<'a'>}}},
      Module{"second",
             {},
             {{StartupPhase::Preload, step<'e'>}, {StartupPhase::Migrate, step<'d'>}, {StartupPhase::State, step<'b'>}}},
      Module{"third", {}, {{StartupPhase::Wire, step<'c'>}, {StartupPhase::Load, step<'g'>}}},
  };
  ASSERT_TRUE(run_startup(app, modules));
  EXPECT_EQ(steps, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));

  steps.clear();
  // `b` fails in Migrate, so `c` in the later Load phase never runs, and the step's own error is
  // returned unchanged.
  const std::vector<Module> failing = {
      Module{"first", {}, {{StartupPhase::State, step<'a'>}, {StartupPhase::Load, step<'c'>}}},
      Module{"second", {}, {{StartupPhase::Migrate, step<'b', false>}}},
  };
  auto failed = run_startup(app, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "step b failed");
  EXPECT_EQ(steps, (std::vector<std::string>{"a", "b"}));
}

// setup_app initialises the process-wide llama backend, so its cases run in a fresh process each;
// the process removes its own folder before it ends.
TEST(SetupApp, RegistersStateStartsTheLoadJobAndRefusesASecondCall) {
  // The threadsafe style re-runs the test binary for the child, which suits a process that starts
  // background threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    TempDir tmp;
    auto* app = new ModelTestShell(tmp.path);
    app->fake_env().set_total_physical_memory(k8GiB);
    // The empty write creates the models folder and the file, and the copy then overwrites it with
    // the real chat model under the legacy name.
    write_file(app->local("models/main.gguf"), "");
    fs::copy_file(kChatModel, app->local("models/main.gguf"), fs::copy_options::overwrite_existing);
    fs::copy_file(kEmbedModel, app->local("models/embed.gguf"));
    auto first = setup_app(*app);
    const bool registered = find_app_state(*app) != nullptr && llama_backend_ready() &&
                            app->store().try_get<SpeechState>() != nullptr;
    const bool migrated = fs::exists(app->local("models/model-s.gguf"));
    // The load job has to report Loading and then Ready, with nothing else published on
    // "model-status".
    const bool ready = app->wait_for("model-status", kReady);
    // The first chat-model load starts the embedding setup the composition root subscribed.
    const bool embedding = wait_for_embed_model(*app);
    // By now the backend is initialised, so a second call must fail with exactly
    // "BackendAlreadyInitialized".
    auto second = setup_app(*app);
    return first.ok() && registered && migrated && ready && embedding && !second &&
           second.error() == "BackendAlreadyInitialized" &&
           app->payloads("model-status") == std::vector<json>{kLoading, kReady};
  };
  // `tmp` is removed when `check` returns. `_Exit` then ends the child with the result, without
  // running exit handlers.
  EXPECT_EXIT(std::_Exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(SetupApp, KeepsAnAppStateThatIsAlreadyRegistered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    TempDir tmp;
    auto* app = new ModelTestShell(tmp.path);
    app->fake_env().set_total_physical_memory(k8GiB);
    // An `AppState` registered before setup must survive it: `find_app_state` has to return this
    // same pointer.
    auto earlier = std::make_shared<AppState>();
    app->store().manage(earlier);
    fs::create_directories(app->local("models"));
    // The model is already under its tier name, so no migration is needed before the load.
    fs::copy_file(kChatModel, app->local("models/model-s.gguf"));
    // Loaded by the embedding setup after the chat model; waited for so that nothing writes into
    // the folder once it is removed.
    fs::copy_file(kEmbedModel, app->local("models/embed.gguf"));
    return setup_app(*app).ok() && find_app_state(*app) == earlier.get() &&
           app->wait_for("model-status", kReady) && *get_model_status(*app) == kReady && wait_for_embed_model(*app);
  };
  EXPECT_EXIT(std::_Exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vestrion
