#include "shell/external_links.h"

#include "base/utf8.h"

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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A header name of a mailto: link as the mail program reads it: percent-escapes decoded, letters
// folded to lower case.
std::string header_name(std::string_view raw) {
  std::string name = percent_decode(raw);
  for (char& c : name) c = ascii_lower(c);
  return name;
}

// Mail programs take "attach=" / "attachment=" in a mailto: link as files to send: a link in an
// answer could otherwise put any file of the user's into a message to a stranger.
bool asks_for_attachment(std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view rest = url.substr(query + 1);
  while (true) {
    const size_t end = rest.find('&');
    const std::string_view field = rest.substr(0, end);
    // "contains" rather than "is": a mail program may skip a prefix it does not know ("amp;attach").
    if (header_name(field.substr(0, field.find('='))).find("attach") != std::string::npos) return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

bool is_mailto(std::string_view url) {
  constexpr std::string_view kMailto = "mailto:";
  if (url.size() < kMailto.size()) return false;
  for (size_t i = 0; i < kMailto.size(); ++i)
    if (ascii_lower(url[i]) != kMailto[i]) return false;
  return true;
}

Status launch_if(Shell& app, bool allowed, const std::string& url) {
  if (!allowed || (is_mailto(url) && asks_for_attachment(url))) return err(kUrlRefused);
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
