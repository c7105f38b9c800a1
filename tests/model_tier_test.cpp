/*
 * Tests how the model tier and its files are chosen. read_model_tier parses settings.json
 * strictly; auto_tier_by_ram picks a tier by memory, and effective_model_tier combines the two.
 * Also covered: model file name checks, the per-tier .source record, the search for the main model
 * file across base folders, and the tier summary sent to the page. Each shell's AppLocalData,
 * Resource and Executable folders are data/ru.quorvex.local, share/vestrion and bin under its
 * temporary root, so expected paths are written relative to that root. Shells are made with new
 * and never deleted.
 */
#include <gtest/gtest.h>

#include "model_test_shell.h"
#include "models/app_state.h"
#include "models/model_commands.h"
#include "models/model_tier.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

using testing::ModelTestShell;
using testing::TempDir;
using testing::write_file;

// 1073741824 bytes.
constexpr uint64_t kGiB = uint64_t{1} << 30;

using testing::FakeEnv;

struct TierCase {
  const char* name;
  // Raw file text, written unchanged into settings.json.
  const char* settings;  // nullptr: no settings.json
  ModelTier expected;
};

class ReadModelTier : public ::testing::TestWithParam<TierCase> {};

TEST_P(ReadModelTier, MapsSettingsToTier) {
  TempDir tmp;
  auto* app = new ModelTestShell(tmp.path);  // leaked on purpose: pool threads may outlive the test
  if (GetParam().settings) write_file(app->local("settings.json"), GetParam().settings);
  EXPECT_EQ(read_model_tier(*app), GetParam().expected);
}

// Only an exact lower-case "small" or "medium" selects a tier. A missing or empty file, a wrong
// value type, a repeated key (even with the same value), a capital letter, a leading blank,
// "large", trailing text or invalid UTF-8 all give Automatic. A one-element array ["small"] is
// accepted, but a two-element array is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadModelTier,
    ::testing::Values(TierCase{"missing", nullptr, ModelTier::Automatic},
                      TierCase{"empty", "", ModelTier::Automatic},
                      TierCase{"empty_object", "{}", ModelTier::Automatic},
                      TierCase{"empty_array", "[]", ModelTier::Automatic},
                      TierCase{"null_tier", R"({"modelTier":null})", ModelTier::Automatic},
                      TierCase{"number_tier", R"({"modelTier":1})", ModelTier::Automatic},
                      TierCase{"twice", R"({"modelTier":"small","modelTier":"small"})", ModelTier::Automatic},
                      TierCase{"capital", R"({"modelTier":"Medium"})", ModelTier::Automatic},
                      TierCase{"leading_blank", R"({"modelTier":" small"})", ModelTier::Automatic},
                      TierCase{"large", R"({"modelTier":"large"})", ModelTier::Automatic},
                      TierCase{"small", R"({"modelTier":"small"})", ModelTier::Small},
                      TierCase{"medium_with_other_keys",
                               R"( {"theme":{"a":[1,2,{"b":null}]},"modelTier":"medium","x":true} )" "\n",
                               ModelTier::Medium},
                      TierCase{"trailing_garbage", R"({"modelTier":"medium"} x)", ModelTier::Automatic},
                      TierCase{"array_small", R"(["small"])", ModelTier::Small},
                      TierCase{"array_two", R"(["small","x"])", ModelTier::Automatic},
                      TierCase{"not_utf8", "{\"modelTier\":\"small\xff\"}", ModelTier::Automatic}),
    [](const auto& info) { return std::string(info.param.name); });

struct MemoryCase {
  uint64_t bytes;
  ModelTier expected;
};

class AutoTierByRam : public ::testing::TestWithParam<MemoryCase> {};

// The threshold is exactly 16 GiB, 2^34 = 17179869184 bytes; one byte less gives Small.
TEST_P(AutoTierByRam, MediumFromSixteenGiB) {
  FakeEnv env;
  env.set_total_physical_memory(GetParam().bytes);
  EXPECT_EQ(auto_tier_by_ram(env), GetParam().expected);
}

// A memory query that failed reports 0 bytes, which lands on Small.
INSTANTIATE_TEST_SUITE_P(Cases, AutoTierByRam,
                         ::testing::Values(MemoryCase{uint64_t{1} << 34, ModelTier::Medium},
                                           MemoryCase{(uint64_t{1} << 34) - 1, ModelTier::Small},
                                           MemoryCase{64 * kGiB, ModelTier::Medium},
                                           MemoryCase{8 * kGiB, ModelTier::Small},
                                           MemoryCase{0, ModelTier::Small}));  // a failed query

// With no settings file, 32 GiB gives Medium. A stored tier then wins either way, small at 32 GiB
// and medium at 4 GiB. The text "auto" returns to the memory rule, so 4 GiB gives Small.
TEST(EffectiveModelTier, SettingWinsOverMemoryAndAutomaticFollowsIt) {
  TempDir tmp;
  auto* app = new ModelTestShell(tmp.path);
  app->fake_env().set_total_physical_memory(32 * kGiB);
  EXPECT_EQ(effective_model_tier(*app), ModelTier::Medium);
  write_file(app->local("settings.json"), R"({"modelTier":"small"})");
  EXPECT_EQ(effective_model_tier(*app), ModelTier::Small);
  app->fake_env().set_total_physical_memory(4 * kGiB);
  write_file(app->local("settings.json"), R"({"modelTier":"medium"})");
  EXPECT_EQ(effective_model_tier(*app), ModelTier::Medium);
  write_file(app->local("settings.json"), R"({"modelTier":"auto"})");
  EXPECT_EQ(effective_model_tier(*app), ModelTier::Small);
}

struct NameCase {
  const char* name;
  bool valid;
};

class IsValidModelFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(IsValidModelFileName, Decides) { EXPECT_EQ(is_valid_model_file_name(GetParam().name), GetParam().valid); }

// Accepted names end in lower-case .gguf with a non-empty stem that does not start with a dot.
// Path separators, a drive colon, a blank, non-ASCII letters and the empty name are rejected.
INSTANTIATE_TEST_SUITE_P(Cases, IsValidModelFileName,
                         ::testing::Values(NameCase{"a.gguf", true}, NameCase{"model-s_v2.Q8.gguf", true},
                                           NameCase{"Model-M.gguf", true}, NameCase{".gguf", false},
                                           NameCase{".x.gguf", false}, NameCase{"m.ggu", false},
                                           NameCase{"model.GGUF", false}, NameCase{"model.bin", false},
                                           NameCase{"../m.gguf", false}, NameCase{"dir/m.gguf", false},
                                           NameCase{"dir\\m.gguf", false}, NameCase{"c:m.gguf", false},
                                           NameCase{"a b.gguf", false}, NameCase{"модель.gguf", false},
                                           NameCase{"", false}));

struct RecordCase {
  const char* name;
  const char* text;
  std::optional<LocalModel> expected;
};

class ReadLocalModel : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ReadLocalModel, ParsesStrictly) {
  auto record = read_local_model(GetParam().text);
  ASSERT_EQ(record.has_value(), GetParam().expected.has_value());
  if (!record) return;
  EXPECT_EQ(record->tier, GetParam().expected->tier);
  EXPECT_EQ(record->file, GetParam().expected->file);
  EXPECT_EQ(record->hash, GetParam().expected->hash);
}

// The object form needs string tier and file. hash may be absent (read as empty) but not null.
// tier is kept as written, "Medium" included, and unknown keys are skipped. A repeated key,
// trailing text or a number as tier rejects the record. The array form takes two or three strings,
// in the order tier, file, hash.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLocalModel,
    ::testing::Values(
        RecordCase{"full", R"({"tier":"small","file":"a.gguf","hash":"ab"})", LocalModel{"small", "a.gguf", "ab"}},
        RecordCase{"no_hash", R"({"tier":"small","file":"a.gguf"})", LocalModel{"small", "a.gguf", ""}},
        RecordCase{"null_hash", R"({"tier":"small","file":"a.gguf","hash":null})", std::nullopt},
        RecordCase{"extra_key", R"({"x":[1],"tier":"Medium","file":"f","hash":"h"})", LocalModel{"Medium", "f", "h"}},
        RecordCase{"missing_file", R"({"tier":"small"})", std::nullopt},
        RecordCase{"twice", R"({"tier":"small","tier":"small","file":"f"})", std::nullopt},
        RecordCase{"array_two", R"(["medium","f"])", LocalModel{"medium", "f", ""}},
        RecordCase{"array_three", R"(["medium","f","h"])", LocalModel{"medium", "f", "h"}},
        RecordCase{"array_one", R"(["medium"])", std::nullopt},
        RecordCase{"array_four", R"(["medium","f","h","x"])", std::nullopt},
        RecordCase{"trailing", R"({"tier":"small","file":"f"} ,)", std::nullopt},
        RecordCase{"number", R"({"tier":1,"file":"f"})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The record goes to models/model-m.source for Medium, with keys in the order tier, file, hash and
// the quotes in the file name escaped; reading it back restores the name.
TEST(WriteModelSource, WritesCompactInKeyOrderAndReadsBack) {
  TempDir tmp;
  auto* app = new ModelTestShell(tmp.path);
  std::filesystem::create_directories(app->local("models"));
  write_model_source(*app, ModelTier::Medium, "m \"q\".gguf", "0a");
  const std::string text = testing::read_file(app->local("models/model-m.source"));
  EXPECT_EQ(text, R"({"tier":"medium","file":"m \"q\".gguf","hash":"0a"})");
  auto back = read_local_model(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file, "m \"q\".gguf");
}

// An existing record is overwritten completely, and no models/model-s.source.tmp remains
// afterwards.
TEST(WriteModelSource, ReplacesAnEarlierRecordWholeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  auto* app = new ModelTestShell(tmp.path);
  testing::write_file(app->local("models/model-s.source"), R"({"tier":"small","file":"old.gguf","hash":"00"})");
  write_model_source(*app, ModelTier::Small, "a.gguf", "h");
  EXPECT_EQ(testing::read_file(app->local("models/model-s.source")), R"({"tier":"small","file":"a.gguf","hash":"h"})");
  EXPECT_FALSE(std::filesystem::exists(app->local("models/model-s.source.tmp")));
}

// Without a models folder the write creates nothing; the test checks only that the folder is still
// absent.
TEST(WriteModelSource, NeverCreatesTheModelsFolder) {
  TempDir tmp;
  auto* app = new ModelTestShell(tmp.path);
  write_model_source(*app, ModelTier::Small, "a.gguf", "h");
  EXPECT_FALSE(std::filesystem::exists(app->local("models")));
}

// Where files lie (relative to the temporary root) -> which path find_main_model_file returns.
struct FindCase {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> folders;
  ModelTier tier;
  const char* expected;  // relative to root, or nullptr
};

class FindMainModelFile : public ::testing::TestWithParam<FindCase> {};

// Each listed file is created with the content "x". Folders are created at candidate paths to show
// that an existing folder also counts as found.
TEST_P(FindMainModelFile, FirstExistingCandidate) {
  TempDir tmp;
  auto* app = new ModelTestShell(tmp.path);
  for (const auto& f : GetParam().files) write_file(tmp.path / f, "x");
  for (const auto& d : GetParam().folders) std::filesystem::create_directories(tmp.path / d);
  auto found = find_main_model_file(*app, GetParam().tier);
  if (!GetParam().expected) {
    EXPECT_FALSE(found) << *found;
  } else {
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, tmp.path / GetParam().expected);
  }
}

const std::string kLocal = "data/ru.quorvex.local/";

// Candidates come in this order: models/model-<tier>.gguf in AppLocalData, then in Resource, then
// in Executable; then, for Small, Executable/models/main.gguf; then Executable/main.gguf for
// either tier. A main.gguf in AppLocalData is never a candidate, and a file of the other tier is
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindMainModelFile,
    ::testing::Values(
        FindCase{"nothing", {}, {}, ModelTier::Small, nullptr},
        FindCase{"local_first",
                 {kLocal + "models/model-s.gguf", "share/vestrion/models/model-s.gguf", "bin/main.gguf"},
                 {}, ModelTier::Small, "data/ru.quorvex.local/models/model-s.gguf"},
        FindCase{"resource", {"share/vestrion/models/model-m.gguf", "bin/models/model-m.gguf"}, {},
                 ModelTier::Medium, "share/vestrion/models/model-m.gguf"},
        FindCase{"executable", {"bin/models/model-m.gguf", "bin/main.gguf"}, {}, ModelTier::Medium,
                 "bin/models/model-m.gguf"},
        FindCase{"other_tier_ignored", {kLocal + "models/model-s.gguf"}, {}, ModelTier::Medium, nullptr},
        FindCase{"legacy_models_main_small", {"bin/models/main.gguf", "bin/main.gguf"}, {}, ModelTier::Small,
                 "bin/models/main.gguf"},
        FindCase{"legacy_main_medium", {"bin/main.gguf"}, {}, ModelTier::Medium, "bin/main.gguf"},
        FindCase{"legacy_main_small", {"bin/main.gguf"}, {}, ModelTier::Small, "bin/main.gguf"},
        FindCase{"local_legacy_not_a_candidate", {kLocal + "models/main.gguf"}, {}, ModelTier::Small, nullptr},
        FindCase{"folder_counts", {}, {kLocal + "models/model-s.gguf"}, ModelTier::Small,
                 "data/ru.quorvex.local/models/model-s.gguf"}),
    [](const auto& info) { return std::string(info.param.name); });

// An unresolvable AppLocalData is skipped, so the search falls through to bin/main.gguf. With
// Executable also unresolvable the result is empty rather than an error.
TEST(FindMainModelFile, UnresolvableFolderIsSkipped) {
  TempDir tmp;
  auto* app = new ModelTestShell(tmp.path);
  write_file(app->local("models/model-s.gguf"), "x");
  write_file(tmp.path / "bin/main.gguf", "x");
  app->make_unresolvable(BaseDir::AppLocalData);
  EXPECT_EQ(find_main_model_file(*app, ModelTier::Small), tmp.path / "bin/main.gguf");
  app->make_unresolvable(BaseDir::Executable);
  EXPECT_FALSE(find_main_model_file(*app, ModelTier::Small));
}

struct TierStateCase {
  const char* name;
  uint64_t memory;
  const char* settings;
  std::vector<std::string> files;
  json expected;
};

class GetModelTierState : public ::testing::TestWithParam<TierStateCase> {};

TEST_P(GetModelTierState, Answers) {
  TempDir tmp;
  auto* app = new ModelTestShell(tmp.path);
  app->fake_env().set_total_physical_memory(GetParam().memory);
  if (GetParam().settings) write_file(app->local("settings.json"), GetParam().settings);
  for (const auto& f : GetParam().files) write_file(tmp.path / f, "x");
  auto answer = get_model_tier_state(*app);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, GetParam().expected);
}

// ramGb is memory rounded down to whole GiB: 8 GiB minus 4096 bytes gives 7. mediumAllowed is true
// in every case, even at 0 bytes. A legacy bin/main.gguf is a candidate for both tiers, so both
// count as downloaded. A set tier makes auto false, and a model-m file marks only medium.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetModelTierState,
    ::testing::Values(
        TierStateCase{"fresh_8gib", 8 * kGiB - 4096, nullptr, {},
                      json{{"current", "small"}, {"auto", true}, {"mediumAllowed", true},
                           {"smallDownloaded", false}, {"mediumDownloaded", false}, {"ramGb", 7}}},
        TierStateCase{"legacy_next_to_executable", 16 * kGiB, nullptr, {"bin/main.gguf"},
                      json{{"current", "medium"}, {"auto", true}, {"mediumAllowed", true},
                           {"smallDownloaded", true}, {"mediumDownloaded", true}, {"ramGb", 16}}},
        TierStateCase{"set_small_with_medium_file", 32 * kGiB, R"({"modelTier":"small"})",
                      {kLocal + "models/model-m.gguf"},
                      json{{"current", "small"}, {"auto", false}, {"mediumAllowed", true},
                           {"smallDownloaded", false}, {"mediumDownloaded", true}, {"ramGb", 32}}},
        TierStateCase{"failed_memory_query", 0, nullptr, {},
                      json{{"current", "small"}, {"auto", true}, {"mediumAllowed", true},
                           {"smallDownloaded", false}, {"mediumDownloaded", false}, {"ramGb", 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GetModelTierState, KeysInDeclaredOrder) {
  TempDir tmp;
  auto* app = new ModelTestShell(tmp.path);
  app->fake_env().set_total_physical_memory(8 * kGiB);
  // The answer as the page receives it: serialised by the shell's JSON type.
  EXPECT_EQ(get_model_tier_state(*app)->dump(),
            R"({"current":"small","auto":true,"mediumAllowed":true,"smallDownloaded":false,)"
            R"("mediumDownloaded":false,"ramGb":8})");
}

}  // namespace
}  // namespace vestrion
