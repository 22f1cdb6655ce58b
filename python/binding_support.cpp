/*
 * Translates C++ exceptions into Python errors and handles arrays and dict items through owned
 * references. set_error_from rethrows a stored exception so that set_error_from_exception can
 * classify it. Every function here needs the interpreter lock.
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
        // With no exception in flight this calls std::terminate. The bad_alloc handler must
        // precede that of its base, std::exception.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_SetString(vantor_error_class, "Allocation would exceed memory limit");
    } catch (const std::exception& error) {  // vantor::Error among them
        // Joining the strings can itself throw, which would terminate the process if it left this
        // noexcept function.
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

Ref float64_array(PyObject* object, int ndim, const char* name, bool force_cast)
{
    Ref array;
    // The exact check sends ndarray subclasses through the conversion below.
    if (PyArray_CheckExact(object) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(object)) == NPY_DOUBLE &&
        PyArray_ISCARRAY_RO(reinterpret_cast<PyArrayObject*>(object)) &&
        PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(object))) {
        Py_INCREF(object);  // already such an array: no conversion to ask NumPy for
        array.reset(object);
    } else {
        const int flags = force_cast ? NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST : NPY_ARRAY_IN_ARRAY;
        // Steals the descriptor reference; the zeros set no depth limits, so ndim is checked
        // afterwards.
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

bool put(PyObject* dict, const char* key, PyObject* value)
{
    if (value == nullptr) return false;
    // PyDict_SetItemString takes its own reference, so this one is dropped even when insertion
    // fails.
    const Ref owned(value);
    return PyDict_SetItemString(dict, key, value) == 0;
}

}  // namespace vantor::python
