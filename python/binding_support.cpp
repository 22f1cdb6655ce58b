/*
 * Turns C++ exceptions into Python errors and Python arguments into float64 arrays that the C++
 * core can read directly. Both array readers take the same shortcut for an exact, native,
 * contiguous float64 array, returning a new reference to it without a copy. Otherwise real_array
 * inspects the dtype first and leaves the conversion to float64_array. Failures come back as an
 * empty Ref or false, with the Python error set.
 */
#include "extension_parts.h"

#define NO_IMPORT_ARRAY
#include "binding_support.h"

#include "vantor/Vantor_Error.h"

#include <new>

namespace vantor::python {

void set_error_from_exception(const std::string& suffix) noexcept
{
    try {
        // Rethrows the exception in flight so the clauses below can sort it; with none in flight
        // this would terminate the process. bad_alloc must precede its base std::exception.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_SetString(vantor_error_class, "Allocation would exceed memory limit");
    } catch (const std::exception& error) {  // vantor::Error among them
        // Building the message can itself throw, which must not escape a noexcept function.
        try {
            vantor_set_error((std::string(error.what()) + suffix).c_str());
        } catch (...) {
            PyErr_NoMemory();
        }
    } catch (...) {
        PyErr_SetString(vantor_error_class, "unknown failure in the C++ core");
    }
}

void set_error_from(std::exception_ptr error, const std::string& suffix) noexcept
{
    try {
        std::rethrow_exception(error);
    } catch (...) {
        set_error_from_exception(suffix);
    }
}

namespace {

bool is_plain_float64(PyObject* object)
{
    // The exact-type test comes first because the casts after it need a real array; subclasses
    // take the conversion path.
    return PyArray_CheckExact(object) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(object)) == NPY_DOUBLE &&
           PyArray_ISCARRAY_RO(reinterpret_cast<PyArrayObject*>(object)) &&
           PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(object));
}

}  // namespace

Ref float64_array(PyObject* object, int ndim, const char* name, bool force_cast)
{
    Ref array;
    if (is_plain_float64(object)) {
        Py_INCREF(object);  // already such an array: no conversion to ask NumPy for
        array.reset(object);
    } else {
        const int flags = force_cast ? NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST : NPY_ARRAY_IN_ARRAY;
        // PyArray_FromAny steals the descriptor reference, so nothing is released here.
        array.reset(PyArray_FromAny(object, PyArray_DescrFromType(NPY_DOUBLE), 0, 0, flags, nullptr));
    }
    if (!array) return array;
    if (ndim >= 0 && PyArray_NDIM(array.array()) != ndim) {
        PyErr_Format(PyExc_ValueError, "%s must have %d dimension(s), got %d", name, ndim,
                     PyArray_NDIM(array.array()));
        return Ref();
    }
    return array;
}

Ref real_array(PyObject* object, const char* name)
{
    if (is_plain_float64(object)) {
        Py_INCREF(object);
        return Ref(object);
    }
    // Anything else is first read as NumPy reads it by itself, to see what it holds.
    Ref natural;
    // Borrowed: natural, or the caller, keeps source alive.
    PyObject* source = object;
    if (!PyArray_Check(object)) {
        natural.reset(PyArray_FromAny(object, nullptr, 0, 0, 0, nullptr));
        if (!natural) return natural;
        source = natural.get();
    }
    PyArray_Descr* type = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(source));
    switch (type->kind) {
    case 'i':
    case 'u':
    case 'f': return float64_array(source);
    case 'O': return float64_array(object);  // Python objects: each converts as float() does
    default:
        PyErr_Format(PyExc_TypeError, "%s must hold real numbers, not %S values", name,
                     reinterpret_cast<PyObject*>(type));
        return Ref();
    }
}

bool put(PyObject* dict, const char* key, PyObject* value)
{
    if (value == nullptr) return false;
    // PyDict_SetItemString takes its own reference, so ours is dropped whether or not the
    // insertion succeeds.
    const Ref owned(value);
    return PyDict_SetItemString(dict, key, value) == 0;
}

}  // namespace vantor::python
