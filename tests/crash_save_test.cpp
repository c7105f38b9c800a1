// A save cut off at any moment leaves the document whole, for each stored document: a child
// process saves numbered texts through the dispatcher in a loop and is killed with SIGKILL; after
// every kill the document must be exactly one of the texts, later kills never go back to older
// ones, and a fresh shell (the next start) loads exactly that text.
//   - Timed: kills at seeded random moments. Some must be seen to land inside a save, or the test
//     has proved nothing. VESTRION_CRASH_KILLS sets their number (scripts/crash-save.sh runs many).
//     Only these kills land while a save writes: a document given its name before its text is
//     whole (renamed first, then written) is seen cut short here and nowhere else.
//   - At an open: the kill lands the instant the child opens its n-th file in the data folder
//     (seeded n), so which saves were whole is known exactly: each save opens its temporary file,
//     then, after the rename, the folder to sync it. These kills land only before a save has written
//     anything or once its text has taken the document's name.
// VESTRION_CRASH_SEED replaces the seed (it is printed with every failure).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "in_process_shell.h"
#include "crash_seed.h"
#include "support/open_trap.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

struct Document {
  const char* name;
  const char* file;
  const char* save;
  const char* load;
};

// Text number i: its number on the first line, then a body whose size varies from a few bytes to
// about 2 MiB, so that kills land in the middle of writes of every size.
std::string numbered_text(long i) {
  std::string text = std::to_string(i) + "\n";
  const size_t size = (static_cast<size_t>(i) * 7919u) % (2u << 20);
  text.reserve(text.size() + size);
  for (size_t k = 0; k < size; ++k) text += static_cast<char>('a' + (i + k) % 26);
  return text;
}

[[noreturn]] void save_forever(const Document& doc, const fs::path& local_data, long first) {
  testing::InProcessShell app(local_data);
  for (long i = first;; ++i) {
    const json answer = testing::invoke(app, doc.save, json{{"data", numbered_text(i)}});
    if (!answer.contains("ok")) _exit(3);
  }
}

int kill_count() {
  const char* env = std::getenv("VESTRION_CRASH_KILLS");
  return env != nullptr ? std::atoi(env) : 20;
}

class CrashSave : public ::testing::TestWithParam<Document> {
 protected:
  fs::path local() { return dir.path / "ru.quorvex.local"; }
  fs::path document() { return local() / GetParam().file; }
  fs::path temp() { return local() / (std::string(GetParam().file) + ".tmp"); }

  pid_t start_saving(long first) {
    const pid_t child = fork();
    if (child == 0) save_forever(GetParam(), local(), first);
    return child;
  }

  // The number of the text the document holds, after checking that it is one whole text and that
  // a fresh shell loads exactly it; -1 when there is no document yet.
  long whole_text_number(int round) {
    const json loaded = testing::invoke(*std::make_unique<testing::InProcessShell>(local()), GetParam().load, json::object());
    if (!fs::exists(document())) {
      EXPECT_EQ(loaded, (json{{"ok", ""}})) << "round " << round;
      return -1;
    }
    const std::string text = read_file(document());
    const long number = std::atol(text.substr(0, text.find('\n')).c_str());
    EXPECT_EQ(text, numbered_text(number)) << "round " << round << ": the document is not one whole text";
    EXPECT_EQ(loaded, (json{{"ok", text}})) << "round " << round << ": the next start loads something else";
    return number;
  }

  TempDir dir;
};

TEST_P(CrashSave, KilledSavesLeaveTheOldOrTheNewTextWhole) {
  SCOPED_TRACE(testing::crash_seed_trace());
  std::mt19937 rng(testing::crash_seed());
  // A busy machine may need longer than usual for one save: a round without a new text doubles the
  // longest wait before the kill and a round with one halves it again, so the waits follow the
  // machine's pace and saves keep getting through whatever the load.
  constexpr int kShortestMaxDelayUs = 60000;
  int max_delay_us = kShortestMaxDelayUs;

  long last = -1;
  int changed = 0;
  // The temporary file exists only between a save's start and its rename. One left by an earlier
  // round stays until the next save replaces it, so only a new content counts as a kill inside.
  std::optional<std::string> temp_text;
  int inside_save = 0;
  const int kills = kill_count();
  for (int round = 0; round < kills; ++round) {
    const pid_t child = start_saving(last + 1);
    ASSERT_GE(child, 0);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_delay_us)(rng)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself: " << status;

    std::optional<std::string> now_temp;
    if (fs::exists(temp())) now_temp = read_file(temp());
    if (now_temp && now_temp != temp_text) ++inside_save;
    temp_text = std::move(now_temp);

    const long number = whole_text_number(round);
    if (HasFatalFailure()) return;
    if (number == -1) {
      ASSERT_EQ(last, -1) << "the document vanished after text " << last;
      max_delay_us = std::min(max_delay_us * 2, 2000000);
      continue;
    }
    ASSERT_GE(number, last) << "round " << round << ": the document went back to an older text";
    if (number != last) {
      ++changed;
      max_delay_us = std::max(max_delay_us / 2, kShortestMaxDelayUs);
    } else {
      max_delay_us = std::min(max_delay_us * 2, 2000000);
    }
    last = number;
  }
  // The test proves nothing unless saves got through between kills and some kills cut one off. How
  // many get through depends on the machine's load, so only a few are asked for: the checks above
  // are what the test is about.
  EXPECT_GE(changed, 2);
  EXPECT_GT(inside_save, 0) << "no kill landed inside a save";
}

TEST_P(CrashSave, AKillAtAnyOpenLeavesExactlyTheLastWholeSave) {
  SCOPED_TRACE(testing::crash_seed_trace());
  std::mt19937 rng(testing::crash_seed());
  fs::create_directories(local());
  testing::OpenTrap trap({local()});
  if (!trap.usable()) GTEST_SKIP() << "fanotify is not allowed here: " << trap.why();

  long last = -1;
  for (int round = 0; round < 8; ++round) {
    // Opens 1, 3, 5... create the temporary files of saves 1, 2, 3...; opens 2, 4, 6... open the
    // folder to sync the rename of saves 1, 2, 3.
    const int n = std::uniform_int_distribution<int>(1, 8)(rng);
    trap.arm([n, count = 0](const fs::path&) mutable { return ++count == n; });
    const pid_t child = start_saving(last + 1);
    ASSERT_GE(child, 0);
    const auto fired = trap.wait_fired(std::chrono::seconds(60));
    if (!fired) kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(fired) << "round " << round << ": the child never made open " << n;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself: " << status;
    const fs::path expected_open = n % 2 == 1 ? temp() : local();
    EXPECT_EQ(*fired, expected_open) << "round " << round << ", open " << n;

    if (n >= 2) last += n / 2;
    EXPECT_EQ(whole_text_number(round), last) << "round " << round << ", killed at open " << n;
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, CrashSave,
                         ::testing::Values(Document{"Profile", "profile.json", "save_profile", "load_profile"},
                                           Document{"Settings", "settings.json", "save_settings", "load_settings"},
                                           Document{"Conversations", "conversations.json", "save_conversations",
                                                    "load_conversations"}),
                         [](const ::testing::TestParamInfo<Document>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vestrion
