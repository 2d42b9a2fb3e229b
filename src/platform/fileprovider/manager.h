// The File Provider system as the main application sees it.
//
// `FileProviderSystem` adds and removes domains and hands out the manager of a registered
// domain; a `DomainManager` signals enumerators, asks for a reimport and answers where the
// domain's root folder is. Every call returns at once and answers later through its completion
// handler, on a thread of the backend's choosing. A backend may also drop a handler without
// calling it (callers must notice that: their handler's captured state is released), or keep
// it and never answer (callers wait with a time limit).
//
// Backends: `LinuxFileProviderSystem` (linux_system.h) and `RecordingFileProviderSystem`
// (recording_system.h) for tests. Every member may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "platform/fileprovider/domain.h"

namespace kestro::platform::fileprovider {

// Nothing on success, the system's error otherwise.
using Completion = std::function<void(std::optional<ProviderError>)>;
// The root folder's path (nothing when the answer has no path) and/or an error.
using UrlCompletion =
    std::function<void(std::optional<std::string> path, std::optional<ProviderError>)>;

class DomainManager {
 public:
  virtual ~DomainManager() = default;
  virtual void signal_enumerator(const std::string& item_identifier, Completion done) = 0;
  virtual void reimport_items_below(const std::string& item_identifier, Completion done) = 0;
  virtual void get_user_visible_url(const std::string& item_identifier, UrlCompletion done) = 0;
  // The extension's half: a folder of the domain where the extension may keep temporary files
  // (made owner-only when missing), or the system's error.
  virtual tl::expected<std::filesystem::path, ProviderError> temporary_directory() = 0;
};

class FileProviderSystem {
 public:
  virtual ~FileProviderSystem() = default;
  virtual void add_domain(const Domain& domain, Completion done) = 0;
  virtual void remove_domain(const Domain& domain, Completion done) = 0;
  // The manager of a domain registered by this application, or null.
  virtual std::shared_ptr<DomainManager> manager_for_domain(const Domain& domain) = 0;
};

}  // namespace kestro::platform::fileprovider
