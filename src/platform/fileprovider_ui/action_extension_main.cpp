/*
 * Runs an action view controller class from the command line. The class name comes from the flag
 * or else from the bundle's declaration, and is checked once; then each non-empty line of standard
 * input is a JSON request, performed on a new controller and answered with a JSON line on standard
 * output. A malformed request gets an error answer and the loop goes on. The exit code is 2 for a
 * bad argument, 1 when there is no usable class and 0 at the end of input.
 */
#include "platform/fileprovider_ui/action_extension_main.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "core/json/parse.h"
#include "core/json/writer.h"
#include "platform/fileprovider_ui/framework.h"

namespace kestro::platform::fileprovider_ui {

namespace {

namespace fs = std::filesystem;
using objc::Object;

Result<std::string> declared_principal_class() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("cannot find the executable: {}", ec.message()));
  // The declaration lies one level above the executable's folder: /opt/x/bin/tool reads
  // /opt/x/Info.json.
  const fs::path declaration = executable.parent_path().parent_path() / "Info.json";
  std::ifstream in(declaration);
  if (!in) return fail(fmt::format("no bundle declaration at {}", declaration.string()));
  std::ostringstream text_buffer;
  text_buffer << in.rdbuf();
  const std::string text = std::move(text_buffer).str();
  KESTRO_ASSIGN_OR_RETURN(json::Value value, json::parse(text));
  const json::Value* extension = value.find("NSExtension");
  const json::Value* principal =
      extension != nullptr ? extension->find("NSExtensionPrincipalClass") : nullptr;
  if (principal == nullptr || !principal->is_string())
    return fail(fmt::format("{} declares no NSExtensionPrincipalClass", declaration.string()));
  return principal->as_string();
}

// Compares names up the superclass chain, starting with the class itself, so the base controller
// class passes too.
bool is_action_controller(const objc::Class& cls) {
  for (const objc::Class* c = &cls; c != nullptr; c = c->superclass()) {
    if (c->name() == kActionViewControllerClassName) return true;
  }
  return false;
}

struct ActionRequest {
  std::string action;
  std::vector<std::string> items;
};

Result<ActionRequest> read_request(const std::string& line) {
  KESTRO_ASSIGN_OR_RETURN(json::Value value, json::parse(line));
  const json::Value* action = value.find("action");
  const json::Value* items = value.find("items");
  if (action == nullptr || !action->is_string() || items == nullptr || !items->is_array())
    return fail("a request is an object with an \"action\" text and an \"items\" list");
  ActionRequest request{action->as_string(), {}};
  for (const json::Value& item : items->as_array()) {
    // One item that is not a text refuses the whole request, so no action runs on part of its
    // list.
    if (!item.is_string()) return fail("every item identifier is a text");
    request.items.push_back(item.as_string());
  }
  return request;
}

// Makes a controller and a context for this request alone, so no state of theirs carries over to
// the next one.
json::Value perform(const objc::Class& principal, const ActionRequest& request) {
  objc::Id controller = new_instance(principal.name());
  json::Value out = json::Value::object();
  if (!controller) {
    out.add("error", fmt::format("{} init answered nil", principal.name()));
    return out;
  }
  objc::Id context = new_extension_context();
  // The context is attached before the controller gets any message, so it is there if `loadView`
  // or the prepare call completes the request.
  set_extension_context(controller.get(), context.get());
  objc::send<void>(controller.get(), "loadView");
  objc::send<void, const std::string*, const std::vector<std::string>*>(
      controller.get(), "prepareForActionWithIdentifier:itemIdentifiers:", &request.action,
      &request.items);
  // Read once both calls have returned. The count is reported beside the flag because the flag
  // alone cannot tell one completion from two.
  const int count = completions(context.get());
  out.add("completed", count > 0);
  out.add("completions", count);
  out.add("view", objc::send<Object*>(controller.get(), "view") != nullptr);
  return out;
}

}  // namespace

int action_extension_main(int argc, char** argv) {
  std::optional<std::string> principal_name;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // A flag given last, with no value after it, fails this test and is reported as an unknown
    // argument. If the flag is repeated, the last value wins.
    if (flag == "--principal-class" && i + 1 < argc) {
      principal_name = argv[++i];
      continue;
    }
    std::fprintf(stderr, "unknown argument %s\n", flag.c_str());
    return 2;
  }
  // The declaration is read only without the flag, so a class can be named where no Info.json
  // exists.
  if (!principal_name) {
    auto declared = declared_principal_class();
    if (!declared) {
      std::fprintf(stderr, "%s\n", declared.error().message().c_str());
      return 1;
    }
    principal_name = std::move(*declared);
  }
  load_framework_classes();
  const objc::Class* principal = objc::Runtime::shared().find_class(*principal_name);
  // An unknown class and a class of another kind end the same way, before any input is read.
  if (principal == nullptr || !is_action_controller(*principal)) {
    std::fprintf(stderr, "%s is not a registered action view controller class\n",
                 principal_name->c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines get no answer, so a caller pairing answers with requests must not count them.
    if (line.empty()) continue;
    json::Value answer;
    if (auto request = read_request(line)) {
      answer = perform(*principal, *request);
    } else {
      answer = json::Value::object();
      answer.add("error", request.error().message());
    }
    const std::string text = json::write_value(answer) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Output to a pipe is buffered in blocks; without the flush, a caller that waits for this
    // answer before sending its next request would wait forever.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace kestro::platform::fileprovider_ui
