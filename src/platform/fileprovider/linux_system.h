// The File Provider system on Linux, where no such system service exists.
//
// Registered domains are kept as small files in a registry folder,
// "<home>/Library/Application Support/FileProvider/<identifier>.domain" (holding the display
// name). Adding a domain writes that file and creates the domain's root folder
// "<home>/Library/CloudStorage/<display name>" (owner-only) when it is missing; a folder that
// exists, or a dead mount there, is left as it is for the extension to check, detach and mount
// on. Removing deletes the file and leaves the folder and its contents alone. A signal is appended
// to
// "<identifier>.signals" in the registry folder (one item identifier a line) and handed to
// the extension host when one is attached. A reimport is recorded the same way as a signal of
// the root. The domain's temporary folder (for its extension) is "<identifier>.tmp" in the
// registry folder, owner-only. Identifiers and display names that are not plain file names are
// refused.
//
// What macOS does for a registered domain is done here when the options ask for it: with
// `extensions`, adding a domain starts its extension (extension_supervisor.h) and answers once
// the extension reported ready (at most `ready_wait`; a mount failure it reports fails the
// add), and removing it stops the extension before answering. A domain found registered at
// start gets no extension until it is added again (the application does so once somebody is
// signed in). The mounted root folder is the
// domain's entry in the file manager's sidebar (GIO lists mounts under the home folder): with
// `bookmarks_file`, adding and removing take out a bookmark of the root folder (gtk_bookmarks.h)
// that would show it a second time; a bookmarks file that cannot be written is logged and does
// not fail the call.
//
// Handlers run on a short-lived thread of their own, as the system's queues would run them.
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/fileprovider/manager.h"

namespace kestro::platform::fileprovider {

// Receives each signal as (domain identifier, item identifier); must not block for long.
using SignalHost = std::function<void(const std::string&, const std::string&)>;

// What keeps a registered domain's extension running.
class DomainExtensions {
 public:
  virtual ~DomainExtensions() = default;
  // Starts the domain's extension unless it runs already; `root` is the domain's root folder,
  // `temporary` its temporary folder.
  virtual void start(const Domain& domain, const std::filesystem::path& root,
                     const std::filesystem::path& temporary) = 0;
  // Waits at most `limit` for the first report of the domain's extension: the reason of a
  // failed mount, or nothing.
  virtual std::optional<std::string> wait_until_ready(const std::string& domain_identifier,
                                                      std::chrono::milliseconds limit) = 0;
  // Ends the domain's extension; returns once it has ended.
  virtual void stop(const std::string& domain_identifier) = 0;
};

struct LinuxSystemOptions {
  SignalHost host;
  std::shared_ptr<DomainExtensions> extensions;
  std::optional<std::filesystem::path> bookmarks_file;
  std::chrono::milliseconds ready_wait{std::chrono::seconds(10)};
};

class LinuxFileProviderSystem final : public FileProviderSystem {
 public:
  explicit LinuxFileProviderSystem(std::filesystem::path home, SignalHost host = {});
  LinuxFileProviderSystem(std::filesystem::path home, LinuxSystemOptions options);

  std::filesystem::path registry_dir() const;
  std::filesystem::path root_dir(const Domain& domain) const;

  void add_domain(const Domain& domain, Completion done) override;
  void remove_domain(const Domain& domain, Completion done) override;
  std::shared_ptr<DomainManager> manager_for_domain(const Domain& domain) override;

 private:
  class Manager;

  std::filesystem::path temporary_dir(const Domain& domain) const;

  std::filesystem::path home_;
  LinuxSystemOptions options_;
};

}  // namespace kestro::platform::fileprovider
