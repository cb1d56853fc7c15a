/*
 * Builds synthetic PostgreSQL EXPLAIN ANALYZE output of a chosen size, for the benchmarks to read.
 * A tree is made first, either by Generator, which mixes joins, sorts and scans, or by dense_tree,
 * which puts many similar scans under one Append. Both keep their nodes in one vector, link them
 * by index and put the root at index 0, where walk and execution_ms expect it. The writers then
 * walk the finished tree and print it as text, JSON, YAML or XML, the last three from one shared
 * property list. The pseudo-random sequences start from constants, so the same count gives the
 * same plan each time.
 */
#include "plan_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace trob::bench {

namespace {

// Join chunks stay this shallow; with the three nodes above them the whole
// tree stays far below any reader's nesting limit.
constexpr int MAX_CHUNK_DEPTH = 12;

// One property value, already formatted. Numbers, text and booleans use `text`, and a list uses
// `items`. The kind decides the quoting: JSON and YAML quote text and list items but print numbers
// and booleans bare, while XML prints the three scalar kinds alike.
struct Value {
  enum class Kind { number, text, boolean, list };
  Kind kind = Kind::number;
  std::string text;
  std::vector<std::string> items;
};

using Property = std::pair<std::string, Value>;

Value number(std::string text) { return {Value::Kind::number, std::move(text), {}}; }
Value text(std::string text) { return {Value::Kind::text, std::move(text), {}}; }
Value boolean(bool value) { return {Value::Kind::boolean, value ? "true" : "false", {}}; }
Value list(std::vector<std::string> items) { return {Value::Kind::list, {}, std::move(items)}; }

// The block counts that differ from node to node. The other counters of the structured forms are
// printed as zero by structured_properties.
struct BufferCounts {
  std::uint64_t shared_hit = 0;
  std::uint64_t shared_read = 0;
  std::uint64_t temp_read = 0;
  std::uint64_t temp_written = 0;

  // Adds a child's counts to its parent's, because PostgreSQL reports buffers for a node together
  // with everything below it.
  BufferCounts& operator+=(const BufferCounts& other) {
    shared_hit += other.shared_hit;
    shared_read += other.shared_read;
    temp_read += other.temp_read;
    temp_written += other.temp_written;
    return *this;
  }
};

// One node with everything each form prints about it.
struct Node {
  std::string text_type;                // "Hash Left Join", "HashAggregate"
  std::string text_target;              // "on orders o", "using orders_pkey on orders o"
  // Kept apart from `details` because the text form words and joins the same facts differently,
  // for example one "Buckets: … Batches: … Memory Usage: …" line for five structured properties. A
  // changed figure has to go into both.
  std::vector<std::string> text_lines;  // property lines before the Buffers line
  std::vector<Property> head;           // Node Type and what comes before Parent Relationship
  std::vector<Property> ids;            // join type, scan direction, index, relation, alias
  // Printed after Actual Loops and before the block counts.
  std::vector<Property> details;
  std::string relationship;  // empty for the root
  std::string alias;         // the alias its conditions refer to
  double startup_cost = 0;
  double total_cost = 0;
  double plan_rows = 0;
  int width = 0;
  double actual_startup = 0;
  double actual_total = 0;
  // Rows and actual times are averages for one loop, as EXPLAIN prints them, so a total needs
  // multiplying by `loops`. The buffers are totals over all loops.
  double actual_rows = 0;
  double loops = 1;
  BufferCounts buffers;
  // Milliseconds spent reading shared blocks, for a plan taken with
  // track_io_timing on; absent for one taken without.
  std::optional<double> shared_read_ms;
  // Indices into the vector that holds the tree, which stay valid when that vector grows, as
  // pointers would not.
  std::vector<std::size_t> children;
};

// The pick is a remainder by the array's size, so adding or removing an entry changes the
// generated plans even for the same count.
constexpr std::array<std::string_view, 20> RELATIONS = {
    "orders",     "customers", "order_items", "products",  "payments",
    "shipments",  "invoices",  "users",       "accounts",  "sessions",
    "page_views", "inventory", "warehouses",  "suppliers", "categories",
    "reviews",    "addresses", "refunds",     "coupons",   "events_2024q3",
};

constexpr std::array<std::string_view, 6> COLUMNS = {"id",         "customer_id", "product_id",
                                                     "account_id", "created_at",  "status"};

// Makes one tree and is then spent, since build moves the nodes out. Nodes are appended to nodes_
// as the recursion goes, and a parent's figures are filled in only once its children are complete.
// Any add_node may move the vector's storage, so methods hold indices while they build subtrees
// and take a Node reference only after the last node they add.
class Generator {
 public:
  // The fixed head (Limit, Sort, Aggregate, Append) needs at least one chunk below it.
  explicit Generator(std::size_t nodes) : target_(std::max<std::size_t>(nodes, 5)) {}

  std::vector<Node> build() {
    // Limit -> Sort -> HashAggregate -> Append over join chunks.
    const std::size_t limit = add_node();
    const std::size_t sort = add_node();
    const std::size_t aggregate = add_node();
    const std::size_t append = add_node();
    // Four nodes are the fixed head. The target is at least 5, so the loop runs at least once and
    // the Append gets a child.
    std::size_t left = target_ - 4;
    while (left > 0) {
      // A chunk is offered 4 to 43 nodes, or fewer when less is left. It may use less than its
      // budget but not more, which keeps the subtraction below from wrapping around.
      const std::size_t budget = std::min<std::size_t>(left, 4 + next() % 40);
      const std::size_t before = nodes_.size();
      const std::size_t chunk = build_subtree(budget, 0, 1);
      nodes_[chunk].relationship = "Member";
      nodes_[append].children.push_back(chunk);
      // Counts the nodes really added, not the budget, so what a chunk leaves over goes to later
      // chunks. Each chunk adds at least one node, so the loop ends, with exactly target_ nodes in
      // the tree.
      left -= nodes_.size() - before;
    }
    // The head is finished from the bottom up, since each step reads rows, times and costs that
    // the step before has just set.
    finish_append(append);
    finish_aggregate(aggregate, append);
    finish_sort(sort, aggregate, "(count(*)) DESC");
    finish_limit(limit, sort);
    return std::move(nodes_);
  }

 private:
  // A linear congruential generator modulo 2^64. The low bits of such a sequence have short
  // periods, so the shift drops 33 of them and returns the upper 31. Each call moves the shared
  // state on, so an added, removed or reordered call changes every value drawn after it.
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  // Gives 0.0000 to 0.9999 in steps of 0.0001, never 1.
  double fraction() { return static_cast<double>(next() % 10000) / 10000.0; }

  std::size_t add_node() {
    nodes_.emplace_back();
    return nodes_.size() - 1;
  }

  std::string relation() { return std::string(RELATIONS[next() % RELATIONS.size()]); }
  // The counter runs over the whole tree, so two scans of one relation still get different
  // aliases, such as orders_1 and orders_7, and a condition names exactly one of them.
  std::string alias_for(const std::string& relation) {
    return fmt::format("{}_{}", relation, ++alias_counter_);
  }

  // Inserts at the front, so Node Type is the first property whatever the head already holds.
  static void common_head(Node& n, std::string node_type) {
    n.head.insert(n.head.begin(), {"Node Type", text(std::move(node_type))});
  }

  // Figures and buffers of a node over its children, with its own share on top.
  void roll_up(Node& n, double own_ms, double rows) {
    // Times are for one loop and so are multiplied by the child's loops: an inner scan of 0.00215
    // ms run 20000 times adds 43 ms. Costs are added as they stand, and buffers already cover all
    // loops.
    double child_total = 0;
    double child_cost = 0;
    for (std::size_t c : n.children) {
      child_total += nodes_[c].actual_total * nodes_[c].loops;
      child_cost += nodes_[c].total_cost;
      n.buffers += nodes_[c].buffers;
    }
    n.actual_rows = rows;
    // The estimate is 0.5 to just under 1.5 times the actual rows and at least 1, so plans show
    // misestimates in both directions.
    n.plan_rows = std::max(1.0, rows * (0.5 + fraction()));
    n.actual_total = child_total + own_ms;
    n.total_cost = child_cost + rows * 0.01 + 1.0;
    // A width set beforehand is kept. Only a node without one draws a number here, so setting a
    // width earlier or later also shifts the sequence for the nodes that follow.
    if (n.width == 0) n.width = 8 + static_cast<int>(next() % 120);
  }

  // Adds a leaf and returns its index. With a join column it is an index lookup that returns one
  // row per loop, as the inner side of a nested loop. Without one, a third of the draws each go to
  // a sequential, an index and a bitmap scan, but a bitmap scan needs two nodes, so a budget of 1
  // turns it into an index scan.
  std::size_t scan(std::size_t budget, double loops, const std::string* join_column) {
    const std::string rel = relation();
    const std::string alias = alias_for(rel);
    const std::uint64_t kind = next() % 3;
    // The loop count isn't passed on. Without a join column it is 1 here, which is also what a new
    // node starts with, because only nested_loop asks for more and it passes a column.
    if (kind == 2 && budget >= 2 && !join_column) return bitmap_scan(rel, alias);
    const std::size_t id = add_node();
    Node& n = nodes_[id];
    n.loops = loops;
    n.alias = alias;
    n.width = 4 + static_cast<int>(next() % 200);
    const double rows = join_column ? 1 : static_cast<double>(10 + next() % 200000);
    if (kind == 0 && !join_column) {
      const double removed = static_cast<double>(next() % 500000);
      n.text_type = "Seq Scan";
      n.text_target = fmt::format("on {} {}", rel, alias);
      const std::string filter = fmt::format("(amount > '{}'::numeric)", next() % 1000);
      n.text_lines.push_back("Filter: " + filter);
      // The text form leaves out a zero count, as PostgreSQL does, while the structured property
      // is written even when it is 0.
      if (removed > 0)
        n.text_lines.push_back(fmt::format("Rows Removed by Filter: {:.0f}", removed));
      common_head(n, "Seq Scan");
      n.ids = {{"Relation Name", text(rel)}, {"Alias", text(alias)}};
      n.details = {{"Filter", text(filter)},
                   {"Rows Removed by Filter", number(fmt::format("{:.0f}", removed))}};
      // The blocks follow from all rows read, those the filter removed included, since a
      // sequential scan has to visit them too. The time below is derived the same way.
      n.buffers.shared_hit = static_cast<std::uint64_t>((rows + removed) / 60) + next() % 50;
      n.buffers.shared_read = next() % 400;
      n.actual_total = (rows + removed) * 0.00004 + 0.01;
    } else {
      const std::string index = rel + "_pkey";
      n.text_type = "Index Scan";
      n.text_target = fmt::format("using {} on {} {}", index, rel, alias);
      // A lookup compares with the outer side's column, as in "(id = orders_3.customer_id)". A
      // scan on its own gets a constant bound, and only that case draws a number.
      const std::string cond = join_column ? fmt::format("(id = {})", *join_column)
                                           : fmt::format("(id <= {})", 1000 + next() % 500000);
      n.text_lines.push_back("Index Cond: " + cond);
      common_head(n, "Index Scan");
      n.ids = {{"Scan Direction", text("Forward")},
               {"Index Name", text(index)},
               {"Relation Name", text(rel)},
               {"Alias", text(alias)}};
      n.details = {{"Index Cond", text(cond)}, {"Rows Removed by Index Recheck", number("0")}};
      // The hits grow with the loops because they are a total: 20000 lookups come to 60000 hits
      // plus 0 to 4. The time set below stays that of one loop.
      n.buffers.shared_hit = static_cast<std::uint64_t>(loops * 3 + rows / 30) + next() % 5;
      n.buffers.shared_read = next() % 3;
      n.actual_total = rows * 0.00015 + 0.002;
    }
    n.actual_rows = rows;
    n.plan_rows = std::max(1.0, rows * (0.2 + 2 * fraction()));
    n.actual_startup = n.actual_total * 0.01;
    // A sequential scan can return rows at once and starts at cost 0. An index scan starts at 0.29
    // to 0.39, for the descent to its first entry.
    n.startup_cost = n.text_type == "Seq Scan" ? 0.0 : 0.29 + fraction() / 10;
    n.total_cost = n.startup_cost + n.plan_rows * 0.0125 + 1.0;
    return id;
  }

  // Adds a Bitmap Heap Scan with its Bitmap Index Scan below and returns the heap node, the one a
  // parent should link to. Both nodes exist before a reference is taken, so neither reference can
  // be left dangling.
  std::size_t bitmap_scan(const std::string& rel, const std::string& alias) {
    const std::size_t heap = add_node();
    const std::size_t index = add_node();
    const double rows = static_cast<double>(100 + next() % 50000);
    // Picks one of entries 1 to 3, the three foreign key columns, so the order of COLUMNS matters
    // here.
    const std::string column = std::string(COLUMNS[1 + next() % 3]);
    const std::string index_name = fmt::format("{}_{}_idx", rel, column);
    const std::string cond = fmt::format("({} = {})", column, next() % 100000);
    {
      Node& n = nodes_[index];
      n.relationship = "Outer";
      n.text_type = "Bitmap Index Scan";
      n.text_target = "on " + index_name;
      n.text_lines.push_back("Index Cond: " + cond);
      common_head(n, "Bitmap Index Scan");
      n.ids = {{"Index Name", text(index_name)}};
      n.details = {{"Index Cond", text(cond)}};
      n.actual_rows = rows;
      n.plan_rows = rows;
      // Startup equals total because the bitmap is handed over only when it is complete.
      n.actual_total = n.actual_startup = rows * 0.00001 + 0.01;
      n.startup_cost = 0;
      n.total_cost = rows * 0.002 + 4.0;
      n.buffers.shared_hit = static_cast<std::uint64_t>(rows / 400) + 2;
    }
    Node& n = nodes_[heap];
    n.alias = alias;
    const std::uint64_t blocks = static_cast<std::uint64_t>(rows / 20) + 1;
    n.text_type = "Bitmap Heap Scan";
    n.text_target = fmt::format("on {} {}", rel, alias);
    n.text_lines = {"Recheck Cond: " + cond, fmt::format("Heap Blocks: exact={}", blocks)};
    common_head(n, "Bitmap Heap Scan");
    n.ids = {{"Relation Name", text(rel)}, {"Alias", text(alias)}};
    n.details = {{"Recheck Cond", text(cond)},
                 {"Rows Removed by Index Recheck", number("0")},
                 {"Exact Heap Blocks", number(fmt::format("{}", blocks))},
                 {"Lossy Heap Blocks", number("0")}};
    n.children = {index};
    // The node's own hits are assigned before roll_up adds the index's. Assigning them afterwards
    // would wipe out the child's share.
    n.buffers.shared_hit = blocks;
    n.buffers.shared_read = next() % 100;
    n.width = 16 + static_cast<int>(next() % 64);
    roll_up(n, rows * 0.0001, rows);
    // The heap can be read only after the whole bitmap is built, so it starts where the index scan
    // ends, in time and in cost.
    n.actual_startup = nodes_[index].actual_total;
    n.startup_cost = nodes_[index].total_cost;
    return heap;
  }

  // Builds a random subtree of at most `budget` nodes and returns its root's index. The root
  // always has an alias, because parents use it in their join conditions and sort keys.
  std::size_t build_subtree(std::size_t budget, int depth, double loops) {
    // Four nodes are the least a hash join needs: the join, its Hash and one node on each side.
    // With a budget of 3, hash_join would take a remainder by zero.
    if (budget < 4 || depth >= MAX_CHUNK_DEPTH) return scan(budget, loops, nullptr);
    // Half of the draws give a hash join, a quarter a nested loop and a quarter a sort.
    switch (next() % 4) {
      case 0:
      case 1:
        return hash_join(budget, depth, loops);
      case 2:
        return nested_loop(budget, depth, loops);
      default: {
        const std::size_t id = add_node();
        const std::size_t child = build_subtree(budget - 1, depth + 1, loops);
        finish_sort(id, child, nodes_[child].alias + ".created_at");
        return id;
      }
    }
  }

  // Adds the join, then the outer subtree, the Hash and the inner subtree in that order, and fills
  // in the figures from the inner side upwards.
  std::size_t hash_join(std::size_t budget, int depth, double loops) {
    const std::size_t id = add_node();
    // Holds back three nodes, for the join, the Hash and at least one inner node. A budget of 10
    // allows the outer side 1 to 7.
    const std::size_t outer_budget = 1 + next() % (budget - 3);
    const std::size_t outer = build_subtree(outer_budget, depth + 1, loops);
    // The outer subtree is everything added since the join, so this has to be read before the Hash
    // is added. If a budget of 10 had 5 outer nodes, the inner side would get 10 - 5 - 2 = 3.
    const std::size_t used = nodes_.size() - id - 1;
    const std::size_t hash = add_node();
    const std::size_t inner_budget = budget > used + 2 ? budget - used - 2 : 1;
    // The Hash takes up a level of its own, so the inner side starts two levels below the join. It
    // is read once into the hash table, hence one loop.
    const std::size_t inner = build_subtree(inner_budget, depth + 2, 1);
    nodes_[outer].relationship = "Outer";
    nodes_[hash].relationship = "Inner";
    nodes_[inner].relationship = "Outer";
    {
      Node& h = nodes_[hash];
      h.children = {inner};
      const double rows = nodes_[inner].actual_rows;
      // A power of two above the row count, held between 1024 and 2^20. For 5000 rows log2 is
      // about 12.3, which gives 2^13 = 8192 buckets, while 100 rows would give 128 and are raised
      // to 1024.
      const std::uint64_t buckets = std::max<std::uint64_t>(
          1024, std::uint64_t{1} << std::min(20, static_cast<int>(std::log2(rows + 1)) + 1));
      // A scan yields at most 200009 rows, so four batches appear only where stacked hash joins
      // have multiplied the rows.
      const std::uint64_t batches = rows > 300000 ? 4 : 1;
      const std::uint64_t memory = static_cast<std::uint64_t>(rows * 0.06 / batches) + 9;
      h.text_type = "Hash";
      h.text_lines.push_back(
          fmt::format("Buckets: {}  Batches: {}  Memory Usage: {}kB", buckets, batches, memory));
      common_head(h, "Hash");
      h.details = {{"Hash Buckets", number(fmt::format("{}", buckets))},
                   {"Original Hash Buckets", number(fmt::format("{}", buckets))},
                   {"Hash Batches", number(fmt::format("{}", batches))},
                   {"Original Hash Batches", number(fmt::format("{}", batches))},
                   {"Peak Memory Usage", number(fmt::format("{}", memory))}};
      if (batches > 1) h.buffers.temp_written = static_cast<std::uint64_t>(rows / 200);
      h.width = nodes_[inner].width;
      // roll_up sets a total cost of its own, so the cost lines below must follow it. They give
      // the Hash its child's cost, and startup equals total because nothing can be probed before
      // the table is full.
      roll_up(h, rows * 0.00002, rows);
      h.actual_startup = h.actual_total;
      h.total_cost = nodes_[inner].total_cost;
      h.startup_cost = h.total_cost;
    }
    Node& n = nodes_[id];
    const bool left = next() % 4 == 0;
    // The text form names the join type inside the node name, while the structured forms keep
    // "Hash Join" and give the type as a separate property.
    n.text_type = left ? "Hash Left Join" : "Hash Join";
    const std::string cond =
        fmt::format("({}.customer_id = {}.id)", nodes_[outer].alias, nodes_[inner].alias);
    n.alias = nodes_[outer].alias;
    n.text_lines.push_back("Hash Cond: " + cond);
    common_head(n, "Hash Join");
    n.ids = {{"Join Type", text(left ? "Left" : "Inner")}};
    n.details = {{"Inner Unique", boolean(!left)}, {"Hash Cond", text(cond)}};
    n.children = {outer, hash};
    n.loops = loops;
    if (nodes_[hash].buffers.temp_written > 0) {
      n.buffers.temp_read = nodes_[hash].buffers.temp_written;
      n.buffers.temp_written = nodes_[hash].buffers.temp_written;
    }
    // The join keeps 0.3 to about 1.3 times the outer rows. The cap of five million stops the rows
    // from growing without limit through a chain of joins, and the floor keeps them whole.
    const double rows =
        std::max(1.0, std::min(nodes_[outer].actual_rows * (0.3 + fraction()), 5e6));
    roll_up(n, rows * 0.00003, std::floor(rows));
    // The first row can come out only once the hash table is built, so the join starts after the
    // Hash has finished.
    n.actual_startup = nodes_[hash].actual_total + 0.01;
    n.startup_cost = nodes_[hash].total_cost;
    return id;
  }

  // Joins a random outer subtree to a single index lookup that is repeated for each outer row. The
  // lookup finds one row each time, so the join returns as many rows as it has loops.
  std::size_t nested_loop(std::size_t budget, int depth, double loops) {
    const std::size_t id = add_node();
    // Two nodes are held back, for the join and the inner scan. The budget is at least 4 here, so
    // the outer side gets 2 or more.
    const std::size_t outer = build_subtree(budget - 2, depth + 1, loops);
    // The limit of 20000 keeps the inner loop count, and the time and buffers that grow with it,
    // moderate even over a large outer side. The lower limit ensures at least one loop.
    const double outer_rows = std::max(1.0, std::min(nodes_[outer].actual_rows, 20000.0));
    const std::string column = fmt::format("{}.{}", nodes_[outer].alias, COLUMNS[1 + next() % 3]);
    const std::size_t inner = scan(1, outer_rows, &column);
    nodes_[outer].relationship = "Outer";
    nodes_[inner].relationship = "Inner";
    Node& n = nodes_[id];
    n.alias = nodes_[outer].alias;
    n.text_type = "Nested Loop";
    common_head(n, "Nested Loop");
    n.ids = {{"Join Type", text("Inner")}};
    n.details = {{"Inner Unique", boolean(true)}};
    n.children = {outer, inner};
    n.loops = loops;
    roll_up(n, outer_rows * 0.00001, outer_rows);
    n.actual_startup = nodes_[outer].actual_startup + 0.01;
    n.startup_cost = 0.71;
    return id;
  }

  // Turns an already added node into a Sort over `child`, which must be complete because its rows,
  // width, loops and alias are read here. It serves both the sorts inside chunks and the one in
  // the fixed head.
  void finish_sort(std::size_t id, std::size_t child, std::string key) {
    Node& n = nodes_[id];
    n.children = {child};
    // Passes the child's alias up, so a join above the sort can still name a relation in its
    // condition.
    n.alias = nodes_[child].alias;
    nodes_[child].relationship = "Outer";
    const double rows = nodes_[child].actual_rows;
    const bool spilled = rows > 150000;
    // The size is in kB, with a smaller factor per row on disk than in memory. 200000 rows spill
    // and take about 6625 kB, while 1000 rows stay in memory with about 115 kB.
    const std::uint64_t space = static_cast<std::uint64_t>(rows * (spilled ? 0.033 : 0.09)) + 25;
    const std::string method = spilled ? "external merge" : "quicksort";
    const std::string space_type = spilled ? "Disk" : "Memory";
    n.text_type = "Sort";
    n.text_lines = {"Sort Key: " + key,
                    fmt::format("Sort Method: {}  {}: {}kB", method, space_type, space)};
    common_head(n, "Sort");
    n.details = {{"Sort Key", list({key})},
                 {"Sort Method", text(method)},
                 {"Sort Space Used", number(fmt::format("{}", space))},
                 {"Sort Space Type", text(space_type)}};
    // Converts kB into PostgreSQL's usual 8 kB blocks, so about 6625 kB become 828 blocks, written
    // once and read back once. It has to come before roll_up, which adds the child's counts on
    // top.
    if (spilled) n.buffers.temp_read = n.buffers.temp_written = space / 8;
    n.width = nodes_[child].width;
    roll_up(n, rows * 0.0002, rows);
    // A sort returns nothing until its input is read and ordered, so nearly all of its time and
    // cost falls before the first row.
    n.actual_startup = n.actual_total * 0.98;
    n.startup_cost = n.total_cost * 0.97;
    n.loops = nodes_[child].loops;
  }

  void finish_append(std::size_t id) {
    Node& n = nodes_[id];
    n.text_type = "Append";
    common_head(n, "Append");
    n.relationship = "Outer";
    double rows = 0;
    // The rows are totals over the loops of each child, since the Append itself runs once.
    for (std::size_t c : n.children) rows += nodes_[c].actual_rows * nodes_[c].loops;
    n.width = 40;
    roll_up(n, rows * 0.000002, rows);
    // An Append can pass on rows as soon as its first child does. Reading front() relies on build
    // having linked at least one chunk.
    n.actual_startup = nodes_[n.children.front()].actual_startup;
  }

  void finish_aggregate(std::size_t id, std::size_t child) {
    Node& n = nodes_[id];
    n.children = {child};
    n.relationship = "Outer";
    const double groups = static_cast<double>(20 + next() % 5000);
    n.text_type = "HashAggregate";
    const std::string key = "customers.country";
    const std::uint64_t memory = static_cast<std::uint64_t>(groups * 0.2) + 24;
    n.text_lines = {"Group Key: " + key, fmt::format("Batches: 1  Memory Usage: {}kB", memory)};
    // Replaces the whole head instead of calling common_head, because the structured forms call
    // the node "Aggregate" and give the strategy separately, ahead of Parent Relationship. The
    // text form joins the two into "HashAggregate".
    n.head = {{"Node Type", text("Aggregate")},
              {"Strategy", text("Hashed")},
              {"Partial Mode", text("Simple")}};
    n.details = {{"Group Key", list({key})},
                 {"Planned Partitions", number("0")},
                 {"HashAgg Batches", number("1")},
                 {"Peak Memory Usage", number(fmt::format("{}", memory))},
                 {"Disk Usage", number("0")}};
    n.width = 19;
    // The time grows with the rows read, while the node's own rows are the groups.
    roll_up(n, nodes_[child].actual_rows * 0.00005, groups);
    n.actual_startup = n.actual_total * 0.99;
    n.startup_cost = n.total_cost * 0.99;
  }

  void finish_limit(std::size_t id, std::size_t child) {
    Node& n = nodes_[id];
    n.children = {child};
    nodes_[child].relationship = "Outer";
    n.text_type = "Limit";
    common_head(n, "Limit");
    n.width = nodes_[child].width;
    // Called for the rows, the estimate and the buffers. The cost and total time it works out are
    // replaced below by the child's figures plus a small share for the Limit.
    roll_up(n, 0.001, std::min(100.0, nodes_[child].actual_rows));
    n.total_cost = nodes_[child].total_cost + 0.25;
    n.actual_total = nodes_[child].actual_total + 0.002;
    n.actual_startup = nodes_[child].actual_startup + 0.001;
    n.startup_cost = nodes_[child].startup_cost;
  }

  std::size_t target_;
  // The fixed start value makes plans repeatable from one run to the next.
  std::uint64_t state_ = 0x5eed2024ULL;
  std::size_t alias_counter_ = 0;
  std::vector<Node> nodes_;
};

// The figures every structured form prints, in PostgreSQL's order.
std::vector<Property> structured_properties(const Node& n) {
  // The head comes first and Parent Relationship directly after it, which is why an aggregate's
  // strategy has to be in the head and not among the ids.
  std::vector<Property> props = n.head;
  if (!n.relationship.empty()) props.push_back({"Parent Relationship", text(n.relationship)});
  props.push_back({"Parallel Aware", boolean(false)});
  props.push_back({"Async Capable", boolean(false)});
  props.insert(props.end(), n.ids.begin(), n.ids.end());
  props.push_back({"Startup Cost", number(fmt::format("{:.2f}", n.startup_cost))});
  props.push_back({"Total Cost", number(fmt::format("{:.2f}", n.total_cost))});
  props.push_back({"Plan Rows", number(fmt::format("{:.0f}", n.plan_rows))});
  props.push_back({"Plan Width", number(fmt::format("{}", n.width))});
  props.push_back({"Actual Startup Time", number(fmt::format("{:.3f}", n.actual_startup))});
  props.push_back({"Actual Total Time", number(fmt::format("{:.3f}", n.actual_total))});
  props.push_back({"Actual Rows", number(fmt::format("{:.0f}", n.actual_rows))});
  props.push_back({"Actual Loops", number(fmt::format("{:.0f}", n.loops))});
  // Node-specific details are placed between the run-time figures and the block counts, so the
  // buffers stay at the end of every node.
  props.insert(props.end(), n.details.begin(), n.details.end());
  const auto count = [](std::uint64_t v) { return number(fmt::format("{}", v)); };
  props.push_back({"Shared Hit Blocks", count(n.buffers.shared_hit)});
  props.push_back({"Shared Read Blocks", count(n.buffers.shared_read)});
  props.push_back({"Shared Dirtied Blocks", count(0)});
  props.push_back({"Shared Written Blocks", count(0)});
  props.push_back({"Local Hit Blocks", count(0)});
  props.push_back({"Local Read Blocks", count(0)});
  props.push_back({"Local Dirtied Blocks", count(0)});
  props.push_back({"Local Written Blocks", count(0)});
  props.push_back({"Temp Read Blocks", count(n.buffers.temp_read)});
  props.push_back({"Temp Written Blocks", count(n.buffers.temp_written)});
  // The six timing keys appear together or not at all. A present value of 0 still prints them,
  // unlike in the text form, which then leaves its line out.
  if (n.shared_read_ms) {
    const auto ms = [](double v) { return number(fmt::format("{:.3f}", v)); };
    props.push_back({"Shared I/O Read Time", ms(*n.shared_read_ms)});
    props.push_back({"Shared I/O Write Time", ms(0)});
    props.push_back({"Local I/O Read Time", ms(0)});
    props.push_back({"Local I/O Write Time", ms(0)});
    props.push_back({"Temp I/O Read Time", ms(0)});
    props.push_back({"Temp I/O Write Time", ms(0)});
  }
  return props;
}

// Uses the same ten keys in the same order as a node's buffers. The 231 hits and 4 reads are also
// written out in text_plan, so a change here needs one there.
std::vector<Property> planning_buffers() {
  return {{"Shared Hit Blocks", number("231")},   {"Shared Read Blocks", number("4")},
          {"Shared Dirtied Blocks", number("0")}, {"Shared Written Blocks", number("0")},
          {"Local Hit Blocks", number("0")},      {"Local Read Blocks", number("0")},
          {"Local Dirtied Blocks", number("0")},  {"Local Written Blocks", number("0")},
          {"Temp Read Blocks", number("0")},      {"Temp Written Blocks", number("0")}};
}

constexpr double PLANNING_MS = 2.417;

// The root's total plus a fixed 0.35 ms, so execution never appears shorter than the plan it ran.
// The tree must have a root.
double execution_ms(const std::vector<Node>& nodes) { return nodes.front().actual_total + 0.35; }

// Lists only the counters above zero and returns an empty string when there are none, so the
// caller can drop the line. With 12 shared hits and 5 temp blocks written it gives "Buffers:
// shared hit=12, temp written=5".
std::string buffers_line(const BufferCounts& b) {
  std::string line;
  if (b.shared_hit > 0 || b.shared_read > 0) {
    line += "shared";
    if (b.shared_hit > 0) line += fmt::format(" hit={}", b.shared_hit);
    if (b.shared_read > 0) line += fmt::format(" read={}", b.shared_read);
  }
  if (b.temp_read > 0 || b.temp_written > 0) {
    if (!line.empty()) line += ", ";
    line += "temp";
    if (b.temp_read > 0) line += fmt::format(" read={}", b.temp_read);
    if (b.temp_written > 0) line += fmt::format(" written={}", b.temp_written);
  }
  return line.empty() ? line : "Buffers: " + line;
}

// Returns the string with its surrounding quotes. Only quotes and backslashes are escaped, which
// is enough for the generated names and conditions, since they contain no control characters.
std::string json_escaped(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Needed for conditions such as "(id <= 1500)", whose "<" would otherwise open a tag. Quotes can
// stay, because the result is used as element content and not in an attribute.
std::string xml_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

// Element names can contain neither spaces nor slashes, so "Shared I/O Read Time" becomes
// "Shared-I-O-Read-Time".
std::string xml_tag(std::string_view key) {
  std::string tag(key);
  std::replace(tag.begin(), tag.end(), ' ', '-');
  std::replace(tag.begin(), tag.end(), '/', '-');
  return tag;
}

// Walks the tree depth first without recursion: `open` is called for a node
// with its depth, `close` after its last child.
template <typename Open, typename Close>
void walk(const std::vector<Node>& nodes, Open&& open, Close&& close) {
  struct Frame {
    std::size_t id;
    std::size_t next_child;
  };
  // The stack holds the path from the root to the current node, so its size gives the depth. A
  // root with leaf children a and b is visited as open root, open a, close a, open b, close b,
  // close root.
  std::vector<Frame> stack{{0, 0}};
  open(0, 0, true);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Node& n = nodes[top.id];
    if (top.next_child < n.children.size()) {
      const std::size_t child = n.children[top.next_child];
      const bool first = top.next_child == 0;
      // Moves on before the push, because push_back may reallocate the stack and leave `top`
      // dangling. The child's index has been copied for the same reason.
      ++top.next_child;
      // The new node isn't on the stack yet, so the size equals the number of its ancestors.
      // `first` lets a writer open the list of children exactly once.
      open(child, stack.size(), first);
      stack.push_back({child, 0});
    } else {
      close(top.id, stack.size() - 1);
      stack.pop_back();
    }
  }
}

// Writes one property per line and no comma after the last. A caller that has more keys to add
// must put that comma in itself, as json_plan does before "Plans".
void write_json_properties(std::string& out, const std::vector<Property>& props,
                           std::size_t indent) {
  const std::string pad(indent, ' ');
  for (std::size_t i = 0; i < props.size(); ++i) {
    const auto& [key, value] = props[i];
    out += pad + json_escaped(key) + ": ";
    if (value.kind == Value::Kind::text) {
      out += json_escaped(value.text);
    } else if (value.kind == Value::Kind::list) {
      out += '[';
      for (std::size_t j = 0; j < value.items.size(); ++j) {
        if (j > 0) out += ", ";
        out += json_escaped(value.items[j]);
      }
      out += ']';
    } else {
      out += value.text;
    }
    if (i + 1 < props.size()) out += ',';
    out += '\n';
  }
}

// With `dash_first` the first key follows a "- " that starts two columns further left, which marks
// a new list entry and keeps all keys in one column. The indent must then be at least 2.
void write_yaml_properties(std::string& out, const std::vector<Property>& props, std::size_t indent,
                           bool dash_first) {
  for (std::size_t i = 0; i < props.size(); ++i) {
    const auto& [key, value] = props[i];
    if (i == 0 && dash_first) {
      out += std::string(indent - 2, ' ') + "- ";
    } else {
      out += std::string(indent, ' ');
    }
    out += key + ": ";
    if (value.kind == Value::Kind::text) {
      // Strings use the JSON quoting, since a double-quoted YAML scalar understands the same two
      // escapes. This keeps colons and brackets in conditions from being read as syntax.
      out += json_escaped(value.text);
    } else if (value.kind == Value::Kind::list) {
      for (const auto& item : value.items) {
        // The line break comes before each item, because the key's line is still open and the
        // final line break below ends the last item.
        out += '\n' + std::string(indent + 2, ' ') + "- " + json_escaped(item);
      }
    } else {
      out += value.text;
    }
    out += '\n';
  }
}

void write_xml_properties(std::string& out, const std::vector<Property>& props,
                          std::size_t indent) {
  const std::string pad(indent, ' ');
  for (const auto& [key, value] : props) {
    const std::string tag = xml_tag(key);
    // A list becomes a parent element with one Item per entry, while other kinds fit on one line.
    if (value.kind == Value::Kind::list) {
      out += pad + "<" + tag + ">\n";
      for (const auto& item : value.items) {
        out += pad + "  <Item>" + xml_escaped(item) + "</Item>\n";
      }
      out += pad + "</" + tag + ">\n";
    } else {
      out += pad + "<" + tag + ">" + xml_escaped(value.text) + "</" + tag + ">\n";
    }
  }
}

std::string text_plan(const std::vector<Node>& tree) {
  std::string out;
  // A rough size per node that saves repeated reallocation. It sets no limit, and the same goes
  // for the reserves in the other writers.
  out.reserve(tree.size() * 260);
  // A node's properties and children sit six columns right of its arrow;
  // the root has no arrow and indents them by two.
  std::vector<std::size_t> body_indent(tree.size(), 0);
  walk(
      tree,
      [&](std::size_t id, std::size_t depth, bool) {
        const Node& n = tree[id];
        std::size_t body = 2;
        if (depth > 0) {
          // The parent's body indent is where this arrow goes.
          const std::size_t arrow = body_indent[id];
          out += std::string(arrow, ' ') + "->  ";
          body = arrow + 6;
        }
        out += n.text_type;
        if (!n.text_target.empty()) out += ' ' + n.text_target;
        out += fmt::format("  (cost={:.2f}..{:.2f} rows={:.0f} width={}) ", n.startup_cost,
                           n.total_cost, n.plan_rows, n.width);
        out += fmt::format("(actual time={:.3f}..{:.3f} rows={:.0f} loops={:.0f})\n",
                           n.actual_startup, n.actual_total, n.actual_rows, n.loops);
        const std::string pad(body, ' ');
        for (const auto& line : n.text_lines) out += pad + line + '\n';
        const std::string buffers = buffers_line(n.buffers);
        if (!buffers.empty()) out += pad + buffers + '\n';
        // A measured time of zero prints no line, while the structured forms still show the key.
        if (n.shared_read_ms && *n.shared_read_ms > 0) {
          out += fmt::format("{}I/O Timings: shared read={:.3f}\n", pad, *n.shared_read_ms);
        }
        for (std::size_t c : n.children) body_indent[c] = body;
      },
      [](std::size_t, std::size_t) {});
  out += "Planning:\n  Buffers: shared hit=231 read=4\n";
  out += fmt::format("Planning Time: {:.3f} ms\n", PLANNING_MS);
  out += fmt::format("Execution Time: {:.3f} ms\n", execution_ms(tree));
  return out;
}

std::string json_plan(const std::vector<Node>& tree) {
  std::string out = "[\n  {\n    \"Plan\": {\n";
  out.reserve(tree.size() * 1400);
  // A node's keys sit four columns right of its parent's: "Plans" opens at
  // the parent's keys, each child object two columns further in.
  walk(
      tree,
      [&](std::size_t id, std::size_t depth, bool first) {
        const Node& n = tree[id];
        // The root's keys are at column 6. At depth 1 the keys are at 10, the "Plans" key at 6 and
        // the opening brace at 8.
        const std::size_t indent = 6 + 4 * depth;
        if (depth > 0) {
          if (first) {
            out += std::string(indent - 4, ' ') + "\"Plans\": [\n";
          } else {
            // A node's closing brace is written by whatever follows it: here by the next sibling,
            // and for a last child by the parent's close step. That way a comma is put only
            // between siblings.
            out += std::string(indent - 2, ' ') + "},\n";
          }
          out += std::string(indent - 2, ' ') + "{\n";
        }
        write_json_properties(out, structured_properties(n), indent);
        if (!n.children.empty()) {
          // The last property ended without a comma because the writer took it for the end. With
          // children still to come, the line break is taken back and the comma added before
          // "Plans".
          out.pop_back();
          out += ",\n";
        }
      },
      [&](std::size_t id, std::size_t depth) {
        // A leaf opened no array, so there is nothing to close here.
        if (tree[id].children.empty()) return;
        const std::size_t indent = 6 + 4 * depth;
        out += std::string(indent + 2, ' ') + "}\n";
        out += std::string(indent, ' ') + "]\n";
      });
  out += "    },\n    \"Planning\": {\n";
  write_json_properties(out, planning_buffers(), 6);
  out += "    },\n";
  out += fmt::format("    \"Planning Time\": {:.3f},\n", PLANNING_MS);
  out += "    \"Triggers\": [\n    ],\n";
  out += fmt::format("    \"Execution Time\": {:.3f}\n  }}\n]\n", execution_ms(tree));
  return out;
}

// An Append over `children` Seq Scans, as a table of that many partitions
// prints: each scan filtered on the partition's key, with its buffers and its
// read time, the figures varying from partition to partition.
std::vector<Node> dense_tree(std::size_t children) {
  // Sized once for the Append and all its scans, so the reference to element 0 stays valid while
  // the loop fills the others.
  std::vector<Node> tree(children + 1);
  std::uint64_t state = 0x9a27f10aULL;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  Node& append = tree[0];
  append.text_type = "Append";
  append.head = {{"Node Type", text("Append")}};
  append.width = 24;
  // Has to hold a value before the loop, which adds each scan's read time to it through a
  // dereference.
  append.shared_read_ms = 0.0;
  for (std::size_t i = 1; i <= children; ++i) {
    Node& n = tree[i];
    const std::string partition = fmt::format("measurements_p{:06d}", i);
    const std::string alias = fmt::format("measurements_{}", i);
    const std::string filter = fmt::format("(device_id = {})", next() % 100000);
    const double rows = static_cast<double>(next() % 40);
    const double removed = static_cast<double>(200 + next() % 20000);
    n.text_type = "Seq Scan";
    n.text_target = fmt::format("on {} {}", partition, alias);
    n.text_lines = {"Filter: " + filter, fmt::format("Rows Removed by Filter: {:.0f}", removed)};
    n.head = {{"Node Type", text("Seq Scan")}};
    n.relationship = "Member";
    n.ids = {{"Relation Name", text(partition)}, {"Alias", text(alias)}};
    n.details = {{"Filter", text(filter)},
                 {"Rows Removed by Filter", number(fmt::format("{:.0f}", removed))}};
    n.width = 24;
    n.plan_rows = std::max(1.0, rows + static_cast<double>(next() % 8));
    n.total_cost = (rows + removed) * 0.0125 + static_cast<double>(next() % 300) / 100;
    n.actual_rows = rows;
    n.actual_total = (rows + removed) * 0.00004 + static_cast<double>(next() % 1000) / 1000;
    n.actual_startup = n.actual_total * static_cast<double>(next() % 100) / 100;
    n.buffers.shared_hit = static_cast<std::uint64_t>(removed / 60) + next() % 20;
    n.buffers.shared_read = next() % 8;
    // Charges 5 to 204 microseconds per block, divided by 1000 to give milliseconds: 4 blocks at
    // 100 come to 0.4 ms. Without any blocks read, the time is present but 0.
    n.shared_read_ms = static_cast<double>(n.buffers.shared_read * (5 + next() % 200)) / 1000;
    append.children.push_back(i);
    // The Append's figures are plain sums over its scans, which each run once, so no loop count is
    // needed.
    append.buffers += n.buffers;
    append.total_cost += n.total_cost;
    append.plan_rows += n.plan_rows;
    append.actual_rows += n.actual_rows;
    append.actual_total += n.actual_total;
    *append.shared_read_ms += *n.shared_read_ms;
  }
  // With no children there is no tree[1] to read, and the lone Append starts at 0.
  append.actual_startup = children > 0 ? tree[1].actual_startup : 0;
  return tree;
}

}  // namespace

// Counts below 5 give a tree of 5 nodes, the smallest that Generator builds. The same holds for
// the JSON, YAML and XML forms.
std::string generate_text_plan(std::size_t nodes) { return text_plan(Generator(nodes).build()); }

std::string generate_json_plan(std::size_t nodes) { return json_plan(Generator(nodes).build()); }

// Takes the number of scans, not of nodes. Zero is allowed and prints a single Append.
std::string generate_dense_text_plan(std::size_t children) {
  return text_plan(dense_tree(children));
}

std::string generate_dense_json_plan(std::size_t children) {
  return json_plan(dense_tree(children));
}

std::string generate_yaml_plan(std::size_t nodes) {
  const std::vector<Node> tree = Generator(nodes).build();
  std::string out = "- Plan: \n";
  out.reserve(tree.size() * 1000);
  walk(
      tree,
      [&](std::size_t id, std::size_t depth, bool first) {
        const Node& n = tree[id];
        const std::size_t indent = 4 + 4 * depth;
        // The first child writes the "Plans" key in its parent's key column. Nothing has to be
        // closed afterwards, since YAML ends a list by its indentation, so the close step is
        // empty.
        if (depth > 0 && first) out += std::string(indent - 4, ' ') + "Plans: \n";
        write_yaml_properties(out, structured_properties(n), indent, depth > 0);
      },
      [](std::size_t, std::size_t) {});
  out += "  Planning: \n";
  write_yaml_properties(out, planning_buffers(), 4, false);
  out += fmt::format("  Planning Time: {:.3f}\n", PLANNING_MS);
  out += "  Triggers: \n";
  out += fmt::format("  Execution Time: {:.3f}\n", execution_ms(tree));
  return out;
}

std::string generate_xml_plan(std::size_t nodes) {
  const std::vector<Node> tree = Generator(nodes).build();
  std::string out = "<explain xmlns=\"http://www.postgresql.org/2009/explain\">\n  <Query>\n";
  out.reserve(tree.size() * 1700);
  walk(
      tree,
      [&](std::size_t id, std::size_t depth, bool first) {
        const Node& n = tree[id];
        const std::size_t indent = 6 + 4 * depth;
        // The first child opens the shared Plans element in its parent's property column, and each
        // child then gets a Plan element two columns further in.
        if (depth > 0 && first) out += std::string(indent - 4, ' ') + "<Plans>\n";
        out += std::string(indent - 2, ' ') + "<Plan>\n";
        write_xml_properties(out, structured_properties(n), indent);
      },
      [&](std::size_t id, std::size_t depth) {
        const Node& n = tree[id];
        const std::size_t indent = 6 + 4 * depth;
        // Runs after the last child has closed, so Plans ends before the Plan around it. A leaf
        // opened no Plans and closes only its own element.
        if (!n.children.empty()) out += std::string(indent, ' ') + "</Plans>\n";
        out += std::string(indent - 2, ' ') + "</Plan>\n";
      });
  out += "    <Planning>\n";
  write_xml_properties(out, planning_buffers(), 6);
  out += "    </Planning>\n";
  out += fmt::format("    <Planning-Time>{:.3f}</Planning-Time>\n", PLANNING_MS);
  out += "    <Triggers>\n    </Triggers>\n";
  out += fmt::format("    <Execution-Time>{:.3f}</Execution-Time>\n", execution_ms(tree));
  out += "  </Query>\n</explain>\n";
  return out;
}

}  // namespace trob::bench
