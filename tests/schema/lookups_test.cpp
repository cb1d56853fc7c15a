#include "schema/lookups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/normalize.h"

namespace trob::schema {
namespace {

Index index_of(std::string name, std::vector<std::string> columns) {
  Index index;
  index.name = std::move(name);
  index.columns = std::move(columns);
  index.method = "btree";
  return index;
}

std::string show(const QualifiedName& q) { return q.schema.value_or("<none>") + " | " + q.name; }

TEST(SplitQualifiedName, SplitsAtTheLastFullStopUnlessQuoted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orders", "<none> | orders"},
      {"public.orders", "public | orders"},
      {"db.public.orders", "db.public | orders"},
      {"a.", "a | "},
      {".orders", " | orders"},
      {R"("My Schema"."Orders")", R"(<none> | "My Schema"."Orders")"},
      {R"(public."x.y")", R"(<none> | public."x.y")"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(show(split_qualified_name(input)), expected);
  }
}

// The map after a sequence of relation_entry calls, one line per entry.
std::string entries_after(const std::vector<std::string>& names) {
  Schema schema;
  for (const auto& name : names) relation_entry(schema, name).columns.push_back({});
  std::string out;
  for (const auto& [key, r] : schema.relations) {
    out += key + " -> " + r.schema.value_or("<none>") + " | " + r.name + " | " +
           std::to_string(r.columns.size()) + "\n";
  }
  return out;
}

TEST(RelationEntry, KeysByTheLowerCasedBareNameAndKeepsTheFirstSpelling) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"public.Orders", "PUBLIC.orders"}, "orders -> public | Orders | 2\n"},
      {{"a.orders", "b.orders"}, "orders -> a | orders | 2\n"},
      {{R"("Sales"."Orders")"},
       R"("sales"."orders" -> <none> | "Sales"."Orders" | 1)"
       "\n"},
      {{"ΟΔΟΣ", "items"}, "items -> <none> | items | 1\nοδος -> <none> | ΟΔΟΣ | 1\n"},
  };
  for (const auto& [names, expected] : cases) {
    SCOPED_TRACE(names.front());
    EXPECT_EQ(entries_after(names), expected);
  }
}

TEST(FindRelation, IgnoresSchemaAndLetterCase) {
  Schema schema;
  relation_entry(schema, "public.orders");
  relation_entry(schema, R"("Sales"."Items")");
  relation_entry(schema, "public.Order Items");
  schema.relations[""].name = "empty key";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orders", "orders"},
      {"ORDERS", "orders"},
      {"sales.orders", "orders"},
      {"orders.", "empty key"},
      {"order", "<none>"},
      // Unlike relation_entry, the lookup splits a quoted name too.
      {R"("Sales"."Items")", "<none>"},
      {R"("sales"."items")", "<none>"},
      // A text plan quotes a name that needs it; the schema holds it bare.
      {R"("Order Items")", "Order Items"},
      {R"(public."Order Items")", "Order Items"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const Relation* found = find_relation(schema, name);
    EXPECT_EQ(found ? found->name : "<none>", expected);
  }
}

TEST(FindColumn, MatchesWithoutRegardToCaseFirstInListOrder) {
  Relation r;
  r.columns = {{"Id", "integer", true, std::nullopt, std::nullopt},
               {"ID", "bigint", false, std::nullopt, std::nullopt},
               {"Straße", "text", false, std::nullopt, std::nullopt}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id", "integer"},  {"iD", "integer"},  {"STRASSE", "<none>"},
      {"straße", "text"}, {"name", "<none>"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const Column* found = find_column(r, name);
    EXPECT_EQ(found ? found->type_name : "<none>", expected);
  }
}

TEST(FindIndexLeadingWith, CoversTheGivenNamesWithTheFirstKeyColumns) {
  struct Case {
    std::string name;
    std::vector<Index> indexes;
    std::vector<std::string> names;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no names", {index_of("abc", {"a", "b", "c"})}, {}, "<none>"},
      {"any order of the first k", {index_of("abc", {"a", "b", "c"})}, {"b", "a"}, "abc"},
      {"too few key columns", {index_of("a", {"a"})}, {"b", "a"}, "<none>"},
      {"wanted column past the first k", {index_of("acb", {"a", "c", "b"})}, {"b", "a"}, "<none>"},
      {"a name given twice", {index_of("ab", {"a", "b"})}, {"a", "a"}, "ab"},
      {"letter case ignored", {index_of("ab", {"A", "b"})}, {"a"}, "ab"},
      {"first that qualifies",
       {index_of("b", {"b"}), index_of("ax", {"a", "x"}), index_of("a", {"a"})},
       {"a"},
       "ax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relation r;
    r.indexes = c.indexes;
    const Index* found = find_index_leading_with(r, c.names);
    EXPECT_EQ(found ? found->name : "<none>", c.expected);
  }
}

TEST(FindExpressionIndex, ComparesOnlyTheNormalisedFirstKeyColumn) {
  Relation r;
  r.indexes = {index_of("empty", {}), index_of("second", {"id", "lower(email)"}),
               index_of("expr", {"lower((email)::text)", "id"}),
               index_of("later", {"LOWER(email)"})};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lower(email)", "expr"},
      {"LOWER( email )", "expr"},
      {"lower((email)::text)", "expr"},
      {"id", "second"},
      {"", "<none>"},
      {"upper(email)", "<none>"},
  };
  for (const auto& [expression, expected] : cases) {
    SCOPED_TRACE(expression);
    const Index* found = find_expression_index(r, expression);
    EXPECT_EQ(found ? found->name : "<none>", expected);
  }
}

TEST(QualifiedRelationName, AddsTheSchemaWhenKnown) {
  Relation with_schema;
  with_schema.schema = "sales";
  with_schema.name = "Orders";
  Relation bare;
  bare.name = "orders";
  EXPECT_EQ(qualified_relation_name(with_schema), "sales.Orders");
  EXPECT_EQ(qualified_relation_name(bare), "orders");
}

TEST(IndexIsRedundantTo, OnlyAFullPrefixIndexOfTheSameMethod) {
  auto unique = [](Index i) {
    i.unique = true;
    return i;
  };
  auto partial = [](Index i) {
    i.predicate = "deleted_at IS NULL";
    return i;
  };
  auto method = [](Index i, std::string m) {
    i.method = std::move(m);
    return i;
  };
  struct Case {
    std::string name;
    Index a;
    Index b;
    bool expected;
  };
  const Index a = index_of("a", {"a"});
  const Index ab = index_of("ab", {"a", "b"});
  const std::vector<Case> cases = {
      {"prefix", a, ab, true},
      {"same columns", a, index_of("a2", {"a"}), false},
      {"unique to non-unique", unique(a), ab, false},
      {"non-unique to unique", a, unique(ab), true},
      {"partial is never redundant", partial(a), ab, false},
      {"to a partial index", a, partial(ab), true},
      {"letter case of columns ignored", index_of("A", {"A"}), ab, true},
      {"method compared exactly", method(a, "BTREE"), ab, false},
      {"different method", a, method(ab, "hash"), false},
      {"not a prefix", index_of("b", {"b"}), ab, false},
      {"no key columns", index_of("none", {}), ab, true},
      {"longer than the other", ab, a, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index_is_redundant_to(c.a, c.b), c.expected);
  }
}

TEST(NormalizeExpression, CanonicalFormsForComparison) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lower((email)::text)", "loweremail"},
      {"((a))", "a"},
      {"(a + b)", "a+b"},
      {"(a) + (b)", "a+b"},
      {"coalesce(a, b)", "coalesce(a,b)"},
      {"lower((data ->> 'Email'::text))", "lower((data->>'email'))"},
      {"((payload -> 'x'::text) ->> 'y'::text)", "(payload->'x')->>'y'"},
      {"x::numeric(10,2)", "x(10,2)"},
      {"", ""},
      {"()", ""},
      {"(a)(b)", "ab"},
      {"lower(Email)", "loweremail"},
      {"LOWER( email )", "loweremail"},
      {"((a + b))", "a+b"},
      {"(()a)", "()a"},
      {"(a", "(a"},
      {"a)", "a)"},
      {"tags::text[]", "tags"},
      {"(\"Name\")", "\"name\""},
      // Lower-cased one character at a time, so no final-sigma form.
      {"ΟΔΟΣ", "οδοσ"},
      // Every white-space character goes, inside literals too.
      {"name = 'a\u00a0b\u3000c'", "name='abc'"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalize_expression(input), expected);
  }
}

// A condition can nest parentheses as deep as it likes; normalising it must
// not cost a pass per level.
TEST(NormalizeExpression, HandlesDeepNesting) {
  constexpr std::size_t DEPTH = 200'000;
  EXPECT_EQ(normalize_expression(std::string(DEPTH, '(') + "a" + std::string(DEPTH, ')')), "a");
  EXPECT_EQ(normalize_expression(std::string(DEPTH, '(') + "a+b" + std::string(DEPTH, ')')), "a+b");
}

}  // namespace
}  // namespace trob::schema
