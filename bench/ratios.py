#!/usr/bin/env python3
"""Runs fill_bench once and prints the ratios of its medians as a table.

Usage: bench/ratios.py BUILD_DIR/bench/fill_bench [REPETITIONS]

Every ratio is of two medians from the same run on the same machine.
"""
import json
import subprocess
import sys

# (case, numerator, denominator, target)
RATIOS = [
    ("10^7 rows, 3 columns", "Dates3_Module", "Dates3_Memory", 1.25),
    ("10^7 rows, 6 columns", "Dates6_Module", "Dates6_Memory", 1.25),
    ("10^7 rows, 3 columns, against std::chrono", "Dates3_Module", "Dates3_Chrono", 0.5),
    ("4096 rows, 3 columns", "Cached3_Module", "Cached3_Memory", 2.0),
    ("vector of years, scalar month and day", "Years_Module", "Years_Memory", 1.25),
    ("4096 rows, 3 columns, vector fill alone", "Cached3_Vector", "Cached3_Memory", None),
    ("10^7 rows, 3 columns, scalar fill", "Dates3_Scalar", "Dates3_Memory", None),
    ("10^7 rows, 3 columns, std::chrono", "Dates3_Chrono", "Dates3_Memory", None),
]


def shown(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.2f} µs"


def main():
    binary = sys.argv[1]
    repetitions = sys.argv[2] if len(sys.argv) > 2 else "7"
    run = subprocess.run(
        [binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True)
    medians = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[b["time_unit"]]
    print("| case | ratio | median times | target |")
    print("|---|---|---|---|")
    for case, num, den, target in RATIOS:
        ratio = medians[num] / medians[den]
        times = f"{num} {shown(medians[num])} / {den} {shown(medians[den])}"
        verdict = "" if target is None else f"≤ {target} ({'met' if ratio <= target else 'missed'})"
        print(f"| {case} | {ratio:.2f} | {times} | {verdict} |")


if __name__ == "__main__":
    main()
