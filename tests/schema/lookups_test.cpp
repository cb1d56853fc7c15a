#include "schema/lookups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/normalize.h"

namespace trob::schema {
namespace {

// Builds a plain index whose operator classes and collations are known, with one entry per key
// column. That matters to the redundancy tests, where an absent list means "not known" and makes
// the comparison fail. The sizes are read from index.columns because the parameter has already
// been moved from by then.
Index index_of(std::string name, std::vector<std::string> columns) {
  Index index;
  index.name = std::move(name);
  index.columns = std::move(columns);
  index.method = "btree";
  // The defaults, as a source that says which writes them.
  index.operator_classes = std::vector<std::string>(index.columns.size());
  index.collations = std::vector<std::string>(index.columns.size());
  return index;
}

// Prints a parsed name with q: or u: before each part. The enclosing quotes are gone from the text
// after parsing, so without the mark a test could not tell whether a part will be folded to lower
// case or matched exactly.
std::string show(const WrittenName& w) {
  const auto part = [](const NamePart& p) { return (p.quoted ? "q:" : "u:") + p.text; };
  return (w.schema ? part(*w.schema) : std::string("<none>")) + " | " + part(w.name);
}

// A name is split into schema and name only when the whole text parses as SQL syntax with a quote
// in it. Then doubled quotes are undone, so "Order ""Items""" becomes Order "Items". If parsing
// fails at any point, as in a."b".c", nothing is split and the stray quotes stay in one unquoted
// name.
TEST(ReadWrittenName, ReadsSqlSyntaxOnlyWhereAQuoteIs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orders", "<none> | u:orders"},
      // Without quotes the text is a stored name, full stops and all: JSON
      // plans give the schema apart.
      {"public.orders", "<none> | u:public.orders"},
      {"my.table", "<none> | u:my.table"},
      {R"("MixedCase_Idx")", "<none> | q:MixedCase_Idx"},
      {R"(public."my.table")", "u:public | q:my.table"},
      {R"("My Schema"."Order ""Items""")", R"(q:My Schema | q:Order "Items")"},
      {R"("O'Brien")", "<none> | q:O'Brien"},
      // Not a name in SQL syntax: taken as it stands.
      {R"(a"b)", R"(<none> | u:a"b)"},
      {R"("unclosed)", R"(<none> | u:"unclosed)"},
      {R"(a."b".c")", R"(<none> | u:a."b".c")"},
  };
  for (const auto& [input, expected] : cases) {
    // Adds the input to a failure message; EXPECT_EQ does not stop the loop, so one run can report
    // several failing rows.
    SCOPED_TRACE(input);
    EXPECT_EQ(show(read_written_name(input)), expected);
  }
}

// The map after a sequence of relation_entry calls, one line per entry.
std::string entries_after(
    const std::vector<std::pair<std::optional<std::string>, std::string>>& names) {
  Schema schema;
  for (const auto& [schema_name, name] : names) {
    // Adds one blank column per call, so the column count in the output tells how many calls
    // reached the same entry. A count of 2 proves that two names were merged, and 1 that an entry
    // was reached once.
    relation_entry(schema, schema_name, name).columns.push_back({});
  }
  std::string out;
  // The expected strings rely on the map iterating in key order, not insertion order:
  // archive.orders comes out before public.orders although it was added second.
  for (const auto& [key, r] : schema.relations) {
    out += key + " -> " + r.schema.value_or("<none>") + " | " + r.name + " | " +
           std::to_string(r.columns.size()) + "\n";
  }
  return out;
}

// A missing schema is taken as public, so an unqualified orders and public.orders share one entry
// holding 2 columns. Parts containing a full stop are quoted in the key; otherwise public with
// my.table and public.my with table would both become public.my.table and collide. Letter case is
// kept, so Orders and orders stay apart.
TEST(RelationEntry, KeysBySchemaAndNameAsStored) {
  using Names = std::vector<std::pair<std::optional<std::string>, std::string>>;
  const std::vector<std::pair<Names, std::string>> cases = {
      {{{"public", "Orders"}, {"public", "orders"}},
       "public.Orders -> public | Orders | 1\npublic.orders -> public | orders | 1\n"},
      {{{"public", "orders"}, {"archive", "orders"}},
       "archive.orders -> archive | orders | 1\npublic.orders -> public | orders | 1\n"},
      {{{std::nullopt, "orders"}, {"public", "orders"}}, "public.orders -> public | orders | 2\n"},
      {{{"public", "my.table"}, {"public.my", "table"}},
       "\"public.my\".table -> public.my | table | 1\npublic.\"my.table\" -> public | my.table | "
       "1\n"},
      {{{"public", "a\"b"}}, "public.\"a\"\"b\" -> public | a\"b | 1\n"},
  };
  for (const auto& [names, expected] : cases) {
    // front() needs at least one name in each case, so an empty list must not be added to this
    // table.
    SCOPED_TRACE(names.front().second);
    EXPECT_EQ(entries_after(names), expected);
  }
}

// Without a schema the default one, public, is tried first, and another schema is used only if the
// name is found in just one of them. A given schema is binding: public with only_here finds
// nothing, though archive has that relation.
TEST(FindRelation, ByIdentifierRulesAndTheDefaultSchemaFirst) {
  Schema schema;
  relation_entry(schema, "public", "orders");
  relation_entry(schema, "archive", "orders")
      .columns.push_back({"note", "text", false, std::nullopt, std::nullopt});
  relation_entry(schema, "archive", "only_here");
  // Neither copy is in public, so an unqualified twice is ambiguous and must give no result rather
  // than an arbitrary pick; naming schema b settles it.
  relation_entry(schema, "a", "twice");
  relation_entry(schema, "b", "twice");
  relation_entry(schema, "public", "MixedCase");
  relation_entry(schema, "public", "mixedcase")
      .columns.push_back({"x", "text", false, std::nullopt, std::nullopt});
  relation_entry(schema, "public", "my.table");
  relation_entry(schema, "public", "O'Brien");
  relation_entry(schema, "public", "café");
  relation_entry(schema, "public", "quoted");
  // Stored beside the same word without quotes, so the written text "quoted" could mean either
  // relation. The expected result shows that an exact match on the stored text, quotes included,
  // wins over reading the quotes as SQL syntax.
  relation_entry(schema, "public", "\"quoted\"");
  struct Case {
    std::optional<std::string> schema;
    std::string name;
    std::string expected;
  };
  // A full stop alone does not separate a schema: archive.orders is sought as one name and is not
  // found, while "archive".orders has a quote and is split. MIXEDCASE matches no stored name
  // exactly, so it folds to mixedcase; in quotes it may not fold and finds nothing.
  const std::vector<Case> cases = {
      {std::nullopt, "orders", "public.orders"},
      {"public", "orders", "public.orders"},
      {"archive", "orders", "archive.orders"},
      {"ARCHIVE", "orders", "archive.orders"},
      {std::nullopt, R"(archive.orders)", "<none>"},
      {std::nullopt, R"("archive".orders)", "archive.orders"},
      {std::nullopt, "only_here", "archive.only_here"},
      {std::nullopt, "twice", "<none>"},
      {"b", "twice", "b.twice"},
      {"public", "only_here", "<none>"},
      // Stored names are matched exactly before an unquoted one is folded.
      {std::nullopt, "MixedCase", "public.MixedCase"},
      {std::nullopt, R"("MixedCase")", "public.MixedCase"},
      {std::nullopt, "MIXEDCASE", "public.mixedcase"},
      {std::nullopt, R"("MIXEDCASE")", "<none>"},
      {std::nullopt, "ORDERS", "public.orders"},
      {std::nullopt, "my.table", "public.my.table"},
      {std::nullopt, R"(public."my.table")", "public.my.table"},
      {std::nullopt, R"("O'Brien")", "public.O'Brien"},
      {std::nullopt, "O'Brien", "public.O'Brien"},
      {std::nullopt, R"("café")", "public.café"},
      {std::nullopt, "order", "<none>"},
      // A stored name with quotes of its own, as the JSON form gives it.
      {std::nullopt, R"("quoted")", R"(public."quoted")"},
      {std::nullopt, R"("""quoted""")", R"(public."quoted")"},
      {std::nullopt, "quoted", "public.quoted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema.value_or("") + "|" + c.name);
    const Relation* found = find_relation(schema, c.schema, c.name);
    // The printed name carries no added quotes, so the stored name my.table is expected as
    // public.my.table.
    EXPECT_EQ(found ? qualified_relation_name(*found) : "<none>", c.expected);
  }
}

// Columns and indexes follow the same order as relations: exact stored text first, then the SQL
// reading, folded if unquoted. Folding applies to the written name and not to the stored one, so
// only_capitals does not find Only_Capitals.
TEST(FindColumnAndIndex, ByIdentifierRules) {
  Relation r;
  // Id and id differ only in letter case, so their types tell which was found: ID has no exact
  // match, folds to id and gives bigint. STRASSE must not reach Straße, because folding changes
  // ASCII letters and does not expand ß to ss.
  r.columns = {{"Id", "integer", true, std::nullopt, std::nullopt},
               {"id", "bigint", false, std::nullopt, std::nullopt},
               {"Straße", "text", false, std::nullopt, std::nullopt}};
  r.indexes = {index_of("MixedCase_Idx", {"Id"}), index_of("mixedcase_idx", {"id"}),
               index_of("Only_Capitals", {"id"}), index_of("\"Quoted\"", {"id"}),
               index_of("Quoted", {"id"})};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Id", "integer"},     {"id", "bigint"},   {R"("Id")", "integer"},    {"ID", "bigint"},
      {"STRASSE", "<none>"}, {"Straße", "text"}, {R"("straße")", "<none>"}, {"name", "<none>"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const Column* found = find_column(r, name);
    EXPECT_EQ(found ? found->type_name : "<none>", expected);
  }
  const std::vector<std::pair<std::string, std::string>> indexes = {
      {R"("MixedCase_Idx")", "MixedCase_Idx"},
      {"MixedCase_Idx", "MixedCase_Idx"},
      {"MIXEDCASE_IDX", "mixedcase_idx"},
      {"only_capitals", "<none>"},
      {"Only_Capitals", "Only_Capitals"},
      {R"("only_capitals")", "<none>"},
      {R"("Quoted")", R"("Quoted")"},
      {R"("""Quoted""")", R"("Quoted")"},
      {"Quoted", "Quoted"},
  };
  for (const auto& [name, expected] : indexes) {
    SCOPED_TRACE(name);
    const Index* found = find_index(r, name);
    EXPECT_EQ(found ? found->name : "<none>", expected);
  }
}

// With k names given, the first k key columns must cover them in whatever order. For names b and
// a, the index on a, b, c qualifies, but the one on a, c, b fails because its first two keys are a
// and c. An empty list of names finds nothing, although any index would cover it trivially.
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
      // An unquoted name folds; a stored capital is named only exactly.
      {"stored capital", {index_of("ab", {"A", "b"})}, {"a"}, "<none>"},
      {"stored capital named exactly", {index_of("ab", {"A", "b"})}, {"A"}, "ab"},
      {"folded plan name", {index_of("ab", {"a", "b"})}, {"A"}, "ab"},
      {"a partial index answers only its rows",
       {[] {
         Index i = index_of("live", {"a"});
         // The key a matches the wanted name, so the predicate alone is what rules this index out.
         i.predicate = "deleted_at IS NULL";
         return i;
       }()},
       {"a"},
       "<none>"},
      {"an index of unknown keys covers nothing",
       {[] {
         Index i = index_of("unknown", {"a", "?"});
         // The leading key a is readable and would match; the flag must still reject the index as
         // a whole.
         i.comparable = false;
         return i;
       }()},
       {"a"},
       "<none>"},
      {"first that qualifies",
       {index_of("b", {"b"}), index_of("ax", {"a", "x"}), index_of("a", {"a"})},
       {"a"},
       "ax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relation r;
    r.indexes = c.indexes;
    // Indexes are tried in stored order. In the last case b does not lead with a, ax does, and the
    // search ends there even though a later index holds exactly the wanted column.
    const Index* found = find_index_leading_with(r, c.names);
    EXPECT_EQ(found ? found->name : "<none>", c.expected);
  }
}

// Both sides are normalised before comparison: LOWER( email ) and lower((email)::text) each reduce
// to loweremail. The index without key columns comes first in the list, so the search must cope
// with a missing first key. The index with lower(email) as its second key is passed over, and expr
// wins over later by position.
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

// The stored spelling is joined as it is, without folding or quoting, and a missing schema leaves
// no leading full stop.
TEST(QualifiedRelationName, AddsTheSchemaWhenKnown) {
  Relation with_schema;
  with_schema.schema = "sales";
  with_schema.name = "Orders";
  Relation bare;
  bare.name = "orders";
  EXPECT_EQ(qualified_relation_name(with_schema), "sales.Orders");
  EXPECT_EQ(qualified_relation_name(bare), "orders");
}

// The first index is redundant when its keys begin the second one's keys and nothing it offers is
// lost. Direction matters: a is redundant to ab, but ab is not redundant to a. With equal keys the
// answer is false for two plain indexes, so that neither is named as the other's surplus copy;
// index_duplicates recognises such a pair instead.
TEST(IndexIsRedundantTo, OnlyAFullPrefixIndexOfTheSameMethod) {
  // These helpers take the index by value and return the changed copy, so the shared a and ab stay
  // as they were for the other cases.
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
  using Names = std::optional<std::vector<std::string>>;
  // Passing std::nullopt means the classes are not known, which differs from a list of known
  // defaults and must prevent a redundant verdict.
  auto classes = [](Index i, Names names) {
    i.operator_classes = std::move(names);
    return i;
  };
  auto collations = [](Index i, Names names) {
    i.collations = std::move(names);
    return i;
  };
  auto including = [](Index i, std::string column) {
    i.include = {std::move(column)};
    return i;
  };
  struct Case {
    std::string name;
    Index a;
    Index b;
    bool expected;
  };
  // This pair is redundant when left unchanged, as the first case shows. Each later case that
  // alters one property of it and expects false therefore proves that this property blocks the
  // verdict by itself.
  const Index a = index_of("a", {"a"});
  const Index ab = index_of("ab", {"a", "b"});
  const std::vector<Case> cases = {
      {"prefix", a, ab, true},
      {"same columns", a, index_of("a2", {"a"}), false},
      // A plain copy of a unique index adds nothing; the unique one carries
      // a constraint.
      {"same columns as a unique one", a, unique(index_of("a2", {"a"})), true},
      {"unique beside a plain copy", unique(a), index_of("a2", {"a"}), false},
      // Under a non-C collation only the pattern class serves LIKE 'x%'.
      {"another operator class", classes(a, {{"text_pattern_ops"}}), ab, false},
      {"another collation", a, collations(ab, {{"C", ""}}), false},
      {"a key after the prefix may differ", a, classes(ab, {{"", "text_pattern_ops"}}), true},
      {"operator classes not known", classes(a, std::nullopt), ab, false},
      {"collations not known", a, collations(ab, std::nullopt), false},
      {"an INCLUDE column the other does not carry", including(a, "c"), ab, false},
      {"an INCLUDE column the other has as a key", including(a, "b"), ab, true},
      {"unique to non-unique", unique(a), ab, false},
      {"non-unique to unique", a, unique(ab), true},
      {"partial is never redundant", partial(a), ab, false},
      // The longer one answers only the rows of its predicate.
      {"to a partial index", a, partial(ab), false},
      {"letter case of columns counts", index_of("A", {"A"}), ab, false},
      {"an index of unknown keys",
       [&] {
         Index i = a;
         // The key lists still form a prefix here, so the result turns on this flag; the next case
         // sets it on the longer index instead.
         i.comparable = false;
         return i;
       }(),
       ab, false},
      {"to an index of unknown keys", a,
       [&] {
         Index i = ab;
         i.comparable = false;
         return i;
       }(),
       false},
      {"expression keys by their normal form", index_of("e", {"lower(email)"}),
       index_of("ef", {"lower((email)::text)", "b"}), true},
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

// Duplicates need equal keys in the same order and equal properties, while the index name is
// ignored. A unique index is not a duplicate of a plain one, since it also enforces a constraint.
TEST(IndexDuplicates, SameIndexTwice) {
  const Index a = index_of("a", {"a", "b"});
  Index pattern = index_of("p", {"a", "b"});
  pattern.operator_classes = std::vector<std::string>{"text_pattern_ops", ""};
  Index unknown = index_of("u", {"a", "b"});
  // Makes the collations unknown. Unknown details are not assumed equal, even though the key
  // columns are the same.
  unknown.collations.reset();
  Index unique = index_of("q", {"a", "b"});
  unique.unique = true;
  EXPECT_TRUE(index_duplicates(a, index_of("a2", {"a", "b"})));
  EXPECT_FALSE(index_duplicates(a, pattern));
  EXPECT_FALSE(index_duplicates(a, unknown));
  EXPECT_FALSE(index_duplicates(a, unique));
  EXPECT_FALSE(index_duplicates(a, index_of("b", {"b", "a"})));
}

// The result is a key for comparison and need not be valid SQL: lower(email) becomes loweremail,
// since parentheses around a single term are dropped, while coalesce(a,b) keeps them. Casts of
// literals to text go, but a numeric cast on an expression stays because it changes the meaning.
// IN and BETWEEN are rewritten to the forms the server prints. Unbalanced input such as (a comes
// back with its parenthesis.
TEST(NormalizeExpression, CanonicalFormsForComparison) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lower((email)::text)", "loweremail"},
      {"((a))", "a"},
      {"(a + b)", "a+b"},
      {"(a) + (b)", "a+b"},
      {"coalesce(a, b)", "coalesce(a,b)"},
      // JSON keys and quoted names keep their letter case.
      {"lower((data ->> 'Email'::text))", "lower((data->>'Email'))"},
      {"data ->> 'Status'", "data->>'Status'"},
      {"((payload -> 'x'::text) ->> 'y'::text)", "(payload->'x')->>'y'"},
      {"x::numeric(10,2)", "x::numeric(10,2)"},
      {"((data ->> 'price'::text))::numeric", "(data->>'price')::numeric"},
      {"b IN (1, 2)", "b=any(array[1,2])"},
      {"(b = ANY ('{1,2}'::integer[]))", "b=any('{1,2}')"},
      {"b BETWEEN 1 AND 10", "(b>=1)and(b<=10)"},
      {"((b >= 1) AND (b <= 10))", "(b>=1)and(b<=10)"},
      {"n > '-1.5'::numeric", "n>-1.5"},
      {"n > -1.5", "n>-1.5"},
      {"", ""},
      {"()", ""},
      {"(a)(b)", "ab"},
      {"lower(Email)", "loweremail"},
      {"LOWER( email )", "loweremail"},
      {"((a + b))", "a+b"},
      {"(()a)", "()a"},
      {"(a", "(a"},
      {"a)", "a)"},
      {"tags::text[]", "tags::text[]"},
      {"(\"Name\")", "\"Name\""},
      // The server folds only ASCII letters of an unquoted name.
      {"ΟΔΟΣ", "\"ΟΔΟΣ\""},
      // Outside the grammar, lower-cased one character at a time.
      {"ΟΔΟΣ (", "οδοσ("},
      // White space goes outside literals only.
      {"name = 'a\u00a0b\u3000c'", "name='a\u00a0b\u3000c'"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(normalize_expression(input), expected);
  }
}

// A condition can nest parentheses as deep as it likes; normalising it must
// not cost a pass per level.
TEST(NormalizeExpression, HandlesDeepNesting) {
  // Removing one pair per pass would visit about 200,000 squared, or 40 billion, characters in
  // total, and one call per level could exhaust the stack. The second check has an operator
  // inside, so it also covers a group that is more than a single term.
  constexpr std::size_t DEPTH = 200'000;
  EXPECT_EQ(normalize_expression(std::string(DEPTH, '(') + "a" + std::string(DEPTH, ')')), "a");
  EXPECT_EQ(normalize_expression(std::string(DEPTH, '(') + "a+b" + std::string(DEPTH, ')')), "a+b");
}

}  // namespace
}  // namespace trob::schema
