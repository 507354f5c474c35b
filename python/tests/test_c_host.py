"""The package against zorhost, the C host, on the same module source: a
million random date vectors of three and of six fields (random_dates: the
worked cases, then huge, negative, fractional and non-finite fields, raw
bit patterns), through every form of the package, must give zorhost's
bits."""

import subprocess

import numpy as np
import pytest

import tembrax

COUNT = 500_000  # of each width


def read_numbers(text):
    return np.array(text.split(), dtype=np.float64)


def assert_same_bits(got, want):
    # zorhost writes every NaN as NaN: their payloads are not compared.
    got = np.asarray(got, dtype=np.float64)
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_array_equal(got[~nan].view(np.uint64), want[~nan].view(np.uint64))


@pytest.mark.parametrize("fields", [3, 6])
def test_every_form_gives_the_c_hosts_bits(cxx_build, fields):
    csv = subprocess.run([cxx_build["random_dates"], "csv", str(fields), str(COUNT), "31"],
                         check=True, capture_output=True, text=True).stdout
    c_host = subprocess.run([cxx_build["zorhost"], cxx_build["module"], "--csv", "-", "--roll",
                             "--missing", ""], input=csv,
                            check=True, capture_output=True, text=True).stdout
    want = read_numbers(c_host)
    dates = read_numbers(csv.replace(",", " ")).reshape(-1, fields)
    assert len(want) == len(dates) > COUNT
    columns = [np.ascontiguousarray(c) for c in dates.T]
    assert_same_bits(tembrax.serial_day(*columns), want)
    assert_same_bits(tembrax.serial_day(*dates.T), want)
    assert_same_bits(tembrax.serial_day_matrix(dates), want)
    assert_same_bits(tembrax.serial_day_matrix(np.asfortranarray(dates)), want)
    # A scalar field beside the others, as the module's separate-arrays form
    # has it: each row's result with that row's value given to all.
    row = 1000
    one = tembrax.serial_day(*[c[row] if k == 1 else c for k, c in enumerate(columns)])
    same = dates[:, 1] == dates[row, 1]
    assert_same_bits(one[same], want[same])
