/*
 * Answers the permission queries with constants and passes notifications to `App::notify`, whose
 * failure becomes the call's error.
 */
#include "platform/shell/plugins/notification_plugin.h"

#include <fmt/format.h>

namespace kestro::shell {
namespace {

// A value that is not text reads as empty, the same as a missing one.
std::string field_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

Result<json::Value> NotificationPlugin::call(App& app, std::string_view command,
                                             const json::Value& args, const CommandScopes&) {
  if (command == "is_permission_granted") return json::Value(true);
  if (command == "request_permission" || command == "permission_state")
    return json::Value("granted");
  if (command == "notify" || command == "show") {
    const json::Value* options = args.find("options");
    // When "options" is an object it is read alone: a title placed beside it is ignored.
    const json::Value& fields = options != nullptr && options->is_object() ? *options : args;
    const std::string title = field_text(fields, "title");
    // An empty title is refused like a missing one, while an empty or missing body is passed on as
    // empty text.
    if (title.empty())
      return fail(fmt::format("plugin:notification|{}: missing \"title\"", command));
    KESTRO_TRY(app.notify(title, field_text(fields, "body")));
    return json::Value();
  }
  return fail(fmt::format("Command plugin:notification|{} not found", command));
}

}  // namespace kestro::shell
