// The File Provider system on Linux, where no such system service exists.
//
// Registered domains are kept as small files in a registry folder,
// "<home>/Library/Application Support/FileProvider/<identifier>.domain" (holding the display
// name). Adding a domain writes that file and creates the domain's root folder
// "<home>/Library/CloudStorage/<display name>" (owner-only); removing deletes the file and
// leaves the folder and its contents alone. A signal is appended to
// "<identifier>.signals" in the registry folder (one item identifier a line) and handed to
// the extension host when one is attached. A reimport is recorded the same way as a signal of
// the root. The domain's temporary folder (for its extension) is "<identifier>.tmp" in the
// registry folder, owner-only. Identifiers and display names that are not plain file names are refused.
//
// Handlers run on a short-lived thread of their own, as the system's queues would run them.
// Every member may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/fileprovider/manager.h"

namespace kestro::platform::fileprovider {

// Receives each signal as (domain identifier, item identifier); must not block for long.
using SignalHost = std::function<void(const std::string&, const std::string&)>;

class LinuxFileProviderSystem final : public FileProviderSystem {
 public:
  explicit LinuxFileProviderSystem(std::filesystem::path home, SignalHost host = {});

  std::filesystem::path registry_dir() const;
  std::filesystem::path root_dir(const Domain& domain) const;

  void add_domain(const Domain& domain, Completion done) override;
  void remove_domain(const Domain& domain, Completion done) override;
  std::shared_ptr<DomainManager> manager_for_domain(const Domain& domain) override;

 private:
  class Manager;

  std::filesystem::path home_;
  SignalHost host_;
};

}  // namespace kestro::platform::fileprovider
