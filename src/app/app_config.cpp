/*
 * Assembles the start-up context from compiled-in constants: one window labelled main that loads
 * index.html at 1000 by 800, the default permission sets bound to it, the package identity, the
 * icon and the embedded interface files.
 */
#include "app/app_config.h"

#include "shell/embedded_assets.h"

namespace vestrion {
namespace {

constexpr uint8_t kWindowIconRgba[] = {
#include "window_icon_rgba.inc"
};
// The icon must be exactly 32 by 32 pixels of four bytes each, 4096 bytes; an included table of
// any other size fails the build.
static_assert(sizeof(kWindowIconRgba) == 32 * 32 * 4);

// The shell's operations the page may use, each set bound to the window "main".
constexpr const char* kDefaultPermissionSets[] = {"path", "event", "window", "webview", "app",
                                                   "image", "resource", "menu", "tray"};

}  // namespace

AppContext build_app_context() {
  AppContext ctx;
  WindowConfig main;
  main.label = "main";
  main.title = kProductName;
  main.width = 1000.0;
  main.height = 800.0;
  main.url = "index.html";

  ctx.config.product_name = kProductName;
  ctx.config.version = kVersion;
  ctx.config.identifier = kIdentifier;
  ctx.config.windows.push_back(std::move(main));

  for (const char* set : kDefaultPermissionSets) ctx.access.push_back({set, "main"});

  ctx.package = {kProductName, kProductName, kVersion, "app", "Quorvex"};
  ctx.default_icon.rgba = std::span<const uint8_t>(kWindowIconRgba, sizeof(kWindowIconRgba));
  ctx.assets = &EmbeddedAssets::instance();
  return ctx;
}

std::shared_ptr<Env> make_system_env() { return std::make_shared<SystemEnv>(VESTRION_MODEL_BASE_URL); }

}  // namespace vestrion
