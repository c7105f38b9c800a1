// The probe of the window tests and the shell benchmark: lines on stderr for what the window does
// ("page-loaded", "request <cmd> <message>", "answer <cmd> <json>", "answer-cancelled <cmd>",
// "answer-dropped <cmd>", "answer-missing <cmd>", "web-process-terminated <why>",
// "page-crash-message <title>", "context-menu <kept items>", "reload-key-ignored",
// "close-requested", "present-requested", and a second start's "presented",
// "already-running {message}" or "lock-refused {message}"), the page's timed round trips and a
// script the tests give, and the command "probe-echo" for the bridge's stress.
//
// Only the probe build (vestrion-probe, compiled with VESTRION_WINDOW_PROBE) has any of it: in the
// window library of every other build VESTRION_PROBE_REPORT expands to nothing and the line is
// never made. Everything here runs on the window's thread unless said otherwise.
#pragma once

#include <string>

#ifdef VESTRION_WINDOW_PROBE
#include <webkit2/webkit2.h>

#include "bridge/shell.h"
#endif

namespace vestrion {

#ifdef VESTRION_WINDOW_PROBE
// Writes one line "probe: {line}" on stderr. Thread-safe.
void probe_line(const std::string& line);

// After a page of the view has loaded: reports it, then runs the round trips
// (VESTRION_PROBE_ROUNDTRIPS) and the script (VESTRION_PROBE_SCRIPT) the test asked for.
void probe_page_loaded(WebKitWebView* view);

// Adds the script the test asked to run as each of our pages starts, before the page's own
// (VESTRION_PROBE_START_SCRIPT), if it asked for one.
void probe_add_start_script(WebKitUserContentManager* content, const char* const* own_pages);

// Answers the probe's own commands ("probe-echo" {value, delayMs}: value, from a pool thread after
// delayMs, the way async commands answer). False, without answering, for every other name.
bool probe_command(Shell& shell, InvokeRequest& request);
#endif

}  // namespace vestrion

// Reports the line, in the probe build only; elsewhere the line is not even made.
#ifdef VESTRION_WINDOW_PROBE
#define VESTRION_PROBE_REPORT(line) ::vestrion::probe_line(line)
#else
#define VESTRION_PROBE_REPORT(line) ((void)0)
#endif
