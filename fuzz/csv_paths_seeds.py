#!/usr/bin/env python3
"""Writes the CSV paths fuzzer's seeds to corpus/csv_paths_fuzzer/, in the
recipe layout that csv_paths_fuzzer.cpp reads: each seed is a small file a
reader can name, written through the fast paths and again through the
splitter. The field texts are indices into its table of tokens (TOKENS
here, in the same order). Run from anywhere; it overwrites the seeds it
writes and no others."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "csv_paths_fuzzer")

TOKENS = [
    "2000", "1", "12", "31", "0", "-5", "+3", "1.5", "2.25", ".5", "5.", "-0", "00012", "1e3",
    "12345678", "1234567", "123456789012", "99999999999999999999999", "0.1234567890123",
    "NA", "N/A", "NULL", "null", "NaN", "nan", "-", "", "x", "1x", "inf", "0x10", "1 2",
    "2000-01-02", "2000-02-30", "2000-01-02T03:04:05", "2000-01-02 03:04", "2000-01-02T24:00:00",
    "03:04:05", "12:00+01:00", "23:59:60", "1970-01-01T00:00:00Z", "1;2", "1,2", "1\t2",
    "a\"b", "1\n2", "1\r\n2", "13", "60", "24", "1.0000001", "-1000000",
]

COMMA, SEMICOLON, TAB = 0, 1, 2
ROLL, NAN_ON_ERROR, COMMENTS, NO_HEADER = 8, 16, 32, 64
QUOTED, BLANK_BEFORE, BLANK_AFTER, TAB_BLANK = 33, 2, 4, 8 | 16
CRLF = 8


def field(token, look=0):
    """A field of the token table, look its quoting and blanks."""
    return bytes([TOKENS.index(token), look])


def digits(text):
    """A field of digits alone, as the recipe spells one (no sign, no point)."""
    return bytes([255, 0, 0, len(text) - 1]) + bytes(int(d) for d in text)


def record(*fields, ending=0, trailing=0, count=None):
    """A data record: its fields (as many as the first record's unless
    count says), LF or CRLF after it and 0 to 4 delimiters after the last
    field."""
    kind = 3 | ending | ((0x30 | (trailing - 1) << 6) if trailing else 0)
    count = 0 if count is None else 160 + (count - 1)
    return bytes([kind, count]) + b"".join(fields)


BLANK_LINE = bytes([0])
COMMENT = bytes([1])
DELIMITERS_ALONE = bytes([2 | 0x10])


def date(y, m, d, **kw):
    return record(field(y), field(m), field(d), **kw)


SEEDS = {
    "numbers": bytes([COMMA | NO_HEADER]) + b"".join(
        date("2000", "1", "31") for _ in range(6)) + date("2000", "x", "1") + date("2000", "12", "1.5"),
    "numbers-crlf-six": bytes([SEMICOLON | NO_HEADER | NAN_ON_ERROR]) + record(
        field("2000"), field("1"), field("31"), field("12"), field("0"), field("1.5"), count=6,
        ending=CRLF) + b"".join(record(*(field(t) for t in ("2000", "12", "31", "24", "60", "-0")),
                                       ending=CRLF) for _ in range(4)),
    "quoted": bytes([SEMICOLON | NO_HEADER | NAN_ON_ERROR]) + date("2000", "1", "1") + record(
        field("2000", QUOTED), field("1;2"), field("1", QUOTED | BLANK_BEFORE)) + record(
        field("a\"b"), field("1\n2", QUOTED), field("31")) + date("2000", "1", "1"),
    "missing-and-blank": bytes([COMMA | NO_HEADER | NAN_ON_ERROR | COMMENTS]) + date(
        "2000", "1", "1", trailing=1) + date("NA", "1", "", trailing=2) + BLANK_LINE + COMMENT +
        DELIMITERS_ALONE + record(field("-", BLANK_BEFORE), field("1", BLANK_AFTER | TAB_BLANK),
                                  field("N/A")) + date("2000", "1", "1"),
    "wide-and-narrow": bytes([TAB | NO_HEADER | NAN_ON_ERROR]) + date("2000", "1", "1") + record(
        field("2000"), field("1"), field("1"), field(""), field("1", BLANK_BEFORE), count=5) + record(
        field("2000"), field("1"), count=2) + date("2000", "1", "1", trailing=3),
    "dates": bytes([COMMA | NO_HEADER | NAN_ON_ERROR]) + record(field("2000-01-02"), field("03:04:05"), count=2)
    + record(field("2000-02-30"), field("12:00+01:00", QUOTED)) + record(
        field("2000-01-02T03:04:05"), field("23:59:60")) + record(field("NA"), field("")),
    "long-digits": bytes([COMMA | NO_HEADER | ROLL]) + record(
        digits("2000"), digits("12345678"), digits("99999999999999999999")) + date(
        "123456789012", "1234567", "0.1234567890123") + date("00012", "1e3", "-1000000"),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
