// The application context as the shells read it: identity, the windows, the interface files and
// the icon. The composition root fills it from constants (app/app_config.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vestrion {

class EmbeddedAssets;

struct WindowConfig {
  std::string label;
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::string url;  // a page of the embedded files
  bool create = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool drag_drop = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool devtools = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string frontend_dist;  // embedded at build time
  std::string dev_url;        // development builds only; never used by the built program
  std::vector<std::string> bundle_icons;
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
