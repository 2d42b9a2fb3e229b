/*
 * Plays the server side of a chunked upload. Opening a session records it in the account and hands
 * out its id, each accepted chunk is stored under its order number, and completion joins the
 * chunks and changes the node tree. The handlers share the account's uploads, nodes and one serial
 * counter, which numbers sessions and new nodes alike. A refused completion leaves the session
 * open, so a client can send what is missing and try again; a successful one closes it for every
 * route here.
 */
#include "support/fake_kestro/routes/upload_routes.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "core/json/value.h"
#include "support/fake_kestro/routes/envelope.h"
#include "support/fake_kestro/routes/storage_routes.h"

namespace kestro::testing {
namespace {

FakeResponse session_invalid() {
  return envelope_error(kFakeCodeUploadSessionInvalid, "The upload session is not valid", 404);
}

template <class I>
std::optional<I> parse_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  I value{};
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Unknown, completed and expired sessions all come back as nullptr, so callers answer them alike.
// The pointer refers into `uploads`; no caller adds a session while holding it.
FakeUpload* open_session(AccountData& d, const std::string& id) {
  for (FakeUpload& u : d.uploads) {
    if (u.session_id == id && !u.completed && !u.expired) return &u;
  }
  return nullptr;
}

// Nodes at the top level carry an empty parent id while requests say "root", hence the translation
// before comparing. Files and folders both count, and names are compared exactly, including case.
bool name_taken(const AccountData& d, const std::string& container, const std::string& folder_id,
                const std::string& name) {
  const std::string parent = folder_id == "root" ? "" : folder_id;
  return std::any_of(d.nodes.begin(), d.nodes.end(), [&](const FakeNode& n) {
    return n.container_id == container && n.parent_id == parent && n.name == name;
  });
}

FakeResponse create(AccountData& d, const RecordedRequest& r) {
  FakeUpload upload;
  upload.action = r.form_value("action").value_or("");
  const auto size = parse_number<std::uint64_t>(r.form_value("size"));
  upload.name = r.form_value("name").value_or("");
  upload.hash = r.form_value("hash").value_or("");
  upload.hash_algo = r.form_value("hash_algo").value_or("");
  upload.instance_id = r.form_value("instance_id").value_or("");
  if (upload.action == "create") {
    upload.folder_id = r.form_value("folder_id").value_or("");
  } else if (upload.action == "update") {
    upload.file_id = r.form_value("file_id").value_or("");
  } else {
    return bad_request("action must be create or update");
  }
  // A size of 0 is accepted, since only a missing or unparsable number fails. Such a session can
  // complete without chunks if its hash is that of empty contents. The branches above fill in just
  // one of the two ids, so testing both for emptiness checks the one the action needs.
  if (!size || upload.name.empty() || upload.hash.empty() || upload.hash_algo != "sha256" ||
      upload.instance_id.empty() || (upload.folder_id.empty() && upload.file_id.empty())) {
    return bad_request("The upload session is not described completely");
  }
  // With the status at 0 a taken name goes unnoticed here and is refused at completion instead.
  // Updates skip the check because they add no node.
  if (d.upload_name_taken_status != 0 && upload.action == "create" &&
      name_taken(d, upload.instance_id, upload.folder_id, upload.name)) {
    return envelope_error(kFakeCodeNameConflict, "A file with this name already exists",
                          d.upload_name_taken_status);
  }
  upload.size = *size;
  upload.session_id = "upload-" + std::to_string(d.next_serial++);
  d.uploads.push_back(upload);
  json::Value payload = json::Value::object();
  payload.add("id", upload.session_id);
  return envelope_ok(payload);
}

FakeResponse chunk(AccountData& d, const RecordedRequest& r) {
  FakeUpload* upload = open_session(d, r.params.at("session_id"));
  if (upload == nullptr) return session_invalid();
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    const RecordedPart* part = r.part(name);
    if (part == nullptr) return std::nullopt;
    return part->data;
  };
  const RecordedPart* bytes = r.part("chunk");
  const auto size = parse_number<std::uint64_t>(text("size"));
  const auto order = parse_number<std::int64_t>(text("order"));
  // An absent part reads as nullopt, which differs from "sha256", so a missing hash_algo is
  // refused too. Orders start at 1 because completion counts from there.
  if (bytes == nullptr || !size || !order || *order < 1 || text("hash_algo") != "sha256") {
    return bad_request("The chunk is not described completely");
  }
  if (*size != bytes->data.size() || text("hash") != fake_sha256_hex(bytes->data)) {
    return bad_request("The chunk does not match its size or hash");
  }
  // Sending an order again replaces the earlier bytes, so a retried chunk is not counted twice.
  upload->chunks[*order] = bytes->data;
  return envelope_ok();
}

FakeResponse complete(AccountData& d, const RecordedRequest& r) {
  FakeUpload* upload = open_session(d, r.params.at("session_id"));
  if (upload == nullptr) return session_invalid();
  std::string contents;
  std::int64_t expected = 1;
  // Relies on the chunks being iterated in ascending order. With orders 1, 2 and 4, the third step
  // expects 3 and refuses. A missing last chunk leaves no gap and is caught by the size check
  // below.
  for (const auto& [order, data] : upload->chunks) {
    if (order != expected++) return bad_request("A chunk is missing");
    contents += data;
  }
  if (contents.size() != upload->size || fake_sha256_hex(contents) != upload->hash) {
    return bad_request("The file does not match its size or hash");
  }
  // An update changes only the node's contents and version; its id, name and folder stay, whatever
  // name the session was opened with.
  if (upload->action == "update") {
    auto it = std::find_if(d.nodes.begin(), d.nodes.end(), [&](const FakeNode& n) {
      return n.container_id == upload->instance_id && n.id == upload->file_id;
    });
    if (it == d.nodes.end()) return envelope_error(kFakeCodeNodeNotFound, "No such file", 404);
    it->contents = std::move(contents);
    ++it->version;
  } else {
    const std::string parent = upload->folder_id == "root" ? "" : upload->folder_id;
    // Checked regardless of `upload_name_taken_status`, and again even if opening checked it,
    // since another session may have taken the name in between.
    if (name_taken(d, upload->instance_id, upload->folder_id, upload->name)) {
      return envelope_error(kFakeCodeNameConflict, "The file already exists", 409);
    }
    FakeNode file;
    file.id = "node-" + std::to_string(d.next_serial++);
    file.container_id = upload->instance_id;
    file.parent_id = parent;
    file.name = upload->name;
    file.contents = std::move(contents);
    d.nodes.push_back(std::move(file));
  }
  // Every refusal returns before this point, so a failed completion leaves the tree, the listing
  // generation and the session as they were.
  upload->completed = true;
  ++d.listing_generation;
  // A client that uploaded hears of its own file as the others do, through the poll.
  d.activity_markers[upload->instance_id] = "upload-" + upload->session_id;
  return envelope_ok();
}

FakeResponse details(AccountData& d, const RecordedRequest& r) {
  FakeUpload* upload = open_session(d, r.params.at("session_id"));
  if (upload == nullptr) return session_invalid();
  json::Value target = json::Value::object();
  target.add("action", upload->action);
  target.add("instance_id", upload->instance_id);
  if (upload->action == "create") {
    target.add("folder_id", upload->folder_id);
  } else {
    target.add("file_id", upload->file_id);
  }
  json::Value chunks = json::Value::object();
  // Maps each stored order to its byte count: chunks 1 and 3 of four bytes each give {"1": 4, "3":
  // 4}, from which a client can tell that 2 is still to be sent.
  for (const auto& [order, data] : upload->chunks) {
    chunks.add(std::to_string(order), static_cast<std::uint64_t>(data.size()));
  }
  json::Value session = json::Value::object();
  // A constant suffices, as open_session lets no completed or expired session through.
  session.add("status", "active");
  session.add("id", upload->session_id);
  session.add("updated", "2025-03-04 05:06:08");
  session.add("created", "2025-03-04 05:06:07");
  session.add("size", std::to_string(upload->size));  // the service sends it as text
  session.add("hash", upload->hash);
  session.add("hash_algo", upload->hash_algo);
  session.add("filename", upload->name);
  session.add("org", json::Value());
  session.add("target", std::move(target));
  session.add("chunks", std::move(chunks));
  json::Value payload = json::Value::object();
  payload.add("session", std::move(session));
  return envelope_ok(payload);
}

}  // namespace

void install_upload_routes(FakeKestro& fake) {
  FakeAccount* account = &fake.account();
  fake.on("POST", "/v1.0/upload", authorized(account, create));
  fake.on("POST", "/v1.0/upload/{session_id}/chunk/", authorized(account, chunk));
  fake.on("POST", "/v1.0/upload/{session_id}/complete/", authorized(account, complete));
  fake.on("GET", "/v1.0/upload/{session_id}/details/", authorized(account, details));
}

}  // namespace kestro::testing
