"""serial_day and serial_day_matrix as a numpy user calls them: the values,
broadcasting, dtypes and layouts, pandas, what is refused, and threads."""

import datetime
import re
import threading
import time
import tracemalloc

import numpy as np
import pytest

import tembrax
from tembrax import _tembrax

pd = pytest.importorskip("pandas")


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.uint64)


def assert_same_bits(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == np.float64 and got.shape == want.shape
    np.testing.assert_array_equal(bits(got), bits(want))


@pytest.fixture(scope="module")
def dates():
    """Random date vectors of six fields, as a C-order n x 6 matrix: whole
    and fractional fields, months and days out of range, and a few NaN."""
    rng = np.random.default_rng(31)
    n = 20011
    m = np.column_stack([
        rng.integers(-3000, 12000, n) + (rng.random(n) < 0.1) * rng.random(n),
        rng.integers(-2, 30, n) + rng.random(n) * 0.5,
        rng.integers(-40, 400, n) + rng.random(n),
        rng.integers(0, 30, n), rng.integers(-5, 90, n), rng.random(n) * 86400])
    m[rng.integers(0, n, 50), rng.integers(0, 6, 50)] = np.nan
    return m


def test_worked_dates_match_the_calendar():
    # The module's own examples, and Python's calendar as an independent
    # reference: 1 January of year 1 is day 367, after the leap year 0.
    assert_same_bits(tembrax.serial_day(2000, [1, 2, 3], 1), [730486, 730517, 730546])
    assert_same_bits(tembrax.serial_day(2000, 1, 1, [0, 6, 12]), [730486, 730486.25, 730486.5])
    assert_same_bits(tembrax.serial_day_matrix([[2000, 1, 1], [2000, 3, 1]]), [730486, 730546])
    assert_same_bits(tembrax.serial_day_matrix([[2000, 1, 1, 12, 0, 0]]), [730486.5])
    days = np.arange(datetime.date(1, 1, 1).toordinal(), datetime.date(9999, 12, 31).toordinal(), 97)
    ymd = np.array([datetime.date.fromordinal(int(d)).timetuple()[:3] for d in days])
    assert_same_bits(tembrax.serial_day(ymd[:, 0], ymd[:, 1], ymd[:, 2]), days + 366)
    assert_same_bits(tembrax.serial_day_matrix(ymd), days + 366)


def test_every_form_and_layout_gives_the_same_bits(dates):
    want = tembrax.serial_day_matrix(np.asfortranarray(dates))
    columns = [np.ascontiguousarray(c) for c in dates.T]
    assert_same_bits(tembrax.serial_day(*columns), want)
    # Strided columns of the C-order matrix, a C-order and a reversed
    # matrix, and a shuffled copy put back in order.
    assert_same_bits(tembrax.serial_day(*dates.T), want)
    assert_same_bits(tembrax.serial_day_matrix(dates), want)
    assert_same_bits(tembrax.serial_day_matrix(dates[::-1])[::-1], want)
    assert_same_bits(tembrax.serial_day_matrix(dates[:, ::-1][:, ::-1]), want)
    # Unaligned and big-endian copies.
    raw = np.zeros(dates.size * 8 + 1, dtype=np.uint8)
    unaligned = np.frombuffer(raw.data, dtype=np.float64, count=dates.size, offset=1).reshape(dates.shape)
    unaligned[...] = dates
    assert not unaligned.flags.aligned
    assert_same_bits(tembrax.serial_day_matrix(unaligned), want)
    assert_same_bits(tembrax.serial_day(*unaligned.T), want)
    assert_same_bits(tembrax.serial_day(*dates.astype(">f8").T), want)
    three = tembrax.serial_day_matrix(dates[:, :3])
    assert_same_bits(tembrax.serial_day(*dates[:, :3].T), three)
    assert_same_bits(tembrax.serial_day(*dates[:, :3].T, hour=0), three)


@pytest.mark.parametrize("dtype", ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
                                   "uint64", "float16", "float32", "longdouble", "bool"])
def test_real_dtypes_convert_once_to_float64(dtype):
    rng = np.random.default_rng(7)
    fields = [rng.integers(0, 100, 1000).astype(dtype) for _ in range(6)]
    want = tembrax.serial_day(*[f.astype(np.float64) for f in fields])
    assert_same_bits(tembrax.serial_day(*fields), want)
    assert_same_bits(tembrax.serial_day_matrix(np.column_stack(fields)), want)


def test_fields_broadcast_by_numpys_rules(dates):
    years = dates[:40, 0].reshape(5, 8)
    months = dates[:8, 1]
    days = dates[:5, 2].reshape(5, 1)
    got = tembrax.serial_day(years, months, days)
    full = np.broadcast_arrays(years, months, days)
    assert_same_bits(got, tembrax.serial_day_matrix(np.column_stack([f.ravel() for f in full])).reshape(5, 8))
    assert tembrax.serial_day(years.T, months[:, None], 1, 0, 0, days.T).shape == (8, 5)
    scalar = tembrax.serial_day(2000, 1, 1)
    assert isinstance(scalar, np.float64) and scalar == 730486
    assert tembrax.serial_day(np.zeros((0, 3)), 1, 1).shape == (0, 3)
    with pytest.raises(ValueError, match="broadcast"):
        tembrax.serial_day(np.ones(2), np.ones(3), 1)


def test_parts_of_a_long_call_give_what_one_call_gives(dates, monkeypatch):
    # Arrays past the host's int sizes go in parts; small parts here show it.
    want = tembrax.serial_day_matrix(np.asfortranarray(dates))
    monkeypatch.setattr(tembrax, "_CALL_LIMIT", 7)
    monkeypatch.setattr(tembrax, "_BUFFER", 5)
    assert_same_bits(tembrax.serial_day(*[np.ascontiguousarray(c) for c in dates.T]), want)
    assert_same_bits(tembrax.serial_day(*dates.T), want)
    assert_same_bits(tembrax.serial_day_matrix(np.asfortranarray(dates)), want)
    assert_same_bits(tembrax.serial_day_matrix(dates), want)


def test_pandas_columns_keep_their_index(dates):
    index = pd.Index(np.arange(len(dates)) * 3 + 1)
    frame = pd.DataFrame(dates, columns=["y", "mo", "d", "h", "mi", "s"], index=index)
    want = tembrax.serial_day_matrix(dates)
    got = tembrax.serial_day(frame.y, frame.mo, frame.d, frame.h, frame.mi, frame.s)
    assert isinstance(got, pd.Series) and got.index.equals(index)
    assert_same_bits(got.to_numpy(), want)
    from_frame = tembrax.serial_day_matrix(frame)
    assert isinstance(from_frame, pd.Series) and from_frame.index.equals(index)
    assert_same_bits(from_frame.to_numpy(), want)
    mixed = pd.DataFrame({"y": [2000.0, np.nan], "mo": [True, False], "d": [1, 2]})
    assert_same_bits(tembrax.serial_day_matrix(mixed).to_numpy(), [730486, np.nan])
    with pytest.raises(TypeError, match="column 'd' has dtype object"):
        tembrax.serial_day_matrix(mixed.assign(d=["1", "2"]))
    nullable = pd.Series([2000, None, 2001], dtype="Int64")
    assert_same_bits(tembrax.serial_day(nullable, 1, 1).to_numpy(), [730486, np.nan, 730852])
    with pytest.raises(ValueError, match="indexes differ"):
        tembrax.serial_day(frame.y, frame.mo.reset_index(drop=True), 1)


@pytest.mark.parametrize("value, dtype", [
    (np.array(["2000"]), "<U4"), (np.array([b"2000"]), "|S4"), (np.array([2000], dtype=object), "object"),
    (np.array([2000 + 0j]), "complex128"), (np.array(["2000-01-01"], dtype="datetime64[D]"), "datetime64[D]"),
    (np.array([1], dtype="timedelta64[s]"), "timedelta64[s]"), ([2000, None], "object"),
    (pd.Series(["2000"]), "object"), (pd.Series(pd.to_datetime(["2000-01-01"])), "datetime64[ns]"),
    (pd.Series(["a"], dtype="category"), "category"),
])
def test_what_is_not_a_real_number_is_refused_by_its_dtype(value, dtype):
    with pytest.raises(TypeError, match=re.escape(f"month has dtype {dtype}:")):
        tembrax.serial_day(2000, value, 1)
    with pytest.raises(TypeError, match="dtype"):
        tembrax.serial_day_matrix(np.broadcast_to(np.asarray(value)[:1], (2, 3)))


def test_the_modules_errors_keep_their_text():
    for m in (np.zeros((2, 4)), np.zeros((0, 0)), np.zeros((3, 1))):
        with pytest.raises(ValueError, match=r"^Single argument should have three or six columns\.$"):
            tembrax.serial_day_matrix(m)
    assert tembrax.serial_day_matrix(np.zeros((0, 3))).shape == (0,)
    with pytest.raises(ValueError, match="2-D"):
        tembrax.serial_day_matrix([2000, 1, 1])
    host = tembrax._host
    out = np.empty(3)
    with pytest.raises(TypeError, match=r"^Expect one, three or six input arguments\.$"):
        host.fields(out, np.ones(3), np.ones(3))
    # What the Python side would never pass, the host refuses too.
    with pytest.raises(TypeError, match="float64"):
        host.fields(out, np.ones(3, dtype=np.int64), np.ones(3), np.ones(3))
    with pytest.raises(ValueError, match="not 3 or 1"):
        host.fields(out, np.ones(2), np.ones(3), np.ones(3))
    with pytest.raises(BufferError):
        host.fields(b"read-only", np.ones(3), np.ones(3), np.ones(3))
    with pytest.raises(TypeError, match="2-D"):
        host.matrix(out, np.ones(9), 100)
    with pytest.raises(TypeError, match="2-D"):
        host.matrix(out, np.float64(1), 100)
    with pytest.raises(TypeError, match="2-D"):
        host.matrix(out, np.zeros((3, 3, 3)), 100)


def test_a_file_that_is_not_a_module_is_refused_by_name(tmp_path):
    bad = tmp_path / "tembrax.so"
    bad.write_bytes(b"\x7fELF" + b"\0" * 60)
    with pytest.raises(OSError, match="tembrax.so"):
        _tembrax.Host(str(bad))
    with pytest.raises(OSError, match="missing.so"):
        _tembrax.Host(str(tmp_path / "missing.so"))


def test_threads_at_once_give_the_same_bits(dates):
    columns = [np.ascontiguousarray(c) for c in dates.T]
    want = tembrax.serial_day(*columns)
    results = [None] * 8

    def convert(k):
        for _ in range(20):
            got = tembrax.serial_day(*columns) if k % 2 else tembrax.serial_day_matrix(dates)
            if not np.array_equal(bits(got), bits(want)):
                results[k] = got
                return
        results[k] = want

    threads = [threading.Thread(target=convert, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in results:
        assert_same_bits(got, want)


def test_contiguous_float64_fields_are_not_copied():
    n = 1 << 20
    fields = [np.full(n, v) for v in (2000.0, 3.0, 1.0)]
    ints = [f.astype(np.int32) for f in fields]
    for given, room in ((fields, 0), (ints, 4 << 20)):
        tracemalloc.start()
        tembrax.serial_day(*given)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert peak <= n * 8 + room + (256 << 10)


def test_other_threads_run_during_a_call():
    # While one thread is inside long calls, another keeps running: with
    # the interpreter's lock held through a call, the other thread would
    # stand still for as long as the call takes.
    m = np.random.default_rng(5).random((1 << 20, 6)) * 1000
    calls = []
    started = threading.Event()

    def convert():
        started.set()
        for _ in range(3):
            before = time.perf_counter()
            tembrax.serial_day_matrix(m)
            calls.append(time.perf_counter() - before)

    worker = threading.Thread(target=convert)
    worker.start()
    started.wait()
    stamps = []
    while worker.is_alive():
        stamps.append(time.perf_counter())
    worker.join()
    longest_stop = max(np.diff(stamps))
    assert longest_stop < min(calls) / 2, (longest_stop, calls)
