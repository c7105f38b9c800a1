/*
 * The probe build's hooks for tests and the benchmark. probe_line prints each report on stderr.
 * probe_page_loaded runs the requested scripts after every load, and probe_add_start_script
 * installs one at document start, limited to own_pages. probe_command answers "probe-echo" from a
 * blocking-pool thread. The environment variables are read again on each call, except the
 * quiet-ping flag, which is fixed at the first line printed.
 */
#include "platform/gtk/window_probe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

namespace vestrion {
namespace {

// Sequential round trips timed inside the page, then reported through one more command.
constexpr const char* kRoundTripScript = R"JS((async (n) => {
  const start = performance.now();
  for (let i = 0; i < n; i++) await window.vestrion.invoke('ping', {}).catch(() => {});
  const ms = performance.now() - start;
  await window.vestrion.invoke('probe-roundtrips', { n, ms }).catch(() => {});
}))JS";

// Parsed with atoi, so a set but empty or non-numeric value gives 0 rather than nullopt, and still
// silences the ping lines.
std::optional<int> round_trips() {
  const char* n = std::getenv("VESTRION_PROBE_ROUNDTRIPS");
  return n ? std::optional<int>(std::atoi(n)) : std::nullopt;
}

}  // namespace

void probe_line(const std::string& line) {
  // The benchmark's own round trips would only measure this printing.
  static const bool quiet_pings = round_trips().has_value();
  // rfind(prefix, 0) == 0 is a starts-with test.
  if (quiet_pings && (line.rfind("request ping", 0) == 0 || line.rfind("answer ping", 0) == 0)) return;
  std::fprintf(stderr, "probe: %s\n", line.c_str());
  std::fflush(stderr);
}

void probe_page_loaded(WebKitWebView* view) {
  probe_line("page-loaded");
  if (const auto n = round_trips()) {
    // The count is appended as the call of the async arrow function; for example, 100 gives
    // "...})(100);". Nothing waits for its result.
    std::string script = std::string(kRoundTripScript) + "(" + std::to_string(*n) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (const char* script = std::getenv("VESTRION_PROBE_SCRIPT"))
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void probe_add_start_script(WebKitUserContentManager* content, const char* const* own_pages) {
  const char* source = std::getenv("VESTRION_PROBE_START_SCRIPT");
  if (!source) return;
  // The script goes into top frames only, and only of pages matching the own_pages allow list;
  // there is no block list.
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

bool probe_command(Shell& shell, InvokeRequest& request) {
  if (request.cmd != "probe-echo") return false;
  const json* args = std::get_if<json>(&request.payload);
  // A missing value, or a payload that is not an object, echoes null with no delay.
  json value = args && args->is_object() ? args->value("value", json()) : json();
  const int delay = args && args->is_object() ? args->value("delayMs", 0) : 0;
  // The responder is captured by value, so the pool job keeps it after the request is gone.
  auto responder = request.responder;
  Status spawned = shell.blocking_pool().spawn([responder, value = std::move(value), delay] {
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    responder->resolve(value);
  });
  // When the pool refuses the job, the lambda never runs and the pool's error is the answer;
  // either way the command counts as handled.
  if (!spawned) responder->reject(spawned.error());
  return true;
}

}  // namespace vestrion
