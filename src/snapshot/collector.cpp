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
--   psql -tAqf collect.sql "$DATABASE" > snapshot.json
--
-- The options -t (tuples only), -A (unaligned) and -q (quiet) keep psql from
-- wrapping the JSON in a table; without them the output is a bordered cell
-- that will not parse.

-- Every name below is looked up in pg_catalog alone, whatever search_path
-- the database or the role was given: a schema put ahead of pg_catalog
-- there cannot stand in for a function or an operator this script calls,
-- and run its code as the one who collects. The setting ends with the session.
set search_path = pg_catalog, pg_temp;

with wanted as (
  -- Which relations to collect. An empty array means every relation the role
  -- can read; `trob snapshot --relation orders --relation public.customers`
  -- rewrites this one line. The footer printed under a plan's findings names
  -- the relations that plan needs: a whole-catalog snapshot of a real
  -- database is a lot to carry for one query.
  select lower(name) as name from unnest('{}'::text[]) as name
),
target as (
  select c.oid, n.nspname, c.relname, c.relkind, c.relispartition, c.reltuples, c.relpages,
         pg_total_relation_size(c.oid) as size_bytes,
         pg_get_partkeydef(c.oid) as partitioned_by
  from pg_class c
  join pg_namespace n on n.oid = c.relnamespace
  where c.relkind in ('r', 'p', 'm')
    and n.nspname not in ('pg_catalog', 'information_schema')
    and not starts_with(n.nspname, 'pg_toast')
    and not starts_with(n.nspname, 'pg_temp')
    and has_table_privilege(c.oid, 'SELECT')
    and (not exists (select 1 from wanted)
         or lower(c.relname) in (select name from wanted)
         or lower(n.nspname || '.' || c.relname) in (select name from wanted))
),
cols as (
  select t.oid,
         jsonb_agg(jsonb_build_object(
           'name', a.attname,
           'type_name', format_type(a.atttypid, a.atttypmod),
           'not_null', a.attnotnull,
           'default', pg_get_expr(d.adbin, d.adrelid),
           'stats', case when s.attname is null then null else jsonb_build_object(
             'n_distinct', s.n_distinct,
             'correlation', s.correlation,
             'null_fraction', s.null_frac,
             'average_width', s.avg_width) end
         ) order by a.attnum) as columns
  from target t
  join pg_attribute a on a.attrelid = t.oid and a.attnum > 0 and not a.attisdropped
  left join pg_attrdef d on d.adrelid = a.attrelid and d.adnum = a.attnum
  -- A table with inheritance children has two rows per column, one with and
  -- one without its children; the table's own row is the one to report.
  -- A partitioned table only has the row that includes its partitions.
  left join lateral (
    select ps.attname, ps.n_distinct, ps.correlation, ps.null_frac, ps.avg_width
    from pg_stats ps
    where ps.schemaname = t.nspname and ps.tablename = t.relname
      and ps.attname = a.attname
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
         jsonb_agg(jsonb_build_object(
           'name', ic.relname,
           'columns', coalesce((
             select jsonb_agg(case when k.attnum = 0
                                   then pg_get_indexdef(i.indexrelid, k.pos::int, true)
                                   else ka.attname::text end order by k.pos)
             from unnest(i.indkey::int2[]) with ordinality as k(attnum, pos)
             left join pg_attribute ka on ka.attrelid = i.indrelid and ka.attnum = k.attnum
             where k.pos <= i.indnkeyatts), '[]'::jsonb),
           'unique', i.indisunique,
           'method', am.amname,
           'predicate', pg_get_expr(i.indpred, i.indrelid),
           'include', coalesce((
             select jsonb_agg(ka.attname order by k.pos)
             from unnest(i.indkey::int2[]) with ordinality as k(attnum, pos)
             join pg_attribute ka on ka.attrelid = i.indrelid and ka.attnum = k.attnum
             where k.pos > i.indnkeyatts), '[]'::jsonb),
           'scans', si.idx_scan,
           'size_bytes', pg_relation_size(i.indexrelid),
           -- Per key: the operator class where it is not the default one, and
           -- the collation where it is not the key's own. Two indexes on the
           -- same column answer different questions when either differs.
           'operator_classes', coalesce((
             select pg_catalog.jsonb_agg(case when opc.opcdefault then ''
                                              else opc.opcname::pg_catalog.text end
                                         order by k.pos)
             from pg_catalog.unnest(i.indclass::pg_catalog.oid[]) with ordinality as k(opc, pos)
             join pg_catalog.pg_opclass opc on opc.oid OPERATOR(pg_catalog.=) k.opc), '[]'::jsonb),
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
             '[]'::jsonb)
         ) order by ic.relname) as indexes
  from target t
  join pg_index i on i.indrelid = t.oid and i.indislive and i.indisvalid
  join pg_class ic on ic.oid = i.indexrelid
  join pg_am am on am.oid = ic.relam
  left join pg_stat_user_indexes si on si.indexrelid = i.indexrelid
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
    select string_agg(case when strpos(part, '.') > 0 or strpos(part, '"') > 0
                           then '"' || replace(part, '"', '""') || '"'
                           else part end, '.' order by pos) as key
    from unnest(array[t.nspname::text, t.relname::text]) with ordinality as p(part, pos)) k
),
parent as (
  -- The partitioned table a partition belongs to, by its key.
  select t.oid, pk.key
  from target t
  join pg_inherits inh on inh.inhrelid = t.oid
  join keyed pk on pk.oid = inh.inhparent
  where t.relispartition
),
cons as (
  select t.oid,
         jsonb_agg(jsonb_build_object(
           'name', co.conname,
           'kind', case co.contype when 'p' then 'primary_key'
                                   when 'u' then 'unique'
                                   when 'f' then 'foreign_key'
                                   when 'c' then 'check'
                                   else 'exclusion' end,
           'columns', coalesce((
             select jsonb_agg(ca.attname order by k.pos)
             from unnest(co.conkey) with ordinality as k(attnum, pos)
             join pg_attribute ca on ca.attrelid = co.conrelid and ca.attnum = k.attnum),
             '[]'::jsonb),
           'references', case when co.contype = 'f' then jsonb_build_object(
             'relation', (select rn.nspname || '.' || rc.relname
                          from pg_class rc join pg_namespace rn on rn.oid = rc.relnamespace
                          where rc.oid = co.confrelid),
             'columns', coalesce((
               select jsonb_agg(ra.attname order by k.pos)
               from unnest(co.confkey) with ordinality as k(attnum, pos)
               join pg_attribute ra on ra.attrelid = co.confrelid and ra.attnum = k.attnum),
               '[]'::jsonb)) end,
           'expression', case when co.contype = 'c'
                              then pg_get_expr(co.conbin, co.conrelid) end
         ) order by co.conname) as constraints
  from target t
  join pg_constraint co on co.conrelid = t.oid and co.contype in ('p', 'u', 'f', 'c', 'x')
  group by t.oid
)
select jsonb_pretty(jsonb_build_object(
  -- The format version lets a later reader tell the document from a
  -- hand-written object.
  'trob_snapshot', 1,
  'relations', coalesce((
    select jsonb_object_agg(kd.key, jsonb_build_object(
      'schema', t.nspname,
      'name', t.relname,
      'columns', coalesce(c.columns, '[]'::jsonb),
      'indexes', coalesce(x.indexes, '[]'::jsonb),
      'constraints', coalesce(k.constraints, '[]'::jsonb),
      'partitioned_by', t.partitioned_by,
      'partition_of', pt.key,
      'materialized_view', t.relkind = 'm',
      'stats', jsonb_build_object(
        -- reltuples is -1 for a relation never analyzed or vacuumed: no count.
        'estimated_rows', nullif(t.reltuples, -1),
        -- A partitioned table has no storage of its own and reports -1 pages.
        'pages', case when t.relpages >= 0 then t.relpages end,
        'size_bytes', t.size_bytes,
        'dead_tuples', s.n_dead_tup,
        'modified_since_analyze', s.n_mod_since_analyze,
        'analyzed_at_unix_seconds',
          extract(epoch from greatest(s.last_analyze, s.last_autoanalyze))::bigint)))
    from target t
    join keyed kd on kd.oid = t.oid
    left join parent pt on pt.oid = t.oid
    left join cols c on c.oid = t.oid
    left join idx x on x.oid = t.oid
    left join cons k on k.oid = t.oid
    left join pg_stat_user_tables s on s.relid = t.oid), '{}'::jsonb),
  'source', jsonb_build_object(
    'kind', 'live',
    'description',
      current_database() || ' on ' || coalesce(inet_server_addr()::text, 'local socket'),
    -- Rules that reason about elapsed time compare these two with each other,
    -- not with the clock, so a snapshot read a week later still reports what
    -- was true when it was taken.
    'collected_at_unix_seconds', extract(epoch from now())::bigint,
    -- stats_reset is null until the first statistics reset, so the server's
    -- start time stands in. That makes the window a lower bound (statistics
    -- survive a clean restart and are lost in a crash): a rule reading it
    -- under-claims rather than over-claims.
    'statistics_since_unix_seconds', (
      select extract(epoch from coalesce(d.stats_reset, pg_postmaster_start_time()))::bigint
      from pg_stat_database d
      where d.datname = current_database()))
)) as snapshot;
)sql";
// clang-format on

std::string_view collector_statement() {
  return COLLECTOR_SQL.substr(COLLECTOR_SQL.find(COLLECTOR_STATEMENT_START));
}

std::string escape_sql_literal(std::string_view text) {
  // Doubling the quotes is enough while standard_conforming_strings is on, the
  // default. A server, database or role can turn it off, and then a backslash
  // in a plain literal escapes the character after it, so a name ending in a
  // backslash could close the literal early. The E form reads backslashes the
  // same way under both settings.
  const bool has_backslash = text.find('\\') != std::string_view::npos;
  std::string out;
  out.reserve(text.size() + 4);
  if (has_backslash) {
    out += 'E';
  }
  out += '\'';
  for (char c : text) {
    if (c == '\'' || (c == '\\' && has_backslash)) {
      out += c;
    }
    out += c;
  }
  out += '\'';
  return out;
}

std::string collector_script(const std::vector<std::string>& relations) {
  std::string script(COLLECTOR_SQL);
  if (relations.empty()) {
    return script;
  }
  std::string array = "array[";
  for (std::size_t i = 0; i < relations.size(); ++i) {
    if (i > 0) {
      array += ", ";
    }
    array += escape_sql_literal(relations[i]);
  }
  array += "]::text[]";
  script.replace(script.find(COLLECTOR_PLACEHOLDER), COLLECTOR_PLACEHOLDER.size(), array);
  return script;
}

}  // namespace trob::snapshot
