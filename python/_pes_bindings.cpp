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
#include "binding_support.h"

#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_PotentialData.h"
#include "vantor/Vantor_Wrapper.h"
#include "wrapper/Vantor_Batch.h"

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using vantor::Vantor_atomsurface_pes;
using vantor::Vantor_moleculesurface_pes;
using vantor::python::put;
using vantor::python::Ref;
using vantor::python::run_released;

template <class Record>
struct SurfaceObject {
    PyObject_HEAD
    std::unique_ptr<Record> record;
};

template <class Record>
constexpr bool is_molecule = std::is_same_v<Record, Vantor_moleculesurface_pes>;

// The object owns its record alone, so setup reads the files with the
// interpreter lock released: other Python threads run meanwhile.
template <class Record>
PyObject* surface_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"path", nullptr};
    PyObject* path = nullptr;  // bytes, from str, bytes or os.PathLike
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:setup", const_cast<char**>(keywords), PyUnicode_FSConverter,
                                     &path))
        return nullptr;
    const Ref owned_path(path);
    const std::string folder(PyBytes_AS_STRING(path), static_cast<std::size_t>(PyBytes_GET_SIZE(path)));
    if (folder.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "the dataset path contains a zero character");
        return nullptr;
    }
    Ref object(type->tp_alloc(type, 0));
    if (!object) return nullptr;
    auto* self = reinterpret_cast<SurfaceObject<Record>*>(object.get());
    new (&self->record) std::unique_ptr<Record>();
    std::unique_ptr<Record> record;
    if (!run_released([&] {
            record = std::make_unique<Record>();
            if constexpr (is_molecule<Record>)
                vantor::setup_vantor_moleculesurface_pes(folder, *record, vantor::DatasetPath::as_given);
            else
                vantor::setup_vantor_atomsurface_pes(folder, *record, vantor::DatasetPath::as_given);
            if (!record->is_set_up()) vantor::fail("Unknown symmetry");
            vantor::set_object_evaluation(*record);
        }))
        return nullptr;
    self->record = std::move(record);
    return object.release();
}

template <class Record>
void surface_dealloc(PyObject* object)
{
    auto* self = reinterpret_cast<SurfaceObject<Record>*>(object);
    self->record.~unique_ptr<Record>();
    Py_TYPE(object)->tp_free(object);
}

// ---- evaluate(xyz, length, energy, outside, threads[, with_status]) -------------------
//     -> (energy, gradient, first_outside, outside_count[, status])
// xyz: array-like of float64 with shape (..., 2, 3) for a molecule, (..., 3) for
// an atom; energy gets the leading shape (a float for one geometry), gradient
// the shape of xyz.  first_outside is -1 when no geometry lay outside the data
// or was unusable.  With a true with_status the fate of every geometry comes
// too (vantor::GeometryStatus as int8, of the leading shape; an int for one
// geometry).  threads has the library's one meaning (0: every processor).
// All arguments are positional (this is the hot path of single evaluations).
// Three steps: parse the arguments, run the batch kernel, build the result.

// What one call asks for, parsed and checked.
struct EvaluateCall {
    Ref xyz;  // the geometries: C-contiguous float64
    vantor::Units units;
    vantor::OutsidePolicy policy = vantor::OutsidePolicy::zero;
    int threads = 1;
    bool with_status = false;
    int ndim = 0;     // of xyz
    int leading = 0;  // dimensions before those of one geometry
    bool single = false;
    std::size_t n = 0;  // geometries
    const npy_intp* dims() const { return PyArray_DIMS(xyz.array()); }
};

// What the kernel wrote.
struct EvaluateOutput {
    Ref energies;  // the leading shape; empty for one geometry
    Ref gradient;  // the shape of xyz
    double single_energy = 0.0;
    std::vector<int> status;  // with_status only
    vantor::BatchResult result;
};

// The option codes (length, energy, outside, threads) from four Python integers.
bool parse_codes(PyObject* const* args, EvaluateCall& call)
{
    int codes[4];
    for (int k = 0; k < 4; ++k) {
        const long value = PyLong_AsLong(args[k]);
        if (value == -1 && PyErr_Occurred()) return false;
        if (value < -1000000 || value > 1000000) {
            PyErr_SetString(PyExc_ValueError, "evaluate(): option code out of range");
            return false;
        }
        codes[k] = static_cast<int>(value);
    }
    call.units = vantor::Units{codes[0], codes[1], 7, 12};
    if (codes[2] < 0 || codes[2] > 2) {
        PyErr_SetString(PyExc_ValueError, "outside must be 0 (zero), 1 (nan) or 2 (raise)");
        return false;
    }
    call.policy = static_cast<vantor::OutsidePolicy>(codes[2]);
    call.threads = codes[3];
    if (call.threads < 0) {
        PyErr_SetString(PyExc_ValueError, "threads must be 0 (every processor) or a positive count");
        return false;
    }
    return true;
}

template <class Record>
bool parse_geometries(const SurfaceObject<Record>& self, PyObject* source, EvaluateCall& call);

template <class Record>
bool parse_evaluate(const SurfaceObject<Record>& self, PyObject* const* args, Py_ssize_t nargs, EvaluateCall& call)
{
    if (nargs != 5 && nargs != 6) {
        PyErr_Format(PyExc_TypeError, "evaluate() takes 5 or 6 arguments (%zd given)", nargs);
        return false;
    }
    if (nargs == 6) {
        if (!PyBool_Check(args[5])) {
            PyErr_Format(PyExc_TypeError, "return_status must be True or False, not %s", Py_TYPE(args[5])->tp_name);
            return false;
        }
        call.with_status = args[5] == Py_True;
    }
    return parse_codes(args + 1, call) && parse_geometries(self, args[0], call);
}

// The geometries of a call, checked against the record.
template <class Record>
bool parse_geometries(const SurfaceObject<Record>& self, PyObject* source, EvaluateCall& call)
{
    if (!self.record) {
        PyErr_SetString(PyExc_ValueError, "the PES is not set up");
        return false;
    }
    call.xyz = vantor::python::real_array(source, "xyz");
    if (!call.xyz) return false;
    constexpr int tail = is_molecule<Record> ? 2 : 1;  // trailing dimensions of one geometry
    call.ndim = PyArray_NDIM(call.xyz.array());
    const npy_intp* dims = call.dims();
    const int ndim = call.ndim;
    const bool shape_ok = is_molecule<Record> ? (ndim >= 2 && dims[ndim - 2] == 2 && dims[ndim - 1] == 3)
                                              : (ndim >= 1 && dims[ndim - 1] == 3);
    if (!shape_ok) {
        const Ref shape(PyObject_GetAttrString(call.xyz.get(), "shape"));
        if (shape)
            PyErr_Format(PyExc_ValueError,
                         is_molecule<Record> ? "xyz must have shape (2, 3) or (..., 2, 3) for a molecule, got %R"
                                             : "xyz must have shape (3,) or (..., 3) for an atom, got %R",
                         shape.get());
        return false;
    }
    call.leading = ndim - tail;
    call.single = call.leading == 0;  // one geometry returns its energy as a float
    call.n = static_cast<std::size_t>(PyArray_SIZE(call.xyz.array()) / (3 * tail));
    return true;
}

// Allocates the outputs and runs the batch kernel, for a batch with the
// interpreter lock released (one geometry takes a few microseconds, less than
// giving the lock away and taking it back); false with the Python error set (a
// failing geometry of a batch is named in the message).
template <class Record>
bool run_evaluate(const Record& record, const EvaluateCall& call, EvaluateOutput& out)
{
    if (!call.single) {
        out.energies.reset(PyArray_SimpleNew(call.leading, const_cast<npy_intp*>(call.dims()), NPY_DOUBLE));
        if (!out.energies) return false;
    }
    out.gradient.reset(PyArray_SimpleNew(call.ndim, const_cast<npy_intp*>(call.dims()), NPY_DOUBLE));
    if (!out.gradient) return false;
    if (call.with_status && !vantor::python::run_core([&] { out.status.assign(call.n, vantor::status_not_reached); }))
        return false;
    int* status = call.with_status ? out.status.data() : nullptr;
    const double* in = call.xyz.doubles();
    double* e = call.single ? &out.single_energy : out.energies.doubles();
    double* g = out.gradient.doubles();
    std::size_t error_index = vantor::BatchResult::npos;
    auto work = [&] {
        if constexpr (is_molecule<Record>)
            out.result = vantor::evaluate_moleculesurface_batch(record, in, call.n, e, g, call.units, call.policy,
                                                                call.threads, &error_index, status);
        else
            out.result = vantor::evaluate_atomsurface_batch(record, in, call.n, e, g, call.units, call.policy,
                                                            call.threads, &error_index, status);
    };
    if (call.single) return vantor::python::run_core(work);
    return run_released(
        work,
        [&] {
            if (call.single || error_index == vantor::BatchResult::npos) return std::string();
            return " (geometry " + std::to_string(error_index) + " of the batch)";
        });
}

// The fates of a call with with_status: an int for one geometry, an int8 array
// of the leading shape for a batch.
PyObject* status_object(const EvaluateCall& call, const EvaluateOutput& out)
{
    if (call.single) return PyLong_FromLong(out.status[0]);
    PyObject* fates = PyArray_SimpleNew(call.leading, const_cast<npy_intp*>(call.dims()), NPY_INT8);
    if (fates == nullptr) return nullptr;
    auto* to = static_cast<signed char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(fates)));
    for (std::size_t i = 0; i < call.n; ++i) to[i] = static_cast<signed char>(out.status[i]);
    return fates;
}

PyObject* build_evaluate_result(const EvaluateCall& call, EvaluateOutput& out)
{
    const long long first = out.result.first_outside == vantor::BatchResult::npos
                                ? -1LL
                                : static_cast<long long>(out.result.first_outside);
    Ref energy(call.single ? PyFloat_FromDouble(out.single_energy) : out.energies.release());
    if (!energy) return nullptr;
    const auto outside = static_cast<Py_ssize_t>(out.result.outside);
    if (!call.with_status)
        return Py_BuildValue("(NNLn)", energy.release(), out.gradient.release(), first, outside);
    Ref fates(status_object(call, out));
    if (!fates) return nullptr;
    return Py_BuildValue("(NNLnN)", energy.release(), out.gradient.release(), first, outside, fates.release());
}

template <class Record>
PyObject* surface_evaluate(PyObject* object, PyObject* const* args, Py_ssize_t nargs)
{
    const auto* self = reinterpret_cast<const SurfaceObject<Record>*>(object);
    EvaluateCall call;
    if (!parse_evaluate(*self, args, nargs, call)) return nullptr;
    // The call holds its reference to the object, so the record outlives the
    // section without the interpreter lock.
    EvaluateOutput out;
    if (!run_evaluate(*self->record, call, out)) return nullptr;
    return build_evaluate_result(call, out);
}

// The public evaluate(xyz, *, threads, outside, return_status) of a PES object
// in one compiled call: the object binds its option codes and its full
// evaluation (core.bind(...)) and keeps the result as its evaluate.  A call
// with xyz alone, or with keywords of the plain kinds (threads None or an int
// >= 0, outside None or a policy name, return_status True or False), runs
// here; any other call (xyz by keyword, more arguments, other keywords or
// values of other kinds, which the full evaluation converts or refuses),
// geometries that the raise policy stopped, and every call once the object was
// closed go to the full evaluation, a callable of the Python layer that then
// gives the result or the error.  The bound
// object holds what it needs (the record object and the full evaluation), not
// the PES object, so it works as long as it exists, as a bound method does,
// and makes no reference cycle with the PES object that keeps it.
struct BoundEvaluate {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* core;  // the _MoleculeSurface or _AtomSurface object; null once released
    PyObject* full;  // the full evaluation: full(xyz, *, threads=None, outside=None, return_status=False)
    EvaluateCall codes;  // units, policy, threads
    // (energy, gradient[, status]) of xyz with the options of call, or an empty
    // Ref with no error set when the raise policy stopped the run, or an empty
    // Ref with the error set.
    Ref (*run)(PyObject* core, PyObject* xyz, EvaluateCall& call);
};

template <class Record>
Ref run_bound(PyObject* core, PyObject* source, EvaluateCall& call)
{
    const auto* self = reinterpret_cast<const SurfaceObject<Record>*>(core);
    EvaluateOutput out;
    if (!parse_geometries(*self, source, call) || !run_evaluate(*self->record, call, out)) return Ref();
    if (out.result.first_outside != vantor::BatchResult::npos) return Ref();
    Ref energy(call.single ? PyFloat_FromDouble(out.single_energy) : out.energies.release());
    Ref fates(call.with_status ? status_object(call, out) : nullptr);
    Ref result(PyTuple_New(call.with_status ? 3 : 2));
    if (!energy || !result || (call.with_status && !fates)) return Ref();
    PyTuple_SET_ITEM(result.get(), 0, energy.release());
    PyTuple_SET_ITEM(result.get(), 1, out.gradient.release());
    if (call.with_status) PyTuple_SET_ITEM(result.get(), 2, fates.release());
    return result;
}

// The keyword names of evaluate and the policy names, interned at module set-up:
// names in a caller's source are interned too, so they are found by identity.
PyObject* keyword_threads = nullptr;
PyObject* keyword_outside = nullptr;
PyObject* keyword_return_status = nullptr;
PyObject* policy_names[3] = {nullptr, nullptr, nullptr};  // by OutsidePolicy code: zero, nan, raise

bool same_name(PyObject* name, PyObject* interned)
{
    return name == interned || (PyUnicode_CheckExact(name) && PyUnicode_Compare(name, interned) == 0);
}

// The options of a call with keywords into call (starting from the bound
// codes); false, with no error set, when the call is not of the plain kinds this
// one takes (the full evaluation then converts or refuses it).
bool keyword_options(PyObject* const* values, PyObject* kwnames, EvaluateCall& call)
{
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = values[k];
        if (same_name(name, keyword_threads)) {
            if (value == Py_None) continue;
            if (!PyLong_CheckExact(value)) return false;  // booleans, NumPy integers, other types
            int overflow = 0;
            const long long threads = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow < 0 || threads < 0) return false;  // refused there, with its message
            if (threads == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            call.threads = overflow > 0 || threads > 2147483647LL ? 2147483647 : static_cast<int>(threads);
        } else if (same_name(name, keyword_outside)) {
            if (value == Py_None) continue;
            if (!PyUnicode_CheckExact(value)) return false;
            int code = 0;
            while (code < 3 && !same_name(value, policy_names[code])) ++code;
            if (code == 3) return false;
            call.policy = static_cast<vantor::OutsidePolicy>(code);
        } else if (same_name(name, keyword_return_status)) {
            if (value != Py_True && value != Py_False) return false;  // NumPy booleans go there
            call.with_status = value == Py_True;
        } else {
            return false;
        }
    }
    return true;
}

PyObject* bound_call(PyObject* object, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    const auto* self = reinterpret_cast<const BoundEvaluate*>(object);
    if (self->core != nullptr && PyVectorcall_NARGS(nargsf) == 1) {
        EvaluateCall call;
        call.units = self->codes.units;
        call.policy = self->codes.policy;
        call.threads = self->codes.threads;
        if (kwnames == nullptr || keyword_options(args + 1, kwnames, call)) {
            // Held for the call: another thread may release the bound object meanwhile.
            Py_INCREF(self->core);
            const Ref core(self->core);
            Ref result = self->run(core.get(), args[0], call);
            if (result) return result.release();
            if (PyErr_Occurred()) return nullptr;
        }
    }
    return PyObject_Vectorcall(self->full, args, nargsf, kwnames);
}

// _release(): drops the record object; every later call goes to the full evaluation.
PyObject* bound_release(PyObject* object, PyObject*)
{
    Py_CLEAR(reinterpret_cast<BoundEvaluate*>(object)->core);
    Py_RETURN_NONE;
}

PyMethodDef bound_methods[] = {
    {"_release", bound_release, METH_NOARGS,
     "_release(): drops the record object (closing the PES object); later calls go to the full evaluation"},
    {nullptr, nullptr, 0, nullptr},
};

// __signature__: the parameters of the full evaluation, which takes every call this one takes
// (inspect.signature and help() read it; the call itself never does).
PyObject* bound_signature(PyObject* object, void*)
{
    const Ref inspect(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    return PyObject_CallMethod(inspect.get(), "signature", "O", reinterpret_cast<BoundEvaluate*>(object)->full);
}

PyGetSetDef bound_getset[] = {
    {"__signature__", bound_signature, nullptr, "the parameters of evaluate (those of the full evaluation)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void bound_dealloc(PyObject* object)
{
    auto* self = reinterpret_cast<BoundEvaluate*>(object);
    Py_XDECREF(self->core);
    Py_XDECREF(self->full);
    self->codes.~EvaluateCall();
    Py_TYPE(object)->tp_free(object);
}

PyTypeObject bound_type = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "libvantor._libvantor._BoundEvaluate";
    type.tp_basicsize = sizeof(BoundEvaluate);
    type.tp_dealloc = bound_dealloc;
    type.tp_vectorcall_offset = offsetof(BoundEvaluate, vectorcall);
    type.tp_call = PyVectorcall_Call;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_methods = bound_methods;
    type.tp_getset = bound_getset;
    type.tp_doc = "evaluate(xyz, *, threads=None, outside=None, return_status=False)\n\n"
                  "The evaluate of one PES object: (energy, gradient) of one geometry or a batch, with\n"
                  "return_status=True also the status of each geometry; threads and outside override\n"
                  "the object's options for the call (see help(libvantor.MoleculeSurfacePES.evaluate)).";
    return type;
}();

// bind(length, energy, outside, threads, full) -> the evaluate of one PES object
template <class Record>
PyObject* surface_bind(PyObject* object, PyObject* const* args, Py_ssize_t nargs)
{
    if (nargs != 5 || !PyCallable_Check(args[4])) {
        PyErr_SetString(PyExc_TypeError, "bind() takes the four option codes and the full evaluation (a callable)");
        return nullptr;
    }
    EvaluateCall codes;
    if (!parse_codes(args, codes)) return nullptr;
    auto* self = PyObject_New(BoundEvaluate, &bound_type);
    if (self == nullptr) return nullptr;
    self->vectorcall = bound_call;
    Py_INCREF(object);
    self->core = object;
    Py_INCREF(args[4]);
    self->full = args[4];
    new (&self->codes) EvaluateCall();
    self->codes.units = codes.units;
    self->codes.policy = codes.policy;
    self->codes.threads = codes.threads;
    self->run = run_bound<Record>;
    return reinterpret_cast<PyObject*>(self);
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
    Ref lines(PyTuple_New(3));
    if (!lines) return nullptr;
    for (Py_ssize_t k = 0; k < 3; ++k) {
        const std::string& line = info[static_cast<std::size_t>(k)];
        const std::size_t last = line.find_last_not_of(' ');
        PyObject* text = PyUnicode_DecodeLatin1(line.data(), last == std::string::npos ? 0 : Py_ssize_t(last + 1),
                                                "replace");
        if (text == nullptr) return nullptr;
        PyTuple_SET_ITEM(lines.get(), k, text);
    }
    return lines.release();
}

// The files a record was read from, relative to its folder, in the order the
// setup reads them (the optional info file among them).
void add_atom_files(const Vantor_atomsurface_pes& pes, std::vector<std::string>& files)
{
    files.insert(files.end(), {"VantorData.3D", "Atom/intrep.dat"});
    for (const vantor::Pescut3d& cut : pes.cuts) files.push_back("Atom/" + trimmed(cut.filename));
}

template <class Record>
PyObject* data_files(const Record& pes)
{
    std::vector<std::string> files{"VantorData", "VantorData.info"};
    if constexpr (is_molecule<Record>) {
        add_atom_files(pes.atomsurface, files);
        files.insert(files.end(), {"VantorData.6D", "Molecule/extrapol.dat", "Molecule/VH2.dat"});
        for (const vantor::Pescut6d& cut : pes.cuts) files.push_back("Molecule/" + trimmed(cut.filename));
    } else {
        add_atom_files(pes, files);
    }
    Ref list(PyList_New(0));
    for (const std::string& file : files) {
        if (!list) return nullptr;
        const Ref item(PyUnicode_DecodeFSDefaultAndSize(file.data(), static_cast<Py_ssize_t>(file.size())));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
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
    Ref owned_dict(PyDict_New());
    if (!owned_dict) return nullptr;
    PyObject* dict = owned_dict.get();
    bool ok = false;  // false: a Python error is set
    try {
        length(1.0);  // validates the code
        const Record& pes = *self->record;
        ok = put_header(dict, pes, length) && put(dict, "files", data_files(pes));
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
            Ref cuts(ok ? PyList_New(0) : nullptr);
            ok = static_cast<bool>(cuts);
            for (const vantor::Pescut6d& cut : pes.cuts) {
                if (!ok) break;
                const vantor::Spline2d& s = cut.rzspline;
                const bool grid = !s.x.empty() && !s.y.empty();
                const Ref item(Py_BuildValue(
                    "{s:d,s:d,s:d,s:d,s:s,s:i,s:i,s:(dd),s:(dd)}", "sitex", cut.sitex, "sitey", cut.sitey, "theta",
                    cut.theta, "phi", cut.phi, "filename", trimmed(cut.filename).c_str(), "nr", s.nx, "nz", s.ny,
                    "r_range", grid ? length(s.x.front()) : 0.0, grid ? length(s.x.back()) : 0.0, "z_range",
                    grid ? length(s.y.front()) : 0.0, grid ? length(s.y.back()) : 0.0));
                ok = item && PyList_Append(cuts.get(), item.get()) == 0;
            }
            ok = ok && put(dict, "cuts", cuts.release());
        } else {
            double zlow = 0.0, zhigh = 0.0;
            vantor::atomsurface_height_range(pes, zlow, zhigh);
            ok = ok && put(dict, "z_range", Py_BuildValue("(dd)", length(zlow), length(zhigh))) &&
                 put(dict, "displacement", Py_BuildValue("(dd)", pes.displacement[0], pes.displacement[1]));
            Ref cuts(ok ? PyList_New(0) : nullptr);
            ok = static_cast<bool>(cuts);
            for (const vantor::Pescut3d& cut : pes.cuts) {
                if (!ok) break;
                const std::vector<double>& z = cut.zspline.x;
                const Ref item(Py_BuildValue("{s:d,s:d,s:s,s:i,s:(dd)}", "sitex", cut.sitex, "sitey", cut.sitey,
                                             "filename", trimmed(cut.filename).c_str(), "nz",
                                             static_cast<int>(z.size()), "z_range",
                                             z.empty() ? 0.0 : length(z.front()), z.empty() ? 0.0 : length(z.back())));
                ok = item && PyList_Append(cuts.get(), item.get()) == 0;
            }
            ok = ok && put(dict, "cuts", cuts.release());
        }
    } catch (...) {
        vantor::python::set_error_from_exception();
        return nullptr;
    }
    return ok ? owned_dict.release() : nullptr;
}

template <class Record>
PyMethodDef surface_methods[] = {
    {"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(surface_evaluate<Record>)),
     METH_FASTCALL,
     "evaluate(xyz, length, energy, outside, threads[, with_status]) -> (energy, gradient, first_outside, "
     "outside_count[, status])"},
    {"bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(surface_bind<Record>)), METH_FASTCALL,
     "bind(length, energy, outside, threads, full) -> the evaluate(xyz, ...) of a PES object with these option "
     "codes (full: the evaluation of every other call)"},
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

// _locate_dataset(name) -> the folder to open (vantor::locate_dataset_folder);
// libvantor.error naming every place searched when there is none.
PyObject* locate_dataset(PyObject*, PyObject* arg)
{
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(arg, &encoded)) return nullptr;
    const Ref owned(encoded);
    const std::string name(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    std::string folder;
    if (!vantor::python::run_core([&] { folder = vantor::locate_dataset_folder(name); })) return nullptr;
    return PyUnicode_DecodeFSDefaultAndSize(folder.data(), static_cast<Py_ssize_t>(folder.size()));
}

PyMethodDef module_functions[] = {
    {"_thread_count", thread_count, METH_O,
     "_thread_count(threads) -> int: worker threads of a threads= value (0: one per processor; "
     "more than the processors: one per processor)"},
    {"_available_processors", available_processors, METH_NOARGS,
     "_available_processors() -> int: the processors this process may run on"},
    {"_locate_dataset", locate_dataset, METH_O,
     "_locate_dataset(name) -> str: the dataset folder of name, as given or from the standard search path"},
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
    if (PyType_Ready(&bound_type) < 0) return -1;
    const char* policies[3] = {"zero", "nan", "raise"};
    static_assert(static_cast<int>(vantor::OutsidePolicy::zero) == 0 && static_cast<int>(vantor::OutsidePolicy::nan) == 1 &&
                      static_cast<int>(vantor::OutsidePolicy::raise) == 2,
                  "policy_names holds the names by code");
    for (int k = 0; k < 3; ++k)
        if ((policy_names[k] = PyUnicode_InternFromString(policies[k])) == nullptr) return -1;
    if ((keyword_threads = PyUnicode_InternFromString("threads")) == nullptr ||
        (keyword_outside = PyUnicode_InternFromString("outside")) == nullptr ||
        (keyword_return_status = PyUnicode_InternFromString("return_status")) == nullptr)
        return -1;
    for (PyMethodDef& def : module_functions) {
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
