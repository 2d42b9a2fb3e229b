/*
 * Serves a tree of files and folders held as one flat vector of nodes, where a parent id links
 * each node to its folder. Handlers that change the tree refuse bad input first, then edit the
 * vector and raise `listing_generation`. That number ties the parts together: it is written into
 * page cursors, so a change of the tree makes older cursors invalid, and it tells `ChildIndex` to
 * rebuild. A listing is gathered by `list_folder` under the account's lock and turned into text by
 * `render_page` after the lock is released.
 */
#include "support/fake_kestro/routes/storage_routes.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "support/fake_kestro/routes/envelope.h"

namespace kestro::testing {
namespace {

// The outside name of a container's top folder. Inside the account the same folder is an empty
// parent id; `folder_parent_id` and `parent_text` translate between the two.
constexpr std::string_view kRoot = "root";
constexpr std::int32_t kDefaultPageSize = 100;

FakeResponse not_found(const AccountData& d) {
  return envelope_error(d.node_not_found_code, "The node does not exist", 404);
}
FakeResponse name_conflict(const AccountData& d) {
  return envelope_error(d.name_conflict_code, "A node with that name already exists", 409);
}
FakeResponse cursor_invalid() {
  return envelope_error(kFakeCodeCursorInvalid, "The pagination cursor is no longer valid", 400);
}

std::string parent_text(const FakeNode& node) {
  return node.parent_id.empty() ? std::string(kRoot) : node.parent_id;
}

// What a listing shows of one node, copied under the account's lock so that the page is
// rendered outside it: the service answers listings side by side, and a fake that built every
// page under one lock would make the client's parallel listing look serial.
struct ListedNode {
  // A bare pointer that is read after the lock is gone, so `FakeNode::type()` must return text
  // that outlives the node.
  const char* type = "file";
  std::string id;
  std::string name;
  std::string parent;
  std::uint64_t version = 1;
  std::string created;
  std::string modified;
  bool locked = false;
  bool is_folder = false;
  std::uint64_t size = 0;
  std::string hash;
  std::string mimetype;
};

ListedNode listed_node(const FakeNode& node) {
  ListedNode listed;
  listed.type = node.type();
  listed.id = node.id;
  listed.name = node.name;
  listed.parent = parent_text(node);
  listed.version = node.version;
  listed.created = node.created;
  listed.modified = node.modified;
  listed.locked = node.locked;
  listed.is_folder = node.is_folder;
  // Size and hash are worked out from the contents on each call, so they follow a change of
  // `contents` by themselves.
  if (!node.is_folder) {
    listed.size = node.contents.size();
    listed.hash = fake_sha256_hex(node.contents);
    listed.mimetype = node.mimetype;
  }
  return listed;
}

// Id and container must both match, so the same id may occur in two containers. The pointer leads
// into `d.nodes` and can go bad once nodes are added or erased; use it up or copy what is needed
// before that.
FakeNode* find_node(AccountData& d, std::string_view container, std::string_view id) {
  for (FakeNode& n : d.nodes) {
    if (n.container_id == container && n.id == id) return &n;
  }
  return nullptr;
}

// The folder named by a path or form value: "root" is the container's top folder (empty id).
std::optional<std::string> folder_parent_id(AccountData& d, std::string_view container,
                                            std::string_view folder_id) {
  // Success can be an empty string, so callers must test the optional and not the text: empty text
  // is the top folder, no value is an unknown id or a file.
  if (folder_id == kRoot) return std::string();
  FakeNode* folder = find_node(d, container, folder_id);
  if (folder == nullptr || !folder->is_folder) return std::nullopt;
  return folder->id;
}

// Files and folders share one set of names per folder, compared byte for byte. `except_id` leaves
// out the node being renamed or moved, so it does not clash with itself.
bool name_taken(const AccountData& d, std::string_view container, std::string_view parent_id,
                std::string_view name, std::string_view except_id = {}) {
  if (d.duplicate_names_allowed) return false;
  return std::any_of(d.nodes.begin(), d.nodes.end(), [&](const FakeNode& n) {
    return n.container_id == container && n.parent_id == parent_id && n.name == name &&
           n.id != except_id;
  });
}

// `id` and every node below it.
std::set<std::string> subtree(const AccountData& d, std::string_view container,
                              const std::string& id) {
  // Children may be stored before their parents, so passes repeat until one adds nothing. For c
  // inside b inside a, stored as c, b, a, the first pass adds b, the second c, and the third ends
  // the loop. Only a new id counts as growth, so the loop ends even if parents formed a ring.
  std::set<std::string> out{id};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const FakeNode& n : d.nodes) {
      if (n.container_id == container && out.count(n.parent_id) != 0 && out.insert(n.id).second) {
        grew = true;
      }
    }
  }
  return out;
}

std::string make_cursor(std::uint64_t generation, std::size_t offset) {
  // Generation 3 and offset 100 give "cur+3/100=". The signs +, / and = have special meanings in
  // URLs, so a client has to percent-encode the cursor when it sends it back.
  return "cur+" + std::to_string(generation) + "/" + std::to_string(offset) + "=";
}

// The offset a cursor of this generation points at.
std::optional<std::size_t> read_cursor(std::string_view cursor, std::uint64_t generation) {
  if (cursor.size() < 6 || cursor.substr(0, 4) != "cur+" || cursor.back() != '=') {
    return std::nullopt;
  }
  // Drops the 4 leading characters and the last one: "cur+3/100=" has 10, so 5 are kept from
  // position 4, leaving "3/100".
  cursor = cursor.substr(4, cursor.size() - 5);
  const std::size_t slash = cursor.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::uint64_t gen = 0;
  std::size_t offset = 0;
  const std::string_view g = cursor.substr(0, slash);
  const std::string_view o = cursor.substr(slash + 1);
  if (std::from_chars(g.data(), g.data() + g.size(), gen).ptr != g.data() + g.size()) {
    return std::nullopt;
  }
  if (std::from_chars(o.data(), o.data() + o.size(), offset).ptr != o.data() + o.size()) {
    return std::nullopt;
  }
  // A cursor from before a change of the tree could point into a different order of children, so
  // pages might skip or repeat nodes; it is refused instead.
  if (gen != generation) return std::nullopt;
  return offset;
}

// The children of every folder, sorted by name, and the nodes by id: the listing would
// otherwise scan the whole account for every page. Built from the account's nodes when first
// needed and again whenever the tree may have changed: every change of a tree starts a new
// listing generation, and adding or removing nodes changes their number or storage. Used
// under the account's lock.
class ChildIndex {
 public:
  // The result holds positions in `d.nodes`, sorted by name. The reference stays good until the
  // next rebuild, so use it before the tree changes; the static empty list gives an unknown or
  // empty folder something lasting to refer to.
  const std::vector<std::size_t>& children_of(const AccountData& d, const std::string& container,
                                              const std::string& parent) {
    refresh(d);
    static const std::vector<std::size_t> kNone;
    auto it = children_.find(key(container, parent));
    return it == children_.end() ? kNone : it->second;
  }

  // As `folder_parent_id` above, through the index.
  std::optional<std::string> folder_parent_id(const AccountData& d, const std::string& container,
                                              const std::string& folder_id) {
    if (folder_id == kRoot) return std::string();
    refresh(d);
    auto it = by_id_.find(key(container, folder_id));
    if (it == by_id_.end() || !d.nodes[it->second].is_folder) return std::nullopt;
    return folder_id;
  }

 private:
  // The zero character keeps the two parts apart: without it, container "ab" with id "c" and
  // container "a" with id "bc" would share a key. Appending the literal "\0" instead of calling
  // `push_back` would add nothing.
  static std::string key(const std::string& container, const std::string& id) {
    std::string k = container;
    k.push_back('\0');
    k += id;
    return k;
  }

  void refresh(const AccountData& d) {
    // All three must agree. A rename leaves the vector's size and address as they were, so code
    // that edits a node in place, a test's hook included, has to raise the generation or the old
    // order is served.
    if (generation_ == d.listing_generation && size_ == d.nodes.size() && data_ == d.nodes.data()) {
      return;
    }
    children_.clear();
    by_id_.clear();
    for (std::size_t i = 0; i < d.nodes.size(); ++i) {
      const FakeNode& n = d.nodes[i];
      children_[key(n.container_id, n.parent_id)].push_back(i);
      // `emplace` keeps the first node for a repeated id, the same one `find_node` returns.
      by_id_.emplace(key(n.container_id, n.id), i);
    }
    for (auto& [parent, list] : children_) {
      // Equal names keep the order of the vector, so pages stay consistent when duplicate names
      // are allowed.
      std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
        return d.nodes[a].name < d.nodes[b].name;
      });
    }
    generation_ = d.listing_generation;
    size_ = d.nodes.size();
    data_ = d.nodes.data();
  }

  std::unordered_map<std::string, std::vector<std::size_t>> children_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::uint64_t generation_ = 0;
  std::size_t size_ = 0;
  // Kept for comparison and not for reading: it may be stale by the time of the next call.
  const FakeNode* data_ = nullptr;
};

// One page of a listing as it stood under the account's lock, or the refusal.
struct ListedPage {
  std::optional<FakeResponse> refusal;
  std::vector<ListedNode> items;
  bool has_more = false;
  std::string next_cursor;
  std::int32_t page_size = kDefaultPageSize;
};

ListedPage list_folder(AccountData& d, const RecordedRequest& r, ChildIndex& index) {
  ListedPage page;
  const auto refuse = [&page](FakeResponse answer) {
    page.refusal = std::move(answer);
    return std::move(page);
  };
  const std::string& container = r.params.at("container_id");
  const auto parent = index.folder_parent_id(d, container, r.params.at("node_id"));
  if (!parent) return refuse(not_found(d));
  std::int32_t page_size = kDefaultPageSize;
  if (auto text = r.query_value("page_size")) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), page_size);
    if (ec != std::errc() || end != text->data() + text->size() || page_size < 1) {
      return refuse(bad_request("page_size is not a page size"));
    }
  }
  std::size_t offset = 0;
  if (auto cursor = r.query_value("cursor")) {
    // Requests without a cursor touch neither counter. With 1 to pass and 1 to refuse, the first
    // request with a cursor goes on to the normal check, the second is refused whatever its
    // cursor, and later ones are judged by the cursor alone.
    if (d.cursor_requests_to_pass > 0) {
      --d.cursor_requests_to_pass;
    } else if (d.cursor_requests_to_refuse > 0) {
      --d.cursor_requests_to_refuse;
      return refuse(cursor_invalid());
    }
    auto at = read_cursor(*cursor, d.listing_generation);
    if (!at) return refuse(cursor_invalid());
    offset = *at;
  }
  const std::vector<std::size_t>& children = index.children_of(d, container, *parent);
  // With 250 children, a page size of 100 and offset 200, `end` is 250 and no further page
  // follows. An offset past the last child gives an empty page; the test below keeps `end -
  // offset` from wrapping round.
  const std::size_t end = std::min(children.size(), offset + static_cast<std::size_t>(page_size));
  if (offset < end) page.items.reserve(end - offset);
  for (std::size_t i = offset; i < end; ++i)
    page.items.push_back(listed_node(d.nodes[children[i]]));
  page.has_more = end < children.size();
  if (page.has_more) page.next_cursor = make_cursor(d.listing_generation, end);
  page.page_size = page_size;
  return page;
}

// Written straight to text: a page of 100 nodes built as a tree first cost the fake service
// more than the client's whole handling of it.
void write_listed_node(json::Writer& w, const ListedNode& node) {
  w.begin_object();
  w.key("type");
  w.string(node.type);
  w.key("id");
  w.string(node.id);
  w.key("name");
  w.string(node.name);
  w.key("parent");
  w.string(node.parent);
  w.key("version");
  w.string(std::to_string(node.version));
  w.key("created");
  w.string(node.created);
  w.key("modified");
  w.string(node.modified);
  w.key("restricted");
  w.boolean(false);
  w.key("dmca");
  w.boolean(false);
  w.key("locked");
  w.boolean(node.locked);
  w.key("lock_info");
  w.null();
  if (!node.is_folder) {
    w.key("size");
    w.unsigned_integer(node.size);
    w.key("hash");
    w.string(node.hash);
    w.key("hash_algo");
    w.string("sha256");
    w.key("mimetype");
    w.string(node.mimetype);
    w.key("mimecategory");
    w.string("binary");
    w.key("metadata");
    w.null();
  }
  w.end_object();
}

// A node as the routes that answer one node show it: the listing's own form.
json::Value node_value(const FakeNode& node) {
  // Goes through the writer and back through the parser, so one place defines a node's form.
  json::Writer w;
  write_listed_node(w, listed_node(node));
  return json::parse(w.text()).value();
}

FakeResponse render_page(ListedPage page) {
  if (page.refusal) return std::move(*page.refusal);
  json::Writer w;
  w.begin_object();
  w.key("result");
  w.boolean(true);
  w.key("nodes");
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const ListedNode& node : page.items) write_listed_node(w, node);
  w.end_array();
  w.end_object();
  w.key("pagination");
  w.begin_object();
  w.key("has_more");
  w.boolean(page.has_more);
  if (page.has_more) {
    w.key("next_cursor");
    w.string(page.next_cursor);
  }
  w.key("page_size");
  w.integer(page.page_size);
  w.end_object();
  w.end_object();
  return FakeResponse::json(w.take());
}

FakeResponse create_folder_node(AccountData& d, const RecordedRequest& r) {
  const std::string& container = r.params.at("container_id");
  const auto parent = folder_parent_id(d, container, r.params.at("node_id"));
  if (!parent) return not_found(d);
  const auto name = r.form_value("name");
  if (!name || name->empty()) return bad_request("A folder needs a name");
  if (name_taken(d, container, *parent, *name)) return name_conflict(d);
  FakeNode folder;
  folder.id = "node-" + std::to_string(d.next_serial++);
  folder.container_id = container;
  folder.parent_id = *parent;
  folder.name = *name;
  folder.is_folder = true;
  d.nodes.push_back(folder);
  ++d.listing_generation;
  json::Value node = node_value(folder);
  json::Value created = json::Value::object();
  for (const json::Member& m : node.as_object()) {
    if (m.key != "type" && m.key != "lock_info") created.add(m.key, m.value);
  }
  json::Value payload = json::Value::object();
  payload.add("node", std::move(created));
  return envelope_ok(payload);
}

FakeResponse rename_node(AccountData& d, const RecordedRequest& r, bool notes_only) {
  const std::string& container = r.params.at("container_id");
  FakeNode* node = find_node(d, container, r.params.at("node_id"));
  // Through the note route, a node that is not a note looks the same as one that does not exist.
  if (node == nullptr || (notes_only && !node->is_note)) return not_found(d);
  const auto name = r.form_value("name");
  if (!name || name->empty()) return bad_request("A node needs a name");
  // A rename to the current name passes, since the node's own id is left out, and still raises its
  // version.
  if (name_taken(d, container, node->parent_id, *name, node->id)) return name_conflict(d);
  node->name = *name;
  ++node->version;
  ++d.listing_generation;
  return envelope_ok();
}

FakeResponse move_node(AccountData& d, const RecordedRequest& r) {
  const std::string& container = r.params.at("container_id");
  FakeNode* node = find_node(d, container, r.params.at("node_id"));
  if (node == nullptr) return not_found(d);
  const auto parent_form = r.form_value("parent");
  if (!parent_form) return bad_request("A move needs a parent");
  const auto parent = folder_parent_id(d, container, *parent_form);
  if (!parent) return not_found(d);
  // The subtree includes the node itself, so this catches a move into itself and into anything
  // below it, which would cut the branch off from the top folder.
  if (subtree(d, container, node->id).count(*parent) != 0) {
    return bad_request("A folder cannot move into itself");
  }
  if (name_taken(d, container, *parent, node->name, node->id)) return name_conflict(d);
  node->parent_id = *parent;
  ++node->version;
  ++d.listing_generation;
  return envelope_ok();
}

FakeResponse remove_node(AccountData& d, const RecordedRequest& r) {
  const std::string& container = r.params.at("container_id");
  FakeNode* node = find_node(d, container, r.params.at("node_id"));
  if (node == nullptr) return not_found(d);
  // Collected before erasing: `node` points into the vector that `erase_if` shifts, and the set
  // holds copies of the ids.
  const std::set<std::string> gone = subtree(d, container, node->id);
  std::erase_if(d.nodes, [&](const FakeNode& n) {
    return n.container_id == container && gone.count(n.id) != 0;
  });
  ++d.listing_generation;
  return envelope_ok();
}

FakeResponse transfer_node(AccountData& d, const RecordedRequest& r) {
  const std::string& container = r.params.at("container_id");
  FakeNode* node = find_node(d, container, r.params.at("node_id"));
  if (node == nullptr) return not_found(d);
  const auto instance = r.form_value("instance");
  const auto parent_form = r.form_value("parent");
  if (!instance || !parent_form || r.form_value("mode") != "move") {
    return bad_request("A transfer needs instance, parent and mode=move");
  }
  const auto parent = folder_parent_id(d, *instance, *parent_form);
  if (!parent) return not_found(d);
  if (name_taken(d, *instance, *parent, node->name)) return name_conflict(d);
  const std::set<std::string> moving = subtree(d, container, node->id);
  std::string id = node->id;
  std::map<std::string, std::string> renumbered;
  // Ids are handed out in sorted order of the old ones. With the serial at 5, folder a holding
  // file b gives a the id "moved-5" and b "moved-6"; b's parent then becomes "moved-5" while a
  // gets the requested parent. Without new ids the map stays empty and the lookups below change
  // nothing.
  if (d.transfer_gives_new_ids) {
    for (const std::string& old_id : moving) {
      renumbered[old_id] = "moved-" + std::to_string(d.next_serial++);
    }
    id = renumbered.at(id);
  }
  // A copy, because the loop rewrites the id in the node that `node` points at.
  const std::string old_id = node->id;
  for (FakeNode& n : d.nodes) {
    if (n.container_id != container || moving.count(n.id) == 0) continue;
    n.container_id = *instance;
    // Has to come before the id is replaced on the next line, or the top of the moved branch would
    // no longer be recognised.
    if (n.id == old_id) n.parent_id = *parent;
    if (const auto found = renumbered.find(n.id); found != renumbered.end()) n.id = found->second;
    if (const auto found = renumbered.find(n.parent_id); found != renumbered.end()) {
      n.parent_id = found->second;
    }
  }
  ++d.listing_generation;
  const FakeNode* moved = find_node(d, *instance, id);
  json::Value out = json::Value::object();
  out.add("id", moved->id);
  out.add("type", moved->type());
  out.add("name", moved->name);
  out.add("parent", parent_text(*moved));
  json::Value payload = json::Value::object();
  payload.add("node", std::move(out));
  return envelope_ok(payload);
}

// The container a read path names: a workspace by its id, a share by its custom name (the
// name the service addresses shares by in download paths) or its id.
std::string read_container(const AccountData& d, std::string_view kind, const std::string& id) {
  if (kind == "share") {
    for (const FakeShare& share : d.shares) {
      // The empty test keeps an empty id from matching a share that has no custom name. If nothing
      // matches, the text is used as an id, and an unknown one ends as a 404 in `read_file`.
      if (share.custom_name == id && !id.empty()) return share.id;
    }
  }
  return id;
}

std::optional<std::int64_t> whole_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < 0) return std::nullopt;
  return value;
}

// The bytes of one range of a file: "start" and "length" from the query.
FakeResponse read_file(AccountData& d, const RecordedRequest& r, std::string_view kind) {
  const std::string container = read_container(d, kind, r.params.at("container_id"));
  const FakeNode* node = find_node(d, container, r.params.at("node_id"));
  if (node == nullptr || node->is_folder) return not_found(d);
  const auto start = whole_number(r.query_value("start"));
  const auto length = whole_number(r.query_value("length"));
  if (!start || !length) return bad_request("A read needs start and length");
  const std::string& contents = node->contents;
  // `substr` throws if the start lies past the end, so it is capped: start 10 in a file of 4 bytes
  // becomes 4 and gives an empty body. A length past the end is cut by `substr` itself.
  const auto from = static_cast<std::size_t>(std::min<std::int64_t>(*start, contents.size()));
  FakeResponse response;
  response.status = 206;
  response.content_type = "application/octet-stream";
  response.body = contents.substr(from, static_cast<std::size_t>(*length));
  return response;
}

}  // namespace

void install_storage_routes(FakeKestro& fake) {
  FakeAccount* account = &fake.account();
  // One index serves both kinds of container and is owned by the list handlers together. It has no
  // lock of its own, so it may be touched only inside `account->update`.
  auto index = std::make_shared<ChildIndex>();
  for (const std::string kind : {"workspace", "share"}) {
    const std::string base = "/v1.0/" + kind + "/{container_id}/storage/{node_id}/";
    fake.on("GET", base + "list", [account, index](const RecordedRequest& r) {
      ListedPage page = account->update([&](AccountData& d) {
        // Runs before the token check and the listing, so what the hook changes in `d` shows in
        // this very answer.
        if (d.before_listing) d.before_listing(d, r);
        if (accepted_bearer(r, d)) return list_folder(d, r, *index);
        ListedPage refused;
        refused.refusal = token_rejected();
        return refused;
      });
      return render_page(std::move(page));
    });
    fake.on("POST", base + "createfolder", authorized(account, create_folder_node));
    fake.on("POST", base + "update",
            authorized(account, [](AccountData& d, const RecordedRequest& r) {
              return rename_node(d, r, false);
            }));
    fake.on("POST", base + "move", authorized(account, move_node));
    fake.on("DELETE", base + "delete", authorized(account, remove_node));
    fake.on("POST", base + "transfer", authorized(account, transfer_node));
    fake.on("GET", base + "read",
            authorized(account, [kind](AccountData& d, const RecordedRequest& r) {
              return read_file(d, r, kind);
            }));
  }
  fake.on("POST", "/v1.0/workspace/{container_id}/storage/{node_id}/updatenote",
          authorized(account, [](AccountData& d, const RecordedRequest& r) {
            return rename_node(d, r, true);
          }));
}

void add_fake_node(FakeAccount& account, const std::string& container_id, const std::string& id,
                   const std::string& parent_id, const std::string& name, bool is_folder) {
  FakeNode node;
  node.id = id;
  node.container_id = container_id;
  // Stored as given: the top folder is an empty text here, not "root".
  node.parent_id = parent_id;
  node.name = name;
  node.is_folder = is_folder;
  node.contents = is_folder ? "" : "contents of " + id;
  add_fake_node(account, std::move(node));
}

std::string add_fake_node(FakeAccount& account, FakeNode node) {
  return account.update([&](AccountData& d) {
    if (node.id.empty()) node.id = "node-" + std::to_string(d.next_serial++);
    d.nodes.push_back(node);
    ++d.listing_generation;
    return node.id;
  });
}

void invalidate_listing_cursors(FakeAccount& account) {
  // The nodes stay as they are; raising the number alone makes `read_cursor` refuse the cursors
  // handed out so far.
  account.update([](AccountData& d) { ++d.listing_generation; });
}

std::string fake_sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // High half first: the byte 0xA7 becomes "a7", and 32 bytes make 64 characters.
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace kestro::testing
