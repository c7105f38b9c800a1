#include "app/app_config.h"
#include "app/run.h"
#include "models/llama_diagnostics.h"
#include "platform/headless/headless_env.h"
#include "platform/headless/headless_shell.h"

int main() {
  // The driver's tests read llama.cpp's whole account of each load from its stderr.
  vestrion::keep_whole_llama_log();
  vestrion::run(vestrion::make_headless_shell, vestrion::headless_second_start,
                vestrion::make_headless_env(vestrion::make_system_env()));
}
