/*
 * Tests the two link commands and the launcher beneath them. open_url takes only site links and
 * mailto; open_external_url takes any http, https or mailto link. Most tests run the commands in
 * an in-process shell whose FakeEnv records argument vectors instead of starting programs. An
 * allowed URL must cause exactly one launch of {"xdg-open", url}; a refused one returns the single
 * kRefused message and starts nothing. Later tests launch a real script named xdg-open found on
 * PATH through SystemEnv, then drive the same commands through the headless driver and check its
 * launch log.
 */
#include "shell/external_links.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "in_process_shell.h"
#include "support/test_support.h"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // keeps the key order of what the core writes
using namespace std::chrono_literals;
using testing::Headless;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Host taken from the VESTRION_SITE_HOST macro.
const std::string kHost = VESTRION_SITE_HOST;
// The one message both commands give for any URL they refuse.
const std::string kRefused = "URL не разрешён";

// A shell whose Env records every argument vector it was asked to start, starting nothing.
struct RecordedLaunches {
  // Every launch gets this answer; a default Status counts as success.
  explicit RecordedLaunches(Status answer = {}) { env->set_launch_answer(std::move(answer)); }
  std::vector<std::vector<std::string>> launches() { return env->launches(); }

  std::shared_ptr<testing::FakeEnv> env = std::make_shared<testing::FakeEnv>();
  testing::InProcessShell app{"/nonexistent", env};
};

struct LinkCase {
  std::string url;
  bool site_link;      // opened by open_url
  bool external_link;  // opened by open_external_url
};

std::vector<LinkCase> link_cases() {
  return {
      {"https://" + kHost + "/", true, true},
      {"https://" + kHost + "/pricing?plan=1#top", true, true},
      {"https://www." + kHost + "/a", true, true},
      {"https://" + kHost + "/путь", true, true},
      {"mailto:help@" + kHost, true, true},
      {"mailto:", true, true},                             // exactly seven bytes
      {"https://" + kHost, false, true},                   // no closing "/"
      {"https://www." + kHost, false, true},
      {"https://" + kHost + ".evil.example/", false, true},
      {"https://" + kHost + "evil.example/", false, true},  // more host characters
      {"https://sub." + kHost + "/", false, true},
      {"https://evil.example/" + kHost + "/", false, true},
      {"HTTPS://" + kHost + "/", false, true},
      {"Https://www." + kHost + "/", false, true},
      {"http://" + kHost + "/", false, true},
      {"MAILTO:help@" + kHost, false, true},
      {"MailTo:x", false, true},
      {"https://", false, true},
      {"http://", false, true},
      {"HtTp://Example.COM/Path?Q=A", false, true},
      {"http://пример.рф/", false, true},
      {"mailto", false, false},  // six bytes
      {"https:/", false, false},
      {"http:/x", false, false},
      {"ftp://" + kHost + "/", false, false},
      {"file:///etc/passwd", false, false},
      {"FILE:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"/relative/path", false, false},
      {"relative.html", false, false},
      {"//" + kHost + "/", false, false},
      {" https://" + kHost + "/", false, false},
      {"\thttps://" + kHost + "/", false, false},
      {"https ://" + kHost + "/", false, false},
      {"ｈttps://" + kHost + "/", false, false},  // a full-width letter is not folded
      {"", false, false},
  };
}

TEST(ExternalLinks, AllowListsAndTheExactArgumentVector) {
  for (const auto& c : link_cases()) {
    SCOPED_TRACE(c.url);
    // Each URL goes to both commands, each with a fresh launcher, so recorded launches never carry
    // over.
    for (auto [open, allowed] : {std::pair{&open_url, c.site_link}, std::pair{&open_external_url, c.external_link}}) {
      RecordedLaunches launcher;
      Status answer = open(launcher.app, c.url);
      if (allowed) {
        EXPECT_TRUE(answer.ok()) << answer.error();
        // Exactly one launch, with the URL as the second argument and unchanged.
        EXPECT_EQ(launcher.launches(), (std::vector<std::vector<std::string>>{{"xdg-open", c.url}}));
      } else {
        EXPECT_EQ(answer.error(), kRefused);
        EXPECT_TRUE(launcher.launches().empty());
      }
    }
  }
}

// A mail program fills "attach"/"attachment" headers with files of the user's: a link in an answer
// must not be able to send ~/.ssh/id_rsa to whoever wrote it.
TEST(ExternalLinks, MailtoAskingForAnAttachmentIsRefusedByBothCommands) {
  struct Case {
    std::string url;
    bool refused;
  } cases[] = {
      {"mailto:a@b.c?attach=/etc/passwd", true},
      {"mailto:a@b.c?attachment=file:///home/u/.ssh/id_rsa", true},
      {"mailto:a@b.c?subject=Hi&body=x&attach=/etc/passwd", true},
      {"MAILTO:a@b.c?ATTACH=/etc/passwd", true},
      {"mailto:a@b.c?Attachment=%2Fetc%2Fpasswd", true},
      {"mailto:a@b.c?%61ttach=/etc/passwd", true},          // the name percent-escaped
      {"mailto:a@b.c?subject=x&amp;attach=/etc/passwd", true},
      {"mailto:a@b.c?attach", true},                         // no value: the program may ask for one
      {"mailto:a@b.c", false},
      {"mailto:a@b.c?subject=attach%20me&body=attach=/etc/passwd", false},  // only values say it
      {"mailto:a@b.c?cc=d@e.f&subject=%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82", false},
      {"https://" + kHost + "/?attach=1", false},            // not a mail link: nothing is attached
  };
  // An attach or attachment parameter name is refused in any case, even percent-escaped, after
  // "&amp;", or with no value. The same word inside a value is allowed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    for (auto open : {&open_url, &open_external_url}) {
      // open_url is tried only on URLs its allow-list accepts, so any refusal here comes from the
      // attachment check.
      if (open == &open_url && !c.url.starts_with("mailto:") && !c.url.starts_with("https://" + kHost)) continue;
      RecordedLaunches launcher;
      Status answer = open(launcher.app, c.url);
      if (c.refused) {
        EXPECT_EQ(answer.error(), kRefused);
        EXPECT_TRUE(launcher.launches().empty());
      } else {
        EXPECT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(launcher.launches().size(), 1u);
      }
    }
  }
}

TEST(ExternalLinks, LaunchFailureIsReportedUnderOneNameByBothCommands) {
  // Both commands report a failed start with the same "open_url: " prefix.
  RecordedLaunches launcher(err("No such file or directory (os error 2)"));
  EXPECT_EQ(open_url(launcher.app, "https://" + kHost + "/").error(), "open_url: No such file or directory (os error 2)");
  EXPECT_EQ(open_external_url(launcher.app, "https://example.com/").error(),
            "open_url: No such file or directory (os error 2)");
}

// The handler would receive only the bytes before a NUL, a different link from the one checked.
TEST(ExternalLinks, UrlWithNulIsNeverHandedOnCutShort) {
  using namespace std::string_literals;
  const std::string invalid = "open_url: Invalid argument (os error 22)";
  struct Case {
    std::string url;
    std::string site_answer;      // open_url
    std::string external_answer;  // open_external_url
  } cases[] = {
      {"mailto:a@b\0.evil"s, invalid, invalid},
      {"https://"s + kHost + "/\0"s, invalid, invalid},
      {"https://"s + kHost + "/a\0b"s, invalid, invalid},
      {"http://example.com/\0"s, kRefused, invalid},
      {"\0https://"s + kHost + "/"s, kRefused, kRefused},
      {"mai\0lto:x"s, kRefused, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.url));
    for (auto [open, expected] : {std::pair{&open_url, c.site_answer}, std::pair{&open_external_url, c.external_answer}}) {
      RecordedLaunches launcher;
      EXPECT_EQ(open(launcher.app, c.url).error(), expected);
      EXPECT_TRUE(launcher.launches().empty());
    }
  }
  RecordedLaunches launcher;
  // launch_url rejects a NUL itself, without any allow-list.
  EXPECT_EQ(launch_url(*launcher.env, "x\0"s).error(), invalid);
  EXPECT_TRUE(launcher.launches().empty());
}

// ---- The system's launcher, with a stand-in handler found on PATH ----

class PathOverride {
 public:
  // Saves PATH (empty if unset) and leaves only dir on it, so only programs there are found; the
  // destructor puts the old value back.
  explicit PathOverride(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", dir.c_str(), 1);
  }
  ~PathOverride() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Children of this process that have ended but were never waited for.
int zombie_children() {
  // Reads each numeric /proc entry's stat file to find ended children of this process.
  int zombies = 0;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces or ")", so parsing starts after the last
    // ")"; close + 2 skips ") " to reach the state, then the parent pid.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state;
    pid_t parent;
    fields >> state >> parent;
    if (parent == getpid() && state == 'Z') ++zombies;
  }
  closedir(proc);
  return zombies;
}

TEST(ExternalLinks, HandlerGetsTheUrlAsOneArgumentWithoutAShellAndIsNotWaitedFor) {
  TempDir dir;
  const fs::path log = dir.path / "argv";
  // The script logs each argument in brackets on its own line, sleeps a second, then writes a
  // ".end" marker.
  write_file(dir.path / "xdg-open",
             "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + log.string() +
                 "'; done\n/bin/sleep 1\necho done >> '" + log.string() + ".end'\n");
  fs::permissions(dir.path / "xdg-open", fs::perms::owner_all);
  PathOverride path(dir.path);

  // Quotes, $(...), backticks, ";", "*" and a space: arriving as one bracketed line shows no shell
  // split or expanded the URL.
  const std::string url = "https://example.com/a b?q='x\"y'&z=$(touch pwned);echo `id` *";
  testing::InProcessShell app("/nonexistent", std::make_shared<SystemEnv>(""));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_external_url(app, url).ok());
  // The command returns before the script's one-second sleep ends, so the launch does not wait for
  // the child.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // the handler sleeps a second

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits up to ten seconds for the marker, so the log is complete before it is read.
  while (!fs::exists(log.string() + ".end") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_file(log), "[" + url + "]\n");
  // "pwned" would exist in the working directory had the $(touch pwned) run.
  EXPECT_FALSE(fs::exists("pwned"));

  // Whoever reaps the ended handler does it without the caller.
  int zombies = 1;
  // Shares the ten-second deadline with the wait above.
  while ((zombies = zombie_children()) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(zombies, 0);
}

TEST(ExternalLinks, MissingHandlerIsAStartFailure) {
  TempDir empty;
  PathOverride path(empty.path);
  SystemEnv env("");
  // With only an empty folder on PATH, no handler is found and the start fails with this prefixed
  // message.
  EXPECT_EQ(launch_url(env, "https://example.com/").error(), "open_url: No such file or directory (os error 2)");
}

// ---- Through the headless driver, which logs launches instead of starting a browser ----

TEST(ExternalLinksHeadless, CommandsLaunchOnlyAllowedUrlsAsReceived) {
  TempDir home;
  const fs::path log = home.path / "launches.jsonl";
  // An empty PATH as well: should the log ever be ignored, no browser can open either.
  const fs::path no_programs = home.path / "bin";
  fs::create_directory(no_programs);
  // The driver's launches go to this log as JSON lines.
  Headless driver(home.path, {"VESTRION_TEST_LAUNCHER_LOG=" + log.string(), "PATH=" + no_programs.string()});
  std::string expected_log;
  for (const auto& c : link_cases()) {
    for (auto [cmd, allowed] : {std::pair{"open_url", c.site_link}, std::pair{"open_external_url", c.external_link}}) {
      json answer = driver.call(cmd, {{"url", c.url}});
      // The id differs per call, so it is removed before comparing.
      answer.erase("id");
      const json expected = allowed ? json{{"ok", nullptr}} : json{{"err", kRefused}};
      EXPECT_EQ(answer, expected) << cmd << " " << c.url;
      // Each allowed call adds one compact JSON line; the whole log must match in order, so
      // refused URLs are never logged.
      if (allowed) expected_log += json::array({"xdg-open", c.url}).dump() + "\n";
    }
  }
  EXPECT_EQ(read_file(log), expected_log);
}

}  // namespace
}  // namespace vestrion
