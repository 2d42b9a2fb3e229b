// The host's system side and socket, driven against a small principal class of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/json/parse.h"
#include "core/json/writer.h"
#include "platform/fileprovider/enumeration.h"
#include "platform/fileprovider/extension_host.h"
#include "platform/fileprovider/extension_main.h"
#include "platform/fileprovider/host_client.h"
#include "platform/fileprovider/host_server.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/item_json.h"
#include "platform/fileprovider/item_records.h"
#include "platform/fileprovider/provider_errors.h"
#include "platform/fileprovider/signal_log.h"
#include "platform/fileprovider/socket_dir.h"
#include "platform/objc/class_description.h"
#include "support/files/temp_dir.h"

namespace kestro::platform::fileprovider {
namespace {

using objc::Object;

const objc::Class& nsobject() { return *objc::Runtime::shared().find_class("NSObject"); }

// --- a principal class, an enumerator and items, all answering fixed values ---

std::string item_id(Object*) { return "a"; }
// The fixed values below come back in ItemsAndErrorsTravelAsJson, which compares the whole JSON
// text; changing one means changing that text too.
std::string item_parent(Object*) { return std::string(kRootContainerItemIdentifier); }
std::string item_name(Object*) { return "A"; }
std::optional<std::int64_t> item_size(Object*) { return 5; }
std::uint64_t item_caps(Object*) { return kAllowsReading; }
std::uint64_t item_flags(Object*) { return kUserReadable; }
std::string item_type(Object*) { return "public.data"; }
// No value here, as opposed to zero, travels as a JSON null.
std::optional<std::int64_t> item_children(Object*) { return std::nullopt; }
// Both the content and the metadata version are the bytes 01 02, which the JSON shows in hex as
// "0102".
ItemVersion item_version(Object*) { return {{1, 2}, {1, 2}}; }
std::optional<double> item_date(Object*) { return 1.5; }

// Registers the class on the first call and keeps the pointer in a static, so that later calls and
// later tests reuse the one registration. Each selector is listed once with its type encoding and
// once in the lambda that picks its function; the two lists have to agree.
const objc::Class& item_class() {
  static const objc::Class* cls = [] {
    static constexpr std::array steps = {
        objc::method("itemIdentifier", "@@:"), objc::method("parentItemIdentifier", "@@:"),
        objc::method("filename", "@@:"),       objc::method("documentSize", "@@:"),
        objc::method("capabilities", "Q@:"),   objc::method("fileSystemFlags", "Q@:"),
        objc::method("contentType", "@@:"),    objc::method("childItemCount", "@@:"),
        objc::method("itemVersion", "@@:"),    objc::method("contentModificationDate", "@@:")};
    auto made = objc::register_described_class({"HostTestItem", "NSObject", steps, {}},
                                               [](std::string_view s) -> objc::Imp {
                                                 if (s == "itemIdentifier")
                                                   return objc::to_imp(&item_id);
                                                 if (s == "parentItemIdentifier")
                                                   return objc::to_imp(&item_parent);
                                                 if (s == "filename")
                                                   return objc::to_imp(&item_name);
                                                 if (s == "documentSize")
                                                   return objc::to_imp(&item_size);
                                                 if (s == "capabilities")
                                                   return objc::to_imp(&item_caps);
                                                 if (s == "fileSystemFlags")
                                                   return objc::to_imp(&item_flags);
                                                 if (s == "contentType")
                                                   return objc::to_imp(&item_type);
                                                 if (s == "childItemCount")
                                                   return objc::to_imp(&item_children);
                                                 if (s == "itemVersion")
                                                   return objc::to_imp(&item_version);
                                                 if (s == "contentModificationDate")
                                                   return objc::to_imp(&item_date);
                                                 // A selector that is in the steps but has no branch
                                                 // above ends up here without an implementation.
                                                 return nullptr;
                                               });
    return *made;
  }();
  return *cls;
}

// The reference that alloc gives is adopted by the Id, which then owns the item.
objc::Id new_item() { return objc::Id::adopt(Object::alloc(item_class())); }

// How many items a listing gives, in batches of how many.
std::size_t g_listed = 2;
// With the default, a whole listing fits into one batch. Both globals outlive a test, so the
// fixture's TearDown puts them back.
std::size_t g_batch = SIZE_MAX;

// Hands out g_listed items in batches of at most g_batch: 2500 items in batches of 1000 arrive as
// 1000, 1000 and 500. The loop runs at least once, so an empty listing still reports one empty
// batch. The starting page is ignored, and the end names no next page.
void enumerate_items(Object*, EnumerationObserver* observer, const Page*) {
  std::size_t left = g_listed;
  do {
    std::vector<objc::Id> items;
    for (; left > 0 && items.size() < g_batch; --left) items.push_back(new_item());
    observer->did_enumerate_items(std::move(items));
  } while (left > 0);
  // Answered from another thread, as an extension may.
  std::thread([observer] { observer->finish_enumerating_up_to_page(std::nullopt); }).join();
}
// An empty anchor counts as expired, which is how the tests get the host to fall back to a full
// listing. With other anchors the answer is the same: one deletion, then one update, then the new
// anchor 02. The deletion comes first on purpose of order: listeners are expected to see it on the
// last part.
void enumerate_changes(Object*, ChangeObserver* observer, const SyncAnchor* anchor) {
  if (anchor->empty()) {
    observer->finish_enumerating_with_error(
        {"", std::string(kFileProviderErrorDomain), kSyncAnchorExpired});
    return;
  }
  observer->did_delete_items({"gone"});
  observer->did_update_items({new_item()});
  observer->finish_enumerating_changes({0x02}, false);
}
// Stays at 01 even after a change enumeration has ended with 02, so a test can tell which of the
// two calls an anchor came from.
void current_anchor(Object*, const AnchorHandler* handler) { (*handler)({0x01}); }
void nothing(Object*) {}

// Registered once, in the same way as the item class. "@?" is the encoding of a block, which the
// function receives as a pointer to its handler.
const objc::Class& enumerator_class() {
  static const objc::Class* cls = [] {
    static constexpr std::array steps = {
        objc::method("invalidate", "v@:"),
        objc::method("enumerateItemsForObserver:startingAtPage:", "v@:@@"),
        objc::method("enumerateChangesForObserver:fromSyncAnchor:", "v@:@@"),
        objc::method("currentSyncAnchorWithCompletionHandler:", "v@:@?")};
    auto made = objc::register_described_class(
        {"HostTestEnumerator", "NSObject", steps, {}}, [](std::string_view s) -> objc::Imp {
          if (s == "invalidate") return objc::to_imp(&nothing);
          if (s == "enumerateItemsForObserver:startingAtPage:")
            return objc::to_imp(&enumerate_items);
          if (s == "enumerateChangesForObserver:fromSyncAnchor:")
            return objc::to_imp(&enumerate_changes);
          // Whatever selector has no branch above gets this function, so a new step needs its own
          // branch before this line.
          return objc::to_imp(&current_anchor);
        });
    return *made;
  }();
  return *cls;
}

// Keeps the domain of the latest principal object, for the test that checks what the host passed
// on.
Domain g_domain;
// The object returned by the superclass's init is the one to go on with, as in any Objective-C
// initializer.
Object* init_with_domain(Object* self, const Domain* domain) {
  g_domain = *domain;
  return objc::send_super<Object*>(nsobject(), self, "init");
}
// The container "bad" is the tests' way to a refusal: no enumerator, and the reason in the error
// parameter, which may be null. Any other name gets a new enumerator, so tests are free to invent
// containers such as "c1" or "big".
Object* enumerator_for(Object*, const std::string* container, const Request*,
                       ProviderError* error) {
  if (*container == "bad") {
    if (error) *error = {"This operation is not supported.", "NSCocoaErrorDomain", 3328};
    return nullptr;
  }
  return Object::alloc(enumerator_class());
}
// Knows the single identifier "a". The handler is called before the method returns, with either an
// item or an error and not both.
Progress item_for(Object*, const std::string* identifier, const Request*,
                  const ItemHandler* handler) {
  if (*identifier == "a")
    (*handler)(new_item(), std::nullopt);
  else
    (*handler)(objc::Id(), ProviderError{"", std::string(kFileProviderErrorDomain), kNoSuchItem});
  return new_progress();
}

// Returns nothing because ASSERT_TRUE can stand only in a function without a result. The static
// lets each test's SetUp call this while the class is registered once. The methods listed here are
// all the host finds: a child look-up is left out, and
// WithoutTheExtensionsChildLookUpTheListingIsFiltered depends on that.
void register_principal() {
  static const bool done = [] {
    static constexpr std::array steps = {
        objc::method("initWithDomain:", "@@:@"), objc::method("invalidate", "v@:"),
        objc::method("enumeratorForContainerItemIdentifier:request:error:", "@@:@@^@"),
        objc::method("itemForIdentifier:request:completionHandler:", "@@:@@@?")};
    auto made = objc::register_described_class(
        {"HostTestExtension", "NSObject", steps, {}}, [](std::string_view s) -> objc::Imp {
          if (s == "initWithDomain:") return objc::to_imp(&init_with_domain);
          if (s == "invalidate") return objc::to_imp(&nothing);
          if (s == "itemForIdentifier:request:completionHandler:") return objc::to_imp(&item_for);
          // Also a catch-all: a step added above without its own branch would be answered by
          // enumerator_for, with the wrong signature.
          return objc::to_imp(&enumerator_for);
        });
    return made.has_value();
  }();
  ASSERT_TRUE(done);
}

// Makes string members only; requests with a number, such as "since", are built by hand in the
// tests.
json::Value args(std::initializer_list<std::pair<const char*, const char*>> members) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : members) out.add(k, v);
  return out;
}

// Runs a host and its socket server inside the test process. Tests reach the host either through
// client(), which covers the socket and the JSON, or directly through host_, which leaves both
// out.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in a called function leaves just that function, so the failure has to be passed on
    // here. The class must exist before the host starts, as the host is given its name.
    ASSERT_NO_FATAL_FAILURE(register_principal());
    auto host = ExtensionHost::start({"test.domain", "Test"}, "HostTestExtension");
    ASSERT_TRUE(host) << host.error().message();
    host_ = std::move(*host);
    auto path = host_socket_path(dir_ / "sockets", "test.domain");
    ASSERT_TRUE(path);
    // The handler uses host_ on each request, so the host is in place before the server listens.
    auto server =
        HostServer::listen(*path, [this](const json::Value& r) { return host_->handle(r); });
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // serve() occupies its thread until TearDown calls stop().
    serving_ = std::thread([this] { server_->serve(); });
  }
  // GoogleTest runs this even when SetUp failed halfway, hence the two checks. Stop comes before
  // join, since the thread would otherwise go on serving, and a std::thread destroyed while still
  // joinable ends the process.
  void TearDown() override {
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
    g_listed = 2;
    g_batch = SIZE_MAX;
  }

  // Each use opens a new connection. Tests about what happens later on the same connection keep
  // the returned client in a variable.
  HostClient client() {
    auto c = HostClient::connect(server_->socket_path());
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  // Members are destroyed from the last to the first: the server goes before the host that its
  // handler calls, and the folder with the socket goes last.
  kestro::testing::TempDir dir_;
  std::unique_ptr<ExtensionHost> host_;
  std::unique_ptr<HostServer> server_;
  std::thread serving_;
};

TEST_F(HostTest, StartsThePrincipalClassForTheDomainAndAnswersPing) {
  EXPECT_EQ(g_domain.identifier, "test.domain");
  auto ping = client().call("ping");
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(ping->find("principal_class")->as_string(), "HostTestExtension");
  // A class name the runtime does not know makes the start fail instead of giving a host without
  // an extension.
  EXPECT_FALSE(ExtensionHost::start({"d", "D"}, "NoSuchPrincipal"));
}

TEST_F(HostTest, ItemsAndErrorsTravelAsJson) {
  HostClient c = client();
  auto item = c.call("item", args({{"identifier", "a"}}));
  ASSERT_TRUE(item) << item.error().message();
  // Decorations are null because the item class has no method for them, while the child count is
  // null because its method returned no value.
  EXPECT_EQ(json::write_value(*item->find("item")),
            R"({"identifier":"a","parent":"NSFileProviderRootContainerItemIdentifier",)"
            R"("filename":"A","size":5,"capabilities":1,"flags":2,"content_type":"public.data",)"
            R"("child_count":null,"content_version":"0102","metadata_version":"0102",)"
            R"("modified":1.5,"decorations":null})");
  // The client rebuilds the extension's own error, domain error code included, so callers can tell
  // a missing item from a failed connection.
  auto missing = c.call("item", args({{"identifier", "b"}}));
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().find<ProviderError>(), nullptr);
  EXPECT_EQ(missing.error().find<ProviderError>()->code, kNoSuchItem);
  auto refused = c.call("enumerate_items", args({{"container", "bad"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find<ProviderError>()->code, kFeatureUnsupported);
  EXPECT_EQ(refused.error().find<ProviderError>()->localized_description,
            "This operation is not supported.");
  // Neither an unknown call nor a missing argument ends the connection: the second of these goes
  // over the same one.
  EXPECT_FALSE(c.call("no_such_call"));
  EXPECT_FALSE(c.call("item"));  // no identifier
}

// Listing c1 makes the host remember an anchor for it, so changes can be asked for without naming
// one. An anchor that is given takes precedence: the empty one reaches the extension and is
// answered as expired, and "xyz" is refused because it is not hex.
TEST_F(HostTest, EnumerationRemembersTheAnchorForChanges) {
  HostClient c = client();
  auto listing = c.call("enumerate_items", args({{"container", "c1"}}));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->find("items")->as_array().size(), 2u);
  EXPECT_EQ(*listing->find("batches")->as_u64(), 1u);
  EXPECT_TRUE(listing->find("next_page")->is_null());

  auto changes = c.call("enumerate_changes", args({{"container", "c1"}}));
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(changes->find("deleted")->as_array()[0].as_string(), "gone");
  EXPECT_EQ(changes->find("anchor")->as_string(), "02");
  auto expired = c.call("enumerate_changes", args({{"container", "c1"}, {"anchor", ""}}));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().find<ProviderError>()->code, kSyncAnchorExpired);
  EXPECT_FALSE(c.call("enumerate_changes", args({{"container", "c1"}, {"anchor", "xyz"}})));
  auto anchor = c.call("current_anchor", args({{"container", "c1"}}));
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->find("anchor")->as_string(), "01");
}

TEST_F(HostTest, ItemsTravelAsCompactRecordsInAFrameAndTheConnectionGoesOn) {
  HostClient c = client();
  auto as_json = c.call("enumerate_items", args({{"container", "c1"}}));
  ASSERT_TRUE(as_json) << as_json.error().message();
  auto page = c.enumerate_item_records("c1");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->batches, 1u);
  EXPECT_FALSE(page->next_page);
  // Both forms are brought to the same JSON text, so a property lost or altered in the compact
  // record shows as a difference.
  for (std::size_t i = 0; i < page->items.size(); ++i) {
    EXPECT_EQ(json::write_value(item_to_json(page->items[i])),
              json::write_value(as_json->find("items")->as_array()[i]));
  }
  // The frame's bytes are read in full: the next answer on the connection is its own.
  auto ping = c.call("ping");
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(ping->find("principal_class")->as_string(), "HostTestExtension");
}

// A listing of many batches makes a frame of several pieces: it arrives as one frame of every
// record, in order, and the connection goes on after it.
TEST_F(HostTest, ManyBatchesMakeOneFrameOfEveryRecord) {
  g_listed = 20'001;  // about 2.4 MB of records
  // 20001 items in batches of 7000 make three batches: 7000, 7000 and 6001.
  g_batch = 7'000;
  HostClient c = client();
  auto page = c.enumerate_item_records("c1");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->items.size(), 20'001u);
  EXPECT_EQ(page->batches, 3u);
  EXPECT_TRUE(std::all_of(page->items.begin(), page->items.end(), [](const ItemProperties& item) {
    return item.identifier == "a" && item.filename == "A" && item.document_size == 5;
  }));
  auto ping = c.call("ping");
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(ping->find("principal_class")->as_string(), "HostTestExtension");
}

// The values are chosen for what an encoding easily loses: a negative size, a zero byte inside a
// version, an empty version, an empty string in a list and a non-ASCII name. The bare item after
// it shows that absent values stay absent and that one record ends where the next begins.
TEST(ItemRecords, RoundTripEveryPropertyAndRefuseACutStream) {
  ItemProperties full;
  full.identifier = "id";
  full.parent_identifier = "parent";
  full.filename = "name \xc3\xa9";
  full.document_size = -5;
  full.capabilities = 63;
  full.file_system_flags = 6;
  full.content_type = "public.folder";
  full.child_item_count = 7;
  full.version = ItemVersion{{1, 2, 0}, {}};
  full.content_modification_date = 1.25;
  full.decorations = std::vector<std::string>{"a", ""};
  const ItemProperties bare;
  std::string stream;
  append_item_record(stream, full);
  append_item_record(stream, bare);
  auto read = read_item_records(stream);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (std::vector<ItemProperties>{full, bare}));
  EXPECT_TRUE(read_item_records("")->empty());
  // One byte short cuts the second record. The whole read then fails, although the first record is
  // complete.
  auto cut = read_item_records(std::string_view(stream).substr(0, stream.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "the item records end inside a record");
}

TEST_F(HostTest, ASignalEnumeratesChangesAndFallsBackToAFullEnumeration) {
  HostClient c = client();
  // Nothing is remembered for c2 yet, so the change enumeration is answered as expired and the
  // host lists everything, then takes the current anchor 01. The second signal starts from 01 and
  // gets changes only.
  auto first = c.call("signal_enumerator", args({{"container", "c2"}}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->find("full")->as_bool());
  EXPECT_EQ(first->find("updated")->as_array().size(), 2u);
  EXPECT_EQ(first->find("anchor")->as_string(), "01");
  auto second = c.call("signal_enumerator", args({{"container", "c2"}}));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->find("full")->as_bool());
  EXPECT_EQ(second->find("deleted")->as_array().size(), 1u);

  // The signal counts as delivered although the extension refuses the container; the refusal
  // appears as the error of the third logged event.
  ASSERT_TRUE(signal_host(dir_ / "sockets", "test.domain", "bad"));
  auto log = c.call("signal_log");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->find("events")->as_array().size(), 3u);
  EXPECT_EQ(*log->find("events")->as_array()[2].find("error")->find("code")->as_i64(), 3328);
  json::Value since = json::Value::object();
  // Events are numbered from 0, so of the events 0, 1 and 2 this asks for the last one.
  since.add("since", 2);
  EXPECT_EQ(c.call("signal_log", since)->find("events")->as_array().size(), 1u);
  // No host listens for that domain, so there is nobody to deliver the signal to.
  EXPECT_FALSE(signal_host(dir_ / "sockets", "other.domain", "c2"));
}

// The principal class offers no look-up by name, so the host lists the container and keeps the
// items whose name matches. Names need not be unique, no match is an empty list, and an error of
// the listing is passed on.
TEST_F(HostTest, WithoutTheExtensionsChildLookUpTheListingIsFiltered) {
  auto named = host_->children_named("c1", "A");
  ASSERT_TRUE(named) << named.error().localized_description;
  EXPECT_EQ(named->size(), 2u);  // both listed items are named "A"
  auto none = host_->children_named("c1", "B");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto refused = host_->children_named("bad", "A");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kFeatureUnsupported);
}

TEST_F(HostTest, ListenersGetASignalPartByPartAsTheExtensionReportsIt) {
  struct Part {
    std::size_t updated = 0;
    std::vector<std::string> deleted;
    bool last = false;
    bool full = false;
    bool failed = false;
  };
  std::vector<Part> parts;
  std::chrono::steady_clock::time_point started{};
  // Captures locals by reference, so no signal may run after the test body. The parts are read
  // without a lock right after signal() returns, which relies on listeners having been called by
  // then.
  host_->add_signal_listener([&](const SignalReaction& part) {
    // All parts of one signal carry the same start time. Clearing the list between signals makes
    // the next first part set it anew.
    if (parts.empty()) started = part.started;
    EXPECT_EQ(part.started, started);
    parts.push_back({part.changes.updated.size(), part.changes.deleted, part.last, part.full,
                     part.error.has_value()});
  });
  const auto before = std::chrono::steady_clock::now();
  // The anchor expired: the full listing's batches, then a last part with no items.
  g_listed = 2'500;
  g_batch = 1'000;
  const json::Value first = host_->signal("big");
  EXPECT_TRUE(first.find("full")->as_bool());
  EXPECT_EQ(*first.find("updated_count")->as_u64(), 2'500u);
  // Three batches of 1000, 1000 and 500 items, plus the closing part without items.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_GE(started, before);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i].updated, i < 2 ? 1'000u : 500u);
    EXPECT_FALSE(parts[i].last);
    EXPECT_TRUE(parts[i].full);
  }
  EXPECT_TRUE(parts[3].last);
  EXPECT_TRUE(parts[3].full);
  EXPECT_EQ(parts[3].updated, 0u);
  EXPECT_FALSE(parts[3].failed);

  // Changes from the anchor: the updates, then the deletions on the last part.
  parts.clear();
  const json::Value second = host_->signal("big");
  EXPECT_FALSE(second.find("full")->as_bool());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].updated, 1u);
  EXPECT_FALSE(parts[0].last);
  EXPECT_TRUE(parts[1].last);
  EXPECT_FALSE(parts[1].full);
  // The extension reported this deletion before the update, yet it arrives after it, on the
  // closing part.
  EXPECT_EQ(parts[1].deleted, std::vector<std::string>{"gone"});

  // A container the extension refuses: one last part with the error.
  parts.clear();
  (void)host_->signal("bad");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(parts[0].last);
  EXPECT_TRUE(parts[0].failed);
}

TEST_F(HostTest, TheSignalLogKeepsTheNewestEventsAndABoundedPartOfTheirLists) {
  // A full listing of a big folder is handed on whole but logged in part.
  g_listed = kLoggedItemsPerList + 150;
  const json::Value full = host_->signal("big");
  ASSERT_TRUE(full.find("full")->as_bool());
  // The count tells how many items there were, even where the list itself is cut.
  EXPECT_EQ(*full.find("updated_count")->as_u64(), g_listed);
  json::Value request = json::Value::object();
  request.add("call", "signal_log");
  json::Value log = *host_->handle(request).find("result");
  ASSERT_EQ(log.find("events")->as_array().size(), 1u);
  const json::Value& event = log.find("events")->as_array()[0];
  EXPECT_EQ(event.find("updated")->as_array().size(), kLoggedItemsPerList);
  EXPECT_EQ(*event.find("updated_count")->as_u64(), g_listed);
  EXPECT_EQ(*event.find("deleted_count")->as_u64(), 0u);

  // A long run of signals keeps only the newest events; their numbers go on.
  g_listed = 2;
  // Ten more than the log keeps. Each signal names a new container, so each is a first signal with
  // a full listing.
  const std::size_t more = kKeptSignalEvents + 10;
  for (std::size_t i = 0; i < more; ++i) (void)host_->signal("c" + std::to_string(i));
  log = *host_->handle(request).find("result");
  // The signal for "big" was event 0, so c0 is event 1 and the next free number is more + 1.
  // Dropping old events does not renumber the rest.
  EXPECT_EQ(*log.find("next")->as_u64(), more + 1);
  const json::Array& kept = log.find("events")->as_array();
  ASSERT_EQ(kept.size(), kKeptSignalEvents);
  EXPECT_EQ(kept.back().find("container")->as_string(), "c" + std::to_string(more - 1));
  EXPECT_EQ(kept.front().find("container")->as_string(),
            "c" + std::to_string(more - kKeptSignalEvents));
  // Event more - 1 belongs to c(more - 2) because of that shift by one, which leaves two events
  // from there on.
  request.add("since", more - 1);
  log = *host_->handle(request).find("result");
  ASSERT_EQ(log.find("events")->as_array().size(), 2u);
  EXPECT_EQ(log.find("events")->as_array()[1].find("container")->as_string(),
            "c" + std::to_string(more - 1));
}

TEST_F(HostTest, TheSignalLogHoldsAtMostItsBytesOfEventsAndAlwaysTheNewest) {
  // Events whose logged lists are full: the byte bound drops old ones long before the count.
  g_listed = kLoggedItemsPerList;
  const std::size_t signals = 40;
  // A new container each time keeps the events large: a second signal for the same one would log a
  // single update and deletion.
  for (std::size_t i = 0; i < signals; ++i) (void)host_->signal("c" + std::to_string(i));
  json::Value request = json::Value::object();
  request.add("call", "signal_log");
  const json::Value log = *host_->handle(request).find("result");
  const json::Array& kept = log.find("events")->as_array();
  std::size_t bytes = 0;
  for (const json::Value& event : kept) bytes += json::write_value(event).size();
  // The size is measured as the events' JSON text. The lower bound below shows that more than the
  // newest event survives, the upper one that some were dropped.
  EXPECT_LE(bytes, kKeptSignalBytes);
  EXPECT_GT(kept.size(), 1u);
  EXPECT_LT(kept.size(), signals);
  EXPECT_EQ(kept.back().find("container")->as_string(), "c" + std::to_string(signals - 1));
  EXPECT_EQ(*log.find("next")->as_u64(), signals);
}

TEST_F(HostTest, ASignalIsAnsweredAsItIsLogged) {
  g_listed = kLoggedItemsPerList + 150;
  auto answer = client().call("signal_enumerator", args({{"container", "big"}}));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->find("updated")->as_array().size(), kLoggedItemsPerList);
  EXPECT_EQ(*answer->find("updated_count")->as_u64(), g_listed);
  auto log = client().call("signal_log");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->find("events")->as_array().size(), 1u);
  // Compared as text, so the answer and the logged event must agree in each member, cut list and
  // full count included.
  EXPECT_EQ(json::write_value(log->find("events")->as_array()[0]), json::write_value(*answer));
}

TEST_F(HostTest, AClientThatConnectsForEveryCallLeavesNoThreadBehind) {
  // The main application connects for every signal: each connection's thread is joined once
  // it ends, so its stack does not stay mapped.
  const auto mappings = [] {
    // Linux gives one line for each mapping of the process. The server runs in this same process,
    // so the stacks of its connection threads are counted here.
    std::ifstream maps("/proc/self/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline(maps, line);) ++lines;
    return lines;
  };
  // A few connections first, so that memory set up on early use is already in the baseline.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client().call("ping"));
  const std::size_t before = mappings();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(client().call("ping"));
  // Sixty stacks left behind would add far more than the 20 lines allowed for ordinary variation.
  EXPECT_LT(mappings(), before + 20);
}

TEST_F(HostTest, ALineThatIsNotAnObjectIsAnsweredWithAnErrorAndTheConnectionStays) {
  // A raw socket, as the test needs to send a line that is not a request object.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, server_->socket_path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Both lines go out in one write, so the server has to split its input at line breaks and carry
  // on after the first answer.
  const std::string lines = "[1,2]\n{\"id\":7,\"call\":\"ping\"}\n";
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  std::string got;
  char buffer[4096];
  // A stream socket may deliver the answers in pieces or together, so reading goes on until two
  // line breaks have arrived.
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t split = got.find('\n');
  auto first = json::parse(got.substr(0, split));
  // The 2 stands for the line break at split and the one at the end: for "ab\ncd\n", size 6 and
  // split 2, this takes the 2 characters "cd".
  auto second = json::parse(got.substr(split + 1, got.size() - split - 2));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->find("ok")->as_bool());
  EXPECT_EQ(*second->find("id")->as_u64(), 7u);
  EXPECT_TRUE(second->find("ok")->as_bool());
}

// The fixture's server is still listening, so the path is in use and must not be taken over.
TEST_F(HostTest, ASecondHostOnTheSameSocketIsRefused) {
  auto second = HostServer::listen(server_->socket_path(), [](const json::Value& v) { return v; });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("another host"), std::string::npos);
}

TEST(SocketDir, RefusesFoldersOthersCanReachOrThatAreNotFolders) {
  kestro::testing::TempDir dir;
  EXPECT_TRUE(prepare_socket_dir(dir / "fresh"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &info), 0);
  // A folder made by the call itself is open to its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  std::filesystem::create_directory(dir / "open");
  // Set explicitly, because the mode given by create_directory depends on the umask.
  std::filesystem::permissions(dir / "open", std::filesystem::perms(0755));
  EXPECT_FALSE(prepare_socket_dir(dir / "open"));
  std::filesystem::create_directory_symlink(dir / "fresh", dir / "link");
  // The link leads to a folder that was accepted above, so it is the link itself that is refused.
  EXPECT_FALSE(prepare_socket_dir(dir / "link"));
  dir.write_file("file", "x");
  EXPECT_FALSE(prepare_socket_dir(dir / "file"));

  // The domain becomes a file name inside the folder, so one that would step out of it, or is
  // empty, gives no path.
  EXPECT_FALSE(host_socket_path(dir.path(), "../escape"));
  EXPECT_FALSE(host_socket_path(dir.path(), ""));
  // A Unix socket address on Linux has room for 108 bytes of path, and 120 characters in one
  // folder name already exceed that.
  EXPECT_FALSE(host_socket_path(dir / std::string(120, 'x'), "kestro.sync"));
  EXPECT_EQ(*host_socket_path("/run/k", "kestro.sync"),
            std::filesystem::path("/run/k/kestro.sync.sock"));
}

TEST(HostArguments, DefaultsAndRefusals) {
  auto defaults = parse_host_arguments({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->domain, (Domain{"kestro.sync", "Kestro"}));
  EXPECT_EQ(defaults->principal_class, "KestroFileProviderExtension");
  auto given = parse_host_arguments({"--socket-dir", "/s", "--domain", "d", "--display-name", "D"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->socket_dir, std::filesystem::path("/s"));
  EXPECT_EQ(given->domain, (Domain{"d", "D"}));
  // An option without its value and an unknown option are both refused, not skipped.
  EXPECT_FALSE(parse_host_arguments({"--domain"}));
  EXPECT_FALSE(parse_host_arguments({"--what", "x"}));
}

}  // namespace
}  // namespace kestro::platform::fileprovider
