// The frontend's types: each written value against the fixture of its wire form, and the type
// descriptions against what the writers produce.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/activity/activity_types.h"
#include "commands/auth/login_state.h"
#include "commands/dispatch/type_descriptions.h"
#include "commands/orgs/org_types.h"
#include "commands/sync/sync_status.h"
#include "commands/sync_activity/transfer_types.h"
#include "commands/updater/update_check_state.h"
#include "commands/updater/update_info.h"
#include "core/json/json.h"
#include "core/time/parse.h"
#include "kestro/api/error.h"
#include "state/mount_state.h"

namespace kestro::commands {
namespace {

// Serialises sample values of the frontend's types and holds them against a JSON fixture file and
// against the type descriptions. written_samples() gives each type name a list of already
// converted values. The first test matches that list position by position with the fixture's array
// of the same name; the second compares the keys of the same values with the described fields or
// variants. The order of the add calls within a type is therefore part of the contract with the
// fixture. The last two tests need no samples: they pin the counts, positions and documentation
// that collect_command_types() reports.
json::Value fixtures() {
  std::ifstream file(std::string(KESTRO_COMMAND_FIXTURES_DIR) + "/wire_forms.json");
  std::ostringstream text_buffer;
  text_buffer << file.rdbuf();
  const std::string text = std::move(text_buffer).str();
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed ? *parsed : json::Value();
}

// A text that does not parse is recorded as a failure and replaced by a default time. ASSERT
// macros cannot be used here because the function returns a value.
time::UtcTime at(std::string_view text) {
  auto parsed = time::parse_rfc3339(text);
  EXPECT_TRUE(parsed);
  return parsed.value_or(time::UtcTime{});
}

// Together with the bare event in written_samples() this covers both ends of the type. Both are
// compared with the same list of described keys, so a field left unset must still be written as a
// key.
db::EventEntry full_event() {
  db::EventEntry e;
  e.event_id = "e1";
  e.name = "upload";
  e.description = "Uploaded a.txt";
  e.created = "2026-03-12T10:00:00.000000Z";
  e.acknowledged = false;
  e.category = "storage";
  e.subcategory = "file";
  e.object_id = "n1";
  e.calling_user_id = "u1";
  e.calling_user_name = "Ann";
  e.org_id = "o1";
  e.workspace_id = "w1";
  e.user_id = "u1";
  e.filename = "a.txt";
  e.file_size = 42;
  return e;
}

// Every sample of every type, written.
std::map<std::string, std::vector<json::Value>> written_samples() {
  std::map<std::string, std::vector<json::Value>> out;
  // Converts at once and appends, so a repeated name grows one list in call order. The nth call
  // for a name is compared with the nth entry of that name's fixture array.
  auto add = [&](const std::string& name, const auto& value) {
    out[name].push_back(json::to_value(value));
  };
  add("GetLoginStateCommandResult", GetLoginStateCommandResult{LoggedOut{}});
  add("GetLoginStateCommandResult",
      GetLoginStateCommandResult{LoggedIn{"u1", "user@example.com", at("2026-03-12T10:00:00Z")}});
  // The same sign-in a quarter of a second later: a time with whole seconds and one with a
  // fraction each have their own fixture entry.
  add("GetLoginStateCommandResult",
      GetLoginStateCommandResult{
          LoggedIn{"u1", "user@example.com", at("2026-03-12T10:00:00.250000Z")}});
  add("MountState", state::MountState{state::Unmounted{}});
  add("MountState", state::MountState{state::Mounting{}});
  add("MountState", state::MountState{state::Mounted{"/Users/u/Library/CloudStorage/Kestro",
                                                     at("2026-03-12T10:00:00.123456Z")}});
  add("MountState", state::MountState{state::MountError{"Mount failed"}});
  add("SyncStatusState", SyncStatusState{Connected{}});
  add("SyncStatusState", SyncStatusState{Syncing{1, 2, 3, 2}});
  add("SyncStatusState", SyncStatusState{Paused{}});
  add("SyncStatusState", SyncStatusState{Offline{}});
  add("UpdateInfo", UpdateInfo{"1.4.0", std::nullopt, std::nullopt});
  add("UpdateInfo", UpdateInfo{"1.4.0", "Faster uploads", "2026-03-01T00:00:00Z"});
  // Three states are covered in this order: an error without an update, neither of the two, and an
  // update without an error.
  add("UpdateCheckState",
      UpdateCheckState{std::nullopt, std::string("tcp connect error: Connection refused")});
  add("UpdateCheckState", UpdateCheckState{std::nullopt, std::nullopt});
  add("UpdateCheckState",
      UpdateCheckState{UpdateInfo{"1.4.0", std::nullopt, std::nullopt}, std::nullopt});

  // Sixteen of the 24 described fields are set. The others keep their defaults and are still
  // compared, because the whole written value is matched with the fixture.
  OrgInfo org;
  org.org_id = "o1";
  org.domain = "acme";
  org.name = "Acme";
  org.plan = "business";
  // This is 2^40, beyond the 32-bit range, so narrowing the number on its way to JSON would change
  // the text.
  org.storage = 1099511627776;
  org.user_permission = "owner";
  org.user_status = "joined";
  org.billing_email = "billing@acme.test";
  org.created = "2025-01-02 03:04:05";
  org.subscriber = true;
  org.subscriber_cancel = false;
  org.closed = false;
  org.accent_color = "#112233";
  org.workspace_count = 2;
  org.billing_error =
      state::BillingError{api::BillingErrorKind::SubscriptionRequired, "Subscription required"};
  org.paused = true;
  add("OrgInfo", org);
  add("OverLimitOrg", OverLimitOrg{"Acme", "o1", 1200, 1000, 5});
  // The third amount is 1000 - 1200 = -200, which makes this the sample for a negative number;
  // 120.5 covers a fractional one.
  add("CreditUsage", state::CreditUsage{"o1", true, true, "free", 1200, 1000, -200, 120.5,
                                        "2026-12-31T23:59:59Z", 5});
  // JSON has no literal for NaN, so the fixture entry fixes what the writer puts in its place. The
  // empty date and the zeros are written in the same sample.
  add("CreditUsage", state::CreditUsage{"o2", false, false, "free", 0, 0, 0,
                                        std::numeric_limits<double>::quiet_NaN(), "", 0});
  add("BillingError",
      state::BillingError{api::BillingErrorKind::CreditLimitExceeded, "Free credits used up"});
  add("BillingErrorKind", api::BillingErrorKind::SubscriptionRequired);
  add("BillingErrorKind", api::BillingErrorKind::SubscriptionUpgradeRequired);
  add("BillingErrorKind", api::BillingErrorKind::CreditLimitExceeded);
  // Only the name is set, the one field that the description does not mark as optional.
  db::EventEntry bare;
  bare.name = "upload";
  add("EventEntry", bare);
  add("EventEntry", full_event());
  // Written once on its own and once inside the organisation's group, so the nested form is
  // checked too.
  const ContainerActivityGroup design{"w1", "Design", {}};
  add("ContainerActivityGroup", design);
  add("OrgActivityGroup", OrgActivityGroup{"o1", "Acme", {design}, {}});
  add("ActivityResponse", ActivityResponse{});
  add("TransferHistoryEntry",
      TransferHistoryEntry{7, "upload", "completed", "a.txt", 42, "w1", std::nullopt, std::nullopt,
                           "2026-03-12T10:00:00.000000Z", std::nullopt, std::nullopt});
  // Goes into the last list of its organisation's group, whereas the activity group above fills
  // the first of the two; between them both positions are seen filled.
  const ContainerTransferGroup shared{"s1", "Shared", {}};
  add("ContainerTransferGroup", shared);
  add("OrgTransferGroup", OrgTransferGroup{"o1", "Acme", {}, {shared}});
  add("TransferActivityResponse", TransferActivityResponse{});
  return out;
}

TEST(WireFormsTest, EveryTypeIsWrittenAsItsFixtureSays) {
  const json::Value expected = fixtures();
  ASSERT_TRUE(expected.is_object());
  const auto samples = written_samples();
  // The loop below visits only the types that have samples. Without this count, a type dropped
  // from written_samples() would go unnoticed.
  EXPECT_EQ(samples.size(), 18u);
  for (const auto& [name, values] : samples) {
    SCOPED_TRACE(name);
    const json::Value* forms = expected.find(name);
    ASSERT_NE(forms, nullptr);
    // The loop indexes both lists with the same i, so unequal lengths have to end the test here.
    ASSERT_EQ(forms->as_array().size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Both sides pass through the same writer, so the layout of the fixture file does not
      // matter. The streamed index tells which sample of the type differs.
      EXPECT_EQ(json::write_value(values[i]), json::write_value(forms->as_array()[i])) << i;
    }
  }
}

// The keys of a written record or enum variant, in order.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const json::Member& m : object.as_object()) keys.push_back(m.key);
  return keys;
}

// Returns the same type as keys_of(), so comparing the two results checks the order of the fields
// as well as their names.
std::vector<std::string> names_of(const std::vector<FieldDescription>& fields) {
  std::vector<std::string> names;
  for (const FieldDescription& f : fields) names.emplace_back(f.name);
  return names;
}

// Runs over the descriptions rather than the samples, so a described type without a sample fails
// at the lookup. Every sample of a type is checked, which means a record has to write the same
// keys whether its optional values are set or not.
TEST(WireFormsTest, TheDescriptionsNameTheKeysTheWritersWrite) {
  const auto samples = written_samples();
  for (const NamedTypeDescription& type : named_type_descriptions()) {
    SCOPED_TRACE(std::string(type.name));
    const auto it = samples.find(std::string(type.name));
    ASSERT_NE(it, samples.end());
    for (const json::Value& value : it->second) {
      if (type.shape == NamedTypeDescription::Shape::kRecord) {
        EXPECT_EQ(keys_of(value), names_of(type.fields));
        continue;
      }
      // An enumeration: a unit variant's name, or one key naming a variant with fields.
      const std::string variant =
          value.is_string() ? value.as_string() : value.as_object().front().key;
      const auto described =
          std::find_if(type.variants.begin(), type.variants.end(),
                       [&](const VariantDescription& v) { return v.name == variant; });
      // A variant that the writer produces but no description names ends the test here, before the
      // iterator is dereferenced.
      ASSERT_NE(described, type.variants.end()) << variant;
      if (value.is_string()) {
        EXPECT_TRUE(described->fields.empty());
      } else {
        // The single outer key is the variant's name; its value holds the fields, and their order
        // counts.
        EXPECT_EQ(keys_of(value.as_object().front().value), names_of(described->fields));
      }
    }
  }
}

TEST(CommandTypesTest, ThirtyFiveCommandsAndEighteenTypesEachEnteredOnce) {
  const CommandTypes types = collect_command_types();
  // Must be fatal, since entries up to index 33 are read further down.
  ASSERT_EQ(types.commands.size(), 35u);
  EXPECT_EQ(types.type_map.size(), 18u);
  // A set drops repeated names. With 18 entries in the list, a set that also has 18 names proves
  // that no type was entered twice.
  std::set<std::string_view> names;
  for (const NamedTypeDescription& t : types.type_map) names.insert(t.name);
  EXPECT_EQ(names.size(), 18u);

  int asynchronous = 0;
  int plain = 0;
  for (const CommandDescription& c : types.commands) {
    asynchronous += c.asynchronous ? 1 : 0;
    // Counts the commands that cannot answer with an error: 6 of 35, which leaves 29 that can.
    plain += c.value_or_error ? 0 : 1;
    EXPECT_TRUE(c.doc.empty());
  }
  EXPECT_EQ(asynchronous, 20);  // reveal_path among them: it waits for the file manager
  EXPECT_EQ(plain, 6);

  // The positions are pinned along with the names. A command inserted earlier in the list shifts
  // the entries after it, and the indices here have to move with them.
  EXPECT_EQ(types.commands[26].name, "get_update_check_state");
  EXPECT_EQ(types.commands[26].value.describe(), "nullable UpdateCheckState");
  const CommandDescription& paused = types.commands[33];
  EXPECT_EQ(paused.name, "set_org_paused");
  ASSERT_EQ(paused.arguments.size(), 2u);
  EXPECT_EQ(paused.arguments[0].name, "org_id");
  EXPECT_EQ(paused.arguments[1].type.describe(), "boolean");
  EXPECT_EQ(types.commands[31].value.describe(), "nullable CreditUsage");
  EXPECT_EQ(types.commands[30].value.describe(), "list of OrgInfo");
  EXPECT_EQ(types.commands[22].value.describe(), "u32");
}

TEST(CommandTypesTest, DocumentationAndOptionalMarksAreThePublishedOnes) {
  const CommandTypes types = collect_command_types();
  const NamedTypeDescription* kind = types.find_type("BillingErrorKind");
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->doc, " Categorises the three billing error codes.");
  ASSERT_EQ(kind->variants.size(), 3u);
  EXPECT_EQ(kind->variants[0].doc, "");
  // The documentation starts with a space, as the literal texts in this test show, so the
  // comparison skips one character. An empty text would make substr(1) throw and fail the test.
  EXPECT_EQ(kind->variants[1].doc.substr(1),
            api::description(api::BillingErrorKind::SubscriptionUpgradeRequired));
  EXPECT_EQ(kind->variants[2].doc.substr(1),
            api::description(api::BillingErrorKind::CreditLimitExceeded));
  EXPECT_EQ(types.find_type("MountState")->doc, " State of the FUSE filesystem mount");

  const NamedTypeDescription* entry = types.find_type("EventEntry");
  ASSERT_NE(entry, nullptr);
  int optional = 0;
  for (const FieldDescription& f : entry->fields) optional += f.optional ? 1 : 0;
  EXPECT_EQ(entry->fields.size(), 16u);
  // All fields but one are optional; the next check shows that the exception is the second field.
  EXPECT_EQ(optional, 15);
  EXPECT_FALSE(entry->fields[1].optional);  // name
  ASSERT_EQ(types.find_type("OrgInfo")->fields.size(), 24u);
  EXPECT_EQ(types.find_type("SyncStatusState")->variants.size(), 4u);
}

}  // namespace
}  // namespace kestro::commands
