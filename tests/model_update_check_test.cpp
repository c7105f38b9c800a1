/*
 * Tests check_model_update, which compares the installed model of the effective tier with the
 * server's model-manifest.json. A newer model is announced through a "model-update-available"
 * event, and get_model_update keeps the announcement. Cases combine an old .source record, a model
 * file in AppLocalData or Resource, and a manifest. They then check the event, the stored
 * announcement and the record left behind. Digests are real SHA-256 texts of the generated models,
 * put in place of text marks when a case runs. ModelFixture supplies the loopback server and
 * points the environment's base URL at it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "model_test_shell.h"
#include "models/model_commands.h"
#include "models/update_check.h"
#include "net/download.h"

namespace vestrion {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Converts through unsigned char, because passing a negative char to std::toupper is undefined
// behaviour.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The cases name the two models' digests by these marks; a test replaces them with the digests,
// which are computed only when a test needs them, never when the program starts.
const std::string kLocalDigest = "<digest of chat.gguf>";
const std::string kOtherDigest = "<digest of chat-b.gguf>";

// The digests are computed once, on the first call. Every occurrence of a mark is replaced. The
// upper-case mark gets the upper-case digest, so a case written with upper(kLocalDigest) receives
// the real digest in capitals.
std::string with_digests(std::string text) {
  static const std::string local = digest_of(kChatModel);
  static const std::string other = digest_of(kOtherChatModel);
  static const std::string upper_mark = upper(kLocalDigest);
  static const std::string upper_local = upper(local);
  for (const auto& [mark, digest] : {std::pair{&kLocalDigest, &local}, std::pair{&kOtherDigest, &other},
                                     std::pair{&upper_mark, &upper_local}})
    for (size_t at; (at = text.find(*mark)) != std::string::npos;) text.replace(at, mark->size(), *digest);
  return text;
}
// An absent text stays absent, so optional case fields pass through unchanged.
std::optional<std::string> with_digests(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return with_digests(*text);
}

// Builds small-tier record text in written key order; file and hash are inserted without escaping.
std::string record(const std::string& file, const std::string& hash) {
  return R"({"tier":"small","file":")" + file + R"(","hash":")" + hash + R"("})";
}

struct CheckCase {
  const char* name;
  std::optional<std::string> old_record;   // models/model-s.source in AppLocalData
  bool local_file;                          // chat.gguf as models/model-s.gguf in AppLocalData
  bool resource_file;                       // chat.gguf as models/model-s.gguf in Resource
  std::optional<std::string> manifest;      // nullopt: the server has none (404)
  std::optional<std::string> announced;     // the event's text
  std::optional<std::string> record_after;  // nullopt: no record file
};

class CheckModelUpdate : public ModelFixture, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckModelUpdate, ComparesWithTheManifest) {
  const auto& c = GetParam();
  const auto old_record = with_digests(c.old_record);
  const auto manifest = with_digests(c.manifest);
  const auto announced = with_digests(c.announced);
  const auto record_after = with_digests(c.record_after);
  fs::create_directories(app.local("models"));
  if (old_record) write_file(app.local("models/model-s.source"), *old_record);
  if (c.local_file) fs::copy_file(kChatModel, app.local("models/model-s.gguf"));
  if (c.resource_file) {
    fs::create_directories(app.dir(BaseDir::Resource) / "models");
    fs::copy_file(kChatModel, app.dir(BaseDir::Resource) / "models/model-s.gguf");
  }
  if (manifest) write_file(server.dir() / "model-manifest.json", *manifest);

  // The manifest keys "small" and "small-h" carry the file name and digest; "medium" and
  // "medium-h" are the medium counterparts.
  check_model_update(app);

  auto events = app.payloads("model-update-available");
  if (announced) {
    EXPECT_EQ(events, std::vector<json>{json(*announced)});
    EXPECT_EQ(*get_model_update(app), json(*announced));
  } else {
    EXPECT_TRUE(events.empty()) << events[0];
    EXPECT_EQ(*get_model_update(app), json(nullptr));
  }
  if (record_after)
    EXPECT_EQ(read_file(app.local("models/model-s.source")), *record_after);
  else
    EXPECT_FALSE(fs::exists(app.local("models/model-s.source")));
}

// With no manifest or a malformed one, nothing is announced and the record is kept. Digests are
// compared ignoring case but not a trailing blank, and the announcement is the manifest's own
// digest text. A record with a hash is compared without reading the model file. Without a record,
// or without a hash in it, only the AppLocalData file is hashed, and a record is written. That
// record uses the manifest file name when it is valid and model-s.gguf otherwise. A file only in
// Resource gets no record.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckModelUpdate,
    ::testing::Values(
        CheckCase{"no_manifest", record("model-s.gguf", "ab"), false, false, std::nullopt, std::nullopt,
                  record("model-s.gguf", "ab")},
        CheckCase{"malformed_manifest", record("model-s.gguf", "ab"), false, false, R"({"small-h":"cd",})",
                  std::nullopt, record("model-s.gguf", "ab")},
        CheckCase{"same_digest_other_case", record("model-s.gguf", kLocalDigest), false, false,
                  json{{"small-h", upper(kLocalDigest)}}.dump(), std::nullopt, record("model-s.gguf", kLocalDigest)},
        CheckCase{"digest_with_trailing_blank", record("model-s.gguf", kLocalDigest), false, false,
                  json{{"small-h", kLocalDigest + " "}}.dump(), kLocalDigest + " ", record("model-s.gguf", kLocalDigest)},
        CheckCase{"record_digest_differs_file_not_read", record("model-s.gguf", kLocalDigest), false, false,
                  json{{"small", "v2.gguf"}, {"small-h", kOtherDigest}}.dump(), kOtherDigest,
                  record("model-s.gguf", kLocalDigest)},
        CheckCase{"no_record_same_digest_hashes_and_records", std::nullopt, true, false,
                  json{{"small-h", kLocalDigest}}.dump(), std::nullopt, record("model-s.gguf", kLocalDigest)},
        CheckCase{"record_without_hash_hashes_with_manifest_name", R"({"tier":"small","file":"old.gguf"})", true,
                  false, json{{"small", "v2.gguf"}, {"small-h", kOtherDigest}}.dump(), kOtherDigest,
                  record("v2.gguf", kLocalDigest)},
        CheckCase{"no_record_rejected_name_records_default", std::nullopt, true, false,
                  json{{"small", "a/v2.gguf"}, {"small-h", kLocalDigest}}.dump(), std::nullopt,
                  record("model-s.gguf", kLocalDigest)},
        CheckCase{"resource_file_only", std::nullopt, false, true, json{{"small-h", kOtherDigest}}.dump(),
                  std::nullopt, std::nullopt},
        CheckCase{"no_digest_new_name", record("model-s.gguf", kLocalDigest), false, false,
                  json{{"small", "model-s-v3.gguf"}}.dump(), "model-s-v3.gguf", record("model-s.gguf", kLocalDigest)},
        CheckCase{"no_digest_same_name", record("model-s.gguf", kLocalDigest), false, false,
                  json{{"small", "model-s.gguf"}}.dump(), std::nullopt, record("model-s.gguf", kLocalDigest)},
        CheckCase{"no_digest_rejected_name", record("model-s.gguf", kLocalDigest), false, false,
                  json{{"small", "../model-s-v3.gguf"}}.dump(), std::nullopt, record("model-s.gguf", kLocalDigest)},
        CheckCase{"no_digest_no_old_record", std::nullopt, true, false, json{{"small", "model-s-v3.gguf"}}.dump(),
                  std::nullopt, record("model-s-v3.gguf", kLocalDigest)},
        CheckCase{"other_tier_digest_ignored", record("model-s.gguf", kLocalDigest), false, false,
                  json{{"medium-h", kOtherDigest}}.dump(), std::nullopt, record("model-s.gguf", kLocalDigest)}),
    [](const auto& info) { return std::string(info.param.name); });

// 32 GiB makes the tier Medium, so only model-m.source and the "medium" keys count. "aa" against
// "AA" is no update, even though the small digests differ both times.
TEST_F(CheckModelUpdate, MediumTierUsesItsOwnRecordAndKeys) {
  env().set_total_physical_memory(32 * kGiB);
  fs::create_directories(app.local("models"));
  write_file(app.local("models/model-m.source"), R"({"tier":"medium","file":"model-m.gguf","hash":"aa"})");
  write_file(app.local("models/model-s.source"), with_digests(record("model-s.gguf", kOtherDigest)));
  serve_manifest(json{{"small-h", "bb"}, {"medium-h", "AA"}});
  check_model_update(app);
  EXPECT_TRUE(app.payloads("model-update-available").empty());
  serve_manifest(json{{"small-h", "aa"}, {"medium-h", "cc"}});
  check_model_update(app);
  EXPECT_EQ(app.payloads("model-update-available"), std::vector<json>{json("cc")});
}

// Throwing while holding pending_update poisons it. The announcement is still emitted, but
// get_model_update then answers null.
TEST_F(CheckModelUpdate, PoisonedPendingUpdateStillSendsTheEvent) {
  try {
    auto guard = state().pending_update.lock();
    throw std::runtime_error("a task failed holding the pending update");
  } catch (const std::runtime_error&) {
  }
  notify_model_update(app, "abc");
  EXPECT_EQ(app.payloads("model-update-available"), std::vector<json>{json("abc")});
  EXPECT_EQ(*get_model_update(app), json(nullptr));
}

// Only the latest announcement is kept.
TEST_F(CheckModelUpdate, LaterAnnouncementReplacesTheEarlierOne) {
  notify_model_update(app, "first");
  notify_model_update(app, "second");
  EXPECT_EQ(*get_model_update(app), json("second"));
}

}  // namespace
}  // namespace vestrion
