/*
 * Runs scripts/serve-models under the system Python as a child process and steers it over HTTP.
 * start() spawns it with a port file, polls that file until a port number appears, and records
 * pid_ and port_; every later call needs that port. Faults are JSON objects built by the
 * ServerFault factories, given a path by set_fault and posted with the other commands through
 * control() to the server's __control/ URLs. stop(), also run by the destructor, ends and reaps
 * the child and resets pid_ and port_ so start() may run again.
 */
#include "support/model_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vestrion::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every fault is carried as serialized JSON text; set_fault parses it again to add the path.
ServerFault make(json j) { return ServerFault{j.dump()}; }

// libcurl write callback: appends each received piece to the std::string passed as user data and
// reports all of it consumed, since a smaller return makes libcurl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Polls waitpid every 20 ms until the child is reaped or the limit passes; a waitpid error, as for
// a pid already reaped, also counts as exited so stop() does not wait on it.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// Each factory only records a "kind" and its parameters; no path is set until set_fault.
ServerFault ServerFault::status(int code) { return make({{"kind", "status"}, {"status", code}}); }
ServerFault ServerFault::redirects(int count) {
  return make({{"kind", "redirect"}, {"count", count}});
}
ServerFault ServerFault::cut_at(std::uint64_t bytes) {
  return make({{"kind", "cut"}, {"at", bytes}});
}
ServerFault ServerFault::chunked() { return make({{"kind", "chunked"}}); }
ServerFault ServerFault::close_delimited() { return make({{"kind", "close-delimited"}}); }
ServerFault ServerFault::stall_at(std::uint64_t bytes, double seconds) {
  return make({{"kind", "stall"}, {"at", bytes}, {"seconds", seconds}});
}
ServerFault ServerFault::no_response(double seconds) {
  return make({{"kind", "no-response"}, {"seconds", seconds}});
}
ServerFault ServerFault::slow(std::uint64_t piece, double interval) {
  return make({{"kind", "slow"}, {"piece", piece}, {"interval", interval}});
}

ServerFault ServerFault::page(const std::string& body, bool with_length) {
  return make({{"kind", "page"}, {"body", body}, {"length", with_length}});
}
ServerFault ServerFault::file_status(int code) { return make({{"kind", "file-status"}, {"status", code}}); }

ServerFault ServerFault::padded_to(std::uint64_t total, bool chunked) {
  return make({{"kind", "padded"}, {"total", total}, {"chunked", chunked}});
}

ModelServer::~ModelServer() { stop(); }

void ModelServer::start(const fs::path& dir) {
  // An ASSERT in a void function returns from start() on failure, so a second start() leaves the
  // running child untouched.
  ASSERT_EQ(pid_, -1) << "server already running";
  dir_ = dir;
  fs::create_directories(dir_);
  // The counter plus this process's pid keeps the port files of separate starts and of parallel
  // test processes apart.
  static std::atomic<int> serial{0};
  const fs::path port_file = fs::temp_directory_path() /
                             ("serve-models-" + std::to_string(getpid()) + "-" +
                              std::to_string(serial++) + ".port");
  // A leftover file from an earlier run would otherwise be read as this server's port.
  fs::remove(port_file);

  // Debian's interpreter directly: a shim found through PATH can cost half a second per start.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string script = std::string(VESTRION_SOURCE_DIR) + "/scripts/serve-models";
  std::vector<std::string> args = {python,         script,              dir_.string(),       "0",
                                   "--port-file",  port_file.string(),  "--no-manifest",
                                   "--control",    "--parent-pid",      std::to_string(getpid())};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Only the standard streams go along: a descriptor the server kept open (a death test's status
  // pipe among them) would keep a waiting parent from ever seeing the end of its child.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // posix_spawnp searches PATH for the bare name when the absolute interpreter is missing.
  const int rc = posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0) << "cannot start " << script;
  pid_ = pid;

  // Polls for up to 20 s until the port file yields a number or the child exits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(port_file);
    // A missing or still empty file leaves port_ at 0 and the loop going.
    if (in >> port_) break;
    int status = 0;
    // Reaping an early exit here and clearing pid_ keeps stop() from signalling a pid that may
    // since be reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      FAIL() << "serve-models exited at start";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fs::remove(port_file);
  // On timeout pid_ still names the child, so the destructor's stop() ends it.
  ASSERT_NE(port_, 0) << "serve-models did not start in time";
}

void ModelServer::stop() {
  if (pid_ <= 0) return;
  // SIGTERM first with 5 s to exit, then SIGKILL; either way pid_ and port_ are reset so the
  // object can start again.
  kill(pid_, SIGTERM);
  if (!wait_for_exit(pid_, std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    wait_for_exit(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
  port_ = 0;
}

std::string ModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string ModelServer::control(const std::string& what, const std::string& body) {
  CURL* c = curl_easy_init();
  std::string answer;
  const std::string url = base_url() + "__control/" + what;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy string makes libcurl ignore any proxy set in the environment, so the request
  // goes straight to loopback.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which it needs when other threads
  // run.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Setting POSTFIELDS makes this a POST even with an empty body, as for clear and manifest.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  // Failures are EXPECTs, not ASSERTs: the test goes on and the caller gets whatever body arrived,
  // possibly empty.
  EXPECT_EQ(rc, CURLE_OK) << "control " << what << ": " << curl_easy_strerror(rc);
  EXPECT_EQ(code, 200) << "control " << what;
  return answer;
}

void ModelServer::set_fault(const std::string& path, const ServerFault& fault) {
  json request = json::parse(fault.json);
  request["path"] = path;
  control("fault", request.dump());
}

void ModelServer::clear_faults() { control("clear", ""); }

int ModelServer::request_count(const std::string& path) {
  const std::string answer = control("count", path);
  // The body is the count as decimal text; an empty answer, as after a failed control request,
  // gives -1.
  return answer.empty() ? -1 : std::stoi(answer);
}

void ModelServer::write_manifest() { control("manifest", ""); }

}  // namespace vestrion::test
