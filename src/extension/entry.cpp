#include "extension/entry.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "extension/classes.h"
#include "extension/log.h"
#include "kestro/api/http/curl_handles.h"
#include "platform/fileprovider/extension_main.h"
#include "platform/uttype/type_registry.h"

namespace kestro::extension {

namespace {

constexpr std::array<std::string_view, 4> kCustomFolderTypes = {
    "kestro.desktop.folder.org", "kestro.desktop.folder.workspace", "kestro.desktop.folder.share",
    "kestro.desktop.folder.portal"};

}  // namespace

int extension_main(int argc, char** argv, const platform::fileprovider::MountStarter& mount) {
  extension_log("File Provider extension starting");
  // libcurl is set up before any other thread starts, as it asks, rather than on the first
  // fetch's thread; a failure shows at the first request.
  (void)api::http::detail::ensure_curl_initialized();
  register_extension_classes();
  extension_log("Classes registered, checking custom UTTypes");
  const uttype::TypeRegistry& types = uttype::system_type_registry();
  for (std::string_view id : kCustomFolderTypes) {
    extension_log(fmt::format("UTType check: {} — {}", id,
                              types.type_with_identifier(id) ? "RESOLVED" : "NOT FOUND"));
  }
  extension_log("Entering extension main");
  // The main loop gets copies of the arguments, as the system's does.
  std::vector<std::unique_ptr<char[]>> copies;
  std::vector<char*> vector;
  for (int i = 0; i < argc; ++i) {
    const std::size_t size = std::strlen(argv[i]) + 1;
    copies.push_back(std::make_unique<char[]>(size));
    std::memcpy(copies.back().get(), argv[i], size);
    vector.push_back(copies.back().get());
  }
  vector.push_back(nullptr);
  return platform::fileprovider::extension_main(argc, vector.data(), mount);
}

}  // namespace kestro::extension
