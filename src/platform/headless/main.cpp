#include "app/app_config.h"
#include "app/run.h"
#include "platform/headless/headless_env.h"
#include "platform/headless/headless_shell.h"

int main() {
  vestrion::run(vestrion::make_headless_shell, vestrion::headless_second_start,
                vestrion::make_headless_env(vestrion::make_system_env()));
}
