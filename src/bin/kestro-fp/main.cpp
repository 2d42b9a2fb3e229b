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
// CONTAINER and IDENTIFIER may be "root" or "working-set" for the system's two containers.
// Prints the call's JSON result on one line; exit status 0, 1 on an error (written to standard
// error), 2 on bad usage.
#include <cstdio>
#include <cstdlib>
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
               "signal C | signals [--since N]\n");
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
    if (args[i] == "--socket-dir") socket_dir = args[i + 1];
    else if (args[i] == "--domain") domain = args[i + 1];
    else return usage();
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
    if (rest.size() == 2 && rest[0] == "--since") arguments.add("since", std::atoll(rest[1].c_str()));
  } else {
    if (rest.empty()) return usage();
    if (command == "item") {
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
