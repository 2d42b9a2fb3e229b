/*
 * Assembles an AppContext from compiled-in constants, the settings of the build and the embedded
 * icon. The overload without settings loads them first and then calls the other, which fills a
 * local context member by member. A value that fails to parse ends the function early, so the
 * caller receives either the finished context or an error.
 */
#include "config/app_context.h"

#include <fmt/format.h>

#include "config/default_window_icon.h"
#include "kestro/api/http/url.h"

namespace kestro::config {
namespace {

constexpr const char* kProductName = "Kestro";
constexpr const char* kVersion = "0.3.3";
constexpr const char* kIdentifier = "kestro.desktop";
constexpr const char* kDevServerUrl = "http://localhost:1420/";

// Fields not set here keep the defaults of WindowSettings, so the window is created at 800 by 600
// and starts hidden.
WindowSettings main_window() {
  WindowSettings w;
  w.label = "main";
  w.url = "index.html";
  w.title = kProductName;
  return w;
}

json::Value plugin_settings(const Settings& settings) {
  json::Value deep_link_desktop = json::Value::object();
  deep_link_desktop.add("schemes", json::Array{"kestro"});
  json::Value deep_link = json::Value::object();
  deep_link.add("desktop", std::move(deep_link_desktop));

  json::Value updater = json::Value::object();
  updater.add("endpoints", json::Array{update_endpoint_template(settings.update_manifest_host)});
  updater.add("pubkey", settings.updater_pubkey);

  json::Value plugins = json::Value::object();
  plugins.add("deep-link", std::move(deep_link));
  plugins.add("updater", std::move(updater));
  return plugins;
}

}  // namespace

std::string update_endpoint_template(std::string_view manifest_host) {
  return fmt::format("https://{}/desktop/{{{{target}}}}-{{{{arch}}}}.json", manifest_host);
}

// The result points into this context's own window list, so it must not outlive the context.
const WindowSettings* AppContext::window(std::string_view label) const {
  for (const WindowSettings& w : config_.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Result<AppContext> build_app_context(FrontendAssetTable assets) {
  KESTRO_ASSIGN_OR_RETURN(Settings settings, load_settings());
  return build_app_context(assets, settings);
}

Result<AppContext> build_app_context(FrontendAssetTable assets, const Settings& settings) {
  AppContext context(assets);
  AppConfig& c = context.config_;
  c.identity = {kProductName, kVersion, kIdentifier};
  c.windows = {main_window()};
  c.build = {"../build", kDevServerUrl};
  // The origin itself is not kept; the call is there so that a dev_url that is no URL ends the
  // construction with an error.
  KESTRO_TRY(with_context(api::http::url_origin(c.build.dev_url),
                          "the development server address is not a URL"));
  c.bundle = {{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
               "icons/icon.ico"},
              "10.13"};
  c.security = {};
  c.plugins = plugin_settings(settings);

  KESTRO_ASSIGN_OR_RETURN(SemanticVersion version,
                          with_context(parse_semantic_version(c.identity.version),
                                       "the application version is malformed"));
  context.package_ = {kProductName, std::move(version), "you",
                      "Kestro, the desktop sync app for the Kestro file-sharing service",
                      "kestro-desktop"};

  // The range from rgba to rgba + size is copied into a vector, so the context's icon owns its
  // pixels.
  const RgbaImageData& icon = embedded_default_window_icon();
  context.icon_ = {icon.width, icon.height,
                   std::vector<std::uint8_t>(icon.rgba, icon.rgba + icon.size)};

  KESTRO_ASSIGN_OR_RETURN(context.capabilities_,
                          build_capability_table({settings.web_domain, settings.web_dev_domain,
                                                  settings.update_manifest_host}));
  return context;
}

}  // namespace kestro::config
