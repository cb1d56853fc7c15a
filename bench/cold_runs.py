#!/usr/bin/env python3
"""Times trob the way a user runs it: one fresh process per measurement.

Every measurement is paired, in the same round, with a reference process on
the same input (Python's json.load of the same plan, a line count of the same
text, ...), because the machine is shared and only ratios taken side by side
mean much. Each pair runs --rounds times; the median of each column is shown.

    bench/cold_runs.py [--build DIR] [--base DIR ...] [--rounds N] [--only NAME ...]

With --base, every trob measurement is also taken with the trob of each
other build directory given in the same round, so that a change is weighed
against what it changes on the same machine at the same moment.

The build directory must hold src/trob, bench/generate_plan and bench/parse_sql
(configure with -DTROB_BUILD_BENCH=ON, the default).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_once(argv):
    """Wall seconds and peak resident MB of one process; its exit status.

    The peak comes from /usr/bin/time: a child forked from this interpreter
    would count the interpreter's own pages in its peak. It reports KiB; the
    peak is given in MB of 10^6 bytes, as the input sizes are, so that the
    two divide into a true ratio."""
    with tempfile.NamedTemporaryFile("r") as peak_file:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file.name, *argv],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        lines = [line for line in peak_file.read().splitlines() if line.strip().isdigit()]
    peak_kb = int(lines[-1]) if lines else 0
    return seconds, peak_kb * 1024 / 1e6, proc.returncode, proc.stderr.decode(errors="replace")


def measure(argv, ok=(0, 2)):
    seconds, peak, code, err = run_once(argv)
    if code not in ok:
        sys.exit(f"{' '.join(argv)} failed with status {code}:\n{err}")
    return seconds, peak


def size_mb(path):
    return os.path.getsize(path) / 1e6


class Bench:
    def __init__(self, build, rounds, tmp, bases=()):
        self.trob = os.path.join(build, "src", "trob")
        self.bases = [os.path.join(base, "src", "trob") for base in bases]
        self.generate = os.path.join(build, "bench", "generate_plan")
        self.parse_sql = os.path.join(build, "bench", "parse_sql")
        self.rounds = rounds
        self.tmp = tmp

    def path(self, name):
        return os.path.join(self.tmp, name)

    def generated(self, nodes, form):
        path = self.path(f"plan-{nodes}.{form}")
        if not os.path.exists(path):
            with open(path, "wb") as out:
                subprocess.run([self.generate, str(nodes), form], stdout=out, check=True)
        return path

    def nodes_for_json_mb(self, mb):
        probe = self.generated(10000, "json")
        return int(mb * 1e6 * 10000 / os.path.getsize(probe))

    def nodes_for_text_mb(self, mb):
        probe = self.generated(10000, "text")
        return int(mb * 1e6 * 10000 / os.path.getsize(probe))

    def nodes_for_mb(self, mb, form):
        """The node count (for the dense forms, children) that gives about
        `mb` of a plan in `form`."""
        probe = self.generated(10000, form)
        return int(mb * 1e6 * 10000 / os.path.getsize(probe))

    def paired(self, commands, ok=(0, 2)):
        """Runs each command once per round, in order; medians of seconds and peak MB.

        With base builds, each trob command is run beside the same command
        with each base's trob, named with " (base)", " (base 2)" and so on.
        The builds of one command take turns at going first: the process that
        follows a large one (the reference, or another command) often runs
        slower, and a fixed order would charge that to one build alone."""
        groups = []
        for name, argv in commands:
            group = [(name, argv)]
            if self.bases and argv and argv[0] == self.trob:
                for i, base in enumerate(self.bases):
                    group.append((f"{name} {base_label(i)}", [base, *argv[1:]]))
            groups.append(group)
        results = {name: ([], []) for group in groups for name, _ in group}
        for round_number in range(self.rounds):
            for group in groups:
                turn = round_number % len(group)
                for name, argv in group[turn:] + group[:turn]:
                    seconds, peak = measure(argv, ok)
                    results[name][0].append(seconds)
                    results[name][1].append(peak)
        return {name: (statistics.median(s), statistics.median(p))
                for name, (s, p) in results.items()}


def base_label(i):
    return "(base)" if i == 0 else f"(base {i + 1})"


def py(code, *args):
    return [sys.executable, "-c", code, *args]


JSON_LOAD = "import json,sys\nwith open(sys.argv[1], 'rb') as f: json.load(f)"
COUNT_LINES = "import sys\nwith open(sys.argv[1], 'rb') as f: sum(1 for _ in f)"
# What an anonymizer must at least do: find every quoted literal and map each
# distinct one to a stable placeholder.
REPLACE_LITERALS = (
    "import re,sys\n"
    "seen = {}\n"
    "text = open(sys.argv[1], encoding='utf-8').read()\n"
    "out = re.sub(r\"'(?:[^']|'')*'\", lambda m: seen.setdefault(m.group(0), "
    "\"'v%d'\" % len(seen)), text)\n"
    "sys.stdout.write(out)\n"
)


def row(label, seconds, peak, input_mb=None, extra=""):
    parts = [f"{label:<34}", f"{seconds:8.3f} s", f"{peak:8.1f} MB"]
    if input_mb is not None:
        parts.append(f"{input_mb / seconds if seconds else 0:8.1f} MB/s")
        parts.append(f"{peak / input_mb if input_mb else 0:6.2f}x size")
    print("  ".join(parts) + (f"  {extra}" if extra else ""))


def against_json_load(b, path, label):
    """-o json and -o report on a JSON plan, each beside json.load of it."""
    mb = size_mb(path)
    r = b.paired([
        ("json.load", py(JSON_LOAD, path)),
        ("trob -o json", [b.trob, "-o", "json", path]),
        ("trob -o report", [b.trob, "-o", "report", path]),
    ])
    ref = r["json.load"][0]
    print(f"{label}: {mb:.1f} MB")
    for name, (seconds, peak) in r.items():
        row(name, seconds, peak, mb, "" if name == "json.load" else f"ratio {seconds / ref:.2f}")
    return r


def goal_json(b):
    print("== JSON plan of about 50 MB: trob against Python's json.load")
    return against_json_load(b, b.generated(b.nodes_for_json_mb(50), "json"), "input")


def goal_text(b):
    print("== Text plan of about 40 MB, and a dense COSTS OFF Append of 200k members")
    path = b.generated(b.nodes_for_text_mb(40), "text")
    mb = size_mb(path)
    dense = b.path("dense.txt")
    with open(dense, "w") as out:
        out.write("Append\n")
        for i in range(200000):
            out.write(f"  ->  Seq Scan on part_{i:06d} p_{i}\n")
    dense_mb = size_mb(dense)
    r = b.paired([
        ("line count (40 MB)", py(COUNT_LINES, path)),
        ("trob -o report (40 MB)", [b.trob, "-o", "report", path]),
        ("trob -o json (40 MB)", [b.trob, "-o", "json", path]),
        ("line count (dense)", py(COUNT_LINES, dense)),
        ("trob -o report (dense)", [b.trob, "-o", "report", dense]),
        ("trob -o json (dense)", [b.trob, "-o", "json", dense]),
    ])
    print(f"input {mb:.1f} MB; dense {dense_mb:.1f} MB")
    for name, (seconds, peak) in r.items():
        row(name, seconds, peak, dense_mb if "dense" in name else mb)


def goal_dense(b):
    print("== Dense plans: an Append of Seq Scans, as a table of many partitions prints")
    children = b.nodes_for_mb(50, "dense-json")
    against_json_load(b, b.generated(children, "dense-json"), f"JSON of {children} children")
    for children in (10000, 200000):
        path = b.generated(children, "dense-text")
        mb = size_mb(path)
        r = b.paired([
            ("line count", py(COUNT_LINES, path)),
            ("trob -o report", [b.trob, "-o", "report", path]),
            ("trob -o json", [b.trob, "-o", "json", path]),
        ])
        print(f"text: {mb:.1f} MB, {children} children")
        for name, (seconds, peak) in r.items():
            label, _, build = name.partition(" (")
            report = r.get("trob -o report" + (f" ({build}" if build else ""))
            extra = (f"{seconds / report[0]:.2f}x the report"
                     if label == "trob -o json" and report else "")
            row(name, seconds, peak, mb, extra)


def goal_forms(b):
    print("== The same plan in YAML and XML against JSON")
    nodes = b.nodes_for_json_mb(50)
    paths = {form: b.generated(nodes, form) for form in ("json", "yaml", "xml")}
    r = b.paired([(form, [b.trob, "-o", "json", p]) for form, p in paths.items()])
    for name, (seconds, peak) in r.items():
        form, _, label = name.partition(" ")
        json_seconds = r[f"json {label}".strip()][0]
        row(f"trob -o json ({name})", seconds, peak, size_mb(paths[form]),
            f"{seconds / json_seconds:.2f}x the JSON time")


def goal_anonymize(b):
    print("== Anonymizer: a million distinct literals")
    path = b.path("literals.txt")
    with open(path, "w") as out:
        out.write("Append  (cost=0.00..1.00 rows=1 width=4)\n")
        for i in range(250000):
            out.write(f"  ->  Seq Scan on orders o_{i}  (cost=0.00..1.00 rows=1 width=4)\n")
            conds = " OR ".join(f"(note = 'value {4 * i + k:07d}'::text)" for k in range(4))
            out.write(f"        Filter: ({conds})\n")
    mb = size_mb(path)
    r = b.paired([
        ("regex replace of literals", py(REPLACE_LITERALS, path)),
        ("trob anonymize", [b.trob, "anonymize", path]),
    ])
    print(f"input {mb:.1f} MB")
    for name, (seconds, peak) in r.items():
        row(name, seconds, peak, mb)


def goal_start(b):
    print("== Process start on a one-node plan (median of 20)")
    path = b.path("one.txt")
    with open(path, "w") as out:
        out.write("Result  (cost=0.00..0.01 rows=1 width=4) "
                  "(actual time=0.002..0.002 rows=1 loops=1)\n")
    saved = b.rounds
    b.rounds = 20
    r = b.paired([("/bin/true", ["/bin/true"]), ("trob", [b.trob, path])])
    b.rounds = saved
    for name, (seconds, peak) in r.items():
        row(name, seconds, peak)


def shape_conditions(n):
    conds = " AND ".join(f"(c{i % 97} = {i})" for i in range(n))
    return ("text", "Seq Scan on t  (cost=0.00..1.00 rows=1 width=4)\n"
            f"  Filter: ({conds})\n", None)


def shape_siblings(n):
    lines = ["Append  (cost=0.00..1.00 rows=1 width=4)"]
    lines += [f"  ->  Seq Scan on t{i}  (cost=0.00..1.00 rows=1 width=4)" for i in range(n)]
    return ("text", "\n".join(lines) + "\n", None)


def shape_nesting(n):
    head = '{"Node Type": "Result", "Plans": [' * n
    tail = "]}" * n
    return ("json", '[{"Plan": ' + head + '{"Node Type": "Result"}' + tail + "}]", None)


def shape_union(n):
    lines = ["Append  (cost=0.00..1.00 rows=1 width=4)"]
    lines += ["  ->  Result  (cost=0.00..0.01 rows=1 width=4)" for _ in range(n)]
    sql = " UNION ALL ".join(f"SELECT {i}" for i in range(n)) + ";\n"
    return ("text", "\n".join(lines) + "\n", sql)


SHAPES = [
    ("conditions on one line", shape_conditions, 10000),
    ("siblings", shape_siblings, 1000),
    ("nesting levels (JSON)", shape_nesting, 1000),
    ("union branches with --query", shape_union, 100),
]


def goal_shapes(b):
    print("== Pathological shapes at 1x, 10x and 100x (growth near 10 is linear)")
    for label, make, base in SHAPES:
        times = []
        for scale in (1, 10, 100):
            n = base * scale
            form, plan, sql = make(n)
            plan_path = b.path(f"shape.{form}")
            with open(plan_path, "w") as out:
                out.write(plan)
            argv = [b.trob, "-o", "json", plan_path]
            if sql is not None:
                sql_path = b.path("shape.sql")
                with open(sql_path, "w") as out:
                    out.write(sql)
                argv += ["--query", sql_path]
            seconds = [measure(argv, ok=(0, 1, 2, 3, 4))[0] for _ in range(b.rounds)]
            peak = run_once(argv)[1]
            times.append(statistics.median(seconds))
            growth = f"x{times[-1] / times[-2]:.1f}" if len(times) > 1 else ""
            print(f"{label:<30} n={n:<9} {size_mb(plan_path):7.2f} MB  "
                  f"{times[-1]:8.3f} s  {peak:8.1f} MB  {growth}")


def plain_plan(form, size):
    """A plain plan of `size` bytes in `form` (text or yaml): an Append of Seq
    Scan children, each with a Filter, Rows Removed and Buffers line, its last
    line padded with spaces to the size."""
    if form == "text":
        head = "Append  (cost=0.00..1.00 rows=1 width=4) (actual time=0.01..0.02 rows=1 loops=1)\n"
        child = ("  ->  Seq Scan on orders o_{i}  (cost=0.00..1.00 rows=1 width=4) "
                 "(actual time=0.01..0.02 rows=1 loops=1)\n"
                 "        Filter: (customer_id = {i})\n"
                 "        Rows Removed by Filter: 9\n"
                 "        Buffers: shared hit=1\n")
    else:
        head = ("- Plan:\n    Node Type: \"Append\"\n    Total Cost: 1.00\n"
                "    Plan Rows: 1\n    Plans:\n")
        child = ("      - Node Type: \"Seq Scan\"\n        Parent Relationship: \"Member\"\n"
                 "        Relation Name: \"orders\"\n        Alias: \"o_{i}\"\n"
                 "        Total Cost: 1.00\n        Plan Rows: 1\n        Actual Rows: 1\n"
                 "        Filter: \"(customer_id = {i})\"\n"
                 "        Rows Removed by Filter: 9\n        Shared Hit Blocks: 1\n")
    parts = [head]
    total = len(head)
    i = 0
    while True:
        piece = child.format(i=i)
        if total + len(piece) > size:
            break
        parts.append(piece)
        total += len(piece)
        i += 1
    text = "".join(parts)
    return text[:-1] + " " * (size - total) + "\n"


def write(path, text):
    with open(path, "w") as out:
        out.write(text)
    return path


def attack_yaml_flows():
    plan = "- Plan:\n    Node Type: \"Result\"\n"
    for k in range(10):
        plan += f"    Odd {k}: " + "[" * 9990 + "]" * 9990 + "\n"
    return "yaml", plan, []


def attack_long_expression():
    terms = " OR ".join(f"(email = 'user{i:07d}@example.com'::text)" for i in range(200000))
    plan = ("Seq Scan on users  (cost=0.00..1.00 rows=1 width=4)\n"
            f"  Filter: ({terms})\n")
    return "text", plan, ["anonymize"]


ONE_NODE = "Seq Scan on t  (cost=0.00..35.50 rows=2550 width=4)\n  Filter: (a = 1)\n"


def attack_in_list():
    numbers = ", ".join(str(100000 + i) for i in range(200000))
    return "query", f"SELECT * FROM t WHERE a IN ({numbers});\n", []


def attack_statements():
    return "query", "".join(f"SELECT a, b FROM t WHERE a = {i};\n" for i in range(100000)), []


def pg_dump_schema(tables):
    out = ["SET statement_timeout = 0;\nSET client_encoding = 'UTF8';\n"
           "SELECT pg_catalog.set_config('search_path', '', false);\n"]
    for i in range(tables):
        out.append(f"CREATE TABLE public.t_{i} (\n    id integer NOT NULL,\n"
                   f"    customer_id integer,\n    note text\n);\n\n"
                   f"ALTER TABLE public.t_{i} OWNER TO app;\n\n")
    for i in range(tables):
        out.append(f"ALTER TABLE ONLY public.t_{i}\n    ADD CONSTRAINT t_{i}_pkey PRIMARY KEY (id);\n\n"
                   f"CREATE INDEX t_{i}_customer ON public.t_{i} USING btree (customer_id);\n\n")
    return "".join(out)


def attack_schema(tables):
    return lambda: ("schema", pg_dump_schema(tables), [])


ATTACKS = [
    ("YAML: 10 keys of 9990 nested [ ]", attack_yaml_flows),
    ("anonymize: a Filter of 200k terms", attack_long_expression),
    ("--query: IN list of 200k numbers", attack_in_list),
    ("--query: 10^5 statements", attack_statements),
    ("--schema: pg_dump -s, 20k tables", attack_schema(20000)),
    ("--schema: pg_dump -s, 100k tables", attack_schema(100000)),
]


def goal_attacks(b):
    """Inputs shaped to find a library's slow path, each beside a plain plan of
    its size in the same round; the ratios are what a user would notice."""
    print("== Hostile inputs against a plain plan of the same size (each pair in one round)")
    for label, make in ATTACKS:
        kind, text, args = make()
        size = len(text.encode())
        if kind in ("text", "yaml"):
            attack_path = write(b.path(f"attack.{kind}"), text)
            plain_path = write(b.path(f"plain.{kind}"), plain_plan(kind, size))
            attack = [b.trob, *args, attack_path]
            plain = [b.trob, *args, plain_path]
        else:
            # The query or the schema beside a one-node plan, against a plain
            # plan as large as the query or the schema.
            one = write(b.path("one-node.txt"), ONE_NODE)
            given = write(b.path("attack.sql"), text)
            plain_path = write(b.path("plain.text"), plain_plan("text", size))
            option = "--query" if kind == "query" else "--schema"
            attack = [b.trob, option, given, one]
            plain = [b.trob, plain_path]
        commands = [("plain", plain), ("attack", attack)]
        if kind == "query":
            # No reading of the query's tree can take less than the parser
            # library's own scan and parse of it.
            commands.append(("library", [b.parse_sql, given]))
        r = b.paired(commands, ok=(0, 1, 2))
        (ps, pp), (as_, ap) = r["plain"], r["attack"]
        print(f"{label:<36} {size / 1e6:6.2f} MB  plain {ps:7.3f} s {pp:7.1f} MB  "
              f"attack {as_:7.3f} s {ap:7.1f} MB  time x{as_ / ps:.1f}  memory x{ap / pp:.1f}")
        if "library" in r:
            ls, lp = r["library"]
            print(f"{'  the parser library alone':<36} {'':9}  {'':25}  "
                  f"        {ls:7.3f} s {lp:7.1f} MB  time x{ls / ps:.1f}  memory x{lp / pp:.1f}")
        for i in range(len(b.bases)):
            (bps, bpp), (bas, bap) = r[f"plain {base_label(i)}"], r[f"attack {base_label(i)}"]
            print(f"{'  ' + base_label(i):<36} {'':9}  plain {bps:7.3f} s {bpp:7.1f} MB  "
                  f"attack {bas:7.3f} s {bap:7.1f} MB  time x{bas / bps:.1f}  "
                  f"memory x{bap / bpp:.1f}")
        sys.stdout.flush()


GOALS = {
    "json": goal_json,
    "text": goal_text,
    "dense": goal_dense,
    "forms": goal_forms,
    "anonymize": goal_anonymize,
    "start": goal_start,
    "shapes": goal_shapes,
    "attacks": goal_attacks,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--base", action="append", default=[],
                        help="another build directory whose trob runs beside it (repeatable)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-build", action="store_true",
                        help="time the binaries as they are, without building them first")
    parser.add_argument("--only", nargs="*", choices=sorted(GOALS), default=list(GOALS))
    args = parser.parse_args()
    if not args.no_build:
        subprocess.run(["cmake", "--build", args.build, "--target", "trob", "generate_plan",
                        "parse_sql"], check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as tmp:
        b = Bench(args.build, args.rounds, tmp, args.base)
        for name in args.only:
            GOALS[name](b)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
