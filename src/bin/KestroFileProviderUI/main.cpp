/*
 * Hands the process to the UI extension's entry and returns its exit status.
 */
#include "bin/KestroFileProviderUI/ui_extension.h"

int main() { return kestro::fileprovider_ui::ui_extension_main(); }
