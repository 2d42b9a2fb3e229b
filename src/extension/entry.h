// The process entry of `KestroFileProvider`: registers the three classes, checks that the
// bundle's custom folder types are known, and hands the process to the extension main loop.
// Answers the process's exit status. `mount` makes the mount of "--mount" (none: this program
// has no mount).
#pragma once

#include "platform/fileprovider/extension_main.h"

namespace kestro::extension {

int extension_main(int argc, char** argv, const platform::fileprovider::MountStarter& mount = {});

}  // namespace kestro::extension
