#!/usr/bin/env python3
"""Writes the module fuzzer's seeds to corpus/module_fuzzer/, in the input
layout that module_fuzzer.cpp describes: each seed is a call a reader can
name. Run from anywhere; it overwrites the seeds it writes and no others."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "module_fuzzer")


def raw(v):
    return bytes([0]) + struct.pack("<d", v)


def small(n, quarters=None):
    if quarters is None:
        return bytes([1]) + struct.pack("<h", n)
    return bytes([2]) + struct.pack("<h", n) + bytes([quarters])


def values(*given, mix=0, seed=0):
    """The given values in order, then elements drawn by mix (four 2-bit
    weights: edge values, given values, usual field values, nudged given
    values) from seed; mix 0 repeats the given values."""
    return bytes([len(given)]) + b"".join(given) + bytes([mix]) + struct.pack("<I", seed)


def mix(edges=0, given=0, usual=0, nudged=0):
    return edges | given << 2 | usual << 4 | nudged << 6


def long_count(n):  # 1 to 5000: the smallest scale that holds n, then n - 1 within it
    scale = next(s for s in range(8) if n <= min(64 << s, 5000))
    return struct.pack("<H", scale << 13 | (n - 1))


def scalar(value):
    return bytes([2]) + values(value)


def row(length, *given, **drawn):  # 1 x length
    return bytes([3]) + long_count(length) + values(*given, **drawn)


def column(length, *given, **drawn):  # length x 1
    return bytes([4]) + long_count(length) + values(*given, **drawn)


def grid(rows, cols, *given, **drawn):  # rows x cols, each at most 16
    return bytes([5, rows - 1, cols - 1]) + values(*given, **drawn)


def dates(rows, six, *given, **drawn):  # rows x 3 or rows x 6, rows at most 255
    return bytes([7 if six else 6, rows]) + values(*given, **drawn)


def table(rows, six, *given, **drawn):  # rows x 3 or rows x 6, rows up to thousands
    return bytes([9 if six else 8]) + long_count(rows) + values(*given, **drawn)


def empty(rows, cols):  # 0 x cols or rows x 0
    shape = bytes([0]) + struct.pack("<I", cols) if rows == 0 else bytes([1]) + struct.pack("<I", rows)
    return shape + values(small(0))


def text(length):
    return bytes([0x82, length - 1]) if length else bytes([0x80]) + struct.pack("<I", 0)


def near_root(side, as_row):  # 1 x side or side x 1, side 46340 to 46343
    return bytes([10, side - 46340, 1 if as_row else 0]) + values(small(1))


def call(*args, nlhs=1, portable=False):  # portable: through the module without its AVX2 path
    return bytes([len(args), nlhs | (0x80 if portable else 0)]) + b"".join(args)


USUAL = mix(usual=3)
MIXED = mix(edges=1, given=1, usual=3, nudged=1)
EDGY = mix(edges=3, given=1, usual=1, nudged=2)

SEEDS = {
    "months-row": call(scalar(small(2000)), row(3, small(1), small(2), small(3)), scalar(small(1))),
    "one-matrix": call(dates(2, False, small(2000), small(2000), small(1), small(3), small(1), small(1))),
    "one-matrix-six": call(dates(1, True, small(2000), small(1), small(1), small(12), small(0), small(0))),
    "six-fields": call(scalar(small(2000)), scalar(small(1)), scalar(small(1)),
                       row(3, small(0), small(6), small(12)), scalar(small(0)), scalar(small(0))),
    "rows-by-columns": call(row(3, small(2000), small(2001), small(2002)),
                            column(3, small(1), small(2), small(3)), scalar(small(1))),
    "grid-walks": call(grid(2, 3, small(2000), small(2001), small(2002), small(2003), small(2004),
                            small(2005)), column(2, small(1), small(2)), row(3, small(1), small(2), small(3))),
    "fractions": call(scalar(small(1999, 2)), scalar(small(12, 3)), scalar(small(-1, 2))),
    "raw-bits": call(scalar(raw(float("nan"))), scalar(raw(4294967301.0)), scalar(raw(float("inf")))),
    "huge-months": call(scalar(small(2001)), row(4, raw(2147483647.0), raw(2.0 ** 63),
                                                 raw(-(2.0 ** 31)), raw(1e300)), scalar(small(1))),
    "empty-stops": call(scalar(small(2000)), empty(0, 0), text(3)),
    "text-first": call(text(3), empty(0, 5), scalar(small(1))),
    "text-alone": call(text(3)),
    "no-columns": call(empty(0, 0)),
    "zero-rows": call(dates(0, False, small(0))),
    "wrong-count": call(scalar(small(1)), scalar(small(2))),
    "eight": call(*[scalar(small(k)) for k in range(8)], nlhs=3),
    "no-result-asked": call(scalar(small(2000)), scalar(small(1)), scalar(small(1)), nlhs=0),
    "too-large": call(near_root(46341, True), near_root(46341, False), scalar(small(1))),
    # The vector path, in both forms: long arrays of usual dates with edge
    # values among them, and one table long enough for it.
    "long-row": call(row(3000, small(1900), seed=1, mix=MIXED), scalar(small(3)), scalar(small(1))),
    "long-fields": call(row(4099, seed=2, mix=USUAL), row(4099, seed=3, mix=MIXED),
                        row(4099, seed=4, mix=USUAL)),
    "long-times": call(column(1027, seed=5, mix=USUAL), scalar(small(7)), column(1027, seed=6, mix=EDGY),
                       column(1027, seed=7, mix=USUAL), scalar(small(30)), column(1027, seed=8, mix=MIXED)),
    "long-table": call(table(2051, False, seed=9, mix=MIXED)),
    "long-table-six": call(table(1500, True, seed=10, mix=USUAL)),
    "long-table-edges": call(table(700, True, raw(float("nan")), small(13), seed=11, mix=EDGY)),
    "long-grid": call(row(130, seed=12, mix=USUAL), column(33, seed=13, mix=USUAL), scalar(small(1))),
    # The portable path, in both forms, as a CPU without AVX2 takes it.
    "portable-fields": call(row(300, seed=14, mix=MIXED), row(300, seed=15, mix=USUAL),
                            scalar(small(1)), portable=True),
    "portable-times": call(scalar(small(2000)), column(77, seed=16, mix=MIXED), scalar(small(1)),
                           column(77, seed=17, mix=USUAL), scalar(small(0)), scalar(small(30)), portable=True),
    "portable-table": call(table(200, False, seed=18, mix=MIXED), portable=True),
    "portable-table-six": call(table(45, True, seed=19, mix=EDGY), portable=True),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
