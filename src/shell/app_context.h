// The application context as the shells read it: identity, the windows, the interface files and
// the icon. The composition root fills it from constants (app/app_config.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vestrion {

class EmbeddedAssets;

// The settings of one window that differ from GTK's own defaults or that the shell reads. The
// rest (maximisable, minimisable, closable, decorated, shown, files may be dropped, placed by the
// system, not full screen, not maximised, not kept on top) are GTK's and WebKit's defaults.
struct WindowConfig {
  std::string label;
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::string url;  // a page of the embedded files
  bool create = true;
  bool resizable = true;
  bool focus = true;
  bool devtools = false;
};

// Identity and windows. The build settings live where they act: cmake/assets.cmake embeds the
// interface files, ui/dev.mjs serves the interface for development, icons/ holds the icons.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
};

struct PackageInfo {
  std::string name;
  std::string description;
  std::string version;
  std::string crate_name;
  std::string authors;
};

// Which shell operations the page of which window may call.
struct AccessEntry {
  std::string permission_set;
  std::string window_label;
};

struct WindowIcon {
  std::span<const uint8_t> rgba;  // 32 x 32, 8-bit RGBA
  int width = 32;
  int height = 32;
};

struct AppContext {
  AppConfig config;
  std::vector<AccessEntry> access;
  PackageInfo package;
  WindowIcon default_icon;
  const EmbeddedAssets* assets = nullptr;
};

}  // namespace vestrion
