// The real window program under a virtual X display: one window "main", the page served from the
// embedded store with a command round trip, the immediate exit on a close request, a second start
// on the same data folder, and the exit code of a failed start.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace vestrion::testing {
namespace {

// A child process whose standard error stream is read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int err_pipe[2];
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The extra variables replace inherited ones of the same name.
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      std::string key = kv.substr(0, kv.find('=') + 1);
      bool replaced = false;
      for (const auto& x : extra_env) replaced |= x.rfind(key, 0) == 0;
      if (!replaced) env.push_back(kv);
    }
    std::vector<char*> argv_c, env_c;
    for (auto& a : const_cast<std::vector<std::string>&>(argv)) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(err_pipe[1]);
    err_fd_ = err_pipe[0];
  }

  ~Child() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_fd_);
  }

  // The next stderr line that starts with prefix, or nullopt at the deadline or at end of stream.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        all_.push_back(line);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{err_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(err_fd_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Exit code, or -1 for a signal; nullopt when still running at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
  }

  std::string stderr_rest() {
    wait_line("\x01", std::chrono::milliseconds(200));
    std::string out;
    if (auto code = wait_exit(std::chrono::milliseconds(100))) out += "[exit " + std::to_string(*code) + "]\n";
    for (auto& l : all_) out += l + "\n";
    return out + buffer_;
  }

  const std::vector<std::string>& lines() const { return all_; }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  std::string buffer_;
  std::vector<std::string> all_;
};

struct FoundWindow {
  Window id;
  std::string title;
  int width, height;
};

std::string window_title(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

// Mapped top-level windows that carry a title.
std::vector<FoundWindow> titled_windows(Display* d) {
  std::vector<FoundWindow> out;
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int n = 0;
  XQueryTree(d, root, &root, &parent, &children, &n);
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    std::string title = window_title(d, children[i]);
    if (!title.empty()) out.push_back({children[i], title, attrs.width, attrs.height});
  }
  if (children) XFree(children);
  return out;
}

// Width and height of the first image in _NET_WM_ICON, or {0, 0}.
std::pair<long, long> icon_size(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::pair<long, long> size{0, 0};
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && count == 2) {
    auto* values = reinterpret_cast<long*>(data);  // format-32 properties come as longs
    size = {values[0], values[1]};
  }
  if (data) XFree(data);
  return size;
}

void request_close(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Windows come and go while the tests look at the tree; Xlib's default handler would end the
    // test program on the first BadWindow.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // Tests run in parallel, each with a server of its own on a display number of its own: a
    // number from the process id, and the next ones when that is taken.
    const int base = 300 + static_cast<int>(getpid() % 3000);
    for (int n = base; n < base + 40; ++n) {
      if (start_xvfb(n)) return;
      stop_xvfb();
    }
    FAIL() << "cannot start Xvfb";
  }

  // Starts Xvfb on :n and waits until it is ours that takes connections there.
  static bool start_xvfb(int n) {
    const std::string display = ":" + std::to_string(n);
    xvfb_pid_ = fork();
    if (xvfb_pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const std::string socket_path = "/tmp/.X11-unix/X" + std::to_string(n);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(xvfb_pid_, nullptr, WNOHANG) == xvfb_pid_) {
        xvfb_pid_ = -1;  // the number was taken
        return false;
      }
      if (std::atol(read_file(lock).c_str()) == xvfb_pid_ && accepts_connections(socket_path)) {
        display_ = display;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Connects and hangs up without writing, so a server going away can't hurt this process.
  static bool accepts_connections(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
  }

  static void stop_xvfb() {
    if (xvfb_pid_ > 0) {
      kill(xvfb_pid_, SIGTERM);
      waitpid(xvfb_pid_, nullptr, 0);
    }
    xvfb_pid_ = -1;
  }

  static void TearDownTestSuite() { stop_xvfb(); }

  // The web view's own data and caches go to the test's folder too, never to the user's.
  std::vector<std::string> env() {
    return {"DISPLAY=" + display_, "XDG_DATA_HOME=" + data_.path.string(),
            "XDG_CACHE_HOME=" + (data_.path / "cache").string()};
  }

  // Waits until exactly the program's windows are mapped and returns them.
  std::vector<FoundWindow> wait_for_windows(Display* d, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<FoundWindow> found;
    do {
      found = titled_windows(d);
      if (!found.empty()) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return found;
  }

  static inline pid_t xvfb_pid_ = -1;
  static inline std::string display_;
  TempDir data_;
};

TEST_F(WindowTest, PageLoadsFromTheEmbeddedStoreAndCommandsRoundTrip) {
  Child app({(build_dir() / "vestrion-probe").string()}, env());
  // The page asks for the settings at start and makes its second call only after that answer has
  // arrived in the page, so the second request proves the whole round trip.
  ASSERT_TRUE(app.wait_line("probe: answer ping", std::chrono::seconds(60))) << app.stderr_rest();
  std::vector<std::string> bridge;
  bool loaded = false;
  for (const auto& line : app.lines()) {
    if (line == "probe: page-loaded") loaded = true;
    else if (line.rfind("probe: ", 0) == 0) bridge.push_back(line.substr(7));
  }
  if (!loaded) loaded = app.wait_line("probe: page-loaded", std::chrono::seconds(30)).has_value();
  EXPECT_TRUE(loaded);
  ASSERT_GE(bridge.size(), 4u);
  EXPECT_EQ(bridge[0], R"(request load_settings {"cmd":"load_settings","args":{}})");
  EXPECT_EQ(bridge[1].rfind("answer load_settings {", 0), 0u) << bridge[1];
  EXPECT_EQ(bridge[2], R"(request ping {"cmd":"ping","args":{}})");
  EXPECT_EQ(bridge[3], R"(answer ping {"err":"Command ping not found"})");
}

TEST_F(WindowTest, OnlyTheProgramsOwnPageReachesTheCore) {
  // Frames from other origins must not reach the core, and the window must not leave our origin;
  // the page itself still answers afterwards.
  const std::string script = R"JS(
    const frame = (attr, value) => {
      const f = document.createElement('iframe');
      f[attr] = value;
      document.body.appendChild(f);
    };
    const post = (cmd) => `<script>window.webkit.messageHandlers.vestrion.postMessage(JSON.stringify({cmd:"${cmd}"}))</script>`;
    frame('src', 'data:text/html,' + encodeURIComponent(post('from-data-frame')));
    frame('srcdoc', post('from-srcdoc-frame'));
    setTimeout(() => { location.href = 'http://127.0.0.1:9/elsewhere'; }, 300);
    setTimeout(() => window.vestrion.invoke('after-navigation').catch(() => {}), 1500);
  )JS";
  auto vars = env();
  vars.push_back("VESTRION_PROBE_SCRIPT=" + script);
  Child app({(build_dir() / "vestrion-probe").string()}, vars);
  ASSERT_TRUE(app.wait_line("probe: answer after-navigation", std::chrono::seconds(60))) << app.stderr_rest();
  for (const auto& line : app.lines()) {
    EXPECT_EQ(line.find("from-data-frame"), std::string::npos) << line;
    EXPECT_EQ(line.find("from-srcdoc-frame"), std::string::npos) << line;
  }
  EXPECT_EQ(app.lines().back(), R"(probe: answer after-navigation {"err":"Command after-navigation not found"})");
}

// The window "main" as it appears on screen.
void expect_main_window(const FoundWindow& window, Display* d) {
  EXPECT_EQ(window.title, "Вестрион");
  EXPECT_EQ(window.width, 1000);
  EXPECT_EQ(window.height, 800);
  EXPECT_EQ(icon_size(d, window.id), (std::pair<long, long>{32, 32}));
}

TEST_F(WindowTest, TheProgramOpensOneWindowMain) {
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  Child app({(build_dir() / "vestrion").string()}, env());
  auto windows = wait_for_windows(d, std::chrono::seconds(60));
  ASSERT_EQ(windows.size(), 1u) << app.stderr_rest();
  expect_main_window(windows[0], d);
  XCloseDisplay(d);
}

TEST_F(WindowTest, ACloseRequestEndsTheProcessAtOnceWithCodeZero) {
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  // Once the page has loaded, so the close meets a running program and not a busy start-up.
  Child app({(build_dir() / "vestrion-probe").string()}, env());
  ASSERT_TRUE(app.wait_line("probe: page-loaded", std::chrono::seconds(60))) << app.stderr_rest();
  auto windows = wait_for_windows(d, std::chrono::seconds(10));
  ASSERT_EQ(windows.size(), 1u) << app.stderr_rest();
  expect_main_window(windows[0], d);

  request_close(d, windows[0].id);
  // The program reports the request as it starts handling it; from there it must end without
  // handling anything else. The bound only has to catch a program that goes on running, so it is
  // generous enough for a loaded machine.
  ASSERT_TRUE(app.wait_line("probe: close-requested", std::chrono::seconds(30))) << app.stderr_rest();
  auto code = app.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(code) << "still running ten seconds after handling the close request";
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(app.wait_line("probe: ", std::chrono::seconds(5))) << "handled more after the close request";
  XCloseDisplay(d);
}

TEST_F(WindowTest, ALinkTheUserFollowsGoesToTheSystemsHandler) {
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  // A stand-in for the system's URL handler, found first on PATH, that logs its arguments.
  const std::filesystem::path bin = data_.path / "bin";
  const std::filesystem::path log = data_.path / "handler.log";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '[%s]\\n' \"$@\" >> '" + log.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string url = "https://example.com/a?b=1&c=2";
  // The whole page becomes one link; the page says when it is there.
  const std::string script = "document.body.innerHTML = '<a href=\"" + url +
                             "\" style=\"position:fixed;inset:0;display:block\">link</a>';"
                             "window.vestrion.invoke('link-ready').catch(() => {});";
  auto vars = env();
  vars.push_back("PATH=" + bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  vars.push_back("VESTRION_PROBE_SCRIPT=" + script);
  Child app({(build_dir() / "vestrion-probe").string()}, vars);
  ASSERT_TRUE(app.wait_line("probe: answer link-ready", std::chrono::seconds(60))) << app.stderr_rest();
  auto windows = wait_for_windows(d, std::chrono::seconds(10));
  ASSERT_EQ(windows.size(), 1u) << app.stderr_rest();

  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, windows[0].id, DefaultRootWindow(d), windows[0].width / 2, windows[0].height / 2, &x, &y,
                        &child);
  const std::string click = "DISPLAY=" + display_ + " xdotool mousemove " + std::to_string(x) + " " +
                            std::to_string(y) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0) << click;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a second handler would log by now
  EXPECT_EQ(read_file(log), "[" + url + "]\n") << app.stderr_rest();
  // The window stays on the program's own page.
  EXPECT_FALSE(app.wait_line("probe: page-loaded", std::chrono::milliseconds(500)));
  XCloseDisplay(d);
}

// Whether a is above b among the top-level windows (no window manager: the root's children,
// bottom first).
bool stacked_above(Display* d, Window a, Window b) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned int n = 0;
  XQueryTree(d, root, &root, &parent, &children, &n);
  int at_a = -1, at_b = -1;
  for (unsigned int i = 0; i < n; ++i) {
    if (children[i] == a) at_a = static_cast<int>(i);
    if (children[i] == b) at_b = static_cast<int>(i);
  }
  if (children) XFree(children);
  return at_a >= 0 && at_b >= 0 && at_a > at_b;
}

// What the program listening in the data folder answers to request, read until it hangs up.
std::string ask_running_window(const std::filesystem::path& folder, const std::string& request) {
  // The folder through its descriptor: its own path may be too long for a socket address.
  const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/instance.sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    if (!request.empty()) EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buffer[64];
    pollfd p{fd, POLLIN, 0};
    ssize_t n;
    while (poll(&p, 1, 5000) == 1 && (n = read(fd, buffer, sizeof(buffer))) > 0) answer.append(buffer, n);
  } else {
    ADD_FAILURE() << "nothing listens at " << (folder / "instance.sock");
  }
  close(fd);
  close(dir);
  return answer;
}

TEST_F(WindowTest, ASecondStartBringsTheRunningWindowForwardAndEnds) {
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  Child first({(build_dir() / "vestrion-probe").string()}, env());
  ASSERT_TRUE(first.wait_line("probe: page-loaded", std::chrono::seconds(60))) << first.stderr_rest();
  auto windows = wait_for_windows(d, std::chrono::seconds(10));
  ASSERT_EQ(windows.size(), 1u) << first.stderr_rest();
  // Another program's window covers it.
  Window cover = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1280, 1024, 0, 0, 0);
  XMapRaised(d, cover);
  XSync(d, False);
  ASSERT_TRUE(stacked_above(d, cover, windows[0].id));
  // Anything but the one request is closed unanswered.
  EXPECT_EQ(ask_running_window(data_.path / "ru.quorvex.local", "present?"), "");
  EXPECT_EQ(ask_running_window(data_.path / "ru.quorvex.local", ""), "");
  EXPECT_TRUE(stacked_above(d, cover, windows[0].id));

  Child second({(build_dir() / "vestrion-probe").string()}, env());
  EXPECT_TRUE(second.wait_line("probe: presented", std::chrono::seconds(30))) << second.stderr_rest();
  auto code = second.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(code) << "the second start runs beside the first";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(first.wait_line("probe: present-requested", std::chrono::seconds(10))) << first.stderr_rest();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stacked_above(d, windows[0].id, cover) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(stacked_above(d, windows[0].id, cover)) << "the running window was not brought forward";
  EXPECT_EQ(titled_windows(d).size(), 1u);
  XCloseDisplay(d);
}

// The folder's holder here is the headless driver, which has no window to bring forward; it is
// stopped meanwhile, so every change in the folder would be the second start's.
TEST_F(WindowTest, WhereNoWindowComesForwardTheUserIsToldInRussianAndNothingIsTouched) {
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  const std::filesystem::path folder = data_.path / "ru.quorvex.local";
  Headless holder(data_.path, {"VESTRION_TEST_MODEL_BASE_URL=http://127.0.0.1:9/"});
  ASSERT_EQ(holder.call("save_profile", {{"data", "kept"}})["ok"], nullptr);
  kill(holder.pid(), SIGSTOP);
  const auto before = folder_snapshot(folder);

  Child second({(build_dir() / "vestrion-probe").string()}, env());
  const auto told = second.wait_line("probe: already-running", std::chrono::seconds(30));
  EXPECT_EQ(told, "probe: already-running Вестрион уже запущен. Переключитесь на окно программы, которое уже открыто.")
      << second.stderr_rest();
  auto windows = wait_for_windows(d, std::chrono::seconds(30));
  ASSERT_EQ(windows.size(), 1u) << second.stderr_rest();
  EXPECT_EQ(windows[0].title, "Вестрион");
  request_close(d, windows[0].id);
  auto code = second.wait_exit(std::chrono::seconds(20));
  const auto after = folder_snapshot(folder);
  kill(holder.pid(), SIGCONT);
  ASSERT_TRUE(code) << "the message stays after it was closed";
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(after, before);
  EXPECT_EQ(holder.call("load_profile")["ok"], "kept");
  EXPECT_EQ(holder.close_and_wait(), 0);
  XCloseDisplay(d);
}

TEST_F(WindowTest, AFailedContextEndsWithCode101BeforeAnyWindow) {
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  Child app({(build_dir() / "vestrion-context-failure").string()}, env());
  auto code = app.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 101);
  EXPECT_NE(app.stderr_rest().find("the generated application context failed during its creation"), std::string::npos);
  EXPECT_TRUE(titled_windows(d).empty());
  XCloseDisplay(d);
}

TEST_F(WindowTest, WithoutADisplayTheBuildFailsWith101) {
  Child app({(build_dir() / "vestrion").string()}, {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_DATA_HOME=" + data_.path.string()});
  auto code = app.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 101);
}

}  // namespace
}  // namespace vestrion::testing
