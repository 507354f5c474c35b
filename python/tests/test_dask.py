"""Dask jobs on a local cluster of four worker processes, written as a user
writes them (docs/python.md): the partitioned result must be the
one-process result, bit for bit. TEMBRAX_DASK_ROWS sets the job's rows (a
million by default; the benchmark runs ten million)."""

import os

import numpy as np
import pytest

import tembrax

da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")

ROWS = int(os.environ.get("TEMBRAX_DASK_ROWS", 10**6))


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


@pytest.fixture(scope="module")
def fields():
    rng = np.random.default_rng(4)
    return {"year": rng.integers(-5000, 10000, ROWS) + rng.random(ROWS) * (rng.random(ROWS) < 0.01),
            "month": rng.integers(0, 14, ROWS).astype(np.float64),
            "day": rng.integers(-3, 33, ROWS) + rng.random(ROWS),
            "hour": rng.integers(0, 24, ROWS).astype(np.float64),
            "minute": rng.integers(0, 60, ROWS).astype(np.int32),
            "second": rng.random(ROWS) * 60}


def same_bits(got, want):
    return np.array_equal(np.asarray(got).view(np.uint64), np.asarray(want).view(np.uint64))


def test_array_blocks_on_four_workers_give_the_one_process_bits(client, fields):
    assert len(client.scheduler_info()["workers"]) == 4
    want = tembrax.serial_day(*fields.values())
    arrays = [da.from_array(f, chunks=ROWS // 16) for f in fields.values()]
    got = da.map_blocks(tembrax.serial_day, *arrays, dtype=np.float64).compute()
    assert same_bits(got, want)
    # The blocks ran in more than one process (the scheduler spreads them
    # as it likes, so not necessarily on all four).
    pids = da.map_blocks(lambda b: np.full(b.shape, os.getpid()), arrays[0], dtype=np.int64)
    assert len(np.unique(pids.compute())) > 1


def test_dataframe_partitions_and_a_csv_give_the_one_process_bits(client, fields, tmp_path):
    frame = pd.DataFrame(fields)
    want = tembrax.serial_day(frame.year, frame.month, frame.day, frame.hour, frame.minute, frame.second)
    ddf = dd.from_pandas(frame, npartitions=16)
    got = ddf.map_partitions(
        lambda df: tembrax.serial_day(df.year, df.month, df.day, df.hour, df.minute, df.second),
        meta=("serial_day", "f8")).compute()
    assert got.index.equals(frame.index) and same_bits(got.to_numpy(), want.to_numpy())

    # A CSV of whole dates, read in blocks by the workers.
    whole = frame[["year", "month", "day"]].astype(np.int64)[:100_000]
    path = tmp_path / "dates.csv"
    whole.to_csv(path, index=False)
    ddf = dd.read_csv(path, blocksize=256 << 10)
    assert ddf.npartitions > 1
    days = ddf.map_partitions(lambda df: tembrax.serial_day(df.year, df.month, df.day),
                              meta=("serial_day", "f8")).compute()
    assert same_bits(days.to_numpy(), tembrax.serial_day(whole.year, whole.month, whole.day).to_numpy())
