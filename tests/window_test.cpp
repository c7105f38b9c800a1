// The real window program under a virtual X display: one window "main", the page served from the
// embedded store with a command round trip and under its content security policy, a screenshot of
// the interface, the immediate exit on a close request, a second start on the same data folder, and
// the exit code of a failed start.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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
  pid_t pid() const { return pid_; }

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

struct Rgb {
  uint8_t r, g, b;
};

// What the window shows on screen, row by row.
struct Capture {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

Capture capture_window(Display* d, Window w) {
  XWindowAttributes attrs;
  XGetWindowAttributes(d, w, &attrs);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  Capture c;
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (image == nullptr) return c;
  c.width = attrs.width;
  c.height = attrs.height;
  c.pixels.reserve(static_cast<size_t>(c.width) * c.height);
  for (int row = 0; row < c.height; ++row) {
    for (int col = 0; col < c.width; ++col) {
      const unsigned long p = XGetPixel(image, col, row);
      c.pixels.push_back({static_cast<uint8_t>((p & image->red_mask) >> 16), static_cast<uint8_t>((p & image->green_mask) >> 8),
                          static_cast<uint8_t>(p & image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return c;
}

// A plain RGB PNG, for the test's artefact.
void write_png(const Capture& c, const std::filesystem::path& file) {
  auto be32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string header;
  be32(header, static_cast<uint32_t>(c.width));
  be32(header, static_cast<uint32_t>(c.height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  std::string raw;
  for (int row = 0; row < c.height; ++row) {
    raw.push_back('\0');  // no filter
    for (int col = 0; col < c.width; ++col) {
      const Rgb p = c.at(col, row);
      raw += {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)};
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << png;
}

// The JSON arguments of the first request line for `cmd`, or null.
nlohmann::json request_args(const std::vector<std::string>& lines, const std::string& cmd) {
  const std::string prefix = "probe: request " + cmd + " ";
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0) return nlohmann::json::parse(line.substr(prefix.size()))["args"];
  return nullptr;
}

// The WebKitWebProcess processes below pid: the page's content processes.
std::vector<pid_t> web_processes_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(read_file(task.path() / "children"));
    for (pid_t child; children >> child;) {
      // The kernel keeps 15 bytes of the name.
      if (read_file("/proc/" + std::to_string(child) + "/comm") == "WebKitWebProces\n") out.push_back(child);
      for (pid_t below : web_processes_of(child)) out.push_back(below);
    }
  }
  return out;
}

// The first web process below pid, waiting for it.
pid_t wait_for_web_process(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (auto found = web_processes_of(pid); !found.empty()) return found.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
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

  // The page reports "probe-painted" once it has drawn the model's state with its fonts and its
  // frames come at an even pace again (ten in a row within 40 ms, or after ten seconds at most):
  // the first frames of the software-rendered page can take a second each, and the window is busy
  // with them until then.
  std::vector<std::string> env_until_drawn() {
    auto vars = env();
    vars.push_back(R"(VESTRION_PROBE_SCRIPT=(function wait() {
      const badge = document.querySelector('[data-testid=model-badge]');
      if (!badge || badge.textContent === 'Проверяем модель…') return setTimeout(wait, 50);
      document.fonts.ready.then(() => {
        const start = performance.now();
        let last = start, even = 0;
        const frame = (t) => {
          even = t - last < 40 ? even + 1 : 0;
          last = t;
          if (even >= 10 || t - start > 10000) window.vestrion.invoke('probe-painted').catch(() => {});
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
    })();)");
    return vars;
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
  // The second call starts only once the first answer has arrived in the page, so its request
  // proves the whole round trip; the page's own start-up calls come and go around them.
  auto vars = env();
  vars.push_back(R"(VESTRION_PROBE_SCRIPT=window.vestrion.invoke('load_settings', {probe: 1}).then(() => window.vestrion.invoke('ping')).catch(() => {});)");
  Child app({(build_dir() / "vestrion-probe").string()}, vars);
  ASSERT_TRUE(app.wait_line("probe: answer ping", std::chrono::seconds(60))) << app.stderr_rest();
  const auto& lines = app.lines();
  auto find = [&](const std::string& text, size_t from) {
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].rfind(text, 0) == 0) return i;
    return lines.size();
  };
  const size_t loaded = find("probe: page-loaded", 0);
  const size_t request = find(R"(probe: request load_settings {"cmd":"load_settings","args":{"probe":1}})", loaded);
  ASSERT_LT(request, lines.size()) << app.stderr_rest();
  // Its answer is the one after the request (the page's own load_settings may have come before).
  const size_t answer = find("probe: answer load_settings {\"ok\":", request);
  const size_t ping = find(R"(probe: request ping {"cmd":"ping","args":{}})", answer);
  ASSERT_LT(ping, lines.size()) << app.stderr_rest();
  EXPECT_EQ(lines[find("probe: answer ping", ping)], R"(probe: answer ping {"err":"Command ping not found"})");
  // The interface itself started: it asked for the model's state and the saved conversations.
  EXPECT_LT(find("probe: request get_model_status", 0), lines.size());
  EXPECT_LT(find("probe: request load_conversations", 0), lines.size());
}

TEST_F(WindowTest, ThePageRunsUnderItsContentSecurityPolicy) {
  // Run from outside the page (the probe), this tries what the policy forbids: an inline script, an
  // inline event handler, eval, an image from another origin; and what it allows: a data: image.
  // What ran reaches the core as a command; what the policy stopped is reported in probe-done.
  const std::string script = R"JS((() => {
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective + ' ' + (e.blockedURI || '')));
    const inline = document.createElement('script');
    inline.textContent = "window.vestrion.invoke('inline-script-ran')";
    document.head.appendChild(inline);
    const button = document.createElement('button');
    button.setAttribute('onclick', "window.vestrion.invoke('inline-handler-ran')");
    document.body.appendChild(button);
    button.click();
    try { eval("window.vestrion.invoke('eval-ran')"); } catch (e) {}
    const foreign = document.createElement('img');
    foreign.src = 'http://127.0.0.1:9/pixel.png';
    document.body.appendChild(foreign);
    const data = document.createElement('img');
    data.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
    document.body.appendChild(data);
    setTimeout(() => window.vestrion.invoke('probe-done', {
      seen, dataImage: data.naturalWidth, title: document.title,
      app: !!document.querySelector('.app .sidebar-shell'), composer: !!document.querySelector('textarea#question'),
    }).catch(() => {}), 1500);
  })();)JS";
  auto vars = env();
  vars.push_back("VESTRION_PROBE_SCRIPT=" + script);
  Child app({(build_dir() / "vestrion-probe").string()}, vars);
  ASSERT_TRUE(app.wait_line("probe: answer probe-done", std::chrono::seconds(60))) << app.stderr_rest();
  for (const auto& line : app.lines()) {
    for (const char* ran : {"inline-script-ran", "inline-handler-ran", "eval-ran"}) EXPECT_EQ(line.find(ran), std::string::npos) << line;
  }
  const auto args = request_args(app.lines(), "probe-done");
  ASSERT_TRUE(args.is_object()) << app.stderr_rest();
  std::multiset<std::string> directives;
  for (const auto& seen : args["seen"]) directives.insert(seen.get<std::string>().substr(0, seen.get<std::string>().find(' ')));
  EXPECT_GE(directives.count("script-src") + directives.count("script-src-elem") + directives.count("script-src-attr"), 3u)
      << args.dump();
  EXPECT_EQ(directives.count("img-src"), 1u) << args.dump();
  EXPECT_EQ(args["dataImage"], 1);
  // The interface itself runs under the same policy.
  EXPECT_EQ(args["title"], "Вестрион");
  EXPECT_EQ(args["app"], true);
  EXPECT_EQ(args["composer"], true);
}

TEST_F(WindowTest, TheWindowShowsTheInterface) {
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  Child app({(build_dir() / "vestrion-probe").string()}, env_until_drawn());
  ASSERT_TRUE(app.wait_line("probe: request probe-painted", std::chrono::seconds(60))) << app.stderr_rest();
  auto windows = wait_for_windows(d, std::chrono::seconds(10));
  ASSERT_EQ(windows.size(), 1u) << app.stderr_rest();
  // The conversation list on its own background (the stylesheet applied under the policy) and the
  // program's icon beside its name, top left, in the picture's teal (served from the store).
  auto sidebar_ok = [](const Capture& c) {
    const Rgb p = c.at(12, 400);
    return std::abs(p.r - 0xf5) <= 3 && std::abs(p.g - 0xef) <= 3 && std::abs(p.b - 0xe6) <= 3;
  };
  auto teal_in_corner = [](const Capture& c) {
    int teal = 0;
    for (int y = 18; y < 56; ++y)
      for (int x = 18; x < 56; ++x) {
        const Rgb p = c.at(x, y);
        teal += p.r < 40 && p.g > 90 && p.g < 140 && p.b > 90 && p.b < 140;
      }
    return teal;
  };
  // On a busy machine what the X server holds can trail the page's own frames by seconds (the
  // software-rendered view hands its frames over late), so the window is looked at until it shows
  // the page drawn, within a bound.
  Capture shot;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    shot = capture_window(d, windows[0].id);
    ASSERT_EQ(shot.width, 1000);
    ASSERT_EQ(shot.height, 800);
  } while (!(sidebar_ok(shot) && teal_in_corner(shot) > 300) && std::chrono::steady_clock::now() < deadline);
  write_png(shot, build_dir() / "ui-screenshots" / "window-main.png");
  const Rgb sidebar = shot.at(12, 400);
  EXPECT_TRUE(sidebar_ok(shot)) << "sidebar pixel " << int(sidebar.r) << "," << int(sidebar.g) << "," << int(sidebar.b);
  EXPECT_GT(teal_in_corner(shot), 300) << "no icon in the brand corner";
  std::set<uint32_t> colours;
  for (const Rgb& p : shot.pixels) colours.insert((p.r << 16) | (p.g << 8) | p.b);
  EXPECT_GT(colours.size(), 200u) << "the window looks blank";
  XCloseDisplay(d);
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

// The bridge under stress, where WebKit's objects and our threads meet: hundreds of calls answered
// from pool threads at staggered moments while the page reloads and navigates under them, round
// after round. Each call is answered exactly once, by its answer or, when its page went away first,
// by the window with an error (its late answer then dropped); the last page gets every answer.
TEST_F(WindowTest, CallsAnsweredFromWorkersWhilePagesComeAndGoAreAnsweredOnceAndNothingBreaks) {
  const std::string script = R"JS((async () => {
    const round = Number(sessionStorage.getItem('stress-round') || '0');
    sessionStorage.setItem('stress-round', String(round + 1));
    const calls = [];
    for (let i = 0; i < 200; i++) {
      // Some answers of each replaced page come only after the next page is there.
      const delayMs = round < 6 && i % 10 === 0 ? 1000 : (i * 7) % 60;
      calls.push(window.vestrion.invoke('probe-echo', { value: { i, text: 'ответ ' + i }, delayMs })
        .then((v) => (v && v.i === i && v.text === 'ответ ' + i ? 'ok' : 'wrong'), () => 'rejected'));
    }
    if (round < 6) {
      setTimeout(() => { if (round % 2) location.reload(); else location.href = '/?round=' + round; }, 5 + round * 8);
      return;
    }
    const counts = {};
    for (const r of await Promise.all(calls)) counts[r] = (counts[r] || 0) + 1;
    window.vestrion.invoke('probe-stress-done', { round, counts }).catch(() => {});
  })();)JS";
  auto vars = env();
  vars.push_back("VESTRION_PROBE_SCRIPT=" + script);
  Child app({(build_dir() / "vestrion-probe").string()}, vars);
  ASSERT_TRUE(app.wait_line("probe: request probe-stress-done", std::chrono::seconds(120))) << app.stderr_rest();
  const nlohmann::json done = request_args(app.lines(), "probe-stress-done");
  EXPECT_EQ(done["round"], 6) << done;
  EXPECT_EQ(done["counts"], (nlohmann::json{{"ok", 200}})) << done;
  // Every call answered once: by its answer, or by the window when its page went away, whose late
  // answer is then dropped.
  const auto& lines = app.lines();
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       count_prefix(lines, "probe: answer-dropped") < count_prefix(lines, "probe: answer-cancelled") &&
       std::chrono::steady_clock::now() < deadline;)
    app.wait_line("probe: answer-dropped", std::chrono::milliseconds(200));
  const size_t requests = count_prefix(lines, "probe: request probe-echo ");
  const size_t answers = count_prefix(lines, "probe: answer probe-echo ");
  const size_t cancelled = count_prefix(lines, "probe: answer-cancelled probe-echo");
  EXPECT_EQ(requests, 7u * 200u);
  EXPECT_EQ(answers + cancelled, requests);
  EXPECT_GT(cancelled, 0u) << "no call was still waiting when its page went away";
  EXPECT_EQ(count_prefix(lines, "probe: answer-dropped probe-echo"), cancelled);
  EXPECT_EQ(count_prefix(lines, "probe: answer-missing"), 0u);
  EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(10)).has_value()) << app.stderr_rest();
}

// The page's process killed: the window shows the page again, and calls of the dead page are
// answered. Killed again within a minute, the window stops starting it and asks the user instead.
TEST_F(WindowTest, APageWhoseProcessEndsIsShownAgainAndASecondEndAsksTheUser) {
  auto vars = env();
  vars.push_back(R"(VESTRION_PROBE_SCRIPT=window.vestrion.invoke('probe-echo', { value: 1, delayMs: 60000 }).catch(() => {});)");
  Child app({(build_dir() / "vestrion-probe").string()}, vars);
  ASSERT_TRUE(app.wait_line("probe: request probe-echo", std::chrono::seconds(60))) << app.stderr_rest();
  // The page has read the disk once, before or after the probe's call, as its script comes.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       count_prefix(app.lines(), "probe: answer load_conversations") < 1 && std::chrono::steady_clock::now() < deadline;)
    app.wait_line("probe: answer load_conversations", std::chrono::milliseconds(200));
  ASSERT_EQ(count_prefix(app.lines(), "probe: answer load_conversations"), 1u) << app.stderr_rest();
  pid_t page = wait_for_web_process(app.pid(), std::chrono::seconds(10));
  ASSERT_GT(page, 0);
  kill(page, SIGKILL);
  EXPECT_TRUE(app.wait_line("probe: web-process-terminated crashed", std::chrono::seconds(30))) << app.stderr_rest();
  EXPECT_EQ(app.lines().back(), "probe: web-process-terminated crashed");
  EXPECT_EQ(count_prefix(app.lines(), "probe: answer-cancelled probe-echo"), 1u) << app.stderr_rest();
  ASSERT_TRUE(app.wait_line("probe: page-loaded", std::chrono::seconds(60))) << app.stderr_rest();
  ASSERT_TRUE(app.wait_line("probe: request probe-echo", std::chrono::seconds(60))) << app.stderr_rest();
  // The page shown again reads the disk and reaches the core as at a start.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       count_prefix(app.lines(), "probe: answer load_conversations") < 2 && std::chrono::steady_clock::now() < deadline;)
    app.wait_line("probe: answer load_conversations", std::chrono::milliseconds(200));
  ASSERT_EQ(count_prefix(app.lines(), "probe: answer load_conversations"), 2u) << app.stderr_rest();

  page = wait_for_web_process(app.pid(), std::chrono::seconds(10));
  ASSERT_GT(page, 0);
  kill(page, SIGKILL);
  EXPECT_TRUE(app.wait_line("probe: page-crash-message Окно программы снова перестало работать", std::chrono::seconds(30)))
      << app.stderr_rest();
  EXPECT_FALSE(app.wait_line("probe: page-loaded", std::chrono::seconds(1))) << "the page was started a third time";
}

// The browser's context menu is replaced: on the page nothing (no Back, Reload...), in the question
// box editing only. F5 and Ctrl+R reload nothing.
TEST_F(WindowTest, TheContextMenuOffersOnlyEditingAndReloadKeysDoNothing) {
  auto vars = env();
  vars.push_back(R"(VESTRION_PROBE_SCRIPT=(function wait() {
      const box = document.querySelector('#question');
      if (!box) return setTimeout(wait, 50);
      const r = box.getBoundingClientRect();
      window.vestrion.invoke('probe-rect', { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }).catch(() => {});
    })();)");
  Child app({(build_dir() / "vestrion-probe").string()}, vars);
  ASSERT_TRUE(app.wait_line("probe: request probe-rect", std::chrono::seconds(60))) << app.stderr_rest();
  const nlohmann::json box = request_args(app.lines(), "probe-rect");
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  auto windows = wait_for_windows(d, std::chrono::seconds(10));
  ASSERT_EQ(windows.size(), 1u);
  int left = 0, top = 0;
  Window child;
  XTranslateCoordinates(d, windows[0].id, DefaultRootWindow(d), 0, 0, &left, &top, &child);
  const auto right_click = [&](int x, int y) {
    XTestFakeMotionEvent(d, -1, left + x, top + y, 0);
    XTestFakeButtonEvent(d, 3, True, 0);
    XTestFakeButtonEvent(d, 3, False, 0);
    XFlush(d);
  };
  const auto key = [&](KeySym sym, bool ctrl) {
    const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
    if (ctrl) XTestFakeKeyEvent(d, control, True, 0);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), True, 0);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), False, 0);
    if (ctrl) XTestFakeKeyEvent(d, control, False, 0);
    XFlush(d);
  };
  // An empty spot of the page, above the question box.
  right_click(windows[0].width / 2, box["y"].get<int>() - 200);
  auto plain = app.wait_line("probe: context-menu", std::chrono::seconds(20));
  ASSERT_TRUE(plain) << app.stderr_rest();
  EXPECT_EQ(*plain, "probe: context-menu ");
  right_click(box["x"].get<int>(), box["y"].get<int>());
  auto input = app.wait_line("probe: context-menu", std::chrono::seconds(20));
  ASSERT_TRUE(input) << app.stderr_rest();
  EXPECT_NE(input->find("paste"), std::string::npos) << *input;
  key(XK_Escape, false);  // the menu closes

  key(XK_F5, false);
  EXPECT_TRUE(app.wait_line("probe: reload-key-ignored", std::chrono::seconds(10))) << app.stderr_rest();
  key(XK_r, true);
  EXPECT_TRUE(app.wait_line("probe: reload-key-ignored", std::chrono::seconds(10))) << app.stderr_rest();
  EXPECT_FALSE(app.wait_line("probe: page-loaded", std::chrono::seconds(1))) << "a reload key reloaded the page";
  XCloseDisplay(d);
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
  // The whole page becomes one link; the page says when it is there. Its style is set through
  // the element's style object: the page's policy refuses style attributes.
  const std::string script = "const a = document.createElement('a'); a.href = '" + url +
                             "'; a.textContent = 'link';"
                             "a.style.cssText = 'position:fixed;inset:0;display:block;z-index:2147483647';"
                             "document.body.replaceChildren(a);"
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

  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(log); }, std::chrono::seconds(30))) << app.stderr_rest();
  // The window stays on the program's own page; a second handler would have logged meanwhile too.
  EXPECT_FALSE(app.wait_line("probe: page-loaded", std::chrono::milliseconds(500)));
  EXPECT_EQ(read_file(log), "[" + url + "]\n") << app.stderr_rest();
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
  ASSERT_TRUE(stop_process(holder.pid()));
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

// A program just closed holds the folder until its last thread has ended, and its window no longer
// answers: a start in that moment (a quick close and start again) runs once the folder is free,
// instead of telling the user that the program is already running. The holder here ends while the
// second start is waiting.
TEST_F(WindowTest, AStartWhileTheHolderEndsRunsOnceTheFolderIsFree) {
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  Headless holder(data_.path, {"VESTRION_TEST_MODEL_BASE_URL=http://127.0.0.1:9/"});
  ASSERT_EQ(holder.call("save_profile", {{"data", "kept"}})["ok"], nullptr);
  ASSERT_TRUE(stop_process(holder.pid()));

  Child second({(build_dir() / "vestrion-probe").string()}, env());
  ASSERT_TRUE(second.wait_line("probe: folder-held", std::chrono::seconds(30))) << second.stderr_rest();
  holder.kill_now();
  EXPECT_TRUE(second.wait_line("probe: claimed after waiting", std::chrono::seconds(10))) << second.stderr_rest();
  ASSERT_TRUE(second.wait_line("probe: page-loaded", std::chrono::seconds(60))) << second.stderr_rest();
  auto windows = wait_for_windows(d, std::chrono::seconds(30));
  ASSERT_EQ(windows.size(), 1u) << second.stderr_rest();
  request_close(d, windows[0].id);
  auto code = second.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  XCloseDisplay(d);
}

// A data folder that can be claimed neither by its lock nor by its owner file: the user is told in
// Russian why the program does not run, and nothing in the folder is touched.
TEST_F(WindowTest, AFolderThatCannotBeClaimedIsRefusedInRussianAndNothingIsTouched) {
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  const std::filesystem::path folder = data_.path / "ru.quorvex.local";
  std::filesystem::create_directories(folder / "instance.lock");
  std::filesystem::create_directories(folder / "instance.lock.pid");
  const auto before = folder_snapshot(folder);

  Child app({(build_dir() / "vestrion-probe").string()}, env());
  const std::string told = app.wait_line("probe: lock-refused", std::chrono::seconds(30)).value_or("");
  EXPECT_TRUE(told.starts_with("probe: lock-refused Вестрион не запущен: папку данных не удалось занять. "))
      << told << app.stderr_rest();
  EXPECT_NE(told.find("могли бы повредить данные друг друга"), std::string::npos) << told;
  auto windows = wait_for_windows(d, std::chrono::seconds(30));
  ASSERT_EQ(windows.size(), 1u) << app.stderr_rest();
  EXPECT_EQ(windows[0].title, "Вестрион");
  request_close(d, windows[0].id);
  auto code = app.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(code) << "the message stays after it was closed";
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(folder_snapshot(folder), before);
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
