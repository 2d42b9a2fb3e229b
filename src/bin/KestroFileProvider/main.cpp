/*
 * Starts the extension with a callback that mounts the domain for the folder and host it is given.
 * The mount's log lines go to the extension log behind "mount: ", and the events are moved on to
 * the mount.
 */
#include <fmt/format.h>

#include <functional>
#include <utility>

#include "extension/entry.h"
#include "extension/log.h"
#include "platform/fileprovider/mount/domain_mount.h"

int main(int argc, char** argv) {
  return kestro::extension::extension_main(
      argc, argv,
      [](const std::filesystem::path& folder, kestro::platform::fileprovider::ExtensionHost& host,
         kestro::platform::fileprovider::MountEvents events) {
        return kestro::platform::fileprovider::mount::mount_domain(
            folder, host,
            [](std::string_view line) {
              kestro::extension::extension_log(fmt::format("mount: {}", line));
            },
            std::move(events));
      });
}
