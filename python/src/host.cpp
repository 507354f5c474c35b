// host.cpp - _tembrax, the Python package's host of the module: it loads the
// module file with the project's loader and calls zorFunction on arrays
// that lie in Python's memory, lent to libkw rather than copied, with the
// interpreter's lock released for the call. Its result is written in place
// into an array the caller made (ResultReuse), so what Python sees is the
// module's bits.
//
//   Host(path)                      loads the module; OSError when the loader refuses it
//   Host.fields(out, *fields)       the separate-arrays form: each field a
//                                   C-contiguous float64 buffer of len(out)
//                                   elements or of one, out written
//   Host.matrix(out, m, limit)      the one-matrix form on an n x k float64
//                                   buffer of any strides, at most limit
//                                   elements a call
//
// The module's messages become Python exceptions with the same text. The
// package's Python side makes the buffers (broadcasting, dtypes); this file
// checks them all the same, so that nothing passed here reaches the module
// in a form it does not expect.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kw_host.h"
#include "module.h"
#include "zor_host.h"

namespace {

// The host errors a call can end with and the exceptions they become: a
// wrong number of arguments or a class that is not double is a TypeError,
// a matrix of the wrong width a ValueError, as Python's own functions have it.
struct HostError {
    const char* message;
    PyObject* const* type;
};
const HostError kHostErrors[] = {
    {"Expect one, three or six input arguments.", &PyExc_TypeError},
    {"Argument must be double.", &PyExc_TypeError},
    {"Arguments must be double.", &PyExc_TypeError},
    {"Single argument should have three or six columns.", &PyExc_ValueError},
    {"Out of memory.", &PyExc_MemoryError},
    {"Requested array exceeds the maximum array size.", &PyExc_ValueError},
};

void raiseHostError(const std::string& message) {
    PyObject* type = PyExc_RuntimeError;
    for (const HostError& known : kHostErrors)
        if (message == known.message) type = *known.type;
    PyErr_SetString(type, message.c_str());
}

// Rows of a matrix gathered into one call when its memory is not already
// the column-major matrix of those rows: with six columns, 1.5 MiB.
constexpr Py_ssize_t kBlockRows = 32768;
// Most fields one call takes: the module's forms name them by count.
constexpr std::size_t kMostFields = 16;

// A buffer held for the length of one call.
class View {
public:
    View() = default;
    ~View() {
        if (held_) PyBuffer_Release(&view_);
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    bool get(PyObject* object, int flags) {
        held_ = PyObject_GetBuffer(object, &view_, flags | PyBUF_FORMAT) == 0;
        return held_;
    }
    const Py_buffer& operator*() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Whether a buffer holds native binary64 values, aligned for reading as
// double.
bool isFloat64(const Py_buffer& view) {
    const char* f = view.format != nullptr ? view.format : "B";
    const bool native = std::strcmp(f, "d") == 0 || std::strcmp(f, "@d") == 0 ||
                        std::strcmp(f, "=d") == 0 ||
                        (std::strcmp(f, "<d") == 0 && PY_LITTLE_ENDIAN);
    return native && view.itemsize == 8 &&
           reinterpret_cast<std::uintptr_t>(view.buf) % alignof(double) == 0;
}

// A C-contiguous float64 buffer of what elements; null with an exception set
// otherwise.
const Py_buffer* float64Buffer(PyObject* object, View& view, bool writable, const char* what) {
    if (!view.get(object, PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0))) return nullptr;
    if (!isFloat64(*view)) {
        PyErr_Format(PyExc_TypeError, "%s must hold aligned float64 values, not format '%s'", what,
                     view->format != nullptr ? view->format : "B");
        return nullptr;
    }
    return &*view;
}

// The interpreter's lock, let go while alive: other Python threads run
// during a call. Nothing in its scope touches a Python object, and an
// exception leaving the scope takes the lock back first.
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};

// One module call whose result the module writes into out (rows x 1),
// lent to it. Runs without the interpreter's lock: it touches no Python
// object, and gives its failure as text for the caller to raise.
struct Outcome {
    std::optional<std::string> hostError;
    std::optional<std::string> fault;
};

Outcome callInto(const zorhost::Module& module, const kwHandle* const* args, int count,
                 double* out, int rows) {
    Outcome outcome;
    const kw::Array result = kw::borrowDouble(rows, 1, out);
    kw::CreationLog created;
    kwHandle* slot = nullptr;
    {
        const kw::ResultReuse reuse(result.get());
        std::vector<const kwHandle*> prhs(args, args + count);
        outcome.hostError = zor::invoke(module.entry(), 1, &slot, count, prhs.data());
    }
    if (outcome.hostError) return outcome;
    if (slot == result.get()) return outcome;
    // A result of another shape: the module made it, and it must hold one
    // value a row.
    if (slot == nullptr || !created.contains(slot)) {
        outcome.fault = "module '" + module.path() + "' gave no result of its own";
    } else if (!kwIsDouble(slot) || kwGetNumberOfElements(slot) != rows) {
        outcome.fault = "module '" + module.path() + "' gave " +
                        std::to_string(kwGetNumberOfElements(slot)) + " values for " +
                        std::to_string(rows) + " rows";
    } else if (rows > 0) {
        std::memcpy(out, kwGetPr(slot), sizeof(double) * std::size_t(rows));
    }
    return outcome;
}

bool raiseOutcome(const Outcome& outcome) {
    if (outcome.hostError) {
        raiseHostError(*outcome.hostError);
        return true;
    }
    if (outcome.fault) {
        PyErr_SetString(PyExc_RuntimeError, outcome.fault->c_str());
        return true;
    }
    return false;
}

// C++ failures at the edge of a Python call.
void raiseCurrent() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const zorhost::LoadError& error) {
        PyErr_SetString(PyExc_OSError, error.what());
    } catch (const std::length_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
}

struct HostObject {
    PyObject_HEAD
    zorhost::Module* module;
};

int hostInit(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"path", nullptr};
    PyObject* path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:Host", const_cast<char**>(names),
                                     PyUnicode_FSConverter, &path))
        return -1;
    auto* host = reinterpret_cast<HostObject*>(self);
    try {
        auto* module = new zorhost::Module(PyBytes_AS_STRING(path));
        delete host->module;
        host->module = module;
    } catch (...) {
        raiseCurrent();
    }
    Py_DECREF(path);
    return PyErr_Occurred() ? -1 : 0;
}

void hostDealloc(PyObject* self) {
    auto* host = reinterpret_cast<HostObject*>(self);
    delete host->module;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

const zorhost::Module* loaded(PyObject* self) {
    const zorhost::Module* module = reinterpret_cast<HostObject*>(self)->module;
    if (module == nullptr) PyErr_SetString(PyExc_RuntimeError, "no module loaded");
    return module;
}

PyObject* hostFields(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    const zorhost::Module* module = loaded(self);
    if (module == nullptr) return nullptr;
    if (nargs < 1 || std::size_t(nargs - 1) > kMostFields) {
        PyErr_Format(PyExc_TypeError, "fields takes out and at most %zu fields", kMostFields);
        return nullptr;
    }
    View outView;
    const Py_buffer* out = float64Buffer(args[0], outView, true, "out");
    if (out == nullptr) return nullptr;
    const Py_ssize_t n = out->len / 8;
    if (n > INT_MAX) {
        PyErr_SetString(PyExc_ValueError, "a call converts at most 2**31 - 1 dates");
        return nullptr;
    }
    const int count = int(nargs - 1);
    std::array<View, kMostFields> views;
    try {
        std::vector<kw::Array> fields;
        std::vector<const kwHandle*> handles;
        for (int k = 0; k < count; ++k) {
            const Py_buffer* field = float64Buffer(args[k + 1], views[k], false, "a field");
            if (field == nullptr) return nullptr;
            const Py_ssize_t length = field->len / 8;
            if (length != n && length != 1) {
                PyErr_Format(PyExc_ValueError, "a field holds %zd values, not %zd or 1", length, n);
                return nullptr;
            }
            fields.push_back(kw::borrowDouble(int(length), 1, static_cast<double*>(field->buf)));
            handles.push_back(fields.back().get());
        }
        if (n == 0) Py_RETURN_NONE;
        Outcome outcome;
        {
            const Unlocked unlocked;
            outcome = callInto(*module, handles.data(), count, static_cast<double*>(out->buf), int(n));
        }
        if (raiseOutcome(outcome)) return nullptr;
    } catch (...) {
        raiseCurrent();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The rows [first, first + rows) of a strided matrix, column-major into to.
void gather(const Py_buffer& m, Py_ssize_t first, Py_ssize_t rows, double* to) {
    const Py_ssize_t cols = m.shape[1];
    const char* base = static_cast<const char*>(m.buf) + first * m.strides[0];
    for (Py_ssize_t j = 0; j < cols; ++j)
        for (Py_ssize_t r = 0; r < rows; ++r)
            std::memcpy(to + j * rows + r, base + r * m.strides[0] + j * m.strides[1], sizeof(double));
}

PyObject* hostMatrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    const zorhost::Module* module = loaded(self);
    if (module == nullptr) return nullptr;
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "matrix takes out, m and the most elements a call");
        return nullptr;
    }
    const Py_ssize_t limit = PyLong_AsSsize_t(args[2]);
    if (limit == -1 && PyErr_Occurred()) return nullptr;
    View outView, mView;
    const Py_buffer* out = float64Buffer(args[0], outView, true, "out");
    if (out == nullptr || !mView.get(args[1], PyBUF_STRIDES)) return nullptr;
    const Py_buffer& m = *mView;
    if (m.ndim != 2 || !isFloat64(m) || m.strides[0] % 8 != 0 || m.strides[1] % 8 != 0) {
        PyErr_SetString(PyExc_TypeError, "m must be a 2-D buffer of aligned float64 values");
        return nullptr;
    }
    const Py_ssize_t rows = m.shape[0], cols = m.shape[1];
    if (out->len / 8 != rows) {
        PyErr_Format(PyExc_ValueError, "out holds %zd values for %zd rows", out->len / 8, rows);
        return nullptr;
    }
    if (cols > INT_MAX) {
        PyErr_SetString(PyExc_ValueError, "a matrix has at most 2**31 - 1 columns");
        return nullptr;
    }
    if (limit < 6) {
        PyErr_SetString(PyExc_ValueError, "a call must take at least one row of six columns");
        return nullptr;
    }
    auto* values = static_cast<double*>(out->buf);
    try {
        Outcome outcome;
        // A matrix of another width, or of no rows, gets the module's answer
        // from its shape alone: neither reads a value.
        if ((cols != 3 && cols != 6) || rows == 0) {
            const kw::Array empty = kw::borrowDouble(0, int(cols), nullptr);
            const kwHandle* arg = empty.get();
            outcome = callInto(*module, &arg, 1, values, 0);
        } else if (m.strides[0] == 8 && m.strides[1] == 8 * rows && rows * cols <= limit) {
            // Already the column-major matrix the module reads.
            const kw::Array whole = kw::borrowDouble(int(rows), int(cols), static_cast<double*>(m.buf));
            const kwHandle* arg = whole.get();
            const Unlocked unlocked;
            outcome = callInto(*module, &arg, 1, values, int(rows));
        } else {
            // Rows are independent, so a block at a time gives what one call
            // would.
            const Py_ssize_t block = std::min({rows, kBlockRows, limit / cols});
            std::vector<double> scratch(std::size_t(block * cols));
            const Unlocked unlocked;
            for (Py_ssize_t first = 0; first < rows && !outcome.hostError && !outcome.fault; first += block) {
                const Py_ssize_t part = std::min(block, rows - first);
                gather(m, first, part, scratch.data());
                const kw::Array matrix = kw::borrowDouble(int(part), int(cols), scratch.data());
                const kwHandle* arg = matrix.get();
                outcome = callInto(*module, &arg, 1, values + first, int(part));
            }
        }
        if (raiseOutcome(outcome)) return nullptr;
    } catch (...) {
        raiseCurrent();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef kHostMethods[] = {
    {"fields", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hostFields)), METH_FASTCALL,
     "fields(out, *fields): the separate-arrays form, out written"},
    {"matrix", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hostMatrix)), METH_FASTCALL,
     "matrix(out, m, limit): the one-matrix form, at most limit elements a call, out written"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kHostSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(hostInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(hostDealloc)},
    {Py_tp_methods, kHostMethods},
    {Py_tp_doc, const_cast<char*>("Host(path): the module file at path, loaded and checked")},
    {0, nullptr},
};

PyType_Spec kHostSpec = {"tembrax._tembrax.Host", sizeof(HostObject), 0, Py_TPFLAGS_DEFAULT,
                         kHostSlots};

int execModule(PyObject* module) {
    PyObject* type = PyType_FromSpec(&kHostSpec);
    if (type == nullptr) return -1;
    if (PyModule_AddObject(module, "Host", type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execModule)},
    {0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_tembrax",
                       "The host of the tembrax module inside Python.", 0, nullptr, kModuleSlots,
                       nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tembrax() { return PyModuleDef_Init(&kModule); }
