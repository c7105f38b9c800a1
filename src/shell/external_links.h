// Links that the interface opens through the system's URL handler (`xdg-open`), started through
// the shell's Env. Both commands answer once the handler has been started; nothing waits for it or
// reads its exit status.
#pragma once

#include <string>

#include "base/env.h"
#include "bridge/shell.h"

namespace vestrion {

// Opens links to the product's site (https://site_host/ or https://www.site_host/, exact bytes)
// and mailto: links. Errors: "URL не разрешён" (nothing started) or "open_url: {}". Both commands
// refuse a mailto: link that asks for an attachment (a header named attach…, in any letter case or
// percent-escaped), which mail programs would fill with a file of the user's.
Status open_url(Shell& app, const std::string& url);

// Opens any http://, https:// or mailto: link, scheme in any letter case; the URL is handed on
// as received. Errors as open_url.
Status open_external_url(Shell& app, const std::string& url);

// Starts `xdg-open URL` through env.launch, the URL as one argument, without waiting. Fails with
// "open_url: {system error}" when the program cannot be started, and with
// "open_url: Invalid argument (os error 22)" for a URL holding a NUL byte, which no argument can
// carry. Checks nothing else: callers decide which links may open.
Status launch_url(Env& env, const std::string& url);

}  // namespace vestrion
