#include <cstdlib>

#include "platform/headless/headless_shell.h"
#include "shell/external_links.h"
#include "shell/run.h"

int main() {
  // Tests see what would be launched instead of opening a browser.
  if (const char* log = std::getenv("VESTRION_TEST_LAUNCHER_LOG"))
    vestrion::set_url_launcher_for_tests(vestrion::url_launch_logger(log));
  vestrion::run(vestrion::make_headless_shell);
}
