/*
 * Turns each dialog command into one call on the runtime and its result into JSON. Arguments are
 * read leniently: a title or message that is missing or not text falls back to a default instead
 * of failing the call.
 */
#include "platform/shell/plugins/dialog_plugin.h"

#include <fmt/format.h>

namespace kestro::shell {
namespace {

std::string text_of(const json::Value& args, std::string_view key, std::string fallback = {}) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : fallback;
}

}  // namespace

Result<json::Value> DialogPlugin::call(App& app, std::string_view command, const json::Value& args,
                                       const CommandScopes&) {
  // Without a title of its own, a dialog carries the package's name.
  const std::string title = text_of(args, "title", app.package_info().name);
  if (command == "message") {
    KESTRO_TRY(app.runtime().message_dialog(title, text_of(args, "message")));
    return json::Value();
  }
  if (command == "ask" || command == "confirm") {
    KESTRO_ASSIGN_OR_RETURN(const bool chosen,
                            app.runtime().confirm_dialog(title, text_of(args, "message")));
    return json::Value(chosen);
  }
  if (command == "open") {
    const json::Value* directory = args.find("directory");
    // Only a literal true goes on; a missing, false or non-boolean "directory" is refused before a
    // dialog appears.
    if (directory == nullptr || !directory->is_bool() || !directory->as_bool()) {
      return fail("plugin:dialog|open: only folders can be picked");
    }
    KESTRO_ASSIGN_OR_RETURN(auto picked, app.runtime().pick_folder(title));
    // Cancelling is a normal outcome, so it answers null and not an error.
    return picked ? json::Value(picked->string()) : json::Value();
  }
  if (command == "save") return fail("plugin:dialog|save: saving files is not offered");
  return fail(fmt::format("Command plugin:dialog|{} not found", command));
}

}  // namespace kestro::shell
