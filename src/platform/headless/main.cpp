#include <cstdlib>

#include "app/run.h"
#include "models/test_overrides.h"
#include "platform/headless/headless_shell.h"
#include "shell/external_links.h"

int main() {
  // Tests see what would be launched instead of opening a browser.
  if (const char* log = std::getenv("VESTRION_TEST_LAUNCHER_LOG"))
    vestrion::set_url_launcher_for_tests(vestrion::url_launch_logger(log));
  // A model server and a memory size of the test's choosing; the window program never does this.
  vestrion::apply_headless_test_overrides();
  vestrion::run(vestrion::make_headless_shell);
}
