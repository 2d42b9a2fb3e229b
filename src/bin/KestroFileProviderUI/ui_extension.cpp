/*
 * Builds an Objective-C view controller class at run time, then enters the extension main loop.
 * The order in ui_extension_main matters: the framework is loaded first because register_class
 * looks the superclass up by name and aborts without it, and the class is registered before the
 * loop starts. The bodies of its two methods are the plain functions load_view and
 * prepare_for_action.
 */
#include "bin/KestroFileProviderUI/ui_extension.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fileprovider_ui/action_extension_main.h"
#include "platform/fileprovider_ui/framework.h"
#include "platform/fileprovider_ui/ns_log.h"
#include "platform/fileprovider_ui/process_arguments.h"

namespace kestro::fileprovider_ui {

namespace {

namespace ui = platform::fileprovider_ui;
using objc::Object;

// Stays null until register_class has finished, which is what action_view_controller_class
// reports.
std::atomic<const objc::Class*> g_registered{nullptr};

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Supplies the view in code, so the controller does not go looking for a nib file.
void load_view(Object* self) {
  objc::Id view = ui::new_instance(ui::kViewClassName);
  objc::send<void>(self, "setView:", view.get());
}

// The action and item identifiers are unnamed because the answer does not depend on them.
void prepare_for_action(Object* self, const std::string*, const std::vector<std::string>*) {
  ui_extension_log("prepareForAction called — completing request immediately");
  Object* context = objc::send<Object*>(self, "extensionContext");
  if (context != nullptr) objc::send<void>(context, "completeRequest");
}

void register_class() {
  auto& runtime = objc::Runtime::shared();
  if (runtime.find_class(ui::kActionViewControllerClassName) == nullptr)
    stop("FPUIActionExtensionViewController class not found — is FileProviderUI linked?");
  auto pair = runtime.allocate_class_pair(kActionViewControllerClassName,
                                          ui::kActionViewControllerClassName);
  if (!pair) stop("Failed to create KestroActionViewController class");
  // In the type encodings v is a void return, @ an object and : the selector, so "v@:@@" means
  // self, the selector and two object arguments.
  if (!pair->add_method("loadView", "v@:", objc::to_imp(&load_view)) ||
      !pair->add_method("prepareForActionWithIdentifier:itemIdentifiers:", "v@:@@",
                        objc::to_imp(&prepare_for_action)))
    stop("Failed to create KestroActionViewController class");
  g_registered.store(runtime.register_class(std::move(*pair)));
}

}  // namespace

void ui_extension_log(std::string_view message) {
  std::string line(kLogPrefix);
  line.append(message);
  ui::ns_log(line);
}

void register_action_view_controller_class() {
  static std::once_flag once;
  std::call_once(once, register_class);
}

const objc::Class* action_view_controller_class() { return g_registered.load(); }

int ui_extension_main() {
  // The framework's classes exist once it is loaded, before the extension's code runs.
  ui::load_framework_classes();
  ui_extension_log("File Provider UI extension starting");
  register_action_view_controller_class();
  ui_extension_log("Classes registered, entering extension main");
  // The main loop gets copies of the process's arguments, as the system's does.
  const std::vector<std::string> arguments = ui::process_arguments();
  // The buffers belong to copies, and vector only points into them. Growing copies moves the
  // owners and not the character arrays, so pointers taken earlier stay valid until the main loop
  // returns.
  std::vector<std::unique_ptr<char[]>> copies;
  std::vector<char*> vector;
  for (const std::string& argument : arguments) {
    copies.push_back(std::make_unique<char[]>(argument.size() + 1));
    std::memcpy(copies.back().get(), argument.c_str(), argument.size() + 1);
    vector.push_back(copies.back().get());
  }
  // The closing null is not counted: two arguments give three entries and a count of 2.
  vector.push_back(nullptr);
  return ui::action_extension_main(static_cast<int>(arguments.size()), vector.data());
}

}  // namespace kestro::fileprovider_ui
