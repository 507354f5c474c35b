"""Calendar date vectors to serial day numbers, by the tembrax module.

A serial day number counts days in the proleptic Gregorian calendar: day 1
is 1 January of year 0 and the fraction is the time of day, so 1 January
2000 is 730486.0 and noon that day 730486.5. The values are the module's
own bits: this package is a host of the module file built from the same
tree (lib/tembrax/tembrax.so beside this file), loaded and checked by the
project's loader, and called on numpy's memory with the interpreter's lock
released.

    serial_day(year, month, day, hour=None, minute=None, second=None)
    serial_day_matrix(m)

Fields are numbers: bool, integer or floating point arrays, scalars,
sequences and pandas columns. Any other dtype (strings, objects, complex
numbers, datetime64) is a TypeError that names it.
"""

import os
import sys

import numpy as np

from . import _tembrax

__all__ = ["serial_day", "serial_day_matrix"]

_host = _tembrax.Host(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                   "lib", "tembrax", "tembrax.so"))

# Most elements one module call takes: a host array counts its elements in
# an int. Longer fields and taller matrices go in parts of at most this
# many, which gives what one call would, since dates are independent.
_CALL_LIMIT = 2**31 - 1
# Elements of a part when fields must be copied to be contiguous, and of
# numpy's buffers when it broadcasts or converts them: with six fields and
# the output, 3.5 MiB.
_BUFFER = 1 << 16

_FIELDS = ("year", "month", "day", "hour", "minute", "second")


def _pandas():
    # pandas is not a dependency: a Series exists only where pandas is loaded.
    return sys.modules.get("pandas")


def _refuse(name, dtype):
    raise TypeError(f"{name} has dtype {dtype}: tembrax takes real numbers "
                    "(bool, integer or floating point)")


def _real(value, name):
    """value as an ndarray of a real dtype, which numpy converts to float64."""
    pd = _pandas()
    if pd is not None and isinstance(value, (pd.Series, pd.Index)):
        dtype = value.dtype
        if not isinstance(dtype, np.dtype):
            # A nullable column (Int64, Float64, boolean): its missing values
            # are NaN, which the module takes as it takes any NaN.
            if getattr(dtype, "kind", "O") not in "biuf":
                _refuse(name, dtype)
            return value.to_numpy(dtype=np.float64, na_value=np.nan)
        value = value.to_numpy()
    array = np.asarray(value)
    if array.dtype.kind not in "biuf":
        _refuse(name, array.dtype)
    return array


def _index(values):
    """The index of the pandas Series among values, None when there are none."""
    pd = _pandas()
    if pd is None:
        return None
    index = None
    for value in values:
        if isinstance(value, pd.Series):
            if index is None:
                index = value.index
            elif not index.equals(value.index):
                raise ValueError("the Series' indexes differ: align them first")
    return index


def _as_series(values, index):
    pd = _pandas()
    if values.shape != (len(index),):
        raise ValueError(f"the result has shape {values.shape}, not one value a row of the Series")
    return pd.Series(values, index=index, copy=False)


def _call(fields, out):
    """One chunk of numpy's iteration through the module: fields and out are
    1-D float64, of out's length or of stride 0 (one value for all)."""
    n = out.shape[0]
    contiguous = all(f.strides[0] in (0, 8) for f in fields)
    step = _CALL_LIMIT if contiguous else _BUFFER
    for start in range(0, n, step):
        stop = min(start + step, n)
        parts = [f[:1] if f.strides[0] == 0 else np.ascontiguousarray(f[start:stop])
                 for f in fields]
        if out.strides[0] == 8:
            _host.fields(out[start:stop], *parts)
        else:
            part = np.empty(stop - start)
            _host.fields(part, *parts)
            out[start:stop] = part


def serial_day(year, month, day, hour=None, minute=None, second=None):
    """The serial day numbers of the dates given field by field.

    The fields broadcast together by numpy's rules, and the result is a
    float64 array of their broadcast shape (a numpy scalar when every field
    is a scalar); a shape that does not broadcast is a ValueError. With any
    of hour, minute and second given, the others are 0 and the time of day
    counts; without them the result is whole days. A pandas Series in gives
    a Series out with its index (Series of different indexes are a
    ValueError).

    Float64 fields that are contiguous are read where they lie; other real
    dtypes are converted once, a buffer at a time.
    """
    given = [year, month, day]
    if hour is not None or minute is not None or second is not None:
        given += [0 if v is None else v for v in (hour, minute, second)]
    index = _index(given)
    arrays = [_real(v, name) for v, name in zip(given, _FIELDS)]
    out = np.empty(np.broadcast_shapes(*(a.shape for a in arrays)))
    if out.size:
        iterator = np.nditer(
            arrays + [out],
            flags=["external_loop", "buffered", "grow_inner", "zerosize_ok"],
            op_flags=[["readonly", "aligned"]] * len(arrays) + [["writeonly", "aligned"]],
            op_dtypes=[np.float64] * (len(arrays) + 1), casting="unsafe",
            buffersize=_BUFFER, order="C")
        with iterator:
            for chunk in iterator:
                _call(chunk[:-1], chunk[-1])
    if index is not None:
        return _as_series(out, index)
    return out if out.ndim else out[()]


def serial_day_matrix(m):
    """The serial day numbers of an n x 3 or n x 6 array, one date a row
    (year, month, day, and hour, minute, second with six columns): the
    module's one-matrix form. The result has n values; a pandas DataFrame
    in gives a Series out with its index.

    A matrix of any other width is the module's ValueError. Float64 input is
    read where it lies when it is column-major (Fortran order, as a
    DataFrame's float64 columns are), else a block of rows at a time; other
    real dtypes are converted once.
    """
    pd = _pandas()
    index = None
    if pd is not None and isinstance(m, pd.DataFrame):
        index = m.index
        for name, dtype in m.dtypes.items():
            if getattr(dtype, "kind", "O") not in "biuf":
                _refuse(f"column {name!r}", dtype)
        # Float64 columns as they lie; any other mix of real columns
        # converted once, missing values of nullable ones as NaN.
        if all(dtype == np.float64 for dtype in m.dtypes):
            m = m.to_numpy()
        else:
            m = m.to_numpy(dtype=np.float64, na_value=np.nan)
    array = _real(m, "the matrix")
    if array.ndim != 2:
        raise ValueError(f"the matrix must be 2-D, one date a row, not of shape {array.shape}")
    if array.dtype != np.float64 or not array.flags.aligned:
        array = array.astype(np.float64, order="F")
    out = np.empty(array.shape[0])
    _host.matrix(out, array, _CALL_LIMIT)
    if index is not None:
        return pd.Series(out, index=index, copy=False)
    return out
