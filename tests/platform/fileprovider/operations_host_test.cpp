// The host's calls of the lasting operations, driven against a principal class of the test's
// own that records what each selector received (the item templates' values, the changed-field
// bits, the contents path, the identifiers) and answers from another thread, as an extension
// does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <thread>

#include "core/json/writer.h"
#include "platform/fileprovider/extension_host.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/operations.h"
#include "platform/fileprovider/provider_errors.h"
#include "platform/objc/class_description.h"

namespace kestro::platform::fileprovider {
namespace {

using objc::Object;
using ::testing::ElementsAre;

// The dereference relies on NSObject being registered with the shared runtime already.
const objc::Class& ns_object_class() { return *objc::Runtime::shared().find_class("NSObject"); }

// Guards g_seen, which the selectors append to and the tests read and clear. Each selector records
// its line before it answers, so a line is in place once its call has come back.
std::mutex g_mutex;
std::vector<std::string> g_seen;  // one line per call
void seen(std::string line) {
  std::lock_guard lock(g_mutex);
  g_seen.push_back(std::move(line));
}

// These getters become method implementations through to_imp: the receiver comes first and there
// is no selector parameter. Their C++ return types have to agree with the encodings listed in
// answered_item, objects for "@" and 64-bit integers for "Q".
std::string answered_id(Object*) { return "answered"; }
std::string answered_parent(Object*) { return std::string(kRootContainerItemIdentifier); }
std::string answered_name(Object*) { return "Answered"; }
std::optional<std::int64_t> no_size(Object*) { return std::nullopt; }
std::uint64_t zero(Object*) { return 0; }
std::string data_type(Object*) { return "public.data"; }
ItemVersion version(Object*) { return {{1}, {1}}; }
std::optional<double> no_date(Object*) { return std::nullopt; }

// Builds a fresh item on each call, while its class is registered only on the first. The handlers'
// threads call this, and the one-time initialization of a local static is what keeps two of them
// from registering the class twice. adopt takes over the reference that alloc returned.
objc::Id answered_item() {
  static const objc::Class* cls = [] {
    // An encoding gives the return type first, then the receiver "@" and the selector ":". So
    // "Q@:" returns an unsigned 64-bit integer and takes no further arguments.
    static constexpr std::array steps = {
        objc::method("itemIdentifier", "@@:"), objc::method("parentItemIdentifier", "@@:"),
        objc::method("filename", "@@:"),       objc::method("documentSize", "@@:"),
        objc::method("capabilities", "Q@:"),   objc::method("fileSystemFlags", "Q@:"),
        objc::method("contentType", "@@:"),    objc::method("childItemCount", "@@:"),
        objc::method("itemVersion", "@@:"),    objc::method("contentModificationDate", "@@:")};
    return *objc::register_described_class({"HostOperationsItem", "NSObject", steps, {}},
                                           [](std::string_view s) -> objc::Imp {
                                             if (s == "itemIdentifier")
                                               return objc::to_imp(&answered_id);
                                             if (s == "parentItemIdentifier")
                                               return objc::to_imp(&answered_parent);
                                             if (s == "filename")
                                               return objc::to_imp(&answered_name);
                                             if (s == "documentSize" || s == "childItemCount")
                                               return objc::to_imp(&no_size);
                                             if (s == "capabilities" || s == "fileSystemFlags")
                                               return objc::to_imp(&zero);
                                             if (s == "contentType")
                                               return objc::to_imp(&data_type);
                                             if (s == "itemVersion") return objc::to_imp(&version);
                                             // Only contentModificationDate gets this far. A
                                             // selector added to the steps without a branch of its
                                             // own would land here too, and answer with an empty
                                             // date whatever its encoding says.
                                             return objc::to_imp(&no_date);
                                           });
  }();
  return objc::Id::adopt(Object::alloc(*cls));
}

// A null pointer means the call carried no contents, which shows in the recorded line as "none".
std::string path_text(const std::filesystem::path* p) { return p ? p->string() : "none"; }

// The domain is ignored; NSObject's init is sent to the superclass and its result becomes the
// principal object.
Object* init_operations_principal(Object* self, const Domain*) {
  return objc::send_super<Object*>(ns_object_class(), self, "init");
}
void ignore_object(Object*) {}

// The detached thread can still be running after this method has returned, so it captures copies
// of the handler and the identifier, not the pointers it was given. The identifier "missing" picks
// the error answer; any other gets a path and an item.
Progress fetch(Object*, const std::string* id, const ItemVersion*, const Request*,
               const FetchHandler* handler) {
  seen("fetch " + *id);
  FetchHandler done = *handler;
  const std::string copy = *id;
  std::thread([done, copy] {
    if (copy == "missing")
      done(std::nullopt, objc::Id(), ProviderError{"", "NSFileProviderErrorDomain", kNoSuchItem});
    else
      done(std::filesystem::path("/tmp/contents"), answered_item(), std::nullopt);
  }).detach();
  return new_progress();
}
Progress create(Object*, Object* item_template, std::uint64_t,
                const std::filesystem::path* contents, std::uint64_t, const Request*,
                const ItemChangeHandler* handler) {
  // The template is read here, during the call, and not on the thread that answers.
  seen("create " + objc::send<std::string>(item_template, "parentItemIdentifier") + " " +
       objc::send<std::string>(item_template, "filename") + " " + path_text(contents));
  ItemChangeHandler done = *handler;
  // The answer is the item, no fields still pending, no need to fetch the contents again, and no
  // error.
  std::thread([done] { done(answered_item(), 0, false, std::nullopt); }).detach();
  return new_progress();
}
// Records the field bits as a decimal number beside the values themselves, so a test can see both
// which fields were flagged and what the item held. A value the request left out shows as nothing
// after its "=", as in "name= parent=ws:w2".
Progress modify(Object*, Object* item, const ItemVersion*, std::uint64_t fields,
                const std::filesystem::path* contents, std::uint64_t, const Request*,
                const ItemChangeHandler* handler) {
  seen("modify " + objc::send<std::string>(item, "itemIdentifier") +
       " fields=" + std::to_string(fields) + " name=" + objc::send<std::string>(item, "filename") +
       " parent=" + objc::send<std::string>(item, "parentItemIdentifier") + " " +
       path_text(contents));
  ItemChangeHandler done = *handler;
  std::thread([done] { done(answered_item(), 0, false, std::nullopt); }).detach();
  return new_progress();
}
Progress remove(Object*, const std::string* id, const ItemVersion*, std::uint64_t, const Request*,
                const ErrorHandler* handler) {
  seen("delete " + *id);
  ErrorHandler done = *handler;
  // Decided before the thread starts, so the thread needs only a bool and not the identifier's
  // pointer. "ws:w1" is the one identifier that is refused.
  const bool refuse = *id == "ws:w1";
  std::thread([done, refuse] {
    if (refuse)
      done(ProviderError{"Organizations and workspace roots cannot be deleted.",
                         std::string(kCocoaErrorDomain), kFeatureUnsupported});
    else
      done(std::nullopt);
  }).detach();
  return new_progress();
}
// Unlike the other operations, this one calls its handler on the caller's thread before it returns
// its progress, so the host also has to cope with an answer that arrives that early.
Progress act(Object*, const std::string* action, const std::vector<std::string>* items,
             const ErrorHandler* handler) {
  std::string line = "action " + *action;
  for (const std::string& item : *items) line += " " + item;
  seen(line);
  (*handler)(std::nullopt);
  return new_progress();
}

// Gives each test a new host on the same principal class. Requests go in as JSON through call(),
// and calls() shows what reached the extension.
class OperationsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before each test, but the class name is to be registered once per process; the
    // static keeps the outcome for later tests.
    static const bool registered = [] {
      // After the receiver and selector, each encoding must follow the parameter order of its C++
      // function. For createItem, "@Q@Q@@?" is the template, fields, contents, options, request
      // and the completion block, which is written "@?".
      static constexpr std::array steps = {
          objc::method("initWithDomain:", "@@:@"),
          objc::method("invalidate", "v@:"),
          objc::method("fetchContentsForItemWithIdentifier:version:request:completionHandler:",
                       "@@:@@@@?"),
          objc::method(
              "createItemBasedOnTemplate:fields:contents:options:request:completionHandler:",
              "@@:@Q@Q@@?"),
          objc::method(
              "modifyItem:baseVersion:changedFields:contents:options:request:completionHandler:",
              "@@:@@Q@Q@@?"),
          objc::method("deleteItemWithIdentifier:baseVersion:options:request:completionHandler:",
                       "@@:@@Q@@?"),
          objc::method("performActionWithIdentifier:onItemsWithIdentifiers:completionHandler:",
                       "@@:@@@?")};
      return objc::register_described_class({"HostOperationsExtension", "NSObject", steps, {}},
                                            [](std::string_view s) -> objc::Imp {
                                              if (s == "initWithDomain:")
                                                return objc::to_imp(&init_operations_principal);
                                              if (s == "invalidate")
                                                return objc::to_imp(&ignore_object);
                                              if (s.starts_with("fetchContents"))
                                                return objc::to_imp(&fetch);
                                              if (s.starts_with("createItem"))
                                                return objc::to_imp(&create);
                                              if (s.starts_with("modifyItem"))
                                                return objc::to_imp(&modify);
                                              if (s.starts_with("deleteItem"))
                                                return objc::to_imp(&remove);
                                              // What remains is performActionWithIdentifier; the
                                              // branches above have taken every other selector in
                                              // the steps.
                                              return objc::to_imp(&act);
                                            })
          .has_value();
    }();
    ASSERT_TRUE(registered);
    // The host is given the principal class by name, so the registration above has to come first.
    auto host = ExtensionHost::start({"ops.domain", "Ops"}, "HostOperationsExtension");
    ASSERT_TRUE(host) << host.error().message();
    host_ = std::move(*host);
    // g_seen outlives the fixture, so lines from an earlier test are dropped here.
    std::lock_guard lock(g_mutex);
    g_seen.clear();
  }

  // The answer already holds what the handler was given, even when that came from another thread,
  // so tests can check it straight away.
  json::Value call(json::Value request) {
    json::Value answer = host_->handle(request);
    return answer;
  }
  // Takes string members only; numbers and arrays, such as "fields" and "identifiers", are added
  // to the result afterwards.
  static json::Value request(std::initializer_list<std::pair<const char*, std::string>> members) {
    json::Value out = json::Value::object();
    for (const auto& [k, v] : members) out.add(k, v);
    return out;
  }
  // Returns a copy, so the matcher works on it without holding the lock.
  std::vector<std::string> calls() {
    std::lock_guard lock(g_mutex);
    return g_seen;
  }

  std::unique_ptr<ExtensionHost> host_;
};

TEST_F(OperationsHostTest, HandsEachCallsArgumentsToItsSelectorAndTheAnswerBack) {
  json::Value fetched = call(request({{"call", "fetch_contents"}, {"identifier", "wsfile:a"}}));
  ASSERT_TRUE(fetched.find("ok")->as_bool()) << json::write_value(fetched);
  EXPECT_EQ(fetched.find("result")->find("path")->as_string(), "/tmp/contents");
  EXPECT_EQ(fetched.find("result")->find("item")->find("identifier")->as_string(), "answered");

  // Without a "contents" member the extension gets a null path, recorded as "none".
  EXPECT_TRUE(call(request({{"call", "create_item"}, {"parent", "ws:w1"}, {"filename", "New"}}))
                  .find("ok")
                  ->as_bool());
  call(request({{"call", "create_item"},
                {"parent", "wsf:d"},
                {"filename", "a.txt"},
                {"contents", "/home/u/a.txt"}}));
  // The changed-field bits follow the members given, unless "fields" names them.
  call(request({{"call", "modify_item"}, {"identifier", "wsfile:a"}, {"filename", "b.txt"}}));
  // Contents is bit 1 and the parent is bit 4, so this call must arrive with fields=5. The one
  // before it gave only a filename, which is bit 2.
  call(request({{"call", "modify_item"},
                {"identifier", "wsfile:a"},
                {"parent", "ws:w2"},
                {"contents", "/c"}}));
  // No member here would set a bit, so the 128 that arrives can only be the explicit value.
  json::Value explicit_fields = request({{"call", "modify_item"}, {"identifier", "wsf:x"}});
  explicit_fields.add("fields", 128);
  call(std::move(explicit_fields));
  EXPECT_TRUE(
      call(request({{"call", "delete_item"}, {"identifier", "wsfile:a"}})).find("ok")->as_bool());
  // The request names no action, and the expected line reads "action open", so "open" is what the
  // host fills in.
  json::Value act = request({{"call", "perform_action"}});
  json::Value ids = json::Value::array();
  ids.push("ws:w1");
  ids.push("shf:s");
  act.add("identifiers", std::move(ids));
  EXPECT_TRUE(call(std::move(act)).find("ok")->as_bool());

  // Order matters to ElementsAre. It holds because the calls are made one after another and each
  // line is written before its answer.
  EXPECT_THAT(calls(), ElementsAre("fetch wsfile:a", "create ws:w1 New none",
                                   "create wsf:d a.txt /home/u/a.txt",
                                   "modify wsfile:a fields=2 name=b.txt parent= none",
                                   "modify wsfile:a fields=5 name= parent=ws:w2 /c",
                                   "modify wsf:x fields=128 name= parent= none", "delete wsfile:a",
                                   "action open ws:w1 shf:s"));
}

TEST_F(OperationsHostTest, TheExtensionsErrorsAndBadRequestsComeBackAsErrors) {
  // The code and the description set by the extension must both come through unchanged.
  json::Value refused = call(request({{"call", "delete_item"}, {"identifier", "ws:w1"}}));
  ASSERT_FALSE(refused.find("ok")->as_bool());
  EXPECT_EQ(*refused.find("error")->find("code")->as_i64(), kFeatureUnsupported);
  EXPECT_EQ(refused.find("error")->find("description")->as_string(),
            "Organizations and workspace roots cannot be deleted.");
  json::Value missing = call(request({{"call", "fetch_contents"}, {"identifier", "missing"}}));
  EXPECT_EQ(*missing.find("error")->find("code")->as_i64(), kNoSuchItem);
  // Each request lacks something its call needs: a filename for create_item, identifiers for
  // perform_action, and an identifier for modify_item and delete_item.
  for (const json::Value& bad :
       {request({{"call", "create_item"}, {"parent", "ws:w1"}}), request({{"call", "modify_item"}}),
        request({{"call", "perform_action"}}), request({{"call", "delete_item"}})}) {
    json::Value answer = call(bad);
    ASSERT_FALSE(answer.find("ok")->as_bool()) << json::write_value(bad);
    // The host's own domain tells these errors from the ones the extension answered with.
    EXPECT_EQ(answer.find("error")->find("domain")->as_string(), kHostErrorDomain);
  }
  // Only the two well-formed requests left a line, so the four bad ones were turned away before
  // any selector ran.
  EXPECT_THAT(calls(), ElementsAre("delete ws:w1", "fetch missing"));
}

}  // namespace
}  // namespace kestro::platform::fileprovider
