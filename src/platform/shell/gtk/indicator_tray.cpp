/*
 * Builds a GTK menu and an AppIndicator that shows it, and passes the id of a chosen item to one
 * handler. An icon given as PNG bytes is first written to a fresh folder, since the indicator
 * takes its icon by name or path. The signals hold raw pointers to the handler inside the tray
 * object and to its heap-allocated parts, so both must stay in place until the destructor has cut
 * them. When a step of creation fails, the destructor releases whatever exists by then.
 */
#include "platform/shell/gtk/indicator_tray.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <fstream>
#include <vector>

#include "core/log/log.h"

namespace kestro::shell::gtk {
namespace {
constexpr const char* kTrayLogTarget = "kestro_desktop_lib::platform::shell::gtk";
constexpr const char* kIconName = "kestro-tray";

// Points at the tray's handler member instead of copying it, so a binding must not outlive the
// tray.
struct ItemBinding {
  IndicatorTray::MenuHandler* handler;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<ItemBinding*>(data);
  if (*binding->handler) (*binding->handler)(binding->id);
}

// GLib calls this when the signal's closure is finalized, which ties the binding's life to its
// menu item.
void free_binding(gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }

// An unset, empty or relative value is passed over. The error code keeps a failed lookup of the
// temporary folder from throwing.
std::filesystem::path runtime_base() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') return dir;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace

struct IndicatorTray::Parts {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  bool connected = false;
  // Borrowed pointers: the menu owns the item widgets. Separators are not listed.
  std::vector<std::pair<std::string, GtkWidget*>> items;
};

// Emits the item's own signal, so on_item_activate runs as for a click. Among duplicate ids the
// first in menu order is chosen.
bool IndicatorTray::activate(const std::string& id) {
  for (const auto& [item_id, item] : parts_->items) {
    if (item_id != id) continue;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
  }
  return false;
}

bool IndicatorTray::connected() const { return parts_ && parts_->connected; }

Result<std::unique_ptr<IndicatorTray>> IndicatorTray::create(const std::string& app_id,
                                                             const std::string& title,
                                                             const TrayConfig& config,
                                                             MenuHandler on_menu) {
  std::unique_ptr<IndicatorTray> tray(new IndicatorTray());
  tray->parts_ = std::make_unique<Parts>();
  tray->on_menu_ = std::move(on_menu);

  std::string icon_name = "application-x-executable";
  if (!config.icon.png.empty()) {
    std::string pattern = (runtime_base() / "kestro-tray-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy; afterwards
    // the buffer holds the real folder name.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {  // mkdtemp makes the folder 0700
      return fail(
          fmt::format("Failed to create the tray icon folder in {}", runtime_base().string()));
    }
    tray->icon_dir_ = buffer.data();
    std::ofstream out(tray->icon_dir_ / (std::string(kIconName) + ".png"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(config.icon.png.data()),
              static_cast<std::streamsize>(config.icon.png.size()));
    if (!out) return fail("Failed to write the tray icon");
    icon_name = kIconName;
  }

  GtkWidget* menu = gtk_menu_new();
  tray->parts_->menu = menu;
  // A new menu has a floating reference; sinking it makes it one this object owns and the
  // destructor gives back.
  g_object_ref_sink(menu);
  GtkWidget* first_item = nullptr;
  for (const MenuEntry& entry : config.menu) {
    if (entry.separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                          new ItemBinding{&tray->on_menu_, entry.id}, free_binding,
                          GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    tray->parts_->items.emplace_back(entry.id, item);
    if (first_item == nullptr && entry.enabled) first_item = item;
  }
  gtk_widget_show_all(menu);

  // The icon is named by its absolute file path rather than by a theme path: with a theme path,
  // the indicator's fallback for a desktop without a tray host (a status icon) reads past the
  // end of the icon theme's search-path list and crashes the program.
  const std::string icon =
      tray->icon_dir_.empty() ? icon_name : (tray->icon_dir_ / (icon_name + ".png")).string();
  AppIndicator* indicator =
      app_indicator_new(app_id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return fail("Failed to create the tray indicator");
  tray->parts_->indicator = indicator;
  app_indicator_set_title(indicator, title.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // No click reaches us from the icon: a middle click chooses the first item instead.
  if (first_item != nullptr) app_indicator_set_secondary_activate_target(indicator, first_item);
  g_signal_connect(indicator, "connection-changed",
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     static_cast<Parts*>(data)->connected = connected != FALSE;
                     KESTRO_LOG_DEBUG(kTrayLogTarget, "Tray host connection changed",
                                      log::field("connected", connected != FALSE));
                   }),
                   tray->parts_.get());
  // A new indicator starts passive, which hides it, so it turns active only once the menu and the
  // signal handler are set.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

IndicatorTray::~IndicatorTray() {
  if (parts_ && parts_->indicator != nullptr) {
    // Cut first, so that no connection change during the teardown writes to the parts.
    g_signal_handlers_disconnect_by_data(parts_->indicator, parts_.get());
    app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(parts_->indicator);
  }
  if (parts_ && parts_->menu != nullptr) {
    // Destroying the menu takes the items and their bindings with it while the handler still
    // exists; the unref then drops the reference sunk in create.
    gtk_widget_destroy(parts_->menu);
    g_object_unref(parts_->menu);
  }
  if (!icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);  // best effort: a leftover icon is harmless
  }
}

}  // namespace kestro::shell::gtk
