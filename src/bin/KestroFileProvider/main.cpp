#include "extension/entry.h"
#include "platform/fileprovider/fuse/domain_mount.h"

int main(int argc, char** argv) {
  return kestro::extension::extension_main(
      argc, argv,
      [](const std::filesystem::path& folder, kestro::platform::fileprovider::ExtensionHost& host) {
        return kestro::platform::fileprovider::mount::mount_domain(folder, host);
      });
}
