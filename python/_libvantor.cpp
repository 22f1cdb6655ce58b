// The extension module libvantor._libvantor: the legacy vantor_python_wrapper
// object with its five routines, the module's error class and version, and the
// further parts of the Python API (extension_parts.h).
//
// A thin shell: arguments are checked and converted once here, the C++ core does
// the work, and every vantor::Error becomes libvantor.error with its message.
#include "extension_parts.h"

#include "binding_support.h"  // imports NumPy's array module in this file

#include "Vantor_Python_Wrapper.h"
#include "vantor/Vantor_Error.h"

#include <cstring>
#include <new>
#include <string>

// PyInit__libvantor loads NumPy's function table, creates the exception class kept in this
// pointer, and hangs a container object on the module whose instance dict holds the five routines.
// A call to a routine checks the argument count, converts the argument if there is one to a
// std::string or six doubles, passes the core call to run_core and builds the Python result,
// returning null as soon as a step fails. The pointer is null until PyInit__libvantor sets it, so
// nothing may raise through it earlier. The global keeps its own reference beside the module's, so
// the class outlives a deleted module attribute.
PyObject* vantor_error_class = nullptr;

// The message must be a non-null, zero-terminated string, since its length comes from strlen.
// Bytes that are not valid UTF-8 do not lose the error: a lone byte 0xE9 appears in the text as
// the four characters \xe9.
void vantor_set_error(const char* message)
{
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace");
    if (text == nullptr) return;  // out of memory: that error stays set
    PyErr_SetObject(vantor_error_class, text);
    // PyErr_SetObject takes its own reference to the text, so the one created here has to be
    // dropped.
    Py_DECREF(text);
}

namespace {

using vantor::python::Ref;
using vantor::python::run_core;

// These strings serve twice: each is the docstring of its routine, and make_wrapper joins them in
// the order of the routines table into the docstring of the container.
const char* const initialize_doc = "initialize()\n\nWrapper for ``initialize``.\n";
const char* const setup_doc =
    "setup_vantor_potential(dataset)\n\nWrapper for ``setup_vantor_potential``.\n\nParameters\n----------\n"
    "dataset : input string(len=-1)";
const char* const calculate_doc =
    "v,f = calculate_vantor_potential(r)\n\nWrapper for ``calculate_vantor_potential``.\n\nParameters\n"
    "----------\nr : input rank-1 array('d') with bounds (6)\n\nReturns\n-------\nv : float\nf : rank-1 "
    "array('d') with bounds (6)";
const char* const destroy_doc = "destroy_vantor_potential()\n\nWrapper for ``destroy_vantor_potential``.\n";
const char* const info_doc =
    "latticeconstantx,latticeconstanty,skewingangle = get_potential_info()\n\nWrapper for "
    "``get_potential_info``.\n\nReturns\n-------\nlatticeconstantx : float\nlatticeconstanty : float\n"
    "skewingangle : float";

const char* const module_doc =
    "This module 'libvantor' evaluates the potential energy surface of an atom or of a diatomic\n"
    "molecule above a periodic crystal surface (C3v, C4v or C6v), interpolated from tabulated\n"
    "ab-initio energies.\n"
    "Functions:\n"
    "\n"
    "Modules:\n"
    "  vantor_python_wrapper --- initialize(),setup_vantor_potential(),calculate_vantor_potential(),"
    "destroy_vantor_potential(),get_potential_info().";

// Raises the pending conversion error anew with message, keeping it as the cause;
// raises libvantor.error when no error is pending.
void raise_conversion_error(const char* message)
{
    // PyErr_Fetch clears the error indicator and hands over three references, any of which may be
    // null; from here on this function has to release or pass on each of them.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        PyErr_SetString(vantor_error_class, message);
        return;
    }
    // A fetched value may still be missing or a bare argument instead of an exception instance.
    // Normalizing makes it an instance, which the traceback and cause calls below need.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    PyObject* text = PyUnicode_FromString(message);
    PyObject* fresh = text ? PyObject_CallOneArg(type, text) : nullptr;
    // UnicodeEncodeError is such a class: it needs five arguments. A dataset name with a non-ASCII
    // letter gets here from dataset_text, and because that class derives from ValueError, the
    // caller sees a ValueError with the encoding error as its cause.
    if (fresh == nullptr) {  // the class cannot be built from a message alone
        PyErr_Clear();
        PyObject* fallback = PyObject_IsSubclass(type, PyExc_ValueError) == 1 ? PyExc_ValueError
                                                                              : vantor_error_class;
        fresh = text ? PyObject_CallOneArg(fallback, text) : nullptr;
    }
    Py_XDECREF(text);
    if (fresh == nullptr) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return;
    }
    // Because this call takes over the reference to value, value is missing from the releases
    // below; adding it there would release it twice.
    PyException_SetCause(fresh, value);  // steals value
    // The type is read from the new exception rather than from the fetched type, since the
    // fallback may have chosen another class.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(fresh)), fresh);
    Py_DECREF(fresh);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
}

// ---- argument parsing ----------------------------------------------------------------

bool no_arguments(const char* name, Py_ssize_t nargs, PyObject* kwnames)
{
    // In the fast call convention nargs counts positional arguments only, and kwnames is null when
    // there are no keywords. Both counts are added, so initialize(1, a=2) is reported as 2 given.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs == 0 && nkw == 0) return true;
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", name, nargs + nkw);
    return false;
}

// The one argument of a routine, by position or by its keyword.
PyObject* one_argument(const char* name, const char* keyword, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames)
{
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw != 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly 1 argument (%zd given)", name, nargs + nkw);
        return nullptr;
    }
    // The returned reference is borrowed from the caller's argument array; it stays valid for the
    // duration of the call and must not be released.
    if (nargs == 1) return args[0];
    PyObject* given = PyTuple_GET_ITEM(kwnames, 0);
    if (PyUnicode_CompareWithASCIIString(given, keyword) != 0) {
        PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", given, name);
        return nullptr;
    }
    // Keyword values follow the positional ones in args. With nargs 0 and one keyword, the value
    // is therefore args[0], just as for a positional argument.
    return args[0];
}

// ---- dataset name --------------------------------------------------------------------

const char* const dataset_error =
    "failed in converting 1st argument `dataset' of libvantor.vantor_python_wrapper.setup_vantor_potential to "
    "a string";

// The dataset name as bytes, as the routine receives it; false with a Python error set.
bool dataset_text(PyObject* object, std::string& text)
{
    // Copying into the string can throw std::bad_alloc, which must not travel through the
    // interpreter's C frames, so it is turned into MemoryError here.
    try {
        if (object == Py_None) {
            text.clear();
        } else if (PyBytes_Check(object)) {
            text.assign(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
        } else if (PyArray_Check(object)) {
            PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
            // The copy below takes PyArray_NBYTES consecutive bytes from the data pointer, which
            // is the array's content only if its elements lie without gaps. For a NumPy byte
            // string of width 8 holding "abc", that is the three letters and five zero bytes.
            if (!PyArray_ISCONTIGUOUS(array)) {
                PyErr_SetString(PyExc_ValueError, "array object is non-contiguous.");
                return false;
            }
            text.assign(static_cast<const char*>(PyArray_DATA(array)), static_cast<std::size_t>(PyArray_NBYTES(array)));
        } else {
            // Both branches yield an owned reference: a str gets an extra one and str() of any
            // other object creates one. The single Py_DECREF after the encoding therefore fits
            // both.
            PyObject* str = PyUnicode_Check(object) ? (Py_INCREF(object), object) : PyObject_Str(object);
            if (str == nullptr) {
                raise_conversion_error(dataset_error);
                return false;
            }
            PyObject* ascii = PyUnicode_AsASCIIString(str);
            Py_DECREF(str);
            if (ascii == nullptr) {
                raise_conversion_error(dataset_error);
                return false;
            }
            text.assign(PyBytes_AS_STRING(ascii), static_cast<std::size_t>(PyBytes_GET_SIZE(ascii)));
            Py_DECREF(ascii);
        }
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, "out of memory");
        return false;
    }
    // From the first zero character on, the text is blank.
    const std::size_t zero = text.find('\0');
    // The length is kept and only the content changes: the five bytes "ab", zero, "cd" have their
    // zero at index 2 and become "ab" followed by three blanks.
    if (zero != std::string::npos) std::fill(text.begin() + static_cast<std::ptrdiff_t>(zero), text.end(), ' ');
    return true;
}

// ---- geometry ------------------------------------------------------------------------

const char* const r_error =
    "failed in converting 1st argument `r' of libvantor.vantor_python_wrapper.calculate_vantor_potential to "
    "C/Fortran array";

// Six float64 numbers from any array-like; false with a Python error set.
bool six_numbers(PyObject* object, double r[6])
{
    // Fast paths: a float64 array of six, a list or tuple of six Python numbers.
    if (PyArray_Check(object)) {
        // An array that fails one of these tests, for example float32, byte-swapped or of shape
        // (2, 3), is not refused here; it falls through to the general conversion below.
        PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
        if (PyArray_TYPE(array) == NPY_DOUBLE && PyArray_NDIM(array) == 1 && PyArray_DIM(array, 0) == 6 &&
            PyArray_ISNOTSWAPPED(array) && PyArray_ISALIGNED(array)) {
            const char* data = static_cast<const char*>(PyArray_DATA(array));
            const npy_intp stride = PyArray_STRIDE(array, 0);
            // Stepping by the stride lets a non-contiguous view take this path too. A column of a
            // 6 by 6 float64 array has a stride of 48 bytes, so its last number is read at offset
            // 240.
            for (int k = 0; k < 6; ++k) std::memcpy(&r[k], data + k * stride, sizeof(double));
            return true;
        }
    } else if ((PyList_CheckExact(object) || PyTuple_CheckExact(object)) && PySequence_Fast_GET_SIZE(object) == 6) {
        // Items are borrowed and only exact float and int objects are read, so no user-defined
        // conversion code can run and change the list during the loop. A bool or a NumPy scalar
        // ends the loop and goes to the general conversion.
        PyObject** items = PySequence_Fast_ITEMS(object);
        bool plain = true;
        for (int k = 0; k < 6 && plain; ++k) {
            if (PyFloat_CheckExact(items[k]))
                r[k] = PyFloat_AS_DOUBLE(items[k]);
            else if (PyLong_CheckExact(items[k])) {
                r[k] = PyLong_AsDouble(items[k]);
                // -1.0 is also a legal coordinate, so only the pending error tells a failure
                // apart. An integer too large for a double, such as 10**400, has its error cleared
                // here and is left to the general conversion.
                if (r[k] == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    plain = false;
                }
            } else
                plain = false;
        }
        if (plain) return true;
    }
    // Values that an abandoned fast path already wrote to r do no harm: on success all six are
    // overwritten below, and on failure the caller does not use r.
    const Ref array = vantor::python::float64_array(object, -1, "r", true);
    if (!array) {
        raise_conversion_error(r_error);
        return false;
    }
    // Only the number of elements is tested here, not the shape: 2 by 3 gives 6 and passes this
    // test, 2 by 2 gives 4 and raises libvantor.error with "expected 6 numbers, got 4".
    if (PyArray_SIZE(array.array()) != 6) {
        std::string message =
            std::string(r_error) + ": expected 6 numbers, got " + std::to_string(PyArray_SIZE(array.array()));
        PyErr_SetString(vantor_error_class, message.c_str());
        return false;
    }
    std::memcpy(r, array.doubles(), 6 * sizeof(double));
    return true;
}

// ---- the five routines ---------------------------------------------------------------

PyObject* py_initialize(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames)
{
    if (!no_arguments("initialize", nargs, kwnames)) return nullptr;
    if (!run_core([] { vantor::python_wrapper::initialize(); })) return nullptr;
    Py_RETURN_NONE;
}

PyObject* py_setup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    PyObject* dataset = one_argument("setup_vantor_potential", "dataset", args, nargs, kwnames);
    if (dataset == nullptr) return nullptr;
    std::string text;
    if (!dataset_text(dataset, text)) return nullptr;
    if (!run_core([&] { vantor::python_wrapper::setup_vantor_potential(text); })) return nullptr;
    Py_RETURN_NONE;
}

PyObject* py_calculate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    PyObject* object = one_argument("calculate_vantor_potential", "r", args, nargs, kwnames);
    if (object == nullptr) return nullptr;
    double r[6];
    if (!six_numbers(object, r)) return nullptr;
    npy_intp six = 6;
    Ref f(PyArray_SimpleNew(1, &six, NPY_DOUBLE));
    if (!f) {
        raise_conversion_error(
            "failed in converting hidden `f' of libvantor.vantor_python_wrapper.calculate_vantor_potential to "
            "C/Fortran array");
        return nullptr;
    }
    double* fdata = f.doubles();
    // PyArray_SimpleNew leaves its memory uninitialised, so without this loop any element the core
    // did not write would reach Python as an arbitrary number.
    for (int k = 0; k < 6; ++k) fdata[k] = 0.0;
    double v = 0.0;
    if (!run_core([&] { vantor::python_wrapper::calculate_vantor_potential(r, v, fdata); })) return nullptr;
    Ref result(PyTuple_New(2));
    Ref value(PyFloat_FromDouble(v));
    if (!result || !value) return nullptr;
    // PyTuple_SET_ITEM takes over the reference it is given, hence release(): if the Ref objects
    // kept theirs, the tuple's items would be freed when this function returns.
    PyTuple_SET_ITEM(result.get(), 0, value.release());
    PyTuple_SET_ITEM(result.get(), 1, f.release());
    return result.release();
}

PyObject* py_destroy(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames)
{
    if (!no_arguments("destroy_vantor_potential", nargs, kwnames)) return nullptr;
    if (!run_core([] { vantor::python_wrapper::destroy_vantor_potential(); })) return nullptr;
    Py_RETURN_NONE;
}

PyObject* py_info(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames)
{
    if (!no_arguments("get_potential_info", nargs, kwnames)) return nullptr;
    double ax = 0.0, ay = 0.0, angle = 0.0;
    if (!run_core([&] { vantor::python_wrapper::get_potential_info(ax, ay, angle); })) return nullptr;
    return Py_BuildValue("(ddd)", ax, ay, angle);
}

// The function objects made in make_wrapper keep pointers to these rows, so the table must live as
// long as the module. It has no terminating null row because it is walked with a range-based for;
// passing it as tp_methods or m_methods would need one. The flags must match the four-parameter
// signature, since the casts hide any mismatch from the compiler.
PyMethodDef routines[] = {
    {"initialize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_initialize)),
     METH_FASTCALL | METH_KEYWORDS, initialize_doc},
    {"setup_vantor_potential", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_setup)),
     METH_FASTCALL | METH_KEYWORDS, setup_doc},
    {"calculate_vantor_potential", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_calculate)),
     METH_FASTCALL | METH_KEYWORDS, calculate_doc},
    {"destroy_vantor_potential", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_destroy)),
     METH_FASTCALL | METH_KEYWORDS, destroy_doc},
    {"get_potential_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_info)),
     METH_FASTCALL | METH_KEYWORDS, info_doc},
};

// ---- the container object --------------------------------------------------------------

struct WrapperObject {
    PyObject_HEAD
    PyObject* dict;
};

void wrapper_dealloc(PyObject* self)
{
    // Py_CLEAR accepts null, which matters when make_wrapper drops an object whose dict could not
    // be created.
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->dict);
    Py_TYPE(self)->tp_free(self);
}

PyObject* wrapper_repr(PyObject*)
{
    return PyUnicode_FromString("<vantor_python_wrapper: initialize, setup_vantor_potential, "
                                "calculate_vantor_potential, destroy_vantor_potential, get_potential_info>");
}

// The container is callable as a whole only in name: calling it names the routines to call instead.
PyObject* wrapper_call(PyObject*, PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_TypeError,
                    "vantor_python_wrapper holds routines; call one of initialize, setup_vantor_potential, "
                    "calculate_vantor_potential, destroy_vantor_potential, get_potential_info");
    return nullptr;
}

// A static type with tp_dictoffset gets no __dict__ attribute by itself. This entry supplies it,
// and dir() relies on it to list the routines stored in the instance.
PyGetSetDef wrapper_getset[] = {
    {"__dict__", PyObject_GenericGetDict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The fields are set by name, so the code does not depend on the order of members in PyTypeObject.
// tp_new stays null, and for a static type derived directly from object it is not inherited, so
// Python code cannot create further containers.
PyTypeObject wrapper_type = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "libvantor.vantor_python_wrapper_container";
    type.tp_basicsize = sizeof(WrapperObject);
    type.tp_dealloc = wrapper_dealloc;
    type.tp_repr = wrapper_repr;
    type.tp_call = wrapper_call;
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_setattro = PyObject_GenericSetAttr;
    // Without Py_TPFLAGS_HAVE_GC the object is not tracked by the cycle collector, which matches
    // PyObject_New and the plain tp_free. Adding the flag would require GC allocation, untracking
    // in wrapper_dealloc and a tp_traverse function.
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    // This offset is what makes the routines attributes: the generic lookup finds them in the
    // instance dict. The generic setter writes to the same dict, so assigning to a routine's name
    // replaces it on this object.
    type.tp_dictoffset = offsetof(WrapperObject, dict);
    type.tp_getset = wrapper_getset;
    return type;
}();

PyObject* make_wrapper(PyObject* module)
{
    if (PyType_Ready(&wrapper_type) < 0) return nullptr;
    WrapperObject* object = PyObject_New(WrapperObject, &wrapper_type);
    if (object == nullptr) return nullptr;
    // PyObject_New does not initialise fields after the object header, so dict must be assigned
    // before anything can release the object; on failure it holds null, which wrapper_dealloc
    // handles.
    object->dict = PyDict_New();
    if (object->dict == nullptr) {
        Py_DECREF(object);
        return nullptr;
    }
    std::string doc;
    for (PyMethodDef& def : routines) {
        // With null as self, the routines receive null as their first parameter, which they leave
        // unnamed and unused.
        PyObject* function = PyCMethod_New(&def, nullptr, module, nullptr);
        if (function == nullptr || PyDict_SetItemString(object->dict, def.ml_name, function) < 0) {
            Py_XDECREF(function);
            Py_DECREF(object);
            return nullptr;
        }
        // PyDict_SetItemString adds its own reference, unlike PyModule_AddObject, so the local one
        // is dropped after a successful insertion as well.
        Py_DECREF(function);
        doc += def.ml_doc;
    }
    PyObject* text = PyUnicode_FromString(doc.c_str());
    // Stored in the instance, this text is found before the type's own __doc__, which is None
    // because tp_doc is not set.
    if (text == nullptr || PyDict_SetItemString(object->dict, "__doc__", text) < 0) {
        Py_XDECREF(text);
        Py_DECREF(object);
        return nullptr;
    }
    Py_DECREF(text);
    return reinterpret_cast<PyObject*>(object);
}

// Imports NumPy's array module; ImportError "numpy.core.multiarray failed to import" on failure.
int import_numpy()
{
    if (_import_array() < 0) {
        // Printing writes the original cause to stderr and clears it, so the details remain
        // visible although the caller only gets the general ImportError below.
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        return -1;
    }
    // Little-endian order is fixed here, so the import fails on a big-endian machine.
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import: byte order differs");
        return -1;
    }
    return 0;
}

// The size -1 states that the module keeps its state in globals, such as vantor_error_class, and
// does not support several interpreters each with a copy. The method table is null because
// functions are attached one by one during initialisation.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "libvantor._libvantor", module_doc, -1, nullptr, nullptr,
                          nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__libvantor(void)
{
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    // This has to come before any other use of NumPy: PyArray_ functions are called through a
    // table that is empty until the import fills it, and the binding files that define
    // NO_IMPORT_ARRAY do not load it themselves.
    if (import_numpy() < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    PyObject* version = PyBytes_FromString("$Revision: $");
    // PyModule_AddObject takes over the reference only on success, so the failure branch still has
    // to release it; Py_XDECREF also covers the case where the object was never created. The value
    // is a bytes object, and the release number is found in _facts["version"] instead.
    if (version == nullptr || PyModule_AddObject(module, "__version__", version) < 0) {
        Py_XDECREF(version);
        Py_DECREF(module);
        return nullptr;
    }
    vantor_error_class = PyErr_NewException("libvantor.error", nullptr, nullptr);
    if (vantor_error_class == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    // Creation gave one reference and this adds a second: the module takes one and the global
    // pointer keeps the other.
    Py_INCREF(vantor_error_class);
    if (PyModule_AddObject(module, "_libvantor_error", vantor_error_class) < 0) {
        Py_DECREF(vantor_error_class);
        Py_DECREF(module);
        return nullptr;
    }
    PyObject* wrapper = make_wrapper(module);
    if (wrapper == nullptr || PyModule_AddObject(module, "vantor_python_wrapper", wrapper) < 0) {
        Py_XDECREF(wrapper);
        Py_DECREF(module);
        return nullptr;
    }
    // These parts run last, when the NumPy table and vantor_error_class are ready. The chain stops
    // at the first negative result, and returning null then makes the whole import fail rather
    // than leave a partly filled module.
    if (vantor_add_spline_functions(module) < 0 || vantor_add_pes_objects(module) < 0 ||
        vantor_add_facts(module) < 0 || vantor_add_dynamics_functions(module) < 0 || vantor_add_bath_functions(module) < 0 ||
        vantor_add_dataset_functions(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
