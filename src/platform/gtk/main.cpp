#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "app/app_config.h"
#include "app/run.h"
#include "platform/gtk/gtk_shell.h"
#if defined(VESTRION_TEST_AUTOMATION) || defined(VESTRION_TEST_PROBE)
#include "platform/headless/headless_env.h"
#endif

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
// Only in the probe program of the window tests and the shell benchmark, which set these variables.
void print_probe_line(const std::string& line) {
  // The benchmark's own round trips would only measure this printing.
  static const bool quiet_pings = std::getenv("VESTRION_PROBE_ROUNDTRIPS") != nullptr;
  if (quiet_pings && (line.rfind("request ping", 0) == 0 || line.rfind("answer ping", 0) == 0)) return;
  std::fprintf(stderr, "probe: %s\n", line.c_str());
  std::fflush(stderr);
}

Result<std::unique_ptr<RunnableShell>> make_probe_shell(AppContext context, AppHooks hooks, std::shared_ptr<Env> env) {
  GtkProbe probe;
  probe.report = print_probe_line;
  if (const char* n = std::getenv("VESTRION_PROBE_ROUNDTRIPS")) probe.round_trips = std::atoi(n);
  if (const char* script = std::getenv("VESTRION_PROBE_SCRIPT")) probe.script = script;
  return make_probed_gtk_shell(std::move(context), hooks, std::move(env), std::move(probe));
}
constexpr ShellFactory kMakeShell = make_probe_shell;

std::optional<int> probe_second_start(const AppContext& context, const std::filesystem::path& data_folder,
                                      const std::function<bool()>& claim) {
  return gtk_second_start(context, data_folder, claim, print_probe_line);
}
constexpr SecondStart kSecondStart = probe_second_start;

int probe_lock_refused(const AppContext& context, const std::filesystem::path& data_folder, const std::string& error) {
  return gtk_lock_refused(context, data_folder, error, print_probe_line);
}
constexpr LockRefusal kLockRefusal = probe_lock_refused;
#else
constexpr ShellFactory kMakeShell = make_gtk_shell;

std::optional<int> plain_second_start(const AppContext& context, const std::filesystem::path& data_folder,
                                      const std::function<bool()>& claim) {
  return gtk_second_start(context, data_folder, claim);
}
constexpr SecondStart kSecondStart = plain_second_start;

int plain_lock_refused(const AppContext& context, const std::filesystem::path& data_folder, const std::string& error) {
  return gtk_lock_refused(context, data_folder, error);
}
constexpr LockRefusal kLockRefusal = plain_lock_refused;
#endif

#if defined(VESTRION_TEST_AUTOMATION) || defined(VESTRION_TEST_PROBE)
// The test builds (the automation build, which the end-to-end tests drive through WebDriver, and the
// probe build of the window tests and benchmarks) take the test variables of the headless driver's
// Env, the model server's address above all.
std::shared_ptr<Env> make_env() { return make_headless_env(make_system_env()); }
#else
std::shared_ptr<Env> make_env() { return make_system_env(); }
#endif

}  // namespace

[[noreturn]] void app_main() { run(kMakeShell, kSecondStart, make_env(), kBuildContext, kLockRefusal); }

}  // namespace vestrion

int main() { vestrion::app_main(); }
