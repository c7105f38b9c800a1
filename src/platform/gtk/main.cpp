#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "app/app_config.h"
#include "app/run.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/second_start.h"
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

#if defined(VESTRION_TEST_AUTOMATION) || defined(VESTRION_TEST_PROBE)
// The test builds (the automation build, which the end-to-end tests drive through WebDriver, and the
// probe build of the window tests and benchmarks) take the test variables of the headless driver's
// Env, the model server's address above all.
std::shared_ptr<Env> make_env() { return make_headless_env(make_system_env()); }
#else
std::shared_ptr<Env> make_env() { return make_system_env(); }
#endif

}  // namespace

[[noreturn]] void app_main() { run(make_gtk_shell, gtk_second_start, make_env(), kBuildContext, gtk_lock_refused); }

}  // namespace vestrion

int main() { vestrion::app_main(); }
