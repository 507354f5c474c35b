#!/usr/bin/python3
"""zorhost's CSV pipeline against pandas and DuckDB, and against reading the file alone.

Writes random dates (years 1900 to 2100, days 1 to 28, whole hours, minutes
and seconds) as CSV files of 3 and 6 columns, and the 3 columns again with
every field quoted ("2000","1","1"), then times, on the same file and
machine, in one run:

  pandas     read_csv, then datetime64 arithmetic to the serial day numbers
             (timed inside its own process from before read_csv to the last
             value: the import of pandas and any output are not counted)
  duckdb     read_csv, then make_date and date_diff to the serial day
             numbers, into a table in memory, on every core (timed inside
             its own Node.js process around that one statement); only with
             --duckdb DIR, where npm has installed @duckdb/node-api:
               npm install --prefix DIR @duckdb/node-api
  zorhost    zorhost MODULE --csv FILE > /dev/null, the whole process, on
             every core it may use and on one (--core, 0 unless told; the
             child is pinned before it starts zorhost, as taskset -c CORE
             would be, without a process more to count)
  cat        cat FILE > /dev/null: the cost of reading the file at all

and reports the ratios, best of --repeat runs each, with the file in the
page cache; the quoted file's row also gives its time over the unquoted
file's, on one core. It then measures zorhost's peak RSS (/usr/bin/time -v)
at --rows and at --rss-rows rows. Needs Debian's python3-pandas and time;
the files are deleted at the end.

  bench/csv_pipeline.py build/host/cli/zorhost build/src/tembrax.so --duckdb /tmp/duckdb
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

PANDAS_RUN = r"""
import sys, time
import numpy as np
import pandas as pd
path, columns = sys.argv[1], int(sys.argv[2])
start = time.perf_counter()
frame = pd.read_csv(path, header=None)
y, mo, d = (frame[c].to_numpy(np.int64) for c in range(3))
months = ((y - 1970) * 12 + (mo - 1)).astype("datetime64[M]")
days = months.astype("datetime64[D]").astype(np.int64) + (d - 1)
serial = days.astype(np.float64) + 719529.0  # 1970-01-01 is day 719529
if columns == 6:
    h, mi, s = (frame[c].to_numpy(np.float64) for c in range(3, 6))
    serial = serial + (mi * 60 + h * 3600 + s) * (1 / 86400)
elapsed = time.perf_counter() - start
assert len(serial) > 0
print(elapsed)
"""

DUCKDB_RUN = r"""
const [dir, path, columns] = process.argv.slice(1);
const { DuckDBInstance } = require(dir + "/node_modules/@duckdb/node-api");
(async () => {
  const connection = await (await DuckDBInstance.create(":memory:")).connect();
  const names = ["y", "mo", "d", "h", "mi", "s"].slice(0, Number(columns));
  const types = names.map((n) => `'${n}': 'BIGINT'`).join(", ");
  let serial = "date_diff('day', DATE '1970-01-01', make_date(y, mo, d)) + 719529.0";
  if (columns === "6") serial += " + (mi * 60 + h * 3600 + s) * (1 / 86400)";
  const start = process.hrtime.bigint();
  await connection.run(`CREATE TABLE serial AS SELECT ${serial} AS day FROM read_csv('${path}', ` +
                       `header = false, columns = {${types}})`);
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  const rows = (await connection.runAndReadAll("SELECT count(*) FROM serial")).getRows()[0][0];
  if (!(rows > 0)) throw new Error("no rows");
  console.log(elapsed);
})();
"""


def write_dates(path, rows, columns, seed, quoted=False):
    random = np.random.default_rng(seed)
    chunk = 1_000_000
    with open(path, "w") as out:
        for first in range(0, rows, chunk):
            n = min(chunk, rows - first)
            fields = [random.integers(1900, 2101, n), random.integers(1, 13, n),
                      random.integers(1, 29, n)]
            if columns == 6:
                fields += [random.integers(0, 24, n), random.integers(0, 60, n),
                           random.integers(0, 60, n)]
            line = ",".join(['"%d"' if quoted else "%d"] * columns) + "\n"
            out.write("".join(line % t for t in zip(*(f.tolist() for f in fields))))


def timed(command, **kwargs):
    start = time.perf_counter()
    subprocess.run(command, check=True, **kwargs)
    return time.perf_counter() - start


def best(repeat, run):
    return min(run() for _ in range(repeat))


def peak_rss_mib(command):
    result = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    return kib / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("zorhost")
    parser.add_argument("module")
    parser.add_argument("--rows", type=int, default=10**7)
    parser.add_argument("--rss-rows", type=int, default=10**8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", default=None, help="where the files go (default: a new temporary directory)")
    parser.add_argument("--duckdb", default=None, help="where npm installed @duckdb/node-api")
    parser.add_argument("--core", type=int, default=0, help="the core of the one-core runs")
    args = parser.parse_args()
    zorhost = os.path.abspath(args.zorhost)
    module = os.path.abspath(args.module)
    work = tempfile.mkdtemp(prefix="csv_pipeline.", dir=args.dir)
    devnull = subprocess.DEVNULL
    print(f"{os.cpu_count()} cores; {args.rows} rows; best of {args.repeat}")
    print("| case | pandas | duckdb | zorhost, all cores | zorhost, one core | cat | "
          "pandas / all cores | duckdb / all cores | pandas / one core | all cores / cat | one core / cat |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    one_core = {}
    try:
        for columns, quoted in ((3, False), (3, True), (6, False)):
            path = os.path.join(work, f"dates{columns}{'q' if quoted else ''}.csv")
            write_dates(path, args.rows, columns, seed=columns, quoted=quoted)
            size = os.path.getsize(path) / 2**20
            zor = [zorhost, module, "--csv", path]
            cat = best(args.repeat, lambda: timed(["cat", path], stdout=devnull))
            pandas = best(args.repeat, lambda: float(subprocess.run(
                [sys.executable, "-c", PANDAS_RUN, path, str(columns)], check=True,
                capture_output=True, text=True).stdout))
            duckdb = None
            if args.duckdb:
                duckdb = best(args.repeat, lambda: float(subprocess.run(
                    ["node", "-e", DUCKDB_RUN, os.path.abspath(args.duckdb), path, str(columns)],
                    check=True, capture_output=True, text=True).stdout))
            every = best(args.repeat, lambda: timed(zor, stdout=devnull))
            # Pinned in the child before it runs zorhost, not by taskset: a
            # process more to start would count against zorhost alone.
            one = best(args.repeat, lambda: timed(
                zor, stdout=devnull, preexec_fn=lambda: os.sched_setaffinity(0, {args.core})))
            one_core[(columns, quoted)] = one
            duck = (f"{duckdb:.3f} s", f"{duckdb / every:.1f}") if duckdb else ("-", "-")
            name = f"{columns} columns{', quoted' if quoted else ''}, {size:.0f} MiB"
            print(f"| {name} | {pandas:.3f} s | {duck[0]} | {every:.4f} s | "
                  f"{one:.4f} s | {cat:.4f} s | {pandas / every:.1f} | {duck[1]} | "
                  f"{pandas / one:.1f} | {every / cat:.1f} | {one / cat:.1f} |", flush=True)
            if quoted:
                print(f"quoted / unquoted, one core: {one / one_core[(columns, False)]:.2f}",
                      flush=True)
            if columns == 3 and not quoted:
                rss = peak_rss_mib(zor)
                print(f"peak RSS, {args.rows} rows, 3 columns: {rss:.1f} MiB", flush=True)
                # The larger file is the same lines again and again.
                times = max(1, args.rss_rows // args.rows)
                big = os.path.join(work, "big.csv")
                with open(big, "wb") as out:
                    for _ in range(times):
                        with open(path, "rb") as part:
                            shutil.copyfileobj(part, out, 1 << 24)
                rss = peak_rss_mib([zorhost, module, "--csv", big])
                print(f"peak RSS, {times * args.rows} rows, 3 columns: {rss:.1f} MiB", flush=True)
                os.remove(big)
            os.remove(path)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
