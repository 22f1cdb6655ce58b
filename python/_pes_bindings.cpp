// PES objects of the Python API: the private types _MoleculeSurface and
// _AtomSurface of libvantor._libvantor.  Each object owns one set-up record of
// its own, independent of every other object and of the legacy module record.
//
// The public classes (libvantor.pes) wrap these types; this layer only checks
// and converts arrays once, runs the batch kernels of Vantor_Batch with the
// interpreter lock released, and turns vantor::Error into libvantor.error.
// A record is only read after setup, so any number of threads may evaluate one
// object at once; the object (and its record) stays alive while an evaluation
// runs because the call holds a reference to it.
#include "extension_parts.h"

#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include "vantor/Vantor_Error.h"
#include "wrapper/Vantor_Batch.h"
#include "vantor/Vantor_Wrapper.h"

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using vantor::Vantor_atomsurface_pes;
using vantor::Vantor_moleculesurface_pes;

// Sets libvantor.error (or MemoryError) for the exception in flight.
void set_error_from_exception(const std::string& suffix = std::string())
{
    try {
        throw;
    } catch (const vantor::Error& error) {
        vantor_set_error((std::string(error.what()) + suffix).c_str());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(vantor_error_class, "Allocation would exceed memory limit");
    } catch (const std::exception& error) {
        vantor_set_error((std::string(error.what()) + suffix).c_str());
    } catch (...) {
        PyErr_SetString(vantor_error_class, "unknown failure in the PES evaluation");
    }
}

template <class Record>
struct SurfaceObject {
    PyObject_HEAD
    std::unique_ptr<Record> record;
};

template <class Record>
constexpr bool is_molecule = std::is_same_v<Record, Vantor_moleculesurface_pes>;

template <class Record>
PyObject* surface_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"path", nullptr};
    PyObject* path = nullptr;  // bytes, from str, bytes or os.PathLike
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:setup", const_cast<char**>(keywords), PyUnicode_FSConverter,
                                     &path))
        return nullptr;
    const std::string folder(PyBytes_AS_STRING(path), static_cast<std::size_t>(PyBytes_GET_SIZE(path)));
    Py_DECREF(path);
    if (folder.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "the dataset path contains a zero character");
        return nullptr;
    }
    auto* self = reinterpret_cast<SurfaceObject<Record>*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    new (&self->record) std::unique_ptr<Record>();
    try {
        auto record = std::make_unique<Record>();
        if constexpr (is_molecule<Record>)
            vantor::setup_vantor_moleculesurface_pes(folder, *record, vantor::DatasetPath::as_given);
        else
            vantor::setup_vantor_atomsurface_pes(folder, *record, vantor::DatasetPath::as_given);
        if (!record->is_set_up()) vantor::fail("Unknown symmetry");
        vantor::set_edge_tolerance(*record, vantor::batch_edge_tolerance);
        self->record = std::move(record);
    } catch (...) {
        set_error_from_exception();
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

template <class Record>
void surface_dealloc(PyObject* object)
{
    auto* self = reinterpret_cast<SurfaceObject<Record>*>(object);
    self->record.~unique_ptr<Record>();
    Py_TYPE(object)->tp_free(object);
}

// evaluate(xyz, length, energy, outside, threads[, with_status])
//     -> (energy, gradient, first_outside, outside_count[, status])
// xyz: array-like of float64 with shape (..., 2, 3) for a molecule, (..., 3) for
// an atom; energy gets the leading shape (a float for one geometry), gradient
// the shape of xyz.  first_outside is -1 when no geometry lay outside the data
// or was unusable.  With a true with_status the fate of every geometry comes
// too (vantor::GeometryStatus as int8, of the leading shape; an int for one
// geometry).  threads has the library's one meaning (0: every processor).
// All arguments are positional (this is the hot path of single evaluations).
template <class Record>
PyObject* surface_evaluate(PyObject* object, PyObject* const* args, Py_ssize_t nargs)
{
    if (nargs != 5 && nargs != 6) {
        PyErr_Format(PyExc_TypeError, "evaluate() takes 5 or 6 arguments (%zd given)", nargs);
        return nullptr;
    }
    bool with_status = false;
    if (nargs == 6) {
        const int truth = PyObject_IsTrue(args[5]);
        if (truth < 0) return nullptr;
        with_status = truth != 0;
    }
    PyObject* source = args[0];
    int codes[4];
    for (int k = 0; k < 4; ++k) {
        const long value = PyLong_AsLong(args[k + 1]);
        if (value == -1 && PyErr_Occurred()) return nullptr;
        if (value < -1000000 || value > 1000000) {
            PyErr_SetString(PyExc_ValueError, "evaluate(): option code out of range");
            return nullptr;
        }
        codes[k] = static_cast<int>(value);
    }
    const int length = codes[0], energy = codes[1], outside = codes[2], threads = codes[3];
    auto* self = reinterpret_cast<SurfaceObject<Record>*>(object);
    if (!self->record) {
        PyErr_SetString(PyExc_ValueError, "the PES is not set up");
        return nullptr;
    }
    if (outside < 0 || outside > 2) {
        PyErr_SetString(PyExc_ValueError, "outside must be 0 (zero), 1 (nan) or 2 (raise)");
        return nullptr;
    }
    if (threads < 0) {
        PyErr_SetString(PyExc_ValueError, "threads must be 0 (every processor) or a positive count");
        return nullptr;
    }
    PyArrayObject* xyz = reinterpret_cast<PyArrayObject*>(
        PyArray_FROMANY(source, NPY_DOUBLE, 0, 0, NPY_ARRAY_IN_ARRAY));
    if (xyz == nullptr) return nullptr;

    constexpr int tail = is_molecule<Record> ? 2 : 1;  // trailing dimensions of one geometry
    const int ndim = PyArray_NDIM(xyz);
    const npy_intp* dims = PyArray_DIMS(xyz);
    const bool shape_ok = is_molecule<Record> ? (ndim >= 2 && dims[ndim - 2] == 2 && dims[ndim - 1] == 3)
                                              : (ndim >= 1 && dims[ndim - 1] == 3);
    if (!shape_ok) {
        PyObject* shape = PyObject_GetAttrString(reinterpret_cast<PyObject*>(xyz), "shape");
        if (shape != nullptr) {
            PyErr_Format(PyExc_ValueError,
                         is_molecule<Record> ? "xyz must have shape (2, 3) or (..., 2, 3) for a molecule, got %R"
                                             : "xyz must have shape (3,) or (..., 3) for an atom, got %R",
                         shape);
            Py_DECREF(shape);
        }
        Py_DECREF(xyz);
        return nullptr;
    }
    // One geometry returns its energy as a float: no array for it.
    const bool single = ndim == tail;
    double single_energy = 0.0;
    PyArrayObject* energies = single ? nullptr
                                     : reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(
                                           ndim - tail, const_cast<npy_intp*>(dims), NPY_DOUBLE));
    PyArrayObject* gradient = reinterpret_cast<PyArrayObject*>(
        PyArray_SimpleNew(ndim, const_cast<npy_intp*>(dims), NPY_DOUBLE));
    if ((energies == nullptr && !single) || gradient == nullptr) {
        Py_XDECREF(energies);
        Py_XDECREF(gradient);
        Py_DECREF(xyz);
        return nullptr;
    }
    const std::size_t n = single ? 1 : static_cast<std::size_t>(PyArray_SIZE(energies));
    std::vector<int> status;
    if (with_status) {
        try {
            status.assign(n, vantor::status_not_reached);
        } catch (const std::bad_alloc&) {
            Py_XDECREF(energies);
            Py_DECREF(gradient);
            Py_DECREF(xyz);
            return PyErr_NoMemory();
        }
    }
    int* status_out = with_status ? status.data() : nullptr;
    const vantor::Units units{length, energy, 7, 12};
    const auto policy = static_cast<vantor::OutsidePolicy>(outside);
    const double* in = static_cast<const double*>(PyArray_DATA(xyz));
    double* e = single ? &single_energy : static_cast<double*>(PyArray_DATA(energies));
    double* g = static_cast<double*>(PyArray_DATA(gradient));

    vantor::BatchResult result;
    std::size_t error_index = vantor::BatchResult::npos;
    std::exception_ptr failure;
    Py_INCREF(object);  // the record outlives the unlocked section
    Py_BEGIN_ALLOW_THREADS
    try {
        if constexpr (is_molecule<Record>)
            result = vantor::evaluate_moleculesurface_batch(*self->record, in, n, e, g, units, policy, threads,
                                                            &error_index, status_out);
        else
            result = vantor::evaluate_atomsurface_batch(*self->record, in, n, e, g, units, policy, threads,
                                                        &error_index, status_out);
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    Py_DECREF(object);
    Py_DECREF(xyz);
    if (failure) {
        Py_XDECREF(energies);
        Py_DECREF(gradient);
        std::string suffix;
        if (ndim > tail && error_index != vantor::BatchResult::npos)
            suffix = " (geometry " + std::to_string(error_index) + " of the batch)";
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            set_error_from_exception(suffix);
        }
        return nullptr;
    }
    const long long first = result.first_outside == vantor::BatchResult::npos
                                ? -1LL
                                : static_cast<long long>(result.first_outside);
    PyObject* energy_result = single ? PyFloat_FromDouble(single_energy) : reinterpret_cast<PyObject*>(energies);
    if (energy_result == nullptr) {
        Py_DECREF(gradient);
        return nullptr;
    }
    if (!with_status)
        return Py_BuildValue("(NNLn)", energy_result, gradient, first, static_cast<Py_ssize_t>(result.outside));
    PyObject* fates = nullptr;
    if (single) {
        fates = PyLong_FromLong(status[0]);
    } else {
        fates = PyArray_SimpleNew(ndim - tail, const_cast<npy_intp*>(dims), NPY_INT8);
        if (fates != nullptr) {
            auto* out = static_cast<signed char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(fates)));
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<signed char>(status[i]);
        }
    }
    if (fates == nullptr) {
        Py_DECREF(energy_result);
        Py_DECREF(gradient);
        return nullptr;
    }
    return Py_BuildValue("(NNLnN)", energy_result, gradient, first, static_cast<Py_ssize_t>(result.outside), fates);
}

// Adds key: value to dict, stealing value; false on failure.
bool put(PyObject* dict, const char* key, PyObject* value)
{
    if (value == nullptr) return false;
    const int status = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return status == 0;
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    const std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

PyObject* info_tuple(const vantor::InfoLines& info)
{
    PyObject* lines = PyTuple_New(3);
    if (lines == nullptr) return nullptr;
    for (Py_ssize_t k = 0; k < 3; ++k) {
        const std::string& line = info[static_cast<std::size_t>(k)];
        const std::size_t last = line.find_last_not_of(' ');
        PyObject* text = PyUnicode_DecodeLatin1(line.data(), last == std::string::npos ? 0 : Py_ssize_t(last + 1),
                                                "replace");
        if (text == nullptr) {
            Py_DECREF(lines);
            return nullptr;
        }
        PyTuple_SET_ITEM(lines, k, text);
    }
    return lines;
}

template <class Header, class Length>
bool put_header(PyObject* dict, const Header& pes, const Length& length)
{
    return put(dict, "symmetry", PyLong_FromLong(pes.symmetry)) &&
           put(dict, "lattice_constant", PyFloat_FromDouble(length(pes.slab.latticeconstant))) &&
           put(dict, "datasetname", PyUnicode_DecodeLatin1(trimmed(pes.datasetname).c_str(),
                                                           Py_ssize_t(trimmed(pes.datasetname).size()), "replace")) &&
           put(dict, "folder", PyUnicode_DecodeFSDefault(pes.folder.c_str())) &&
           put(dict, "info", info_tuple(pes.info)) &&
           put(dict, "data_units", Py_BuildValue("(ii)", pes.units.length, pes.units.energy)) &&
           put(dict, "numlayers", PyLong_FromLong(pes.slab.numlayers));
}

// describe(length) -> dict of the record's header, cut list and data ranges,
// lengths in the length unit of the code given.
template <class Record>
PyObject* surface_describe(PyObject* object, PyObject* args)
{
    int code = 1;
    if (!PyArg_ParseTuple(args, "i:describe", &code)) return nullptr;
    auto* self = reinterpret_cast<SurfaceObject<Record>*>(object);
    if (!self->record) {
        PyErr_SetString(PyExc_ValueError, "the PES is not set up");
        return nullptr;
    }
    auto length = [code](double bohr) { return vantor::convert_length_units_int(bohr, 0, code); };
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    try {
        length(1.0);  // validates the code
        const Record& pes = *self->record;
        bool ok = put_header(dict, pes, length);
        if constexpr (is_molecule<Record>) {
            ok = ok && put(dict, "r_range", Py_BuildValue("(dd)", length(pes.rmin), length(pes.rmax))) &&
                 put(dict, "z_range", Py_BuildValue("(dd)", length(pes.zmin), length(pes.zextrapolmax))) &&
                 put(dict, "switch_range", Py_BuildValue("(dd)", length(pes.gasphase.zswitchmin),
                                                         length(pes.gasphase.zswitchmax))) &&
                 put(dict, "issmooth", PyBool_FromLong(pes.issmooth));
            const std::vector<double>& gas_r = pes.gasphase.molecule.x;
            ok = ok && put(dict, "gas_r_range", Py_BuildValue("(dd)", gas_r.empty() ? 0.0 : length(gas_r.front()),
                                                              gas_r.empty() ? 0.0 : length(gas_r.back())));
            double alow = 0.0, ahigh = 0.0;
            vantor::atomsurface_height_range(pes.atomsurface, alow, ahigh);
            ok = ok && put(dict, "atom_z_range", Py_BuildValue("(dd)", length(alow), length(ahigh)));
            PyObject* cuts = ok ? PyList_New(0) : nullptr;
            ok = cuts != nullptr;
            for (const vantor::Pescut6d& cut : pes.cuts) {
                if (!ok) break;
                const vantor::Spline2d& s = cut.rzspline;
                const bool grid = !s.x.empty() && !s.y.empty();
                PyObject* item = Py_BuildValue(
                    "{s:d,s:d,s:d,s:d,s:s,s:i,s:i,s:(dd),s:(dd)}", "sitex", cut.sitex, "sitey", cut.sitey, "theta",
                    cut.theta, "phi", cut.phi, "filename", trimmed(cut.filename).c_str(), "nr", s.nx, "nz", s.ny,
                    "r_range", grid ? length(s.x.front()) : 0.0, grid ? length(s.x.back()) : 0.0, "z_range",
                    grid ? length(s.y.front()) : 0.0, grid ? length(s.y.back()) : 0.0);
                ok = item != nullptr && PyList_Append(cuts, item) == 0;
                Py_XDECREF(item);
            }
            if (ok)
                ok = put(dict, "cuts", cuts);  // steals cuts
            else
                Py_XDECREF(cuts);
        } else {
            double zlow = 0.0, zhigh = 0.0;
            vantor::atomsurface_height_range(pes, zlow, zhigh);
            ok = ok && put(dict, "z_range", Py_BuildValue("(dd)", length(zlow), length(zhigh))) &&
                 put(dict, "displacement", Py_BuildValue("(dd)", pes.displacement[0], pes.displacement[1]));
            PyObject* cuts = ok ? PyList_New(0) : nullptr;
            ok = cuts != nullptr;
            for (const vantor::Pescut3d& cut : pes.cuts) {
                if (!ok) break;
                const std::vector<double>& z = cut.zspline.x;
                PyObject* item = Py_BuildValue("{s:d,s:d,s:s,s:i,s:(dd)}", "sitex", cut.sitex, "sitey", cut.sitey,
                                               "filename", trimmed(cut.filename).c_str(), "nz",
                                               static_cast<int>(z.size()), "z_range",
                                               z.empty() ? 0.0 : length(z.front()), z.empty() ? 0.0 : length(z.back()));
                ok = item != nullptr && PyList_Append(cuts, item) == 0;
                Py_XDECREF(item);
            }
            if (ok)
                ok = put(dict, "cuts", cuts);
            else
                Py_XDECREF(cuts);
        }
        if (!ok) {
            Py_DECREF(dict);
            return nullptr;
        }
    } catch (...) {
        set_error_from_exception();
        Py_DECREF(dict);
        return nullptr;
    }
    return dict;
}

template <class Record>
PyMethodDef surface_methods[] = {
    {"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(surface_evaluate<Record>)),
     METH_FASTCALL,
     "evaluate(xyz, length, energy, outside, threads[, with_status]) -> (energy, gradient, first_outside, "
     "outside_count[, status])"},
    {"describe", surface_describe<Record>, METH_VARARGS, "describe(length) -> dict"},
    {nullptr, nullptr, 0, nullptr},
};

template <class Record>
PyTypeObject make_type(const char* name, const char* doc)
{
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = name;
    type.tp_basicsize = sizeof(SurfaceObject<Record>);
    type.tp_dealloc = surface_dealloc<Record>;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = doc;
    type.tp_methods = surface_methods<Record>;
    type.tp_new = surface_new<Record>;
    return type;
}

PyTypeObject molecule_type = make_type<Vantor_moleculesurface_pes>(
    "libvantor._libvantor._MoleculeSurface",
    "_MoleculeSurface(path): one set-up molecule-surface PES record (private; use libvantor.MoleculeSurfacePES).");
PyTypeObject atom_type = make_type<Vantor_atomsurface_pes>(
    "libvantor._libvantor._AtomSurface",
    "_AtomSurface(path): one set-up atom-surface PES record (private; use libvantor.AtomSurfacePES).");

int add_type(PyObject* module, PyTypeObject* type, const char* name)
{
    if (PyType_Ready(type) < 0) return -1;
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

// _thread_count(threads) -> the worker count of a threads= value (the one
// meaning of vantor::resolve_thread_count); ValueError for a negative value.
PyObject* thread_count(PyObject*, PyObject* arg)
{
    const long long value = PyLong_AsLongLong(arg);
    if (value == -1 && PyErr_Occurred()) return nullptr;
    if (value < 0) {
        PyErr_Format(PyExc_ValueError, "threads must be 0 (every processor) or a positive count, not %lld", value);
        return nullptr;
    }
    const int clipped = value > 2147483647LL ? 2147483647 : static_cast<int>(value);
    return PyLong_FromLong(vantor::resolve_thread_count(clipped));
}

PyObject* available_processors(PyObject*, PyObject*) { return PyLong_FromLong(vantor::available_processors()); }

PyMethodDef thread_functions[] = {
    {"_thread_count", thread_count, METH_O,
     "_thread_count(threads) -> int: worker threads of a threads= value (0: one per processor; "
     "more than the processors: one per processor)"},
    {"_available_processors", available_processors, METH_NOARGS,
     "_available_processors() -> int: the processors this process may run on"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const Vantor_moleculesurface_pes* vantor_molecule_record(PyObject* object)
{
    if (!PyObject_TypeCheck(object, &molecule_type)) {
        PyErr_SetString(PyExc_TypeError, "expected a molecule-surface PES record");
        return nullptr;
    }
    auto* self = reinterpret_cast<SurfaceObject<Vantor_moleculesurface_pes>*>(object);
    if (!self->record) {
        PyErr_SetString(PyExc_ValueError, "the PES is not set up");
        return nullptr;
    }
    return self->record.get();
}

int vantor_add_pes_objects(PyObject* module)
{
    if (add_type(module, &molecule_type, "_MoleculeSurface") < 0) return -1;
    if (add_type(module, &atom_type, "_AtomSurface") < 0) return -1;
    for (PyMethodDef& def : thread_functions) {
        if (def.ml_name == nullptr) break;
        PyObject* function = PyCFunction_NewEx(&def, nullptr, nullptr);
        if (function == nullptr || PyModule_AddObject(module, def.ml_name, function) < 0) {
            Py_XDECREF(function);
            return -1;
        }
    }
    // The facts the Python layer words its messages by.
    if (PyModule_AddObject(module, "_unusable_lateral_cells", PyFloat_FromDouble(vantor::unusable_lateral_cells)) < 0 ||
        PyModule_AddIntConstant(module, "_STATUS_NOT_REACHED", vantor::status_not_reached) < 0 ||
        PyModule_AddIntConstant(module, "_STATUS_INSIDE", vantor::status_inside) < 0 ||
        PyModule_AddIntConstant(module, "_STATUS_OUTSIDE", vantor::status_outside) < 0 ||
        PyModule_AddIntConstant(module, "_STATUS_UNUSABLE", vantor::status_unusable) < 0)
        return -1;
    return 0;
}
