// The application configuration compiled into kestro-desktop, bundled with the capability
// table, the embedded frontend and the default window icon: the `AppContext`.
//
// `build_app_context` builds every value afresh from the compiled-in configuration and the
// settings of the build (config/settings.h, with their environment overrides), parsing the
// version as a semantic version, the development server address as a URL and every window
// pattern of the capability table. A value that does not parse, or a malformed setting, is an
// error naming it; nothing is half built.
//
// One context per process, built once at start (app_context_thread.h) and then read-only:
// any thread may read it. It owns its values; the asset table and the icon point into static
// data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/capability_table.h"
#include "config/frontend_asset_table.h"
#include "config/semantic_version.h"
#include "config/settings.h"
#include "core/error/error.h"
#include "core/json/value.h"

namespace kestro::config {

struct AppIdentity {
  std::string product_name;  // "Kestro"
  std::string version;       // "0.3.3"
  std::string identifier;    // "kestro.desktop"
};

struct PackageMetadata {
  std::string name;  // the product display name
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string executable_name;  // "kestro-desktop"
};

// One window. Everything but label, content, title, size, `create` and `visible` keeps the
// shell's default.
struct WindowSettings {
  std::string label;  // "main"
  std::string url;    // "index.html": the page of the embedded frontend
  std::string title;  // "Kestro"
  double width = 800.0;
  double height = 600.0;
  bool create = true;    // created when the application starts
  bool visible = false;  // hidden until the program shows it

  std::optional<double> x, y;  // none: the system places the window
  bool center = false;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool title_bar_visible = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool focus = true;
  bool drag_drop_enabled = true;
  bool javascript_enabled = true;
  bool link_previews = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool browser_extensions_enabled = false;
};

struct BuildSettings {
  std::string frontend_dist;  // "../build": the built frontend the asset table holds
  std::string dev_url;        // "http://localhost:1420/": only while developing
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string minimum_system_version;  // "10.13"
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;  // none is configured
};

struct AppConfig {
  AppIdentity identity;
  std::vector<WindowSettings> windows;  // exactly one, "main"
  BuildSettings build;
  BundleSettings bundle;
  SecuritySettings security;
  // One member per plugin that takes settings: "deep-link" and "updater".
  json::Value plugins;
};

// 32 x 32 raw RGBA pixels (4,096 bytes): the pixels of "icons/32x32.png".
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class AppContext {
 public:
  const AppConfig& config() const { return config_; }
  const PackageMetadata& package() const { return package_; }
  const FrontendAssetTable& assets() const { return assets_; }
  const WindowIcon& default_window_icon() const { return icon_; }
  const CapabilityTable& capabilities() const { return capabilities_; }

  // The one window's settings, by label; null for any other label.
  const WindowSettings* window(std::string_view label) const;

 private:
  friend Result<AppContext> build_app_context(FrontendAssetTable assets, const Settings& settings);
  explicit AppContext(FrontendAssetTable assets) : assets_(assets) {}

  AppConfig config_;
  PackageMetadata package_;
  FrontendAssetTable assets_;
  WindowIcon icon_;
  CapabilityTable capabilities_;
};

// The context with the settings of the build (overrides read now).
Result<AppContext> build_app_context(FrontendAssetTable assets);
// The same with settings given by the caller.
Result<AppContext> build_app_context(FrontendAssetTable assets, const Settings& settings);

// The updater's manifest URL template for a host:
// "https://<host>/desktop/{{target}}-{{arch}}.json".
std::string update_endpoint_template(std::string_view manifest_host);

}  // namespace kestro::config
