// A save cut off at any moment leaves the document whole: a child process saves numbered texts
// through the dispatcher in a loop and is killed with SIGKILL at random moments; after every kill
// the document must be exactly one of the texts, and later kills never go back to older ones. Some
// kills must be seen to land inside a save, or the test has proved nothing.
// VESTRION_CRASH_KILLS sets the number of kills (scripts/crash-save.sh runs many).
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
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Text number i: its number on the first line, then a body whose size varies from a few bytes to
// about 2 MiB, so that kills land in the middle of writes of every size.
std::string numbered_text(long i) {
  std::string text = std::to_string(i) + "\n";
  const size_t size = (static_cast<size_t>(i) * 7919u) % (2u << 20);
  text.reserve(text.size() + size);
  for (size_t k = 0; k < size; ++k) text += static_cast<char>('a' + (i + k) % 26);
  return text;
}

[[noreturn]] void save_forever(const fs::path& local_data, long first) {
  testing::InProcessShell app(local_data);
  for (long i = first;; ++i) {
    const json answer = testing::invoke(app, "save_profile", json{{"data", numbered_text(i)}});
    if (!answer.contains("ok")) _exit(3);
  }
}

int kill_count() {
  const char* env = std::getenv("VESTRION_CRASH_KILLS");
  return env != nullptr ? std::atoi(env) : 20;
}

TEST(CrashSave, KilledSavesLeaveTheOldOrTheNewTextWhole) {
  TempDir dir;
  const fs::path local = dir.path / "ru.quorvex.local";
  const fs::path document = local / "profile.json";
  const fs::path temp = local / "profile.json.tmp";
  std::mt19937 rng(std::random_device{}());
  // A busy machine may need longer than usual for one save: a round without a new text doubles the
  // longest wait before the kill, so saves keep getting through whatever the load.
  int max_delay_us = 60000;

  long last = -1;
  int changed = 0;
  // The temporary file exists only between a save's start and its rename. One left by an earlier
  // round stays until the next save replaces it, so only a new content counts as a kill inside.
  std::optional<std::string> temp_text;
  int inside_save = 0;
  const int kills = kill_count();
  for (int round = 0; round < kills; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever(local, last + 1);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_delay_us)(rng)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended by itself: " << status;

    std::optional<std::string> now_temp;
    if (fs::exists(temp)) now_temp = read_file(temp);
    if (now_temp && now_temp != temp_text) ++inside_save;
    temp_text = std::move(now_temp);

    if (!fs::exists(document)) {
      ASSERT_EQ(last, -1) << "the document vanished after text " << last;
      max_delay_us = std::min(max_delay_us * 2, 2000000);
      continue;
    }
    const std::string text = read_file(document);
    const long number = std::atol(text.substr(0, text.find('\n')).c_str());
    ASSERT_EQ(text, numbered_text(number)) << "round " << round << ": the document is not one whole text";
    ASSERT_GE(number, last) << "round " << round << ": the document went back to an older text";
    if (number != last) {
      ++changed;
      max_delay_us = 60000;
    } else {
      max_delay_us = std::min(max_delay_us * 2, 2000000);
    }
    last = number;
  }
  // The test proves nothing unless the saves got through between kills and some kills cut one off.
  EXPECT_GT(changed, kills / 4);
  EXPECT_GT(inside_save, 0) << "no kill landed inside a save";
}

}  // namespace
}  // namespace vestrion
