#include "shell/external_links.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/system.h"

namespace vestrion {
namespace {

constexpr const char* kUrlRefused = "URL не разрешён";
constexpr const char* kLaunchFailed = "open_url: ";
constexpr const char* kUrlHandler = "xdg-open";
constexpr std::string_view kSiteHost = VESTRION_SITE_HOST;

std::mutex g_launcher_mu;
UrlLauncher g_launcher;  // empty: start the program for real

Status spawn_program(const std::vector<std::string>& argv) {
  return spawn_detached(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
}

bool starts_with_any(std::string_view url, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes)
    if (url.starts_with(prefix)) return true;
  return false;
}

Status launch_if(bool allowed, const std::string& url) {
  if (!allowed) return err(kUrlRefused);
  return launch_url(url);
}

}  // namespace

Status open_url(const std::string& url) {
  const std::string site = "https://" + std::string(kSiteHost) + "/";
  const std::string www_site = "https://www." + std::string(kSiteHost) + "/";
  return launch_if(starts_with_any(url, {site, www_site, "mailto:"}), url);
}

Status open_external_url(const std::string& url) {
  std::string lower = url;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return launch_if(starts_with_any(lower, {"https://", "http://", "mailto:"}), url);
}

Status launch_url(const std::string& url) {
  // A program's argument ends at its first NUL byte: the handler would open a shorter URL than the
  // one that was checked, so such a URL is an invalid argument rather than a link cut short.
  if (url.find('\0') != std::string::npos) return err(kLaunchFailed + os_error_text(EINVAL));
  UrlLauncher launcher;
  {
    std::lock_guard lock(g_launcher_mu);
    launcher = g_launcher;
  }
  const std::vector<std::string> argv{kUrlHandler, url};
  Status started = launcher ? launcher(argv) : spawn_program(argv);
  if (!started) return err(kLaunchFailed + started.error());
  return {};
}

void set_url_launcher_for_tests(UrlLauncher launcher) {
  std::lock_guard lock(g_launcher_mu);
  g_launcher = std::move(launcher);
}

UrlLauncher url_launch_logger(std::filesystem::path log_path) {
  return [log_path = std::move(log_path)](const std::vector<std::string>& argv) -> Status {
    const std::string line = nlohmann::json(argv).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return err(os_error_text(errno));
    // One write per line keeps lines whole when several processes log to the same file.
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int write_errno = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) return err(n < 0 ? os_error_text(write_errno) : "short write");
    return {};
  };
}

}  // namespace vestrion
