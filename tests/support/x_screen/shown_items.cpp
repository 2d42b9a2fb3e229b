// kestro_shown_items APPLICATION [WINDOW]: what the application's windows show, read through the
// accessibility bus (AT-SPI) of the session named by DBUS_SESSION_BUS_ADDRESS, one line each:
//   window <title>          a window of the application
//   item <name>             an item that a window shows (a cell of its grid or list, a list item)
// With WINDOW, only the items of the windows of that title are read: each element costs a few
// calls over the bus, so that a walk of every window of a file manager that keeps many open takes
// seconds.
// Only visible widgets count (the VISIBLE state). A toolkit may keep a page it does not show
// (GTK 4 keeps a file manager's "Folder is Empty" page visible behind its items), so that what
// proves a listing is its items, never the absence of such a label. Exits 0 when the application
// was found, 1 when it is not on the bus (yet), 2 when the bus cannot be reached. A program of its
// own, so that a test or a benchmark reads another session's bus without setting up AT-SPI in its
// own process.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string text_of(gchar* owned) {
  std::string out = owned != nullptr ? owned : "";
  g_free(owned);
  return out;
}

bool showing(AtspiAccessible* node) {
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  if (states == nullptr) return false;
  const bool shown = atspi_state_set_contains(states, ATSPI_STATE_VISIBLE);
  g_object_unref(states);
  return shown;
}

// Toolkits name unnamed cells after their widget type ("NautilusGridCell", "GtkListItemWidget").
bool widget_type_name(const std::string& name) {
  return name.rfind("Nautilus", 0) == 0 || name.rfind("Gtk", 0) == 0 || name.rfind("Adw", 0) == 0;
}

void walk(AtspiAccessible* node, int depth) {
  if (depth > 80 || !showing(node)) return;
  const AtspiRole role = atspi_accessible_get_role(node, nullptr);
  const std::string name = text_of(atspi_accessible_get_name(node, nullptr));
  if ((role == ATSPI_ROLE_TABLE_CELL || role == ATSPI_ROLE_LIST_ITEM || role == ATSPI_ROLE_ICON) &&
      !name.empty() && !widget_type_name(name))
    std::printf("item %s\n", name.c_str());
  const gint children = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (child == nullptr) continue;
    walk(child, depth + 1);
    g_object_unref(child);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: kestro_shown_items APPLICATION [WINDOW]\n");
    return 2;
  }
  if (atspi_init() > 1) {
    std::fprintf(stderr, "kestro_shown_items: no accessibility bus\n");
    return 2;
  }
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return 2;
  bool found = false;
  const gint applications = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint a = 0; a < applications; ++a) {
    AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, a, nullptr);
    if (application == nullptr) continue;
    if (text_of(atspi_accessible_get_name(application, nullptr)) == argv[1]) {
      found = true;
      const gint windows = atspi_accessible_get_child_count(application, nullptr);
      for (gint w = 0; w < windows; ++w) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(application, w, nullptr);
        if (window == nullptr) continue;
        const std::string title = text_of(atspi_accessible_get_name(window, nullptr));
        std::printf("window %s\n", title.c_str());
        if (argc == 2 || title == argv[2]) walk(window, 0);
        g_object_unref(window);
      }
    }
    g_object_unref(application);
  }
  g_object_unref(desktop);
  std::fflush(stdout);
  return found ? 0 : 1;
}
