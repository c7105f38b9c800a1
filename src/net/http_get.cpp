/*
 * Performs one GET on a libcurl easy handle, following redirects itself so each hop's proxy comes
 * from the environment for that hop's scheme. Three callbacks share one Transfer: on_header finds
 * the final head and hands status and length to the sink, on_write passes body bytes only after
 * that head, and on_progress watches the deadlines. Callbacks set flags and return a value that
 * stops libcurl; after each perform, http_get turns those flags into one HttpFailure in a fixed
 * order.
 */
#include "net/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace vestrion {
namespace {

using Clock = std::chrono::steady_clock;

// Counted over the whole request: ten redirects are followed, the eleventh fails.
constexpr int kMaxRedirects = 10;
// Also libcurl's receive buffer size; on_write still splits anything larger.
constexpr std::size_t kPieceSize = 65536;

// Run by every http_get; call_once lets only the first caller initialise libcurl and makes
// concurrent first callers wait.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Lower-case name first; an empty value counts as unset, so an empty http_proxy lets HTTP_PROXY
// apply.
const char* env_either(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

// libcurl on its own ignores upper-case HTTP_PROXY; the client must honour both spellings of
// every variable and nothing else, so the proxy is chosen here for each hop and handed over
// explicitly ("" = none).
std::string proxy_for_scheme(std::string_view scheme) {
  const char* chosen = nullptr;
  if (scheme == "http") chosen = env_either("http_proxy", "HTTP_PROXY");
  if (scheme == "https") chosen = env_either("https_proxy", "HTTPS_PROXY");
  // No scheme-specific proxy: fall back to all_proxy. E.g. https with only HTTP_PROXY set gives
  // "", no proxy.
  if (chosen == nullptr) chosen = env_either("all_proxy", "ALL_PROXY");
  return chosen != nullptr ? chosen : "";
}

// A code outside this list, such as 300 or 304, or one of these without a Location, becomes the
// final head.
bool is_followed_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Trailing CR and LF also go, so a header value loses its line end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// State of one http_get, reached by all three callbacks through their user pointer.
struct Transfer {
  CURL* curl = nullptr;
  HttpSink* sink = nullptr;
  ClientSettings settings{};
  Clock::time_point started;

  // The response being received on the current hop.
  std::string location;
  bool redirecting = false;
  // Set once the head after redirects and interim responses is seen; not reset per hop, since
  // setting it ends the loop.
  bool final_head = false;
  // head_at serves the WholeBody deadline, last_data the PerRead one; both start at the final
  // head.
  Clock::time_point head_at;
  Clock::time_point last_data;

  // A 400-599 final status; the abort it causes is reported as that status, not as libcurl's write
  // error.
  long failed_status = 0;
  bool sink_failed = false;
  // An exception must not unwind through libcurl's C frames; it is carried past them instead.
  std::exception_ptr sink_exception;
  enum class TimedOut { No, Head, Body } timed_out = TimedOut::No;

  // Runs one call into the caller's sink. False, with the reason kept, when the transfer must stop.
  template <class Call>
  bool into_sink(Call&& call) {
    try {
      if (call()) return true;
      // A refusal is kept apart from an exception so http_get can report each differently.
      sink_failed = true;
    } catch (...) {
      sink_exception = std::current_exception();
    }
    return false;
  }

  // Clears only per-hop head data; failure flags need no reset because any of them ends the loop.
  void start_hop() {
    location.clear();
    redirecting = false;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.final_head) return n;  // trailers of a chunked body
  const std::string_view line(data, n);
  // A status line starts a new response, e.g. after a 100 Continue, so an earlier Location must
  // not carry over.
  if (line.starts_with("HTTP/")) {
    t.location.clear();
    t.redirecting = false;
    return n;
  }
  if (starts_with_ci(line, "location:")) {
    t.location = std::string(trim(line.substr(9)));
    return n;
  }
  // Only the blank line ending a head goes on to decide what the head was.
  if (line != "\r\n" && line != "\n") return n;

  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return n;  // an interim response; the real head follows
  // The redirect's own body then reaches on_write while final_head is false and is dropped.
  if (is_followed_redirect(code) && !t.location.empty()) {
    t.redirecting = true;
    return n;
  }
  t.final_head = true;
  t.head_at = t.last_data = Clock::now();
  if (code >= 400 && code <= 599) {
    t.failed_status = code;
    // Returning fewer bytes than given makes libcurl abort the transfer.
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // libcurl reports -1 when no length was announced; an announced 0 also becomes 0, the sink's
  // "unknown".
  const std::uint64_t total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  if (t.sink->on_head && !t.into_sink([&] { return t.sink->on_head(code, total); })) return 0;
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.final_head) return n;  // the body of a redirect
  t.last_data = Clock::now();
  const bool accepted = t.into_sink([&] {
    // E.g. n = 150000 gives pieces of 65536, 65536 and 18928 bytes; the first refused piece ends
    // the loop.
    for (std::size_t at = 0; at < n; at += kPieceSize) {
      // on_body is called without a check, so a sink must set it.
      if (!t.sink->on_body(std::string_view(data + at, std::min(kPieceSize, n - at)))) return false;
    }
    return true;
  });
  return accepted ? n : 0;
}

// libcurl has no time-out per read; it calls this at least about once a second, also while idle.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  const auto limit = t.settings.operation_timeout;
  // Before the final head the deadline runs from started, set once, so it covers all redirect hops
  // together.
  if (!t.final_head) {
    if (now - t.started > limit) t.timed_out = Transfer::TimedOut::Head;
  } else if (t.sink->body_timeout == HttpSink::BodyTimeout::PerRead) {
    if (now - t.last_data > limit) t.timed_out = Transfer::TimedOut::Body;
  } else if (now - t.head_at > limit) {
    t.timed_out = Transfer::TimedOut::Body;
  }
  // A non-zero return makes libcurl abort; http_get reads timed_out before libcurl's code to name
  // the cause.
  return t.timed_out == Transfer::TimedOut::No ? 0 : 1;
}

std::string millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()); }

// The absolute URL of location, resolved against base; nullopt with *error set on failure.
std::optional<std::string> resolve_url(const std::string& base, const std::string& location,
                                       std::string* scheme, std::string* error) {
  // Parses base, then lets libcurl resolve location against it; an empty location only normalises
  // base. E.g. base path /a/b with location c gives path /a/c.
  CurlUrlPtr u(curl_url());
  if (!u) {
    *error = "out of memory";
    return std::nullopt;
  }
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK && !location.empty()) {
    rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0);
  }
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0);
  CurlString full(out);
  char* sch = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_SCHEME, &sch, 0);
  CurlString scheme_text(sch);
  if (rc != CURLUE_OK) {
    *error = curl_url_strerror(rc);
    return std::nullopt;
  }
  *scheme = scheme_text.get();
  return std::string(full.get());
}

}  // namespace

std::optional<HttpFailure> http_get(const std::string& url, const ClientSettings& settings,
                                    HttpSink& sink) {
  using Stage = HttpFailure::Stage;
  init_curl_once();
  // Declared before the handle: libcurl keeps pointers to both until the handle is cleaned up.
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  CurlPtr curl(curl_easy_init());
  if (!curl) return HttpFailure{Stage::Client, "curl_easy_init failed"};

  t.curl = curl.get();
  t.sink = &sink;
  t.settings = settings;

  CURL* c = curl.get();
  // Keeps libcurl from using signals for time-outs, needed when other threads run.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so each hop gets its proxy
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no head
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kPieceSize));
  if (settings.low_speed.window.count() > 0) {
    // A trickle that never stalls for a whole read time-out would otherwise hold the download
    // (and whatever lock its caller keeps) for ever.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(settings.low_speed.bytes_per_second));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed.window.count()));
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl never calls on_progress, and no head or body deadline fires.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const char* no_proxy = env_either("no_proxy", "NO_PROXY");
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy);

  t.started = Clock::now();
  std::string current = url;
  std::string next_location;
  for (int redirects = 0;;) {
    std::string scheme, parse_error;
    auto resolved = resolve_url(current, next_location, &scheme, &parse_error);
    if (!resolved) return HttpFailure{Stage::Request, parse_error};
    current = std::move(*resolved);
    const std::string proxy = proxy_for_scheme(scheme);
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    // An explicit "" disables any proxy libcurl would choose itself, leaving the rules above as
    // the only source.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());

    t.start_hop();
    // Cleared per hop so an earlier hop's text is not reported.
    errbuf[0] = '\0';
    const CURLcode rc = curl_easy_perform(c);
    // Checked first: a sink exception outranks whatever libcurl then reported.
    if (t.sink_exception) std::rethrow_exception(t.sink_exception);

    // Before sink_failed and rc: the abort after a failed status appears in rc as a write error.
    if (t.failed_status != 0) {
      return HttpFailure{Stage::Request, "The requested URL returned error: " +
                                             std::to_string(t.failed_status)};
    }
    if (t.sink_failed) return HttpFailure{Stage::Sink, {}};
    if (t.timed_out == Transfer::TimedOut::Head) {
      return HttpFailure{Stage::Request, "Operation timed out after " +
                                             millis(settings.operation_timeout) +
                                             " milliseconds without a response"};
    }
    if (t.timed_out == Transfer::TimedOut::Body) {
      return HttpFailure{Stage::Body,
                         sink.body_timeout == HttpSink::BodyTimeout::PerRead
                             ? "Operation timed out after " + millis(settings.operation_timeout) +
                                   " milliseconds with no data received"
                             : "Operation timed out after " + millis(settings.operation_timeout) +
                                   " milliseconds reading the body"};
    }
    // Whether the final head had arrived decides if the failure is the request's or the body's.
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return HttpFailure{t.final_head ? Stage::Body : Stage::Request, std::move(text)};
    }
    if (t.redirecting) {
      if (++redirects > kMaxRedirects) {
        return HttpFailure{Stage::Request,
                           "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"};
      }
      // May be relative; the next turn resolves it against current.
      next_location = t.location;
      continue;
    }
    if (!t.final_head) return HttpFailure{Stage::Request, "no response head"};
    return std::nullopt;
  }
}

}  // namespace vestrion
