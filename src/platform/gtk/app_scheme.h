// The program's own origin, app://localhost/: the scheme handler that serves the embedded
// interface files to the view, each page with the policy that lets only our own scripts run.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/embedded_assets.h"

namespace vestrion {

inline constexpr const char* kAppOrigin = "app://localhost";

// The address of one of our pages ("index.html" -> "app://localhost/index.html").
inline std::string own_page_uri(std::string_view page) { return std::string(kAppOrigin) + "/" + std::string(page); }

// True for a URI of the program's own origin (the origin itself or a path under it).
bool is_own_uri(const char* uri);

// Registers the scheme with web (secure, CORS-enabled) and serves assets through it. assets
// outlives the process's web views. Runs on the window's thread.
void register_app_scheme(WebKitWebContext* web, const EmbeddedAssets& assets);

}  // namespace vestrion
