/*
 * Holds the SQL that turns a database's catalog and statistics into one JSON document, and hands
 * it out whole or in pieces. In the query, wanted filters target, the other common table
 * expressions gather details for target's rows, and the final select joins them by oid.
 * collector_script copies the whole text and writes relation names in as literals, while
 * collector_settings and collector_statement return views for a session that binds the names as a
 * parameter. Such a session runs the settings, then the statement, then its own commit. Places are
 * found by searching for marker strings, so script and markers must change together.
 */
#include "snapshot/collector.h"

#include <cstddef>

namespace trob::snapshot {

// clang-format off
const std::string_view COLLECTOR_SQL = R"sql(-- trob snapshot collector.
--
-- This script is READ-ONLY. It runs SELECTs against pg_catalog and the
-- pg_stat* views and nothing else: no writes, no temp objects, no extensions,
-- no superuser. Read it before you run it; that is why it is offered as a
-- script and not only as a flag of a program you must install and trust.
--
-- It reports only relations your role can already SELECT from
-- (has_table_privilege), and pg_stats itself only shows what your role may see.
--
-- Its output is one JSON document, the schema snapshot that --schema reads
-- back from a file with the extension "json". Run it with psql and save the
-- output as such a file:
--   psql -X -tAqf collect.sql DBNAME > snapshot.json
-- with the database's name or a connection URI (postgresql://host/db) for
-- DBNAME.
--
-- The options -t (tuples only), -A (unaligned) and -q (quiet) keep psql from
-- wrapping the JSON in a table; without them the output is a bordered cell
-- that will not parse. -X leaves ~/.psqlrc out, whose \timing or pager
-- settings would add lines to the document.

-- Every function, operator, type and relation below is named with its
-- schema, pg_catalog: a schema that the database or the role put ahead of
-- pg_catalog on the search_path cannot stand in for one of them and run its
-- code as the one who collects. The settings are a second line of defence,
-- made in the same transaction as the statement so that a connection pooler
-- cannot run the statement on another server connection without them; they
-- end with it. The output is UTF-8 whatever client_encoding the database or
-- the role set, so that the document reads back.
begin;
set local search_path = pg_catalog, pg_temp;
set local client_encoding = 'UTF8';

with wanted as (
  -- Which relations to collect. An empty array means every relation the role
  -- can read; `trob snapshot --relation orders --relation public.customers`
  -- rewrites this one line. The footer printed under a plan's findings names
  -- the relations that plan needs: a whole-catalog snapshot of a real
  -- database is a lot to carry for one query.
  select pg_catalog.lower(name) as name from pg_catalog.unnest('{}'::pg_catalog.text[]) as name
),
target as (
  select c.oid, n.nspname, c.relname, c.relkind, c.relispartition, c.reltuples, c.relpages,
         pg_catalog.pg_total_relation_size(c.oid) as size_bytes,
         pg_catalog.pg_get_partkeydef(c.oid) as partitioned_by
  from pg_catalog.pg_class c
  join pg_catalog.pg_namespace n on n.oid OPERATOR(pg_catalog.=) c.relnamespace
  where c.relkind OPERATOR(pg_catalog.=) any ('{r,p,m,v}'::pg_catalog."char"[])
    and n.nspname OPERATOR(pg_catalog.<>) all
        ('{pg_catalog,information_schema}'::pg_catalog.name[])
    and not pg_catalog.starts_with(n.nspname, 'pg_toast')
    and not pg_catalog.starts_with(n.nspname, 'pg_temp')
    and pg_catalog.has_table_privilege(c.oid, 'SELECT')
    and (not exists (select 1 from wanted)
         or pg_catalog.lower(c.relname) OPERATOR(pg_catalog.=) any (select name from wanted)
         or pg_catalog.lower(n.nspname OPERATOR(pg_catalog.||) '.' OPERATOR(pg_catalog.||)
                             c.relname) OPERATOR(pg_catalog.=) any (select name from wanted))
),
cols as (
  select t.oid,
         pg_catalog.jsonb_agg(pg_catalog.jsonb_build_object(
           'name', a.attname,
           'type_name', pg_catalog.format_type(a.atttypid, a.atttypmod),
           'not_null', a.attnotnull,
           -- A generated column's expression is kept in pg_attrdef too, but it
           -- is no default: the column cannot be written.
           'default', case when a.attgenerated OPERATOR(pg_catalog.=) ''
                           then pg_catalog.pg_get_expr(d.adbin, d.adrelid) end,
           'generated', case when a.attgenerated OPERATOR(pg_catalog.<>) ''
                             then pg_catalog.pg_get_expr(d.adbin, d.adrelid) end,
           'stats', case when s.attname is null then null else pg_catalog.jsonb_build_object(
             'n_distinct', s.n_distinct,
             'correlation', s.correlation,
             'null_fraction', s.null_frac,
             'average_width', s.avg_width) end
         ) order by a.attnum) as columns
  from target t
  join pg_catalog.pg_attribute a
    on a.attrelid OPERATOR(pg_catalog.=) t.oid and a.attnum OPERATOR(pg_catalog.>) 0
       and not a.attisdropped
  left join pg_catalog.pg_attrdef d
    on d.adrelid OPERATOR(pg_catalog.=) a.attrelid and d.adnum OPERATOR(pg_catalog.=) a.attnum
  -- A table with inheritance children has two rows per column, one with and
  -- one without its children; the table's own row is the one to report.
  -- A partitioned table only has the row that includes its partitions.
  left join lateral (
    select ps.attname, ps.n_distinct, ps.correlation, ps.null_frac, ps.avg_width
    from pg_catalog.pg_stats ps
    where ps.schemaname OPERATOR(pg_catalog.=) t.nspname
      and ps.tablename OPERATOR(pg_catalog.=) t.relname
      and ps.attname OPERATOR(pg_catalog.=) a.attname
    order by ps.inherited
    limit 1
  ) s on true
  group by t.oid
),
idx as (
  -- Only live and valid indexes: an index left behind by a failed CREATE
  -- INDEX CONCURRENTLY exists but cannot answer a query, and counting it
  -- would report a covering index that the planner never chooses.
  select t.oid,
         pg_catalog.jsonb_agg(pg_catalog.jsonb_build_object(
           'name', ic.relname,
           'columns', coalesce((
             select pg_catalog.jsonb_agg(
                      case when k.attnum OPERATOR(pg_catalog.=) 0
                           then pg_catalog.pg_get_indexdef(i.indexrelid,
                                                           k.pos::pg_catalog.int4, true)
                           else ka.attname::pg_catalog.text end order by k.pos)
             from pg_catalog.unnest(i.indkey::pg_catalog.int2[]) with ordinality as k(attnum, pos)
             left join pg_catalog.pg_attribute ka
               on ka.attrelid OPERATOR(pg_catalog.=) i.indrelid
                  and ka.attnum OPERATOR(pg_catalog.=) k.attnum
             where k.pos OPERATOR(pg_catalog.<=) i.indnkeyatts), '[]'::pg_catalog.jsonb),
           'unique', i.indisunique,
           'method', am.amname,
           'predicate', pg_catalog.pg_get_expr(i.indpred, i.indrelid),
           'include', coalesce((
             select pg_catalog.jsonb_agg(ka.attname order by k.pos)
             from pg_catalog.unnest(i.indkey::pg_catalog.int2[]) with ordinality as k(attnum, pos)
             join pg_catalog.pg_attribute ka
               on ka.attrelid OPERATOR(pg_catalog.=) i.indrelid
                  and ka.attnum OPERATOR(pg_catalog.=) k.attnum
             where k.pos OPERATOR(pg_catalog.>) i.indnkeyatts), '[]'::pg_catalog.jsonb),
           'scans', si.idx_scan,
           'size_bytes', pg_catalog.pg_relation_size(i.indexrelid),
           -- ANALYZE keeps the statistics of an expression key under the
           -- index's name; a column key's are the column's.
           'expression_stats', coalesce((
             select pg_catalog.jsonb_agg(
                      case when k.attnum OPERATOR(pg_catalog.<>) 0 or es.attname is null then null
                           else pg_catalog.jsonb_build_object(
                             'n_distinct', es.n_distinct,
                             'correlation', es.correlation,
                             'null_fraction', es.null_frac,
                             'average_width', es.avg_width) end order by k.pos)
             from pg_catalog.unnest(i.indkey::pg_catalog.int2[]) with ordinality as k(attnum, pos)
             left join pg_catalog.pg_attribute ia
               on ia.attrelid OPERATOR(pg_catalog.=) i.indexrelid
                  and ia.attnum OPERATOR(pg_catalog.=) k.pos
             left join lateral (
               select ps.attname, ps.n_distinct, ps.correlation, ps.null_frac, ps.avg_width
               from pg_catalog.pg_stats ps
               where ps.schemaname OPERATOR(pg_catalog.=) t.nspname
                 and ps.tablename OPERATOR(pg_catalog.=) ic.relname
                 and ps.attname OPERATOR(pg_catalog.=) ia.attname
               limit 1
             ) es on true
             where k.pos OPERATOR(pg_catalog.<=) i.indnkeyatts), '[]'::pg_catalog.jsonb),
           -- Per key: the operator class where it is not the default one, and
           -- the collation where it is not the key's own. Two indexes on the
           -- same column answer different questions when either differs.
           'operator_classes', coalesce((
             select pg_catalog.jsonb_agg(case when opc.opcdefault then ''
                                              else opc.opcname::pg_catalog.text end
                                         order by k.pos)
             from pg_catalog.unnest(i.indclass::pg_catalog.oid[]) with ordinality as k(opc, pos)
             join pg_catalog.pg_opclass opc on opc.oid OPERATOR(pg_catalog.=) k.opc), '[]'::pg_catalog.jsonb),
           'collations', coalesce((
             select pg_catalog.jsonb_agg(case when k.coll OPERATOR(pg_catalog.=) 0
                                                or ka.attcollation OPERATOR(pg_catalog.=) k.coll
                                                or (ka.attnum is null
                                                    and co.collname OPERATOR(pg_catalog.=) 'default')
                                              then ''
                                              else co.collname::pg_catalog.text end
                                         order by k.pos)
             from pg_catalog.unnest(i.indcollation::pg_catalog.oid[]) with ordinality as k(coll, pos)
             left join pg_catalog.pg_attribute ka
               on ka.attrelid OPERATOR(pg_catalog.=) i.indrelid
              and ka.attnum OPERATOR(pg_catalog.=) i.indkey[k.pos OPERATOR(pg_catalog.-) 1]
             left join pg_catalog.pg_collation co on co.oid OPERATOR(pg_catalog.=) k.coll),
             '[]'::pg_catalog.jsonb)
         ) order by ic.relname) as indexes
  from target t
  join pg_catalog.pg_index i
    on i.indrelid OPERATOR(pg_catalog.=) t.oid and i.indislive and i.indisvalid
  join pg_catalog.pg_class ic on ic.oid OPERATOR(pg_catalog.=) i.indexrelid
  join pg_catalog.pg_am am on am.oid OPERATOR(pg_catalog.=) ic.relam
  left join pg_catalog.pg_stat_user_indexes si
    on si.indexrelid OPERATOR(pg_catalog.=) i.indexrelid
  group by t.oid
),
keyed as (
  -- Each relation is keyed "schema.name", a part in double quotes (its own
  -- doubled) where it holds a full stop or a double quote: tables of one name
  -- in two schemas stay two members, and the key is the one a schema read
  -- from DDL gives the same table.
  select t.oid, k.key
  from target t
  cross join lateral (
    select pg_catalog.string_agg(
             case when pg_catalog.strpos(part, '.') OPERATOR(pg_catalog.>) 0
                       or pg_catalog.strpos(part, '"') OPERATOR(pg_catalog.>) 0
                  then '"' OPERATOR(pg_catalog.||) pg_catalog.replace(part, '"', '""')
                       OPERATOR(pg_catalog.||) '"'
                  else part end, '.' order by pos) as key
    from pg_catalog.unnest(array[t.nspname::pg_catalog.text, t.relname::pg_catalog.text])
         with ordinality as p(part, pos)) k
),
parent as (
  -- The partitioned table a partition belongs to, by its key.
  select t.oid, pk.key
  from target t
  join pg_catalog.pg_inherits inh on inh.inhrelid OPERATOR(pg_catalog.=) t.oid
  join keyed pk on pk.oid OPERATOR(pg_catalog.=) inh.inhparent
  where t.relispartition
),
cons as (
  select t.oid,
         pg_catalog.jsonb_agg(pg_catalog.jsonb_build_object(
           'name', co.conname,
           'kind', case when co.contype OPERATOR(pg_catalog.=) 'p' then 'primary_key'
                        when co.contype OPERATOR(pg_catalog.=) 'u' then 'unique'
                        when co.contype OPERATOR(pg_catalog.=) 'f' then 'foreign_key'
                        when co.contype OPERATOR(pg_catalog.=) 'c' then 'check'
                        else 'exclusion' end,
           'columns', coalesce((
             select pg_catalog.jsonb_agg(ca.attname order by k.pos)
             from pg_catalog.unnest(co.conkey) with ordinality as k(attnum, pos)
             join pg_catalog.pg_attribute ca
               on ca.attrelid OPERATOR(pg_catalog.=) co.conrelid
                  and ca.attnum OPERATOR(pg_catalog.=) k.attnum),
             '[]'::pg_catalog.jsonb),
           'references', case when co.contype OPERATOR(pg_catalog.=) 'f'
                              then pg_catalog.jsonb_build_object(
             'relation', (select rn.nspname OPERATOR(pg_catalog.||) '.'
                                 OPERATOR(pg_catalog.||) rc.relname
                          from pg_catalog.pg_class rc
                          join pg_catalog.pg_namespace rn
                            on rn.oid OPERATOR(pg_catalog.=) rc.relnamespace
                          where rc.oid OPERATOR(pg_catalog.=) co.confrelid),
             'columns', coalesce((
               select pg_catalog.jsonb_agg(ra.attname order by k.pos)
               from pg_catalog.unnest(co.confkey) with ordinality as k(attnum, pos)
               join pg_catalog.pg_attribute ra
                 on ra.attrelid OPERATOR(pg_catalog.=) co.confrelid
                    and ra.attnum OPERATOR(pg_catalog.=) k.attnum),
               '[]'::pg_catalog.jsonb)) end,
           'expression', case when co.contype OPERATOR(pg_catalog.=) 'c'
                              then pg_catalog.pg_get_expr(co.conbin, co.conrelid) end
         ) order by co.conname) as constraints
  from target t
  join pg_catalog.pg_constraint co
    on co.conrelid OPERATOR(pg_catalog.=) t.oid
       and co.contype OPERATOR(pg_catalog.=) any ('{p,u,f,c,x}'::pg_catalog."char"[])
  group by t.oid
)
select pg_catalog.jsonb_pretty(pg_catalog.jsonb_build_object(
  -- The format version lets a later reader tell the document from a
  -- hand-written object.
  'trob_snapshot', 1,
  'relations', coalesce((
    select pg_catalog.jsonb_object_agg(kd.key, pg_catalog.jsonb_build_object(
      'schema', t.nspname,
      'name', t.relname,
      'columns', coalesce(c.columns, '[]'::pg_catalog.jsonb),
      'indexes', coalesce(x.indexes, '[]'::pg_catalog.jsonb),
      'constraints', coalesce(k.constraints, '[]'::pg_catalog.jsonb),
      'partitioned_by', t.partitioned_by,
      'partition_of', pt.key,
      'materialized_view', t.relkind OPERATOR(pg_catalog.=) 'm',
      'view', t.relkind OPERATOR(pg_catalog.=) 'v',
      'stats', pg_catalog.jsonb_build_object(
        -- reltuples is -1 for a relation never analyzed or vacuumed: no count.
        -- (nullif would compare with an operator found on the search_path.)
        'estimated_rows', case when t.reltuples OPERATOR(pg_catalog.<>) '-1'
                               then t.reltuples end,
        -- A partitioned table has no storage of its own and reports -1 pages.
        'pages', case when t.relpages OPERATOR(pg_catalog.>=) 0 then t.relpages end,
        'size_bytes', t.size_bytes,
        'dead_tuples', s.n_dead_tup,
        'modified_since_analyze', s.n_mod_since_analyze,
        'analyzed_at_unix_seconds',
          extract(epoch from greatest(s.last_analyze, s.last_autoanalyze))::pg_catalog.int8)))
    from target t
    join keyed kd on kd.oid OPERATOR(pg_catalog.=) t.oid
    left join parent pt on pt.oid OPERATOR(pg_catalog.=) t.oid
    left join cols c on c.oid OPERATOR(pg_catalog.=) t.oid
    left join idx x on x.oid OPERATOR(pg_catalog.=) t.oid
    left join cons k on k.oid OPERATOR(pg_catalog.=) t.oid
    left join pg_catalog.pg_stat_user_tables s on s.relid OPERATOR(pg_catalog.=) t.oid),
    '{}'::pg_catalog.jsonb),
  'source', pg_catalog.jsonb_build_object(
    'kind', 'live',
    'description',
      pg_catalog.current_database() OPERATOR(pg_catalog.||) ' on ' OPERATOR(pg_catalog.||)
      coalesce(pg_catalog.inet_server_addr()::pg_catalog.text, 'local socket'),
    -- Rules that reason about elapsed time compare these two with each other,
    -- not with the clock, so a snapshot read a week later still reports what
    -- was true when it was taken.
    'collected_at_unix_seconds', extract(epoch from pg_catalog.now())::pg_catalog.int8,
    -- stats_reset is null until the first statistics reset, so the server's
    -- start time stands in. That makes the window a lower bound (statistics
    -- survive a clean restart and are lost in a crash): a rule reading it
    -- under-claims rather than over-claims.
    'statistics_since_unix_seconds', (
      select extract(epoch from coalesce(d.stats_reset,
                                         pg_catalog.pg_postmaster_start_time()))::pg_catalog.int8
      from pg_catalog.pg_stat_database d
      where d.datname OPERATOR(pg_catalog.=) pg_catalog.current_database()))
)) as snapshot;

commit;
)sql";
// clang-format on

std::string_view collector_statement() {
  // The result is a view into the script's string literal, so it stays valid for the whole run,
  // but no null character follows its end; collect_snapshot copies it into a std::string before
  // using c_str(). find takes the first match, so the start marker must not turn up earlier, for
  // instance in the opening comment. With no match, substr below throws std::out_of_range.
  const std::size_t start = COLLECTOR_SQL.find(COLLECTOR_STATEMENT_START);
  // The search begins at start, so text ahead of the statement cannot be taken for its end. The
  // marker has one closing parenthesis where the script has two: the match begins at the second,
  // and the first is already inside the slice.
  const std::size_t end = COLLECTOR_SQL.find(COLLECTOR_STATEMENT_END, start);
  // end is where the marker begins, so its 15 characters are added to keep the alias and the
  // semicolon: a marker at 500 with start at 100 gives a length of 500 + 15 - 100 = 415. The
  // script's commit comes later and stays out, which matters because PQexecParams accepts a single
  // command.
  return COLLECTOR_SQL.substr(start, end + COLLECTOR_STATEMENT_END.size() - start);
}

// Returns begin and the two set local commands as one text. PQexec runs them in one call and stops
// at the first that fails, so the caller needs one status check. The explicit begin leaves the
// transaction open for the statement that follows on the same connection. set local lasts until
// that transaction ends, so a commit or rollback in between would drop the settings.
std::string_view collector_settings() {
  // The line feeds on both sides make the search match a line that holds nothing else. The match
  // starts at the line feed before begin, and + 1 steps over it: a match at 40 gives a start of
  // 41. If that line changed its form, npos + 1 would wrap to 0 and the slice would take in the
  // opening comment without any error.
  const std::size_t start = COLLECTOR_SQL.find("\nbegin;\n") + 1;
  // substr takes a length, not an end position, hence the subtraction. The slice stops right where
  // collector_statement starts, so the two pieces meet without overlap.
  return COLLECTOR_SQL.substr(start, COLLECTOR_SQL.find(COLLECTOR_STATEMENT_START) - start);
}

// Copies the text between single quotes, writing each quote and each backslash twice. O'Brien
// becomes 'O''Brien', a\b becomes E'a\\b', and empty text becomes '', an empty string and not
// null. The result carries its own quotes, so callers insert it as it is. It suits values only: an
// identifier takes double quotes and other rules.
std::string escape_sql_literal(std::string_view text) {
  // Doubling the quotes is enough while standard_conforming_strings is on, the
  // default. A server, database or role can turn it off, and then a backslash
  // in a plain literal escapes the character after it, so a name ending in a
  // backslash could close the literal early. The E form reads backslashes the
  // same way under both settings.
  const bool has_backslash = text.find('\\') != std::string_view::npos;
  std::string out;
  // The four extra characters cover the E, the two outer quotes and one doubled character: a\b has
  // 3, reserves 7 and fills all 7. This is only a size hint, and text with more to double makes
  // the string grow by itself.
  out.reserve(text.size() + 4);
  // The E must touch the opening quote, since a space between them would make it a separate word.
  // Text without a backslash needs no prefix and prints as a plain literal.
  if (has_backslash) {
    out += 'E';
  }
  out += '\'';
  // Going byte by byte works for UTF-8, where the bytes of a multibyte character are 0x80 or
  // higher and so cannot equal a quote or a backslash.
  for (char c : text) {
    // The copy added here and the one below make two. E literals also read '' as one quote, so
    // quotes are doubled in both forms. The flag is true whenever c is a backslash, so a doubled
    // backslash never appears without the E; in a plain literal with standard_conforming_strings
    // on it would read back as two.
    if (c == '\'' || (c == '\\' && has_backslash)) {
      out += c;
    }
    out += c;
  }
  out += '\'';
  return out;
}

// The script compares names in lower case on both sides, so case does not matter. A name may be
// bare, which selects readable relations of that name in whatever schema, or schema.name. Names
// are matched as plain text, so they go in without SQL double quotes. Duplicates do no harm, as
// the query only tests membership, and a name that matches nothing raises no error: the relation
// is just absent from the output.
std::string collector_script(const std::vector<std::string>& relations) {
  std::string script(COLLECTOR_SQL);
  // The placeholder's '{}' unnests to no rows, and target then skips its name test. A list with
  // one unknown name behaves differently: wanted has a row, the test applies, and the document
  // comes back with no relations.
  if (relations.empty()) {
    return script;
  }
  // An array constructor of separate literals needs only string quoting: commas, braces and double
  // quotes in a name have no special meaning here. collect_snapshot sends the list as one array
  // literal instead, which is why it needs the further quoting of text_array_literal.
  std::string array = "array[";
  for (std::size_t i = 0; i < relations.size(); ++i) {
    // The separator goes before each element but the first, so no trailing comma is left, which
    // SQL would reject. The names orders and o'x give array['orders', 'o''x'].
    if (i > 0) {
      array += ", ";
    }
    array += escape_sql_literal(relations[i]);
  }
  // The placeholder includes its cast, so the replacement removes that too and it has to be
  // written again here.
  array += "]::pg_catalog.text[]";
  // Only the first match is replaced, and it is the sole one: the script's other '{}' is cast to
  // jsonb. The search runs before the names go in, so a name that contains the placeholder's text
  // is not expanded. If the expression in the script is reworded without COLLECTOR_PLACEHOLDER,
  // find returns npos and replace throws std::out_of_range.
  script.replace(script.find(COLLECTOR_PLACEHOLDER), COLLECTOR_PLACEHOLDER.size(), array);
  return script;
}

}  // namespace trob::snapshot
