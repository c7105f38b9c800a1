#include "documents/documents.h"

#include <optional>

#include <gtest/gtest.h>

#include "in_process_shell.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using testing::Headless;
using testing::InProcessShell;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Document {
  const char* file;
  const char* load;
  const char* save;
};
constexpr Document kDocuments[] = {
    {"profile.json", "load_profile", "save_profile"},
    {"settings.json", "load_settings", "save_settings"},
    {"conversations.json", "load_conversations", "save_conversations"},
};

json ok(json value) { return json{{"ok", std::move(value)}}; }
json fail(std::string text) { return json{{"err", std::move(text)}}; }

json without_id(json answer) {
  answer.erase("id");
  return answer;
}

// ---- Through the headless driver ----

// The driver starts at the first call, so a test lays out the disk before anything runs.
class Documents : public ::testing::Test {
 protected:
  fs::path local() const { return home.path / "ru.quorvex.local"; }
  json call(const std::string& cmd, json args = json::object()) {
    if (!driver) driver.emplace(home.path);
    return without_id(driver->call(cmd, std::move(args)));
  }

  TempDir home;
  std::optional<Headless> driver;
};

TEST_F(Documents, FirstStartLoadsEmptyTextsAndTheFirstSaveCreatesTheFolder) {
  for (const auto& doc : kDocuments) EXPECT_EQ(call(doc.load), ok("")) << doc.load;
  for (const auto& doc : kDocuments) EXPECT_FALSE(fs::exists(local() / doc.file));
  EXPECT_EQ(call("save_conversations", {{"data", "[]"}}), ok(nullptr));
  EXPECT_EQ(read_file(local() / "conversations.json"), "[]");
}

TEST_F(Documents, EveryTextComesBackExactlyAsSaved) {
  const std::string large(3 << 20, 'x');
  const std::string texts[] = {
      "",
      "not json {",
      "[1, 2, 3]",
      R"({"fullName":"Иван Петров","goal":"накопить 💶"})",
      "\xEF\xBB\xBF{\"modelTier\":\"small\"}",  // a byte-order mark is kept
      std::string("line\r\nbreak\ttab\0nul", 19),
      large,
  };
  for (const auto& doc : kDocuments) {
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(doc.file) + " <- " + text.substr(0, 40));
      EXPECT_EQ(call(doc.save, {{"data", text}}), ok(nullptr));
      EXPECT_EQ(read_file(local() / doc.file), text);
      EXPECT_FALSE(fs::exists(local() / (std::string(doc.file) + ".tmp")));
      EXPECT_EQ(call(doc.load), ok(text));
    }
  }
  // The documents are separate files.
  EXPECT_EQ(call("save_profile", {{"data", "P"}}), ok(nullptr));
  EXPECT_EQ(call("load_settings"), ok(large));
}

TEST_F(Documents, InvalidUtf8OnDiskFailsTheLoadAndIsLeftAlone) {
  const std::string bad = "{\"a\":\"\xD0\"}";  // a lone lead byte of a Cyrillic letter
  for (const auto& doc : kDocuments) {
    const fs::path path = local() / doc.file;
    write_file(path, bad);
    EXPECT_EQ(call(doc.load), fail("read(" + path.string() + "): stream did not contain valid UTF-8"));
    EXPECT_EQ(read_file(path), bad);
  }
}

TEST_F(Documents, StaleTemporaryFileDoesNotDisturbTheNextSave) {
  write_file(local() / "profile.json.tmp", std::string(10000, '#'));
  EXPECT_EQ(call("save_profile", {{"data", "new"}}), ok(nullptr));
  EXPECT_EQ(read_file(local() / "profile.json"), "new");
  EXPECT_EQ(call("load_profile"), ok("new"));
}

// The tests run as root, who ignores permission bits, so each failure is made by putting a
// folder or a file where the save needs the other.
TEST_F(Documents, FailedSavesNameTheStepAndKeepTheOldDocument) {
  for (const auto& doc : kDocuments) {
    SCOPED_TRACE(doc.file);
    const fs::path path = local() / doc.file;
    const fs::path temp = path.string() + ".tmp";
    write_file(path, "old");

    fs::create_directory(temp);
    EXPECT_EQ(call(doc.save, {{"data", "new"}}), fail("write(" + temp.string() + "): Is a directory (os error 21)"));
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(call(doc.load), ok("old"));
    fs::remove(temp);
  }
}

TEST_F(Documents, DocumentPathThatIsAFolder) {
  const fs::path path = local() / "settings.json";
  const fs::path temp = local() / "settings.json.tmp";
  fs::create_directories(path / "inside");
  EXPECT_EQ(call("load_settings"), fail("read(" + path.string() + "): Is a directory (os error 21)"));
  EXPECT_EQ(call("save_settings", {{"data", "new"}}),
            fail("rename(" + temp.string() + " -> " + path.string() + "): Is a directory (os error 21)"));
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_FALSE(fs::exists(temp));  // a failed save takes its bytes back
}

TEST_F(Documents, AppLocalDataThatIsAFile) {
  write_file(local(), "not a folder");
  for (const auto& doc : kDocuments) {
    const fs::path path = local() / doc.file;
    EXPECT_EQ(call(doc.load), fail("read(" + path.string() + "): Not a directory (os error 20)"));
    EXPECT_EQ(call(doc.save, {{"data", "x"}}),
              fail("create_dir_all(" + local().string() + "): File exists (os error 17)"));
  }
  EXPECT_EQ(read_file(local()), "not a folder");
}

TEST(DocumentsFolder, FolderAboveAppLocalDataThatIsAFile) {
  TempDir root;
  write_file(root.path / "file", "x");
  const fs::path home = root.path / "file" / "data";
  Headless driver(home);
  EXPECT_EQ(without_id(driver.call("save_profile", {{"data", "x"}})),
            fail("create_dir_all(" + (home / "ru.quorvex.local").string() + "): Not a directory (os error 20)"));
  EXPECT_EQ(without_id(driver.call("load_profile")),
            fail("read(" + (home / "ru.quorvex.local" / "profile.json").string() + "): Not a directory (os error 20)"));
}

// A page that read the conversations before someone else wrote them may not write its older copy
// over theirs: the save names the revision it read, and a revision that is no longer the file's is
// refused with nothing written. The revision is the SHA-256 of the bytes, so the format is untouched.
TEST_F(Documents, ConversationsSaveIsRefusedWhenTheFileChangedSinceThePageReadIt) {
  const fs::path path = local() / "conversations.json";
  const std::string empty_revision = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(document_revision(""), empty_revision);
  // No file yet: the page read "", whose revision a first save names.
  EXPECT_EQ(call("save_conversations", {{"data", "first"}, {"revision", empty_revision}}), ok(nullptr));
  const std::string first = document_revision("first");
  EXPECT_EQ(call("save_conversations", {{"data", "second"}, {"revision", first}}), ok(nullptr));
  // A page still holding "first" (a page that was replaced, a reload) is refused.
  EXPECT_EQ(call("save_conversations", {{"data", "stale copy"}, {"revision", first}}), fail(kStaleRevision));
  EXPECT_EQ(call("save_conversations", {{"data", "stale copy"}, {"revision", ""}}), fail(kStaleRevision));
  EXPECT_EQ(read_file(path), "second");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  // Written by hand or by an older version in between: refused as well.
  write_file(path, "by hand");
  EXPECT_EQ(call("save_conversations", {{"data", "x"}, {"revision", document_revision("second")}}), fail(kStaleRevision));
  EXPECT_EQ(call("save_conversations", {{"data", "x"}, {"revision", document_revision("by hand")}}), ok(nullptr));
  // Without a revision (the older page's way) the save replaces whatever is there.
  EXPECT_EQ(call("save_conversations", {{"data", "plain"}}), ok(nullptr));
  EXPECT_EQ(call("load_conversations"), ok("plain"));
  EXPECT_EQ(call("save_conversations", {{"data", "y"}, {"revision", 5}}),
            fail("invalid args `revision` for command `save_conversations`: invalid type: integer `5`, expected a string"));
}

// A file the page cannot read (here not UTF-8) is copied aside byte for byte before it is replaced.
TEST_F(Documents, UnreadableDocumentsAreKeptAsideUnderANameOfTheirOwn) {
  const std::string cp1251 = "{\"goal\":\"\xCD\xE0\xEA\xEE\xEF\xE8\xF2\xFC\"}";
  for (const auto& [name, file] : {std::pair{"profile", "profile.json"}, std::pair{"settings", "settings.json"},
                                   std::pair{"conversations", "conversations.json"}}) {
    SCOPED_TRACE(name);
    write_file(local() / file, cp1251);
    const json first = call("keep_document_copy", {{"document", name}});
    const json second = call("keep_document_copy", {{"document", name}});
    ASSERT_TRUE(first.contains("ok") && second.contains("ok")) << first << second;
    const fs::path a = first["ok"].get<std::string>();
    const fs::path b = second["ok"].get<std::string>();
    EXPECT_NE(a, b);
    for (const fs::path& copy : {a, b}) {
      EXPECT_EQ(copy.parent_path(), local());
      EXPECT_EQ(copy.filename().string().rfind(std::string(file) + ".unreadable-", 0), 0u) << copy;
      EXPECT_EQ(read_file(copy), cp1251);
    }
    EXPECT_EQ(read_file(local() / file), cp1251);
  }
  EXPECT_EQ(call("keep_document_copy", {{"document", "models"}}), fail("unknown document: models"));
  fs::remove(local() / "profile.json");
  EXPECT_EQ(call("keep_document_copy", {{"document", "profile"}}),
            fail("nothing to keep: " + (local() / "profile.json").string() + " does not exist"));
}

// ---- In process ----

TEST(DocumentsInProcess, UnresolvableAppLocalDataIsReportedAndNothingIsWritten) {
  auto app = InProcessShell::unresolvable("no home folder");
  const std::string text = "cannot resolve AppLocalData path: no home folder";
  EXPECT_EQ(profile_path(*app).error(), text);
  EXPECT_EQ(settings_path(*app).error(), text);
  EXPECT_EQ(conversations_path(*app).error(), text);
  EXPECT_EQ(load_profile(*app).error(), text);
  EXPECT_EQ(save_settings(*app, "x").error(), text);
  // The argument is read before the path: an ill-typed one is reported first.
  EXPECT_EQ(testing::invoke(*app, "save_conversations", json{{"data", 1}})["err"],
            "invalid args `data` for command `save_conversations`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(testing::invoke(*app, "load_conversations", json::object()), fail(text));
}

TEST(DocumentsInProcess, PathsJoinTheFileNameToAppLocalDataWithoutTouchingTheDisk) {
  InProcessShell app("/nonexistent/place");
  EXPECT_EQ(*profile_path(app), fs::path("/nonexistent/place/profile.json"));
  EXPECT_EQ(*settings_path(app), fs::path("/nonexistent/place/settings.json"));
  EXPECT_EQ(*conversations_path(app), fs::path("/nonexistent/place/conversations.json"));
  EXPECT_FALSE(fs::exists("/nonexistent"));
}

// Which bytes count as UTF-8 decides between a text and "stream did not contain valid UTF-8".
TEST(DocumentsInProcess, Utf8IsCheckedStrictly) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xD0\x9F\xD1\x80\xD0\xB8", true},           // Cyrillic
      {"\xE2\x82\xBD", true},                        // three bytes
      {"\xF0\x9F\x92\xB6", true},                    // four bytes
      {"\xF4\x8F\xBF\xBF", true},                    // U+10FFFF
      {"\xEF\xBB\xBF", true},                        // byte-order mark
      {std::string("a\0b", 3), true},                // NUL is text
      {"\x80", false},                               // continuation byte first
      {"\xC0\x80", false},                           // overlong NUL
      {"\xC1\xBF", false},                           // overlong
      {"\xE0\x80\xAF", false},                       // overlong in three bytes
      {"\xED\xA0\x80", false},                       // surrogate
      {"\xF0\x8F\xBF\xBF", false},                   // overlong in four bytes
      {"\xF4\x90\x80\x80", false},                   // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"ok\xE2\x82", false},                         // cut at the end
      {"\xD0 ", false},                              // lead byte followed by ASCII
  };
  TempDir dir;
  const fs::path path = dir.path / "doc.json";
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    auto text = read_document(path);
    if (c.valid) {
      ASSERT_TRUE(text.ok()) << ::testing::PrintToString(c.bytes) << text.error();
      EXPECT_EQ(*text, c.bytes);
    } else {
      ASSERT_FALSE(text.ok()) << ::testing::PrintToString(c.bytes);
      EXPECT_EQ(text.error(), "read(" + path.string() + "): stream did not contain valid UTF-8");
    }
  }
}

// Error texts travel to the page as JSON strings, so a path that is not UTF-8 is shown lossily.
TEST(DocumentsInProcess, PathThatIsNotUtf8IsShownWithReplacementCharacters) {
  TempDir dir;
  const fs::path folder = dir.path / "caf\xE9";
  write_file(folder, "a file where the folder should be");
  auto saved = write_document(folder / "profile.json", "x");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(),
            "create_dir_all(" + dir.path.string() + "/caf\xEF\xBF\xBD" + "): File exists (os error 17)");
}

TEST(DocumentsInProcess, SaveCreatesEveryMissingFolder) {
  TempDir dir;
  const fs::path path = dir.path / "a" / "b" / "c" / "settings.json";
  ASSERT_TRUE(write_document(path, "{}").ok());
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_EQ(*read_document(path), "{}");
}

}  // namespace
}  // namespace vestrion
