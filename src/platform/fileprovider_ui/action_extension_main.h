// The extension main loop of a File Provider UI (action) extension, standing in for the
// system's `NSExtensionMain`: the system's side of custom actions, played inside the
// extension's process for the parent that started it (the File Provider host,
// platform/fileprovider/action_ui.h).
//
// The principal class is "--principal-class <name>" when given, else the
// "NSExtensionPrincipalClass" of the "NSExtension" object in the bundle declaration
// "Info.json" beside the executable's folder (<bundle>/Contents/Info.json for
// <bundle>/Contents/MacOS/<program>). It must be registered, as a subclass of
// FPUIActionExtensionViewController (framework.h), before the loop starts.
//
// Requests arrive on standard input, one JSON object per line:
//   {"action": "<action identifier>", "items": ["<item identifier>", ...]}
// For each, the loop makes a new controller (`new`), gives it a fresh extension context,
// sends `loadView`, then `prepareForActionWithIdentifier:itemIdentifiers:`, and answers on
// standard output with one line:
//   {"completed": <bool>, "completions": <count of completeRequest>, "view": <bool>}
// ("view": whether the controller had a view after `loadView`), or {"error": "<text>"} for a
// line that is not such a request. Everything runs on the calling (main) thread, so a request
// the controller has not completed by the time `prepare...` returns is answered as not
// completed.
//
// Answers the exit status: 0 when standard input ends, 2 for bad arguments, 1 when there is
// no usable principal class (each failure is written to standard error).
#pragma once

namespace kestro::platform::fileprovider_ui {

int action_extension_main(int argc, char** argv);

}  // namespace kestro::platform::fileprovider_ui
