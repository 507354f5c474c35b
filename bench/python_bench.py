#!/usr/bin/python3
"""The Python package against what numpy and pandas users convert dates with,
and its Dask job by worker count, in one run.

Random dates (years 1900 to 2100, days 1 to 28, whole hours, minutes and
seconds: inside pandas' nanosecond range), --rows of them as float64 arrays
of 3 and of 6 fields, each way timed best of --repeat in this process, and
its time over tembrax.serial_day's:

  tembrax     tembrax.serial_day on the contiguous float64 fields
  pandas      to_datetime from the columns of a DataFrame, then days since
              the epoch plus 719529 (the serial day of 1970-01-01)
  datetime64  numpy: the fields to int64, months since the epoch as
              datetime64[M], to datetime64[D] plus the days; the time of day
              as the module computes it
  numpy sum   the fields added (y + mo + d ...): one pass that reads every
              field and writes one float64 array, the floor in Python

Then the peak memory of one serial_day call beyond its inputs and output,
as tracemalloc sees numpy's allocations (float64 fields and int32 ones).

Then the Dask job of docs/python.md on a distributed.LocalCluster of 1, 2
and 4 worker processes (one thread each) and its speed-up over one worker:

  csv     dask.dataframe.read_csv of --rows dates of 3 fields, map_partitions
          with tembrax.serial_day, and the sum of the result
  arrays  the 6 fields already in the workers' memory (persisted dask
          arrays), map_blocks with tembrax.serial_day, and the sum

each checked, where it can be, against the one-process result. Needs
Debian's python3-pandas, python3-dask and python3-distributed and the
package installed (docs/python.md):

  build/venv/bin/python bench/python_bench.py
"""

import argparse
import os
import shutil
import tempfile
import time
import tracemalloc

import numpy as np
import pandas as pd

import tembrax

EPOCH_SERIAL_DAY = 719529.0  # 1 January 1970
SECONDS_PER_DAY = 1 / 86400


def random_fields(rows, count, seed):
    rng = np.random.default_rng(seed)
    fields = [rng.integers(1900, 2101, rows), rng.integers(1, 13, rows), rng.integers(1, 29, rows)]
    if count == 6:
        fields += [rng.integers(0, 24, rows), rng.integers(0, 60, rows), rng.integers(0, 60, rows)]
    return [f.astype(np.float64) for f in fields]


def time_of_day(h, mi, s):
    return (mi * 60 + h * 3600 + s) * SECONDS_PER_DAY


def with_pandas(fields):
    names = ["year", "month", "day", "hour", "minute", "second"][:len(fields)]
    stamps = pd.to_datetime(pd.DataFrame(dict(zip(names, fields))))
    days = (stamps - pd.Timestamp("1970-01-01")) / pd.Timedelta(days=1)
    return days.to_numpy() + EPOCH_SERIAL_DAY


def with_datetime64(fields):
    y, mo, d = (f.astype(np.int64) for f in fields[:3])
    months = ((y - 1970) * 12 + (mo - 1)).astype("datetime64[M]")
    serial = (months.astype("datetime64[D]").astype(np.int64) + (d - 1)).astype(np.float64)
    serial += EPOCH_SERIAL_DAY
    if len(fields) == 6:
        serial += time_of_day(*fields[3:])
    return serial


def numpy_sum(fields):
    total = fields[0] + fields[1]
    for f in fields[2:]:
        total += f
    return total


def best(repeat, run):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def peak_beyond_output(fields):
    tracemalloc.start()
    out = tembrax.serial_day(*fields)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return (peak - out.nbytes) / 2**20


def dask_jobs(rows, repeat, workers_list, work):
    import dask.array as da
    import dask.dataframe as dd
    import distributed

    path = os.path.join(work, "dates.csv")
    whole = random_fields(rows, 3, seed=3)
    pd.DataFrame({"year": whole[0], "month": whole[1], "day": whole[2]}).astype(np.int64).to_csv(
        path, index=False)
    want_csv = float(tembrax.serial_day(*whole).sum())
    six = random_fields(rows, 6, seed=6)
    want_arrays = float(tembrax.serial_day(*six).sum())

    print(f"\nDask, {rows} rows, best of {repeat}; the CSV {os.path.getsize(path) / 2**20:.0f} MiB")
    print("| workers | csv | arrays | csv, 1 worker / this | arrays, 1 worker / this |")
    print("|---|---|---|---|---|")
    first = {}
    for workers in workers_list:
        with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            def csv_job():
                ddf = dd.read_csv(path, blocksize=4 << 20)
                days = ddf.map_partitions(lambda df: tembrax.serial_day(df.year, df.month, df.day),
                                          meta=("serial_day", "f8"))
                return days.sum().compute()

            arrays = client.persist([da.from_array(f, chunks=rows // 32) for f in six])
            distributed.wait(arrays)

            def array_job():
                return da.map_blocks(tembrax.serial_day, *arrays, dtype=np.float64).sum().compute()

            # Sums of the same values in another order may differ in the
            # last bits: compared to a part in 10^12.
            assert abs(csv_job() - want_csv) <= 1e-12 * abs(want_csv)
            assert abs(array_job() - want_arrays) <= 1e-12 * abs(want_arrays)
            times = (best(repeat, csv_job), best(repeat, array_job))
        first.setdefault("times", times)
        base = first["times"]
        print(f"| {workers} | {times[0]:.3f} s | {times[1]:.3f} s | {base[0] / times[0]:.2f} | "
              f"{base[1] / times[1]:.2f} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=10**7)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--workers", type=int, nargs="*", default=[1, 2, 4])
    parser.add_argument("--no-dask", action="store_true")
    parser.add_argument("--dir", default=None, help="where the CSV goes (default: a new temporary directory)")
    args = parser.parse_args()

    print(f"{os.cpu_count()} cores; {args.rows} dates; best of {args.repeat}")
    print("| fields | tembrax | pandas | datetime64 | numpy sum | pandas / tembrax | "
          "datetime64 / tembrax | tembrax / numpy sum |")
    print("|---|---|---|---|---|---|---|---|")
    for count in (3, 6):
        fields = random_fields(args.rows, count, seed=count)
        want = tembrax.serial_day(*fields)
        # The other ways agree with the module to the bit in whole days, and
        # to well under a microsecond (1e-11 day) in the time of day.
        tolerance = 0 if count == 3 else 1e-9
        for other in (with_pandas, with_datetime64):
            assert np.max(np.abs(other(fields) - want)) <= tolerance, other.__name__
        t = {name: best(args.repeat, lambda run=run: run(fields)) for name, run in (
            ("tembrax", lambda f: tembrax.serial_day(*f)), ("pandas", with_pandas),
            ("datetime64", with_datetime64), ("sum", numpy_sum))}
        ms = {name: f"{1000 * v:.1f} ms" for name, v in t.items()}
        print(f"| {count} | {ms['tembrax']} | {ms['pandas']} | {ms['datetime64']} | {ms['sum']} | {t['pandas'] / t['tembrax']:.1f} | "
              f"{t['datetime64'] / t['tembrax']:.2f} | {t['tembrax'] / t['sum']:.2f} |", flush=True)

    fields = random_fields(args.rows, 6, seed=6)
    print(f"\npeak memory of serial_day beyond its inputs and output, 6 fields: "
          f"float64 {peak_beyond_output(fields):.1f} MiB, "
          f"int32 {peak_beyond_output([f.astype(np.int32) for f in fields]):.1f} MiB")
    del fields

    if not args.no_dask:
        work = tempfile.mkdtemp(prefix="python_bench.", dir=args.dir)
        try:
            dask_jobs(args.rows, args.repeat, args.workers, work)
        finally:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
