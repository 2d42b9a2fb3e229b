/*
 * Turns calls on domains into changes on disk. The folder work of each call runs on the caller's
 * thread and stops at the first step that fails; only the answer, and any waiting for an
 * extension, goes to a detached thread through `answer_after`. The registration file is the state
 * the calls share: `add_domain` writes it last of its folder steps, `manager_for_domain` looks for
 * it, and `remove_domain` deletes it. A `Manager` holds its own copies of the paths, the domain
 * and the host, so it can outlive the system that made it.
 */
#include "platform/fileprovider/linux_system.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "path/owner_only.h"
#include "platform/fileprovider/gtk_bookmarks.h"

namespace kestro::platform::fileprovider {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kErrorDomain = "KestroFileProviderErrorDomain";
constexpr std::string_view kLogTarget = "kestro_desktop_lib::platform::fileprovider";
constexpr std::string_view kDomainSuffix = ".domain";

ProviderError make_error(std::string description, std::int64_t code) {
  return ProviderError{std::move(description), std::string(kErrorDomain), code};
}

// Identifiers and display names become single path components, so "a/b" or ".." would lead out of
// the registry or root folder. The explicit length 2 keeps the NUL in the searched set; without it
// the literal would end at the slash.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// Runs `work` and answers what it answers, on a thread of its own; when no thread can be had,
// on the caller's.
void answer_after(Completion done, std::function<std::optional<ProviderError>()> work) {
  try {
    // The lambda copies `done` and `work` instead of moving them, so both are still whole for the
    // call below when the thread cannot be started.
    std::thread([done, work] { done(work()); }).detach();
  } catch (const std::system_error&) {
    done(work());
  }
}

void answer_later(Completion done, std::optional<ProviderError> error) {
  answer_after(std::move(done), [error] { return error; });
}

// The file is made owner-only when missing; the mode of one that exists is not touched.
std::optional<ProviderError> append_line(const fs::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return make_error(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)),
                      errno);
  const std::string text = line + "\n";
  // The line and its break go out in one write on a descriptor opened with O_APPEND, so lines from
  // several threads land one after the other at the end of the file. A short write counts as a
  // failure.
  const ssize_t written = ::write(fd, text.data(), text.size());
  // Saved before `close`, which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) {
    return make_error(fmt::format("cannot write {}: {}", file.string(), std::strerror(saved)),
                      saved);
  }
  return std::nullopt;
}

// Checks for a link before creating, because `create_directories` accepts a link to a folder as a
// folder that exists. Only the last component is checked, and missing parents are created too.
std::optional<ProviderError> create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_symlink(dir, ec)) {
    return make_error(fmt::format("{} is a symbolic link, not a folder", dir.string()), ELOOP);
  }
  fs::create_directories(dir, ec);
  if (ec)
    return make_error(fmt::format("cannot create {}: {}", dir.string(), ec.message()), ec.value());
  // Deliberately unchecked apart from a link: a mounted root refuses a change of mode, and the
  // folder serves as it is. The mode is set through the folder itself, never through a link.
  (void)path::restrict_dir_to_owner(dir);
  return std::nullopt;
}

// The domain's root folder, made owner-only when it is missing. One that exists is left exactly
// as it is: the extension checks it before it mounts there, and one it refuses (another user's)
// keeps its mode. A dead mount that a killed extension left there ("Transport endpoint is not
// connected") is left to the extension too, which detaches it right before it mounts again.
std::optional<ProviderError> prepare_root_folder(const fs::path& dir) {
  struct stat status {};
  // `lstat` looks at the entry itself, so a link is seen as a link even when it points to a
  // folder. Errno is read below only when this call failed: ENOTCONN is the dead mount, ENOENT the
  // missing folder to create, and any other value fails the add.
  if (::lstat(dir.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode))
      return make_error(fmt::format("{} is a symbolic link, not a folder", dir.string()), ELOOP);
    if (!S_ISDIR(status.st_mode))
      return make_error(fmt::format("{} is not a folder", dir.string()), ENOTDIR);
    return std::nullopt;
  }
  if (errno == ENOTCONN) return std::nullopt;
  if (errno != ENOENT)
    return make_error(fmt::format("cannot read {}: {}", dir.string(), std::strerror(errno)), errno);
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec)
    return make_error(fmt::format("cannot create {}: {}", dir.string(), ec.message()), ec.value());
  // The folder has mode 0700 from its first moment, with no gap in which others could open it. Its
  // parents, made above, get the default mode.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return std::nullopt;  // made meanwhile: someone else's to set
    return make_error(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)),
                      errno);
  }
  (void)path::restrict_dir_to_owner(dir);  // the umask may have taken owner bits away
  return std::nullopt;
}

}  // namespace

class LinuxFileProviderSystem::Manager final : public DomainManager {
 public:
  Manager(fs::path signals_file, fs::path root, Domain domain, SignalHost host)
      : signals_file_(std::move(signals_file)),
        root_(std::move(root)),
        domain_(std::move(domain)),
        host_(std::move(host)) {}

  void signal_enumerator(const std::string& item_identifier, Completion done) override {
    // The signals file holds one identifier a line, so "a\nb" would read back as two signals.
    if (item_identifier.find_first_of("\r\n") != std::string::npos) {
      answer_later(std::move(done), make_error("item identifier holds a line break", EINVAL));
      return;
    }
    auto error = append_line(signals_file_, item_identifier);
    // The host hears of a signal only once its line is in the file. It runs on the caller's
    // thread, before the completion is started.
    if (!error && host_) host_(domain_.identifier, item_identifier);
    answer_later(std::move(done), std::move(error));
  }

  // Takes the same path as a signal, with the identifier it was given, so the line break check and
  // the host call apply here too.
  void reimport_items_below(const std::string& item_identifier, Completion done) override {
    signal_enumerator(item_identifier, std::move(done));
  }

  tl::expected<fs::path, ProviderError> temporary_directory() override {
    // Must stay the same folder as `temporary_dir` gives: the signals file lies in the registry
    // folder, so its parent leads there.
    const fs::path dir = signals_file_.parent_path() / (domain_.identifier + ".tmp");
    if (auto error = create_private_dirs(dir)) return tl::unexpected(std::move(*error));
    return dir;
  }

  // Answers the domain's root folder whatever item is asked for. The thread gets a copy of the
  // path because the manager may be gone before it runs.
  void get_user_visible_url(const std::string& /*item_identifier*/, UrlCompletion done) override {
    std::string path = root_.string();
    try {
      std::thread([done, path] { done(path, std::nullopt); }).detach();
    } catch (const std::system_error&) {
      done(path, std::nullopt);
    }
  }

 private:
  fs::path signals_file_;
  fs::path root_;
  Domain domain_;
  SignalHost host_;
};

LinuxFileProviderSystem::LinuxFileProviderSystem(fs::path home, SignalHost host)
    : LinuxFileProviderSystem(std::move(home), LinuxSystemOptions{std::move(host), {}, {}}) {}

LinuxFileProviderSystem::LinuxFileProviderSystem(fs::path home, LinuxSystemOptions options)
    : home_(std::move(home)), options_(std::move(options)) {}

fs::path LinuxFileProviderSystem::temporary_dir(const Domain& domain) const {
  return registry_dir() / (domain.identifier + ".tmp");
}

fs::path LinuxFileProviderSystem::registry_dir() const {
  return home_ / "Library" / "Application Support" / "FileProvider";
}

fs::path LinuxFileProviderSystem::root_dir(const Domain& domain) const {
  return home_ / "Library" / "CloudStorage" / domain.display_name;
}

// Works from the folders to the registration and then to the extension, so a registered domain has
// its root folder and an extension starts with both its folders in place. Adding a domain again is
// allowed: the folders are kept and the file is replaced.
void LinuxFileProviderSystem::add_domain(const Domain& domain, Completion done) {
  if (!plain_name(domain.identifier) || !plain_name(domain.display_name)) {
    answer_later(std::move(done), make_error("invalid domain identifier or display name", EINVAL));
    return;
  }
  if (auto error = create_private_dirs(registry_dir())) {
    answer_later(std::move(done), std::move(error));
    return;
  }
  if (auto error = prepare_root_folder(root_dir(domain))) {
    answer_later(std::move(done), std::move(error));
    return;
  }
  // Written to a temporary name first so a reader never sees half a registration.
  const fs::path file = registry_dir() / (domain.identifier + std::string(kDomainSuffix));
  const fs::path temp = registry_dir() / (domain.identifier + ".domain.tmp");
  std::error_code ec;
  // `append_line` adds to what is there: a leftover holding "Docs" would otherwise end up with two
  // lines. A missing file is no error here.
  fs::remove(temp, ec);
  if (auto error = append_line(temp, domain.display_name)) {
    answer_later(std::move(done), std::move(error));
    return;
  }
  // The rename stays within one folder and replaces an earlier registration in one step.
  fs::rename(temp, file, ec);
  if (ec) {
    answer_later(std::move(done),
                 make_error(fmt::format("cannot register domain: {}", ec.message()), ec.value()));
    return;
  }
  if (options_.bookmarks_file) {
    // The mount is the folder's entry in the file manager's sidebar; a bookmark of the same
    // folder (written by earlier versions) would show it twice.
    if (Status removed = remove_bookmark(*options_.bookmarks_file, root_dir(domain)); !removed) {
      KESTRO_LOG_WARN(kLogTarget, "Failed to take the domain's folder out of the file manager",
                      log::field("error", removed.error()));
    }
  }
  // With no extensions to start, the registration alone is the success.
  if (!options_.extensions) {
    answer_later(std::move(done), std::nullopt);
    return;
  }
  if (auto error = create_private_dirs(temporary_dir(domain))) {
    answer_later(std::move(done), std::move(error));
    return;
  }
  options_.extensions->start(domain, root_dir(domain), temporary_dir(domain));
  // The wait, up to `ready_wait`, belongs on the answering thread so that the caller is not held
  // up. The lambda owns a share of the extensions and copies of the identifier and limit, so it
  // needs nothing of this object. A failed mount fails the add but leaves the registration file,
  // so `manager_for_domain` still finds the domain.
  answer_after(std::move(done),
               [extensions = options_.extensions, id = domain.identifier,
                wait = options_.ready_wait]() -> std::optional<ProviderError> {
                 if (auto failure = extensions->wait_until_ready(id, wait))
                   return make_error(
                       fmt::format("the domain's folder cannot be mounted: {}", *failure), EIO);
                 return std::nullopt;
               });
}

// Deletes the registration first, so no new manager is handed out while the extension is ending.
// Removing a domain that is not registered succeeds too, because `fs::remove` reports no error for
// a missing file.
void LinuxFileProviderSystem::remove_domain(const Domain& domain, Completion done) {
  if (!plain_name(domain.identifier)) {
    answer_later(std::move(done), make_error("invalid domain identifier", EINVAL));
    return;
  }
  std::error_code ec;
  fs::remove(registry_dir() / (domain.identifier + ".domain"), ec);
  if (ec) {
    answer_later(std::move(done),
                 make_error(fmt::format("cannot remove domain: {}", ec.message()), ec.value()));
    return;
  }
  // The display name serves only to find the bookmark's folder, so one that is not plain skips
  // this step instead of failing the removal.
  if (options_.bookmarks_file && plain_name(domain.display_name)) {
    if (Status removed = remove_bookmark(*options_.bookmarks_file, root_dir(domain)); !removed) {
      KESTRO_LOG_WARN(kLogTarget, "Failed to take the domain's folder out of the file manager",
                      log::field("error", removed.error()));
    }
  }
  // `stop` returns only once the extension has ended, so it runs on the answering thread and the
  // completion comes after it.
  answer_after(
      std::move(done),
      [extensions = options_.extensions, id = domain.identifier]() -> std::optional<ProviderError> {
        if (extensions) extensions->stop(id);
        return std::nullopt;
      });
}

// The registration is checked only here: a manager already handed out keeps working on its paths
// after the domain is removed. A file that cannot be examined counts as not registered.
std::shared_ptr<DomainManager> LinuxFileProviderSystem::manager_for_domain(const Domain& domain) {
  if (!plain_name(domain.identifier) || !plain_name(domain.display_name)) return nullptr;
  std::error_code ec;
  if (!fs::is_regular_file(registry_dir() / (domain.identifier + ".domain"), ec)) return nullptr;
  return std::make_shared<Manager>(registry_dir() / (domain.identifier + ".signals"),
                                   root_dir(domain), domain, options_.host);
}

}  // namespace kestro::platform::fileprovider
