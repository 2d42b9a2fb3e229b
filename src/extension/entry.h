// The process entry of `KestroFileProvider`: registers the three classes, checks that the
// bundle's custom folder types are known, and hands the process to the extension main loop.
// Answers the process's exit status.
#pragma once

namespace kestro::extension {

int extension_main(int argc, char** argv);

}  // namespace kestro::extension
