// The desktop portal's remembered choice of the program that opens a kind of link.
//
// A browser on a desktop with the portal hands a "kestro:" link to the portal's OpenURI. The
// portal opens it at once only when exactly one program handles the link's type, or when the
// choice it keeps in its permission store names a program chosen often enough; otherwise it
// asks with its "Open With" dialog (and a second handler on the system, such as an installed
// copy beside a build, makes that dialog come up on every sign-in). `record_portal_link_choice`
// writes the choice the dialog would have written once the user picked the program that many
// times: in the store's table "desktop-used-apps", under the content type (such as
// "x-scheme-handler/kestro"), for the programs outside a sandbox (application id ""), the
// permissions [`handler`, count, threshold] with the count at the threshold. The threshold a
// user set stays (the portal's "always ask" is a threshold of 2147483647, and an "always-ask"
// value of the entry stays too, so that a user who asked to be asked still is); the choices of
// sandboxed applications stay as they are.
//
// Answers whether it wrote: nothing is written when the choice is in place already. No bus, no
// permission store on it, or a refusal is an error value ("Desktop portal's permission store
// not available: …"); each call waits at most three seconds.
//
// Threads: any thread; it speaks on a connection of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace kestro::shell {

inline constexpr std::string_view kPortalChoiceTable = "desktop-used-apps";

// The session bus the environment names: DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in
// XDG_RUNTIME_DIR when it is there; none otherwise (no bus is started for the asking).
std::optional<std::string> session_bus_address();

// `handler`: a desktop entry's name without ".desktop".
Result<bool> record_portal_link_choice(const std::string& bus_address,
                                       std::string_view content_type, std::string_view handler);

}  // namespace kestro::shell
