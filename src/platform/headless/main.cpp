#include "platform/headless/headless_shell.h"
#include "shell/run.h"

int main() { vestrion::run(vestrion::make_headless_shell); }
