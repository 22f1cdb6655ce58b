// The binding toolkit: what every binding file of the extension module needs
// in the same way, written once.
//
//   Ref                      an owned reference, released when it goes out of scope
//   set_error_from_exception the C++ exception in flight as the Python error
//   run_core, run_released   core work with the interpreter lock held or released;
//                            a C++ exception becomes the Python error by that rule
//   float64_array            the one array check: any array-like as an aligned,
//                            C-contiguous float64 array
//   real_array               the same for coordinates, refusing booleans and text
//   put                      adds an item to a dict
//
// The rule for exceptions, the same for every binding: vantor::Error and any
// other std::exception raise libvantor.error with their message (and the given
// suffix); std::bad_alloc raises libvantor.error "Allocation would exceed memory
// limit"; anything else libvantor.error "unknown failure in the C++ core".
//
// Include it after extension_parts.h, and after defining NO_IMPORT_ARRAY in
// every file but _libvantor.cpp (which imports NumPy's array module).
#pragma once

#include "extension_parts.h"

#include <numpy/arrayobject.h>

#include <exception>
#include <string>

namespace vantor::python {

class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) noexcept : object_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    PyArrayObject* array() const noexcept { return reinterpret_cast<PyArrayObject*>(object_); }
    double* doubles() const noexcept { return static_cast<double*>(PyArray_DATA(array())); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference on (to a tuple that steals it, or to the caller).
    PyObject* release() noexcept
    {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset(PyObject* owned = nullptr) noexcept
    {
        Py_XDECREF(object_);
        object_ = owned;
    }

private:
    PyObject* object_ = nullptr;
};

// Call inside a catch block (or with an exception_ptr): sets the Python error.
void set_error_from_exception(const std::string& suffix = std::string()) noexcept;
void set_error_from(std::exception_ptr error, const std::string& suffix = std::string()) noexcept;

// Runs work with the interpreter lock held; false with the Python error set when it threw.
template <class Work>
bool run_core(Work&& work) noexcept
{
    try {
        work();
        return true;
    } catch (...) {
        set_error_from_exception();
        return false;
    }
}

// Runs work with the interpreter lock released (work must not touch Python
// objects); false with the Python error set, once the lock is held again, when
// it threw.  suffix() (run only then) gives the text added to the message.
template <class Work, class Suffix>
bool run_released(Work&& work, Suffix&& suffix) noexcept
{
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (!failure) return true;
    try {
        set_error_from(failure, suffix());
    } catch (...) {
        set_error_from(failure);
    }
    return false;
}
template <class Work>
bool run_released(Work&& work) noexcept
{
    return run_released(work, [] { return std::string(); });
}

// object as an aligned, C-contiguous float64 array in native byte order (no copy
// when it is one already).  ndim >= 0 requires that many dimensions (ValueError
// "<name> must have <ndim> dimension(s), got <n>").  force_cast converts any
// numeric type, complex included, as NumPy's casting does.  An empty Ref with
// the Python error set on failure.
Ref float64_array(PyObject* object, int ndim = -1, const char* name = "array", bool force_cast = false);

// Coordinates: object as float64_array gives it, but only from real numbers.  An
// array-like of booleans, strings, complex numbers or dates is refused
// (TypeError "<name> must hold real numbers, not <dtype> values"), not read as
// 0/1 or parsed; Python objects (a list of Fractions, say) convert as float()
// does.  A float64 array costs one check more than float64_array: none.
Ref real_array(PyObject* object, const char* name);

// A method-table row for a function taking (self, args, kwargs).
template <PyObject* (*Function)(PyObject*, PyObject*, PyObject*)>
constexpr PyMethodDef keywords_method(const char* name, const char* doc)
{
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Function)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

// dict[key] = value, stealing value (which may be null after a failed build);
// false with the Python error set.
bool put(PyObject* dict, const char* key, PyObject* value);

}  // namespace vantor::python
