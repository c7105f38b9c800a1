#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "app/run.h"
#include "platform/gtk/gtk_shell.h"

namespace vestrion {
namespace {

#ifdef VESTRION_TEST_CONTEXT_FAILURE
// Only in the test build that checks how start-up ends when the context cannot be built.
AppContext build_failing_context() { throw std::runtime_error("context build failure requested by the test build"); }
constexpr ContextBuilder kBuildContext = build_failing_context;
#else
constexpr ContextBuilder kBuildContext = build_app_context;
#endif

#ifdef VESTRION_TEST_PROBE
void print_probe_line(const std::string& line) {
  // The benchmark's own round trips would only measure this printing.
  static const bool quiet_pings = std::getenv("VESTRION_PROBE_ROUNDTRIPS") != nullptr;
  if (quiet_pings && (line.rfind("request ping", 0) == 0 || line.rfind("answer ping", 0) == 0)) return;
  std::fprintf(stderr, "probe: %s\n", line.c_str());
  std::fflush(stderr);
}
#endif

}  // namespace

[[noreturn]] void app_main() {
#ifdef VESTRION_TEST_PROBE
  set_shell_probe(print_probe_line);
#endif
  run(make_gtk_shell, kBuildContext);
}

}  // namespace vestrion

int main() { vestrion::app_main(); }
