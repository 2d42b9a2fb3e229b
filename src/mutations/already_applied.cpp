/*
 * Decides whether a job's change is already visible by listing the folder it should show up in and
 * comparing ids or names. The job's container type is translated first, then the payload's type
 * picks the folder and the test; `list` fetches the folder and `ListingLookup` answers questions
 * about it. An empty `{}` result means `Unknown`, the default verdict, and is returned wherever
 * the evidence could not be obtained, so that a failed read is never taken for `NotApplied`.
 * Nothing is changed here, either locally or on the service.
 */
#include "mutations/already_applied.h"

#include <type_traits>
#include <variant>

#include "core/log/log.h"
#include "db/records/load.h"
#include "db/records/node_rows.h"
#include "db/statements/share_nodes.h"
#include "db/statements/workspace_nodes.h"
#include "kestro/api/storage/folder_list.h"

namespace kestro::mutations {
namespace {

constexpr std::string_view kContainerTop = "root";

// Any other text gives none, which the callers turn into `Unknown` without asking the service.
std::optional<api::ContainerType> container_type_named(std::string_view text) {
  if (text == "workspace") return api::ContainerType::Workspace;
  if (text == "share") return api::ContainerType::Share;
  return std::nullopt;
}

// The folder a listing is asked for: the container's own identifier stands for its top.
std::string listing_folder(const std::string& parent, const std::string& container_id) {
  // With container "c1", parent "c1" becomes "root", while parent "f7" stays "f7".
  return parent == container_id ? std::string(kContainerTop) : parent;
}

// The parent stored in the node's local row; none when the row is gone or unreadable.
std::optional<std::string> local_parent(const app::AppHandle& app, const db::MutationJobRow& job) {
  // The pooled connection lives only inside this function, so it is not held during the listing
  // call that follows.
  std::optional<db::PooledConnection> connection = app.state().get_pooled_connection();
  if (!connection) return std::nullopt;
  db::Connection& c = **connection;
  // Notes have no branch of their own here: every kind other than "folder" is looked up among the
  // file rows.
  const bool folder = job.node_type == "folder";
  // `decode` is generic because the four row types differ; all that is needed of each is a
  // `parent` member.
  const auto parent_of = [&](const db::Select& statement,
                             auto decode) -> std::optional<std::string> {
    auto row = db::load_first_record(c, statement, decode);
    if (!row) return std::nullopt;
    return row->parent;
  };
  // Everything other than "workspace" is read as a share; `check_change_on_service` has by then
  // turned away types that are neither.
  if (job.container_type == "workspace") {
    return folder ? parent_of(db::select_workspace_folder_by_id(job.node_id),
                              db::decode_workspace_folder_row)
                  : parent_of(db::select_workspace_file_by_id(job.node_id),
                              db::decode_workspace_file_row);
  }
  return folder ? parent_of(db::select_share_folder_by_id(job.node_id), db::decode_share_folder_row)
                : parent_of(db::select_share_file_by_id(job.node_id), db::decode_share_file_row);
}

// Holds a copy of the name, so it stays valid after the listing it came from is gone.
struct Listed {
  std::string name;
  bool is_folder = false;
};

class ListingLookup {
 public:
  explicit ListingLookup(api::FolderListing listing) : listing_(std::move(listing)) {}

  // Searches all three groups whatever kind the job names, since the id alone identifies the node.
  std::optional<Listed> by_id(const std::string& id) const {
    for (const api::Folder& f : listing_.folders) {
      if (f.id == id) return Listed{f.name, true};
    }
    for (const api::File& f : listing_.files) {
      if (f.id == id) return Listed{f.name, false};
    }
    for (const api::File& f : listing_.notes) {
      if (f.id == id) return Listed{f.name, false};
    }
    return std::nullopt;
  }
  // Names are compared exactly, including letter case, and the first match wins if several folders
  // share the name. The pointer leads into `listing_`, so it must not outlive this object.
  const api::Folder* folder_named(const std::string& name) const {
    for (const api::Folder& f : listing_.folders) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
  // A node of this name and of the job's kind ("folder", "note", else a file).
  bool has_node_named(const std::string& name, const std::string& node_type) const {
    if (node_type == "folder") return folder_named(name) != nullptr;
    // A reference, not a copy, to the one group that fits the kind: a note does not match a file
    // of the same name.
    const std::vector<api::File>& files = node_type == "note" ? listing_.notes : listing_.files;
    for (const api::File& f : files) {
      if (f.name == name) return true;
    }
    return false;
  }

 private:
  api::FolderListing listing_;
};

// Turns a failed listing into a warning and an empty result, which the callers report as
// `Unknown`. Container type and id are parameters because a transfer looks outside the job's own
// container.
std::optional<ListingLookup> list(const MutationProcessor& processor, const db::MutationJobRow& job,
                                  const std::string& token, api::ContainerType type,
                                  const std::string& container_id, const std::string& folder_id) {
  Result<api::FolderListing> listed = api::storage_folder_list(
      processor.app.api(), token, type, container_id, folder_id, processor.stop);
  if (!listed) {
    KESTRO_LOG_WARN(kProcessorLogTarget, "Failed to list the folder a mutation job changes",
                    log::field("job_id", job.id), log::field("folder_id", folder_id),
                    log::field("error", listed.error()));
    return std::nullopt;
  }
  return ListingLookup(std::move(*listed));
}

AppliedVerdict applied_if(bool yes) {
  return yes ? AppliedVerdict::Applied : AppliedVerdict::NotApplied;
}

}  // namespace

AppliedCheck check_change_on_service(const MutationProcessor& processor,
                                     const db::MutationJobRow& job, const MutationPayload& payload,
                                     const std::string& token, bool after_unknown_send) {
  const std::optional<api::ContainerType> type = container_type_named(job.container_type);
  if (!type) return {};
  // Lists within the job's own container; the destination of a transfer needs the direct call to
  // `list` below.
  const auto in_container = [&](const std::string& parent) {
    return list(processor, job, token, *type, job.container_id,
                listing_folder(parent, job.container_id));
  };
  return std::visit(
      [&](const auto& p) -> AppliedCheck {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, PayloadMkdir>) {
          std::optional<ListingLookup> listed = in_container(p.parent_id);
          if (!listed) return {};
          const api::Folder* folder = listed->folder_named(p.name);
          if (folder == nullptr) return {AppliedVerdict::NotApplied, std::nullopt};
          // The fields are copied out of the listing, which ends with this branch, so the caller
          // can adopt the folder without another request.
          return {AppliedVerdict::Applied,
                  api::CreatedFolder{folder->id, folder->name, folder->parent, folder->version,
                                     folder->created, folder->modified, folder->restricted,
                                     folder->dmca, folder->locked}};
        } else if constexpr (std::is_same_v<P, PayloadRename>) {
          // The rename payload is not asked for a folder; the local row supplies it. Without that
          // row there is nowhere to look, which is `Unknown` and not `NotApplied`.
          std::optional<std::string> parent = local_parent(processor.app, job);
          if (!parent) return {};
          std::optional<ListingLookup> listed = in_container(*parent);
          if (!listed) return {};
          std::optional<Listed> node = listed->by_id(job.node_id);
          // A node missing from this folder counts as not renamed, just like one still under its
          // old name.
          return {applied_if(node && node->name == p.new_name), std::nullopt};
        } else if constexpr (std::is_same_v<P, PayloadMove>) {
          std::optional<ListingLookup> listed = in_container(p.new_parent_id);
          if (!listed) return {};
          return {applied_if(listed->by_id(job.node_id).has_value()), std::nullopt};
        } else if constexpr (std::is_same_v<P, PayloadRenameAndMove>) {
          std::optional<ListingLookup> listed = in_container(p.new_parent_id);
          if (!listed) return {};
          std::optional<Listed> node = listed->by_id(job.node_id);
          if (!node) return {AppliedVerdict::NotApplied, std::nullopt};
          // For a job that moves "a" and names it "b": listed in the new parent as "b" it is
          // `Applied`, as "a" `RenameLeft`, and not listed there `NotApplied`.
          return {node->name == p.new_name ? AppliedVerdict::Applied : AppliedVerdict::RenameLeft,
                  std::nullopt};
        } else if constexpr (std::is_same_v<P, PayloadTransfer>) {
          const std::optional<api::ContainerType> dest =
              container_type_named(p.dest_container_type);
          if (!dest) return {};
          std::optional<ListingLookup> listed =
              list(processor, job, token, *dest, p.dest_container_id,
                   listing_folder(p.dest_parent_id, p.dest_container_id));
          if (!listed) return {};
          // An id match settles it whatever `after_unknown_send` says; only the match by name
          // below needs that flag.
          if (listed->by_id(job.node_id)) return {AppliedVerdict::Applied, std::nullopt};
          // The service may answer a transfer with the node under a new id: then only its name
          // and kind tell, once a send may have made it and its old folder no longer has it.
          if (!after_unknown_send || !p.name || !listed->has_node_named(*p.name, job.node_type)) {
            return {AppliedVerdict::NotApplied, std::nullopt};
          }
          // Without a source folder in the payload this check is skipped and the name match alone
          // decides.
          if (p.source_parent_id) {
            std::optional<ListingLookup> source = in_container(*p.source_parent_id);
            // The destination matched by name, but with the source unreadable that is not enough
            // for `Applied`.
            if (!source) return {};
            // Still in its old folder, so the node of that name at the destination is a different
            // one.
            if (source->by_id(job.node_id)) return {AppliedVerdict::NotApplied, std::nullopt};
          }
          return {AppliedVerdict::Applied, std::nullopt};
        } else {
          return {};  // a deletion: see the header
        }
      },
      payload);
}

}  // namespace kestro::mutations
