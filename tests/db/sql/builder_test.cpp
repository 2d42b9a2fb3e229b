// Statement text, binds and the reusable flag of the builder's shapes, on a neutral table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bind_values.h"
#include "db/sql/bind.h"
#include "db/sql/identifier.h"
#include "db/sql/table.h"

namespace kestro::db {
namespace {

using testing::describe;
using testing::I32;
using testing::I64;
using testing::Null;
using testing::T;

// Compares the SQL that the builder produces with exact expected strings, without opening a
// database. Conditions and value lists are built from `kItems`, combined into statements, and
// reduced by `parts` to text, binds and the reusable flag. Text and binds are checked together
// because placeholders are matched by position, so the bind order must follow the order of the `?`
// marks.
constexpr Table kItems{"items"};

// What the three walks of a statement give.
struct Rendered {
  std::string text;
  std::vector<BindValue> binds;
  // False where the text varies with the number of list elements, and also for upserts and
  // `LastInsertRowid`.
  bool reusable;
};

// Works for any statement type with these three accessors. `Rendered` owns its strings and binds,
// so the temporaries in the case table may end before the comparison.
template <class S>
Rendered parts(const S& statement) {
  return Rendered{statement.text(), statement.binds(), statement.reusable()};
}

struct Case {
  std::string name;
  Rendered actual;
  Rendered expected;
};

// Each inner backtick becomes two and one is added at either end, so a lone backtick gives 2 + 2 =
// 4. `qualify` quotes both parts separately, leaving the dot outside.
TEST(Identifier, QuotesWithBackticksAndDoublesThemInside) {
  EXPECT_EQ(quote_identifier("orgs"), "`orgs`");
  EXPECT_EQ(quote_identifier("a`b"), "`a``b`");
  EXPECT_EQ(quote_identifier("`"), "````");
  EXPECT_EQ(qualify("t`x", "c"), "`t``x`.`c`");
}

TEST(Builder, ConditionsAreParenthesisedAndNestToTheLeft) {
  const Condition a = kItems.eq("a", bind::text("x"));
  const Condition b = kItems.lt("b", bind::int64(2));
  const Condition c = kItems.ge("c", bind::int32(3));
  const Condition d = kItems.like("d", bind::text("p%"));
  // Folds as ((a AND b) AND c) AND d. The text opens with four parentheses: three for the joins
  // and one for `a` itself.
  const Condition chain = all_of(a, b, c, d);
  EXPECT_EQ(chain.text(),
            "((((`items`.`a` = ?) AND (`items`.`b` < ?)) AND (`items`.`c` >= ?)) AND "
            "(`items`.`d` LIKE ?))");
  EXPECT_EQ(chain.binds(), (std::vector<BindValue>{T("x"), I64(2), I32(3), T("p%")}));

  // An OR group inside an AND chain is one group of its own.
  const Condition grouped = all_of(any_of(a, b, c), d);
  // The OR group keeps its own parentheses; without them SQL would bind AND tighter than OR and
  // join `c` with `d` first.
  EXPECT_EQ(grouped.text(),
            "((((`items`.`a` = ?) OR (`items`.`b` < ?)) OR (`items`.`c` >= ?)) AND "
            "(`items`.`d` LIKE ?))");

  // This form differs from the others: the parentheses stand around the placeholder and not around
  // the whole condition.
  EXPECT_EQ(kItems.not_like("d", bind::text("temp_%")).text(), "`items`.`d` NOT LIKE (?)");
  EXPECT_EQ(kItems.is_not_null("e").text(), "(`items`.`e` IS NOT NULL)");
  EXPECT_TRUE(kItems.is_not_null("e").binds().empty());
}

TEST(Builder, InListsWriteOnePlaceholderPerElementAndHaveFixedEmptyForms) {
  // Three elements write three placeholders, so a list of another length has another text and the
  // condition can't be reusable.
  const Condition in = kItems.in("id", {I32(1), I32(2), I32(3)});
  EXPECT_EQ(in.text(), "(`items`.`id` IN (?, ?, ?))");
  EXPECT_EQ(in.binds(), (std::vector<BindValue>{I32(1), I32(2), I32(3)}));
  EXPECT_FALSE(in.reusable());

  const Condition not_in = kItems.not_in("id", {T("a")});
  EXPECT_EQ(not_in.text(), "(`items`.`id` NOT IN (?))");
  EXPECT_FALSE(not_in.reusable());

  // No element can match an empty list, so the condition is constantly false, and its negation
  // below constantly true. Both have fixed text and no binds, which keeps them reusable.
  const Condition empty_in = kItems.in("id", {});
  EXPECT_EQ(empty_in.text(), "(1=0)");
  EXPECT_TRUE(empty_in.binds().empty());
  EXPECT_TRUE(empty_in.reusable());

  const Condition empty_not_in = kItems.not_in("id", {});
  EXPECT_EQ(empty_not_in.text(), "(1=1)");
  EXPECT_TRUE(empty_not_in.reusable());

  // A bound array keeps one text for every length; its texts are escaped as JSON.
  const std::vector<std::string> ids = {"a", "b\"c"};
  const Condition in_array = kItems.in_text_array("id", ids);
  EXPECT_EQ(in_array.text(), "(`items`.`id` IN (SELECT value FROM json_each(?)))");
  EXPECT_EQ(in_array.binds(), (std::vector<BindValue>{T(R"(["a","b\"c"])")}));
  EXPECT_TRUE(in_array.reusable());
  // An empty array still binds one value, "[]", and `json_each` yields no rows for it, so nothing
  // matches.
  EXPECT_EQ(kItems.in_text_array("id", {}).binds(), (std::vector<BindValue>{T("[]")}));

  // A list anywhere in a chain makes the whole statement non-reusable.
  EXPECT_FALSE(all_of(kItems.eq("a", T("x")), in).reusable());
  EXPECT_TRUE(all_of(kItems.eq("a", T("x")), empty_in).reusable());
}

TEST(Builder, StatementShapes) {
  // An absent `optional_` value drops its column, while an absent `nullable_` one writes NULL. Of
  // these six entries only `b`, `d` and `e` remain.
  ValueList partial;
  partial.optional_text("a", std::nullopt)
      .text("b", "B")
      .optional_text("c", std::nullopt)
      .optional_int64("d", 4)
      .nullable_text("e", std::nullopt)
      .optional_boolean("f", std::nullopt);

  ValueList full;
  full.text("key", "K").boolean("flag", true).int64("size", 5);

  // Binds follow the text from left to right: the update gives its increment, then the new `at`,
  // then the id of its condition. An upsert repeats the whole list for its SET part, so 3 values
  // become 6 binds, and the conflict column is set again as well.
  const std::vector<Case> cases = {
      {"select without where",
       parts(kItems.select({"a", "b"})),
       {"SELECT `items`.`a`, `items`.`b` FROM `items`", {}, true}},
      {"select with order and limit",
       parts(
           kItems.select({"a"}).where(kItems.eq("b", T("x"))).order_by("id", Order::Asc).limit(20)),
       {"SELECT `items`.`a` FROM `items` WHERE (`items`.`b` = ?) ORDER BY `items`.`id` ASC "
        "LIMIT ?",
        {T("x"), I64(20)},
        true}},
      {"select descending",
       parts(kItems.select({"a"}).order_by("created", Order::Desc)),
       {"SELECT `items`.`a` FROM `items` ORDER BY `items`.`created` DESC", {}, true}},
      {"count",
       parts(kItems.count_where(kItems.eq("a", T("x")))),
       {"SELECT COUNT(*) FROM `items` WHERE (`items`.`a` = ?)", {T("x")}, true}},
      {"insert skips absent values",
       parts(kItems.insert(partial)),
       {"INSERT INTO `items` (`b`, `d`, `e`) VALUES (?, ?, ?)", {T("B"), I64(4), Null()}, true}},
      {"insert or ignore",
       parts(kItems.insert_or_ignore(full)),
       {"INSERT OR IGNORE INTO `items` (`key`, `flag`, `size`) VALUES (?, ?, ?)",
        {T("K"), I32(1), I64(5)},
        true}},
      {"upsert binds every value twice",
       parts(kItems.upsert(full, "key")),
       {"INSERT INTO `items` (`key`, `flag`, `size`) VALUES (?, ?, ?) ON CONFLICT (`key`) DO "
        "UPDATE SET `key` = ?, `flag` = ?, `size` = ?",
        {T("K"), I32(1), I64(5), T("K"), I32(1), I64(5)},
        false}},
      {"upsert leaves absent values out of all three lists",
       parts(kItems.upsert(partial, "b")),
       {"INSERT INTO `items` (`b`, `d`, `e`) VALUES (?, ?, ?) ON CONFLICT (`b`) DO UPDATE SET "
        "`b` = ?, `d` = ?, `e` = ?",
        {T("B"), I64(4), Null(), T("B"), I64(4), Null()},
        false}},
      {"update with increment",
       parts(kItems.update()
                 .increment("count", bind::int32(1))
                 .set("at", T("now"))
                 .where(kItems.eq("id", I32(7)))),
       {"UPDATE `items` SET `count` = (`items`.`count` + ?), `at` = ? WHERE (`items`.`id` = ?)",
        {I32(1), T("now"), I32(7)},
        true}},
      {"update with a list",
       parts(kItems.update().set("a", Null()).where(kItems.in("id", {I32(1)}))),
       {"UPDATE `items` SET `a` = ? WHERE (`items`.`id` IN (?))", {Null(), I32(1)}, false}},
      {"delete with empty list",
       parts(kItems.delete_where(kItems.in("id", {}))),
       {"DELETE FROM `items` WHERE (1=0)", {}, true}},
      {"last insert rowid", parts(LastInsertRowid{}), {"SELECT last_insert_rowid()", {}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual.text, c.expected.text);
    // The kind counts as well as the number: a 32-bit 1 doesn't equal a 64-bit 1, and `describe`
    // prints which one it was.
    EXPECT_EQ(c.actual.binds, c.expected.binds)
        << "actual " << describe(c.actual.binds) << ", expected " << describe(c.expected.binds);
    EXPECT_EQ(c.actual.reusable, c.expected.reusable);
  }
}

TEST(Builder, TakenBindsAreTheCopiedOnes) {
  ValueList partial(3);
  partial.optional_text("a", std::nullopt).text("b", "a value longer than a short string");
  partial.nullable_text("e", std::nullopt);
  ValueList full;
  full.text("key", "K").boolean("flag", true).int64("size", 5);
  // Loops by value because the elements of a braced list are const and couldn't be moved from. The
  // upserts are the demanding cases, since each value is needed twice.
  for (Insert insert : {kItems.insert(partial), kItems.insert_or_ignore(full),
                        kItems.upsert(full, "key"), kItems.upsert(partial, "b")}) {
    SCOPED_TRACE(insert.text());
    // Must run before `take_binds`, which may empty the statement.
    const std::vector<BindValue> copied = insert.binds();
    EXPECT_EQ(std::move(insert).take_binds(), copied);
  }
}

TEST(Builder, NamesWithBackticksAreQuotedEverywhere) {
  constexpr Table odd{"we`ird"};
  ValueList v;
  v.text("c`1", "x");
  EXPECT_EQ(odd.upsert(v, "c`1").text(),
            "INSERT INTO `we``ird` (`c``1`) VALUES (?) ON CONFLICT (`c``1`) DO UPDATE SET "
            "`c``1` = ?");
  // The name "n`" ends in three backticks once quoted: two for its own and one that closes it.
  EXPECT_EQ(odd.update().increment("n`", I32(1)).where(odd.eq("c`1", T("x"))).text(),
            "UPDATE `we``ird` SET `n``` = (`we``ird`.`n``` + ?) WHERE (`we``ird`.`c``1` = ?)");
}

// Booleans are bound as 32-bit 1 or 0, and the list helpers give one bind per element in the same
// order.
TEST(Builder, BindHelpersGiveTheSchemaKinds) {
  EXPECT_EQ(bind::boolean(true), I32(1));
  EXPECT_EQ(bind::boolean(false), I32(0));
  EXPECT_EQ(bind::nullable_text(std::nullopt), Null());
  EXPECT_EQ(bind::nullable_text(std::string("s")), T("s"));
  const std::vector<std::string> ids = {"a", "b"};
  EXPECT_EQ(bind::texts(ids), (std::vector<BindValue>{T("a"), T("b")}));
  const std::vector<std::int32_t> numbers = {3, 4};
  EXPECT_EQ(bind::int32s(numbers), (std::vector<BindValue>{I32(3), I32(4)}));
}

}  // namespace
}  // namespace kestro::db
