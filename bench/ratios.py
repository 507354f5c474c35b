#!/usr/bin/env python3
"""Runs fill_bench once and prints the ratios of its medians as tables.

Usage: bench/ratios.py BUILD_DIR/bench/fill_bench [REPETITIONS [FILTER]]

Every ratio is of two medians from the same run on the same machine:
whole calls through the stand-in host for tembrax (Module), tembrax with
its vector paths capped at AVX2 (Avx2) and without them (Portable), the
floor module and the std::chrono peer (see call_bench.cpp), and 10^7-row
calls against a plain memory pass (fill_bench.cpp). Beside a ratio stands
the project's budget for it, where it has one. Calls of 1 to 16 dates get a
table of their own: the module and its AVX2 cap against the peer and,
where TEMBRAX_BENCH_BASELINE names another build of the module (its
Baseline), against that build. FILTER, a --benchmark_filter, runs only
some cases; a table whose cases did not all run is left out, but the
builds that ran at every n are still set against the floor where it ran
too (FILTER 'Call[36]_(Portable|Floor)/': the portable build alone).
"""
import json
import subprocess
import sys

SIZES = [1, 8, 64, 256, 1024, 4096, 65536, 1 << 20]
SMALL_SIZES = [1, 2, 3, 4, 5, 7, 8, 9, 12, 16]


def peer_budget(n):
    if n == 1:
        return 1.1
    if n == 8:
        return 1.0
    if n == 64:
        return 0.6
    return 0.5


def portable_budget(n):
    return None if n == 1 else 1.0


# Each build against the floor: (n = 1, n = 8, n from 64 up to 65536).
FLOOR_BUDGETS = {"Module": (1.1, 1.2, 1.3), "Avx2": (1.1, 1.2, 1.6), "Portable": (1.1, 1.4, 2.5)}


def floor_budget(build, n):
    at_1, at_8, beyond = FLOOR_BUDGETS[build]
    if n == 1:
        return at_1
    if n == 8:
        return at_8
    return beyond if n <= 65536 else None


# (case, numerator, denominator, budget)
LONG_CALLS = [
    ("10^7 rows, 3 columns: module / memory pass", "Dates3_Module", "Dates3_Memory", 1.15),
    ("10^7 rows, 6 columns: module / memory pass", "Dates6_Module", "Dates6_Memory", 1.15),
    ("10^7 years, scalar month and day: module / memory pass", "Years_Module", "Years_Memory", None),
]


def shown(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} µs"
    return f"{seconds * 1e9:.1f} ns"


def with_budget(ratio, budget):
    if budget is None:
        return f"{ratio:.2f}"
    return f"{ratio:.2f} (budget ≤ {budget})"


def small(medians, cols, repetitions):
    """Calls of 1 to 16 dates: the module (its own path) and its AVX2 cap,
    each against the peer and, where it ran, the baseline build."""
    builds = ["Module", "Avx2", "Peer"]
    baseline = all(f"Call{cols}_Baseline/{n}" in medians for n in SMALL_SIZES)
    if baseline:
        builds.append("Baseline")
    if not all(f"Call{cols}_{m}/{n}" in medians for m in builds for n in SMALL_SIZES):
        return
    print(f"\nSmall calls, {cols} columns (medians of {repetitions})\n")
    head = ["n", "module", "AVX2 cap", "peer"] + (["baseline", "module / baseline", "AVX2 cap / baseline"]
                                                  if baseline else []) + ["module / peer", "AVX2 cap / peer"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for n in SMALL_SIZES:
        t = {m: medians[f"Call{cols}_{m}/{n}"] for m in builds}
        cells = [str(n)] + [shown(t[m]) for m in builds]
        if baseline:
            cells += [f"{t['Module'] / t['Baseline']:.3f}", f"{t['Avx2'] / t['Baseline']:.3f}"]
        cells += [f"{t['Module'] / t['Peer']:.3f}", f"{t['Avx2'] / t['Peer']:.3f}"]
        print("| " + " | ".join(cells) + " |")


def floor_only(medians, cols, builds):
    """The builds that ran at every n against the floor, where the floor ran
    too: a filtered run, say of the portable build and the floor alone."""
    if not builds or not all(f"Call{cols}_Floor/{n}" in medians for n in SIZES):
        return
    print(f"\nThe builds that ran against the floor, {cols} columns\n")
    print("| n | " + " | ".join(f"{b.lower()} / floor" for b in builds) + " |")
    print("|---|" + "---|" * len(builds))
    for n in SIZES:
        floor = medians[f"Call{cols}_Floor/{n}"]
        cells = [with_budget(medians[f"Call{cols}_{b}/{n}"] / floor, floor_budget(b, n)) for b in builds]
        print(f"| {n} | " + " | ".join(cells) + " |")


def main():
    binary = sys.argv[1]
    repetitions = sys.argv[2] if len(sys.argv) > 2 else "5"
    only = [f"--benchmark_filter={sys.argv[3]}"] if len(sys.argv) > 3 else []
    run = subprocess.run(
        [binary, *only, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
         "--benchmark_report_aggregates_only=true",
         # The repetitions of every case spread over the whole run, so that
         # a busy spell on a shared machine moves every case a little, not
         # one case a lot.
         "--benchmark_enable_random_interleaving=true"],
        check=True, capture_output=True, text=True)
    medians = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[b["time_unit"]]
            # A case with a minimum time of its own carries it in its name.
            medians[b["run_name"].split("/min_time:")[0]] = b["real_time"] * unit

    def ran(*names):
        return all(name in medians for name in names)

    builds = ("Module", "Avx2", "Portable")
    for cols in (3, 6):
        if not ran(*(f"Call{cols}_{m}/{n}" for m in builds + ("Peer", "Floor") for n in SIZES)):
            floor_only(medians, cols, [b for b in builds if ran(*(f"Call{cols}_{b}/{n}" for n in SIZES))])
            continue
        print(f"\nWhole calls, one matrix of n rows, {cols} columns (medians of {repetitions})\n")
        print("| n | module | AVX2 cap | portable | peer | floor | module / peer | portable / peer |")
        print("|---|---|---|---|---|---|---|---|")
        for n in SIZES:
            t = {m: medians[f"Call{cols}_{m}/{n}"] for m in builds + ("Peer", "Floor")}
            print(f"| {n} | {shown(t['Module'])} | {shown(t['Avx2'])} | {shown(t['Portable'])} "
                  f"| {shown(t['Peer'])} | {shown(t['Floor'])} "
                  f"| {with_budget(t['Module'] / t['Peer'], peer_budget(n))} "
                  f"| {with_budget(t['Portable'] / t['Peer'], portable_budget(n))} |")
        print(f"\nEach build against the floor, {cols} columns\n")
        print("| n | module / floor | AVX2 cap / floor | portable / floor |")
        print("|---|---|---|---|")
        for n in SIZES:
            floor = medians[f"Call{cols}_Floor/{n}"]
            cells = [with_budget(medians[f"Call{cols}_{b}/{n}"] / floor, floor_budget(b, n)) for b in builds]
            print(f"| {n} | " + " | ".join(cells) + " |")

    for cols in (3, 6):
        small(medians, cols, repetitions)

    if not ran(*(name for _, num, den, _ in LONG_CALLS for name in (num, den))):
        return
    print("\nLong calls\n")
    print("| case | ratio | median times |")
    print("|---|---|---|")
    for case, num, den, budget in LONG_CALLS:
        ratio = medians[num] / medians[den]
        print(f"| {case} | {with_budget(ratio, budget)} | {shown(medians[num])} / {shown(medians[den])} |")


if __name__ == "__main__":
    main()
