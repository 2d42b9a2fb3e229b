// The system log as the extension's log shim sees it, on syslog.
//
// `default_log_enabled` answers whether the default log object takes messages of the default
// type (the syslog mask lets LOG_NOTICE through); `log_default_public` writes one message
// unredacted at that type (syslog, LOG_USER | LOG_NOTICE, ident "KestroFileProvider", with the
// process id). When the environment variable "KESTRO_OS_LOG_STDERR" is "1" at the first
// message, every message is copied to standard error as well (syslog's LOG_PERROR), so that a
// host or a developer without a syslog daemon can see them.
//
// Tests install a `Recorder`, which then receives every message instead of syslog.
//
// Any thread; nothing here fails or blocks for long.
#pragma once

#include <functional>
#include <string_view>

namespace kestro::oslog {

bool default_log_enabled();
void log_default_public(const char* text);

using Recorder = std::function<void(std::string_view)>;
// Installs (or, with an empty function, removes) the recorder.
void set_recorder(Recorder recorder);

}  // namespace kestro::oslog
