#include "extension/entry.h"

int main(int argc, char** argv) { return kestro::extension::extension_main(argc, argv); }
