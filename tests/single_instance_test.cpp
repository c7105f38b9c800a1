// One process per data folder. Two processes on one folder truncate each other's ".part" and
// ".tmp" files and rename them under each other; the second start must end before it touches
// anything, and the lock must not outlive its holder (a killed one, or one whose launched
// program still runs).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/run.h"
#include "base/env.h"
#include "base/folder_lock.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

using Outcome = FolderLock::Outcome;

const std::vector<std::string> kNoServer = {"VESTRION_TEST_MODEL_BASE_URL=http://127.0.0.1:9/"};

TEST(FolderLock, OneHolderAtATimeAndARefusalChangesNothing) {
  TempDir tmp;
  const fs::path folder = tmp.path / "a" / "data";
  auto first = lock_folder(folder, "instance.lock");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->outcome, Outcome::Taken);
  const auto before = folder_snapshot(folder);
  // Another open of the file is another holder, even in this process.
  auto second = lock_folder(folder, "instance.lock");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->outcome, Outcome::HeldByAnother);
  EXPECT_FALSE(second->fd.ok());
  EXPECT_EQ(folder_snapshot(folder), before);
  first->fd.close();
  auto third = lock_folder(folder, "instance.lock");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->outcome, Outcome::Taken);
}

TEST(FolderLock, AProgramLaunchedByTheHolderDoesNotKeepTheFolder) {
  TempDir tmp;
  auto held = lock_folder(tmp.path, kInstanceLockName);
  ASSERT_TRUE(held && held->outcome == Outcome::Taken);
  // A browser opened through the system's handler typically outlives the program.
  SystemEnv env("http://127.0.0.1:9/");
  ASSERT_TRUE(env.launch({"sleep", "1"}));
  held->fd.close();
  auto again = lock_folder(tmp.path, kInstanceLockName);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->outcome, Outcome::Taken);
}

TEST(FolderLock, ErrorsNameTheFailingCall) {
  TempDir tmp;
  write_file(tmp.path / "file", "x");
  auto under_file = lock_folder(tmp.path / "file" / "data", kInstanceLockName);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(),
            "create_dir_all(" + (tmp.path / "file" / "data").string() + "): Not a directory (os error 20)");
  // A link in the lock's place could point anywhere: it is not followed, and the owner file
  // claims the folder instead.
  fs::create_symlink(tmp.path / "elsewhere", tmp.path / kInstanceLockName);
  auto through_link = lock_folder(tmp.path, kInstanceLockName);
  ASSERT_TRUE(through_link) << through_link.error();
  EXPECT_EQ(through_link->outcome, Outcome::Taken);
  EXPECT_FALSE(fs::exists(tmp.path / "elsewhere"));
  EXPECT_TRUE(fs::is_regular_file(tmp.path / "instance.lock.pid"));
  // Neither the lock file nor the owner file can be had: an error naming both, never a claim.
  fs::remove(tmp.path / "instance.lock.pid");
  fs::create_symlink(tmp.path / "elsewhere", tmp.path / "instance.lock.pid");
  auto neither = lock_folder(tmp.path, kInstanceLockName);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error(), "open(" + (tmp.path / kInstanceLockName).string() +
                                 "): Too many levels of symbolic links (os error 40); open(" +
                                 (tmp.path / "instance.lock.pid").string() + "): No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(tmp.path / "elsewhere"));
}

// Without a lock service the owner file claims the folder: one holder at a time, named by its
// process id and start time; the file of a process that has ended is taken over.
TEST(FolderLock, TheOwnerFileKeepsOneHolderAndIsTakenOverOnlyFromAnEndedProcess) {
  TempDir tmp;
  const fs::path owner = tmp.path / "instance.lock.pid";
  auto first = lock_owner_file(tmp.path, "instance.lock.pid");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->outcome, Outcome::Taken);
  EXPECT_TRUE(read_file(owner).starts_with(std::to_string(getpid()) + " "));

  // A running process (a child of this one) holds it.
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
  std::size_t at = stat.rfind(')');
  for (int field = 2; field < 22; ++field) at = stat.find(' ', at + 1);
  const std::string start = stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
  write_file(owner, std::to_string(child) + " " + start + "\n");
  auto held = lock_owner_file(tmp.path, "instance.lock.pid");
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->outcome, Outcome::HeldByAnother);
  // The same id with another start time is another process: the id was reused.
  write_file(owner, std::to_string(child) + " 1\n");
  auto reused = lock_owner_file(tmp.path, "instance.lock.pid");
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(reused->outcome, Outcome::Taken);

  // Once the holder has ended, its file is stale.
  write_file(owner, std::to_string(child) + " " + start + "\n");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  auto after = lock_owner_file(tmp.path, "instance.lock.pid");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->outcome, Outcome::Taken);
  EXPECT_TRUE(read_file(owner).starts_with(std::to_string(getpid()) + " "));

  // A file that names no process cannot be told stale and is left alone.
  write_file(owner, "<garbage>");
  auto unreadable = lock_owner_file(tmp.path, "instance.lock.pid");
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_EQ(unreadable->outcome, Outcome::HeldByAnother);
}

// A data folder that cannot be claimed at all is refused: the start never runs unclaimed, where a
// second copy would overwrite the first one's saves.
TEST(SingleInstance, ADriverOnAFolderThatCannotBeClaimedRefusesAndTouchesNothing) {
  TempDir home;
  const fs::path data = home.path / "ru.quorvex.local";
  fs::create_directories(data / "instance.lock");
  fs::create_directories(data / "instance.lock.pid");
  const auto before = folder_snapshot(data);
  Headless driver(home.path, kNoServer);
  driver.send("save_profile", {{"data", "x"}});
  const auto code = driver.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << "the driver runs unclaimed";
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(driver.stderr_text().starts_with("the data folder cannot be claimed for this run: open(" +
                                               (data / "instance.lock").string() + "): "))
      << driver.stderr_text();
  EXPECT_TRUE(driver.lines().empty());
  EXPECT_EQ(folder_snapshot(data), before);
}

// The first driver is stopped while the second starts, so every change in the folder between the
// two snapshots would be the second one's.
TEST(SingleInstance, ASecondDriverOnTheSameFolderRefusesAndTouchesNothing) {
  TempDir home;
  const fs::path data = home.path / "ru.quorvex.local";
  Headless first(home.path, kNoServer);
  ASSERT_EQ(first.call("save_profile", {{"data", "first"}})["ok"], nullptr);
  write_file(data / "profile.json.tmp", "left by an earlier cut-off save");
  ASSERT_TRUE(stop_process(first.pid()));
  const auto before = folder_snapshot(data);

  Headless second(home.path, kNoServer);
  second.send("save_profile", {{"data", "second"}});
  const auto code = second.wait_exit(30s);
  const auto after = folder_snapshot(data);
  kill(first.pid(), SIGCONT);

  ASSERT_TRUE(code.has_value()) << "the second driver runs beside the first";
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(second.stderr_text(),
            "vestrion-headless: the data folder " + data.string() + " is in use by another running instance\n");
  EXPECT_TRUE(second.lines().empty());
  EXPECT_EQ(after, before);
  EXPECT_EQ(first.call("load_profile")["ok"], "first");
  EXPECT_EQ(first.close_and_wait(), 0);
}

TEST(SingleInstance, TheFolderIsFreeOnceItsHolderEndsHoweverItEnds) {
  TempDir home;
  {
    Headless killed(home.path, kNoServer);
    ASSERT_EQ(killed.call("save_profile", {{"data", "one"}})["ok"], nullptr);
    killed.kill_now();
  }
  {
    Headless next(home.path, kNoServer);
    EXPECT_EQ(next.call("load_profile")["ok"], "one");
    EXPECT_EQ(next.close_and_wait(), 0);
  }
  Headless last(home.path, kNoServer);
  EXPECT_EQ(last.call("load_profile")["ok"], "one");
  EXPECT_EQ(last.close_and_wait(), 0);
}

// Saves and loads sent at once, without waiting for answers: every load sees one whole version.
TEST(SingleInstance, ConcurrentSavesThroughOneInstanceAreNotTorn) {
  TempDir home;
  Headless app(home.path, kNoServer);
  auto version = [](int i) { return std::to_string(i) + ":" + std::string(200000 + 997 * i, static_cast<char>('a' + i % 26)); };
  std::vector<int> saves, loads;
  constexpr int kVersions = 30;
  for (int i = 0; i < kVersions; ++i) {
    saves.push_back(app.send("save_profile", {{"data", version(i)}}));
    loads.push_back(app.send("load_profile", json::object()));
  }
  for (int id : saves) EXPECT_EQ(app.wait_answer(id)["ok"], nullptr);
  // Saves and loads are handled one at a time in the order they came: each load sees the save
  // just before it, whole.
  for (int i = 0; i < kVersions; ++i) {
    const json answer = app.wait_answer(loads[i]);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 200);
    const std::string text = answer["ok"].get<std::string>();
    EXPECT_EQ(text.size(), version(i).size()) << i;
    EXPECT_TRUE(text == version(i)) << "load " << i << " saw " << text.substr(0, 12);
  }
  EXPECT_EQ(app.call("load_profile")["ok"], version(kVersions - 1));
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
}  // namespace vestrion
