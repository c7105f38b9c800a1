// Links that the interface opens through the system's URL handler (`xdg-open`). Both commands
// answer once the handler has been started; nothing waits for it or reads its exit status.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vestrion {

// Opens links to the product's site (https://site_host/ or https://www.site_host/, exact bytes)
// and mailto: links. Errors: "URL не разрешён" (nothing started) or "open_url: {}".
Status open_url(const std::string& url);

// Opens any http://, https:// or mailto: link, scheme in any letter case; the URL is handed on
// as received. Errors as open_url.
Status open_external_url(const std::string& url);

// Starts `xdg-open URL` without a shell, the URL as one argument, without waiting. Fails with
// "open_url: {system error}" when the program cannot be started, and with
// "open_url: Invalid argument (os error 22)" for a URL holding a NUL byte, which no argument can carry.
Status launch_url(const std::string& url);

// Starts argv (argv[0] is the program, looked up on PATH). Fails with the system's error text.
using UrlLauncher = std::function<Status(const std::vector<std::string>& argv)>;

// Replaces what launch_url starts programs with, so that tests see the exact argument vector and
// no browser opens; an empty launcher restores the real one. Thread-safe.
void set_url_launcher_for_tests(UrlLauncher launcher);

// A launcher that starts nothing and appends argv as one JSON array line to log_path.
UrlLauncher url_launch_logger(std::filesystem::path log_path);

}  // namespace vestrion
