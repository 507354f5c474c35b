#!/usr/bin/env python3
"""Runs fill_bench once and prints the ratios of its medians as tables.

Usage: bench/ratios.py BUILD_DIR/bench/fill_bench [REPETITIONS]

Every ratio is of two medians from the same run on the same machine:
whole calls through the stand-in host for tembrax (Module), tembrax
without its AVX2 path (Portable), the floor module and the std::chrono
peer (see call_bench.cpp), and 10^7-row calls against a plain memory pass
(fill_bench.cpp). Beside a ratio stands the project's budget for it, where
it has one.
"""
import json
import subprocess
import sys

SIZES = [1, 8, 64, 256, 1024, 4096, 65536, 1 << 20]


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


def main():
    binary = sys.argv[1]
    repetitions = sys.argv[2] if len(sys.argv) > 2 else "5"
    run = subprocess.run(
        [binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True)
    medians = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[b["time_unit"]]
            medians[b["run_name"]] = b["real_time"] * unit

    for cols in (3, 6):
        print(f"\nWhole calls, one matrix of n rows, {cols} columns (medians of {repetitions})\n")
        print("| n | module | peer | floor | portable | module / peer | module / floor | portable / peer |")
        print("|---|---|---|---|---|---|---|---|")
        for n in SIZES:
            t = {m: medians[f"Call{cols}_{m}/{n}"] for m in ("Module", "Peer", "Floor", "Portable")}
            print(f"| {n} | {shown(t['Module'])} | {shown(t['Peer'])} | {shown(t['Floor'])} "
                  f"| {shown(t['Portable'])} | {with_budget(t['Module'] / t['Peer'], peer_budget(n))} "
                  f"| {t['Module'] / t['Floor']:.2f} "
                  f"| {with_budget(t['Portable'] / t['Peer'], portable_budget(n))} |")

    print("\nLong calls\n")
    print("| case | ratio | median times |")
    print("|---|---|---|")
    for case, num, den, budget in LONG_CALLS:
        ratio = medians[num] / medians[den]
        print(f"| {case} | {with_budget(ratio, budget)} | {shown(medians[num])} / {shown(medians[den])} |")


if __name__ == "__main__":
    main()
