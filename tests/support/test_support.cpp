/*
 * Test helpers around the headless driver and the file system. Headless spawns
 * build/vestrion-headless with stdin and stdout on pipes and stderr in a temporary file; a reader
 * thread parses each stdout line into lines_, indexes answers by id in answers_, and at end of
 * output reaps the child and sets ended_. Every waiting method blocks on cv_ under mu_ for one of
 * those changes. TempDir, file reading and writing, folder_snapshot and stop_process serve for
 * checking what a run left on disk.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace vestrion::testing {
namespace {

// Keyed by variable name, so an extra entry overrides an inherited one and the last of duplicates
// wins; e.g. inherited "LANG=C" with extra "LANG=en" gives only "LANG=en". Inherited entries
// without '=' are dropped, an extra without '=' is keyed by its whole text, and the result comes
// out sorted by name.
std::vector<std::string> merged_env(const std::vector<std::string>& extra, bool inherit) {
  std::map<std::string, std::string> vars;
  for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv;
  }
  for (const auto& kv : extra) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(v);
  return out;
}

// The pointers point into strings, which must outlive the result and not be resized; the trailing
// null ends the array as exec expects.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

TempDir::TempDir() {
  static std::mt19937_64 rng{std::random_device{}()};
  auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the name exists, so a clash draws a new random name.
  for (;;) {
    path = base / ("vestrion-test-" + std::to_string(rng()));
    if (std::filesystem::create_directory(path)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have made parts read-only; give them back before removing.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

std::filesystem::path build_dir() { return VESTRION_BUILD_DIR; }
std::filesystem::path test_models_dir() { return VESTRION_TEST_MODELS_DIR; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Headless::Headless(const std::filesystem::path& data_home, std::vector<std::string> env, Environment base) {
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps these ends out of the child; dup2 onto 0 and 1 gives the child copies without
  // the flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  static std::atomic<int> counter{0};
  // The pid plus a counter keeps the stderr files of parallel drivers apart.
  stderr_path_ = std::filesystem::temp_directory_path() /
                 ("vestrion-headless-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_s{(build_dir() / "vestrion-headless").string()};
  // Appended last, so it overrides any XDG_DATA_HOME from env or the inherited environment.
  env.push_back("XDG_DATA_HOME=" + data_home.string());
  auto env_s = merged_env(env, base == Environment::Inherited);
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);
  // posix_spawn, unlike posix_spawnp, takes argv[0] as the path itself.
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends: stdout then reaches end of file when the child exits, and
  // closing stdin_fd_ alone gives the child end of input.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start vestrion-headless");
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  reader_ = std::thread(&Headless::read_loop, this);
}

Headless::~Headless() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  {
    std::unique_lock lock(mu_);
    // Closing stdin is the request to end; after 10 s without an end, SIGKILL makes the reader's
    // read return 0 so the join can finish.
    if (!cv_.wait_for(lock, 10s, [&] { return ended_; })) kill(pid_, SIGKILL);
  }
  reader_.join();
  close(stdout_fd_);
  std::error_code ec;
  std::filesystem::remove(stderr_path_, ec);
}

void Headless::read_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    // Output arrives in arbitrary pieces; buffer keeps a partial line until its newline comes.
    ssize_t n = read(stdout_fd_, chunk, sizeof(chunk));
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      // Parsing without exceptions turns a malformed line into a discarded value, still stored in
      // lines_ so lines() shows it.
      json line = json::parse(buffer.substr(0, nl), nullptr, false);
      buffer.erase(0, nl + 1);
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      if (line.is_object() && line.contains("id") && line["id"].is_number_integer())
        answers_[line["id"].get<int>()] = line;
      cv_.notify_all();
    }
  }
  int status = 0;
  // Reached only at end of output; the blocking waitpid reaps the child, and exit_status_ changes
  // from -2 to the exit code, or -1 for death by signal.
  waitpid(pid_, &status, 0);
  std::lock_guard lock(mu_);
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended_ = true;
  cv_.notify_all();
}

void Headless::send_raw(const std::string& line) {
  std::string text = line + "\n";
  size_t off = 0;
  while (off < text.size()) {
    // write may take only part of the text; on an error the rest is dropped without notice.
    ssize_t n = write(stdin_fd_, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

int Headless::send(const std::string& cmd, json args) {
  int id;
  {
    std::lock_guard lock(mu_);
    // The id is drawn under mu_ so concurrent sends never share one.
    id = next_id_++;
  }
  send_raw(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
  return id;
}

json Headless::wait_answer(int id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Stops early when the driver has ended; a timeout and an end without this answer both return
  // null. answers_ keeps the answer, so it can be waited for again.
  if (!cv_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0 || ended_; }) || !answers_.count(id)) {
    ADD_FAILURE() << "no answer to command " << id << "; stderr: " << stderr_text();
    return nullptr;
  }
  return answers_[id];
}

json Headless::call(const std::string& cmd, json args, std::chrono::milliseconds timeout) {
  return wait_answer(send(cmd, std::move(args)), timeout);
}

json Headless::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  json found;
  bool got = false;
  auto seek = [&] {
    size_t& cursor = event_cursor_[name];
    for (; cursor < lines_.size(); ++cursor) {
      const json& l = lines_[cursor];
      if (l.is_object() && l.value("event", "") == name) {
        found = l["payload"];
        got = true;
        // The return skips the loop's own increment, so the matched line is passed here.
        ++cursor;
        return true;
      }
    }
    // Returning true at the end lets the wait stop early; got stays false and the call fails.
    return ended_;
  };
  cv_.wait_for(lock, timeout, seek);
  if (!got) ADD_FAILURE() << "no event " << name;
  return found;
}

std::vector<json> Headless::events() {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (const auto& l : lines_)
    if (l.is_object() && l.contains("event")) out.push_back(l);
  return out;
}

std::vector<json> Headless::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

int Headless::close_and_wait(std::chrono::milliseconds timeout) {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  std::unique_lock lock(mu_);
  // On timeout the driver is killed and then waited for without limit, since the reader sets
  // ended_ once it has reaped it.
  if (!cv_.wait_for(lock, timeout, [&] { return ended_; })) {
    ADD_FAILURE() << "vestrion-headless did not end";
    kill(pid_, SIGKILL);
    cv_.wait(lock, [&] { return ended_; });
  }
  return exit_status_;
}

std::string Headless::stderr_text() { return read_file(stderr_path_); }

std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  auto add = [&](const std::filesystem::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    // lstat leaves symlinks unfollowed; the mode holds type and permission bits. The folder itself
    // is stored under ".".
    out[path.lexically_relative(folder).string()] =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  };
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return out;
  add(folder);
  // With ec, an error ends the walk without throwing.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) add(entry.path());
  return out;
}

std::optional<int> Headless::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return ended_; })) return std::nullopt;
  return exit_status_;
}

void Headless::kill_now() {
  kill(pid_, SIGKILL);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_; });
}

std::vector<json> statuses_until_done(Headless& app) {
  std::vector<json> out;
  for (;;) {
    json e = app.wait_event("model-status", std::chrono::seconds(60));
    if (e.is_null()) break;
    out.push_back(e);
    // A null payload means wait_event has already failed the test.
    if (e["state"] == "ready" || e["state"] == "failed") break;
  }
  return out;
}

bool stop_process(pid_t pid) {
  // A pid that cannot be signalled is reported as not stopped at once.
  if (kill(pid, SIGSTOP) != 0) return false;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return wait_until(
      [&] {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
          // "pid (name) S ...": the state follows the last ')', as the name may hold one.
          const std::string stat = read_file(task.path() / "stat");
          const size_t close = stat.rfind(')');
          // A line too short to hold a state counts as not stopped yet, so the wait retries.
          if (close == std::string::npos || close + 2 >= stat.size()) return false;
          // close + 2 skips ") " to the state letter; 'T' is stopped, 't' stopped by tracing.
          const char state = stat[close + 2];
          if (state != 'T' && state != 't') return false;
        }
        // A task folder that could not be listed counts as not stopped.
        return !ec;
      },
      10s);
}

}  // namespace vestrion::testing
