// kestro-fp: a small command-line client of the File Provider extension host, so that a person
// (or a test) can use the domain the way the system does.
//
//   kestro-fp [--socket-dir DIR] [--domain ID] COMMAND [ARGUMENTS]
//     ping                          the host's domain, principal class and process id
//     list CONTAINER [--page HEX]   a full enumeration
//     item IDENTIFIER               one item
//     changes CONTAINER [--anchor HEX]
//                                   a change enumeration (from the host's last anchor by default)
//     anchor CONTAINER              the current sync anchor
//     signal CONTAINER              signal the container's enumerator, as the main application does
//     signals [--since N]           the host's reactions to signals
//     fetch IDENTIFIER              download a file's contents (prints the local file and item)
//     create PARENT NAME [--contents FILE]
//                                   create a folder, or a file with FILE's contents
//     modify IDENTIFIER [--name NAME] [--parent PARENT] [--contents FILE]
//                                   rename, move, or replace the contents of an item
//     delete IDENTIFIER             delete an item (a folder with everything below it)
//     action IDENTIFIER...          the custom action: open each item's page
// CONTAINER, PARENT and IDENTIFIER may be "root" or "working-set" for the system's two
// containers; FILE is made absolute.
// Prints the call's JSON result on one line; exit status 0, 1 on an error (written to standard
// error), 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "platform/fileprovider/domain.h"
#include "platform/fileprovider/host_client.h"
#include "platform/fileprovider/socket_dir.h"

namespace fp = kestro::platform::fileprovider;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kestro-fp [--socket-dir DIR] [--domain ID] "
               "ping | list C [--page HEX] | item ID | changes C [--anchor HEX] | anchor C | "
               "signal C | signals [--since N] | fetch ID | create PARENT NAME [--contents F] | "
               "modify ID [--name N] [--parent P] [--contents F] | delete ID | action ID...\n");
  return 2;
}

std::string container_name(const std::string& text) {
  if (text == "root") return std::string(fp::kRootContainerItemIdentifier);
  if (text == "working-set") return std::string(fp::kWorkingSetContainerItemIdentifier);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::filesystem::path socket_dir = fp::default_socket_dir();
  std::string domain = "kestro.sync";
  std::size_t i = 0;
  for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
    if (args[i] == "--socket-dir")
      socket_dir = args[i + 1];
    else if (args[i] == "--domain")
      domain = args[i + 1];
    else
      return usage();
  }
  if (i >= args.size()) return usage();
  const std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  kestro::json::Value arguments = kestro::json::Value::object();
  std::string call;
  auto option = [&](const char* flag, const char* key) {
    for (std::size_t k = 1; k + 1 < rest.size(); k += 2) {
      if (rest[k] == flag) arguments.add(key, rest[k + 1]);
    }
  };
  if (command == "ping") {
    call = "ping";
  } else if (command == "signals") {
    call = "signal_log";
    if (rest.size() == 2 && rest[0] == "--since")
      arguments.add("since", std::atoll(rest[1].c_str()));
  } else if (command == "action") {
    if (rest.empty()) return usage();
    call = "perform_action";
    kestro::json::Value list = kestro::json::Value::array();
    for (const std::string& id : rest) list.push(container_name(id));
    arguments.add("identifiers", std::move(list));
  } else {
    if (rest.empty()) return usage();
    // "--flag value" pairs after the positional arguments starting at `from`.
    auto options_from = [&](std::size_t from) {
      if ((rest.size() - from) % 2 != 0) return false;
      for (std::size_t k = from; k + 1 < rest.size(); k += 2) {
        if (rest[k] == "--contents")
          arguments.add("contents", std::filesystem::absolute(rest[k + 1]).string());
        else if (rest[k] == "--name")
          arguments.add("filename", rest[k + 1]);
        else if (rest[k] == "--parent")
          arguments.add("parent", container_name(rest[k + 1]));
        else
          return false;
      }
      return true;
    };
    if (command == "fetch" || command == "delete") {
      if (rest.size() != 1) return usage();
      call = command == "fetch" ? "fetch_contents" : "delete_item";
      arguments.add("identifier", container_name(rest[0]));
    } else if (command == "create") {
      if (rest.size() < 2) return usage();
      call = "create_item";
      arguments.add("parent", container_name(rest[0]));
      arguments.add("filename", rest[1]);
      if (!options_from(2)) return usage();
    } else if (command == "modify") {
      call = "modify_item";
      arguments.add("identifier", container_name(rest[0]));
      if (!options_from(1)) return usage();
    } else if (command == "item") {
      call = "item";
      arguments.add("identifier", container_name(rest[0]));
    } else {
      arguments.add("container", container_name(rest[0]));
      if (command == "list") {
        call = "enumerate_items";
        option("--page", "page");
      } else if (command == "changes") {
        call = "enumerate_changes";
        option("--anchor", "anchor");
      } else if (command == "anchor") {
        call = "current_anchor";
      } else if (command == "signal") {
        call = "signal_enumerator";
      } else {
        return usage();
      }
    }
  }
  auto path = fp::host_socket_path(socket_dir, domain);
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().message().c_str());
    return 1;
  }
  auto client = fp::HostClient::connect(*path);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return 1;
  }
  auto result = client->call(call, std::move(arguments));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", kestro::json::write_value(*result).c_str());
  return 0;
}
