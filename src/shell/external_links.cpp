#include "shell/external_links.h"

#include <cerrno>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/os_error.h"

namespace vestrion {
namespace {

constexpr const char* kUrlRefused = "URL не разрешён";
constexpr const char* kLaunchFailed = "open_url: ";
constexpr const char* kUrlHandler = "xdg-open";
constexpr std::string_view kSiteHost = VESTRION_SITE_HOST;

bool starts_with_any(std::string_view url, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes)
    if (url.starts_with(prefix)) return true;
  return false;
}

Status launch_if(Shell& app, bool allowed, const std::string& url) {
  if (!allowed) return err(kUrlRefused);
  return launch_url(app.env(), url);
}

}  // namespace

Status open_url(Shell& app, const std::string& url) {
  const std::string site = "https://" + std::string(kSiteHost) + "/";
  const std::string www_site = "https://www." + std::string(kSiteHost) + "/";
  return launch_if(app, starts_with_any(url, {site, www_site, "mailto:"}), url);
}

Status open_external_url(Shell& app, const std::string& url) {
  std::string lower = url;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return launch_if(app, starts_with_any(lower, {"https://", "http://", "mailto:"}), url);
}

Status launch_url(Env& env, const std::string& url) {
  // A program's argument ends at its first NUL byte: the handler would open a shorter URL than the
  // one that was checked, so such a URL is an invalid argument rather than a link cut short.
  if (url.find('\0') != std::string::npos) return err(kLaunchFailed + os_error_text(EINVAL));
  Status started = env.launch({kUrlHandler, url});
  if (!started) return err(kLaunchFailed + started.error());
  return {};
}

}  // namespace vestrion
