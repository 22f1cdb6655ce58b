// Trajectory batches of libvantor.dynamics:
//
//   _integrate_trajectories(record, xyz, velocity, record_slot=None, record_every=1, record_frames=0, *,
//                           mass_a, mass_b, dt, max_time, r_dissociation, z_scatter, max_energy_error, threads
//                           [, bath])
//       -> (xyz, velocity, outcome, time, bounces, energy_start, energy_error[, frames])
//   with record_slot (n ints: a slot of the recording, or -1) the result ends with
//   frames = (frame_xyz (slots, record_frames, 2, 3), frame_velocity (the same shape),
//             frame_energy (slots, record_frames), frame_count (slots,)), slots = max(record_slot) + 1
//   _dynamics_constants() -> {"hbar": eV fs, "kinetic": eV per u angstrom^2 / fs^2}
//
// record is a _MoleculeSurface object; xyz and velocity have shape (n, 2, 3) in
// angstrom and angstrom / fs.  The settings are keywords, every field of
// vantor::TrajectorySettings one row of settings_table, and all of them are needed.
// The arrays are checked and copied once, then the whole batch runs in C++ with
// the interpreter lock released.
#include "extension_parts.h"

#define NO_IMPORT_ARRAY
#include "bath_options.h"
#include "binding_support.h"

#include "dynamics/Vantor_Trajectories.h"
#include "vantor/Vantor_Error.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <exception>
#include <new>
#include <string>

namespace {


// A fresh C-ordered float64 copy of source with shape (n, 2, 3); nullptr with an
// error set otherwise.
PyArrayObject* state_copy(PyObject* source, const char* name)
{
    // ENSURECOPY forces a new array even when source already is aligned C-ordered float64. The
    // core gets writable pointers into this copy and the same array goes back to Python as a
    // result, so without the flag the caller's own array would be written to.
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(PyArray_FROM_OTF(
        source, NPY_DOUBLE, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_WRITEABLE));
    if (a == nullptr) return nullptr;
    // Only the leading dimension is free: (5, 2, 3) is a batch of five and (0, 2, 3) an empty one,
    // while a single geometry of shape (2, 3) is refused and has to be passed as (1, 2, 3).
    if (PyArray_NDIM(a) != 3 || PyArray_DIM(a, 1) != 2 || PyArray_DIM(a, 2) != 3) {
        PyErr_Format(PyExc_ValueError, "%s must have shape (n, 2, 3)", name);
        Py_DECREF(a);
        return nullptr;
    }
    return a;
}

// One keyword setting of _integrate_trajectories: the field of TrajectorySettings it
// sets (a number, or an int when integer is set).
struct SettingRow {
    const char* name;
    double vantor::TrajectorySettings::*number;
    int vantor::TrajectorySettings::*integer;
};

constexpr SettingRow settings_table[] = {
    {"mass_a", &vantor::TrajectorySettings::mass_a, nullptr},
    {"mass_b", &vantor::TrajectorySettings::mass_b, nullptr},
    {"dt", &vantor::TrajectorySettings::dt, nullptr},
    {"max_time", &vantor::TrajectorySettings::max_time, nullptr},
    {"r_dissociation", &vantor::TrajectorySettings::r_dissociation, nullptr},
    {"z_scatter", &vantor::TrajectorySettings::z_scatter, nullptr},
    {"max_energy_error", &vantor::TrajectorySettings::max_energy_error, nullptr},
    {"threads", nullptr, &vantor::TrajectorySettings::threads},
};
constexpr std::size_t settings_count = sizeof(settings_table) / sizeof(settings_table[0]);

// Sets one field from its keyword's value, as the "d" and "i" formats of
// PyArg_ParseTuple convert; false with an error set otherwise.
bool set_from(vantor::TrajectorySettings& settings, const SettingRow& row, PyObject* value)
{
    if (row.integer == nullptr) {
        const double x = PyFloat_AsDouble(value);
        if (x == -1.0 && PyErr_Occurred()) return false;
        settings.*row.number = x;
        return true;
    }
    if (PyFloat_Check(value)) {
        PyErr_Format(PyExc_TypeError, "_integrate_trajectories: %s must be an int, not float", row.name);
        return false;
    }
    const long k = PyLong_AsLong(value);
    if (k == -1 && PyErr_Occurred()) return false;
    if (k < INT_MIN || k > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "_integrate_trajectories: %s does not fit an int", row.name);
        return false;
    }
    settings.*row.integer = static_cast<int>(k);
    return true;
}

// The settings from the keywords: every row of settings_table once, no other keyword.
bool read_settings(PyObject* keywords, vantor::TrajectorySettings& settings)
{
    const Py_ssize_t given = keywords == nullptr ? 0 : PyDict_Size(keywords);
    for (const SettingRow& row : settings_table) {
        PyObject* value = keywords == nullptr ? nullptr : PyDict_GetItemString(keywords, row.name);
        if (value == nullptr) {
            PyErr_Format(PyExc_TypeError, "_integrate_trajectories: the setting %s= is missing", row.name);
            return false;
        }
        if (!set_from(settings, row, value)) return false;
    }
    if (given != static_cast<Py_ssize_t>(settings_count)) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(keywords, &pos, &key, &value)) {
            bool known = false;
            for (const SettingRow& row : settings_table)
                known = known || (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, row.name) == 0);
            if (!known) {
                PyErr_Format(PyExc_TypeError, "_integrate_trajectories: no setting is called %R", key);
                return false;
            }
        }
    }
    return true;
}

// The recording buffers of _integrate_trajectories: the slot of each trajectory and the
// frames, made when record_slot is given; the arrays the caller receives.
struct Recording {
    PyArrayObject* slot = nullptr;
    PyArrayObject* xyz = nullptr;
    PyArrayObject* velocity = nullptr;
    PyArrayObject* energy = nullptr;
    PyArrayObject* count = nullptr;

    ~Recording()
    {
        Py_XDECREF(slot);
        Py_XDECREF(xyz);
        Py_XDECREF(velocity);
        Py_XDECREF(energy);
        Py_XDECREF(count);
    }

    // Checks the slots (n ints, each -1 or a slot) and makes the buffers; false with an error set.
    bool make(PyObject* source, npy_intp n, long long every, Py_ssize_t frames, vantor::TrajectoryArrays& arrays)
    {
        slot = reinterpret_cast<PyArrayObject*>(
            PyArray_FROM_OTF(source, NPY_INT, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
        if (slot == nullptr) return false;
        if (PyArray_NDIM(slot) != 1 || PyArray_DIM(slot, 0) != n) {
            PyErr_SetString(PyExc_ValueError, "record_slot must hold one int per trajectory");
            return false;
        }
        if (every < 1 || frames < 1) {
            PyErr_SetString(PyExc_ValueError, "record_every and record_frames must be at least 1");
            return false;
        }
        const int* s = static_cast<const int*>(PyArray_DATA(slot));
        npy_intp slots = 0;
        for (npy_intp i = 0; i < n; ++i) {
            if (s[i] < -1) {
                PyErr_SetString(PyExc_ValueError, "record_slot holds -1 or a slot number for each trajectory");
                return false;
            }
            slots = std::max<npy_intp>(slots, static_cast<npy_intp>(s[i]) + 1);
        }
        npy_intp frame_shape[4] = {slots, static_cast<npy_intp>(frames), 2, 3};
        xyz = reinterpret_cast<PyArrayObject*>(PyArray_ZEROS(4, frame_shape, NPY_DOUBLE, 0));
        velocity = reinterpret_cast<PyArrayObject*>(PyArray_ZEROS(4, frame_shape, NPY_DOUBLE, 0));
        energy = reinterpret_cast<PyArrayObject*>(PyArray_ZEROS(2, frame_shape, NPY_DOUBLE, 0));
        count = reinterpret_cast<PyArrayObject*>(PyArray_ZEROS(1, frame_shape, NPY_INT, 0));
        if (xyz == nullptr || velocity == nullptr || energy == nullptr || count == nullptr) return false;
        arrays.record_slot = s;
        arrays.record_every = every;
        arrays.record_frames = static_cast<std::size_t>(frames);
        arrays.frame_xyz = static_cast<double*>(PyArray_DATA(xyz));
        arrays.frame_velocity = static_cast<double*>(PyArray_DATA(velocity));
        arrays.frame_energy = static_cast<double*>(PyArray_DATA(energy));
        arrays.frame_count = static_cast<int*>(PyArray_DATA(count));
        return true;
    }

    // The frames as a new tuple (the references move into it).
    PyObject* frames()
    {
        PyObject* out = Py_BuildValue("(NNNN)", xyz, velocity, energy, count);
        xyz = velocity = energy = count = nullptr;
        return out;
    }
};

PyObject* integrate_trajectories(PyObject*, PyObject* args, PyObject* keywords)
{
    PyObject* record_object = nullptr;
    PyObject* xyz_source = nullptr;
    PyObject* velocity_source = nullptr;
    PyObject* slot_source = Py_None;
    long long record_every = 1;
    Py_ssize_t record_frames = 0;
    vantor::TrajectorySettings settings;
    if (!PyArg_ParseTuple(args, "OOO|OLn:_integrate_trajectories", &record_object, &xyz_source, &velocity_source,
                          &slot_source, &record_every, &record_frames))
        return nullptr;
    // The optional bath=: the surface oscillator and electronic friction (_bath_bindings.cpp).
    PyObject* bath_object = keywords == nullptr ? nullptr : PyDict_GetItemString(keywords, "bath");
    vantor::python::Ref other_keywords;
    if (bath_object != nullptr) {
        other_keywords.reset(PyDict_Copy(keywords));
        if (!other_keywords || PyDict_DelItemString(other_keywords.get(), "bath") < 0) return nullptr;
        keywords = other_keywords.get();
    }
    if (!read_settings(keywords, settings)) return nullptr;
    const vantor::Vantor_moleculesurface_pes* record = vantor_molecule_record(record_object);
    if (record == nullptr) return nullptr;
    PyArrayObject* xyz = state_copy(xyz_source, "xyz");
    if (xyz == nullptr) return nullptr;
    PyArrayObject* velocity = state_copy(velocity_source, "velocity");
    if (velocity == nullptr) {
        Py_DECREF(xyz);
        return nullptr;
    }
    if (PyArray_DIM(velocity, 0) != PyArray_DIM(xyz, 0)) {
        PyErr_SetString(PyExc_ValueError, "xyz and velocity must hold the same number of trajectories");
        Py_DECREF(xyz);
        Py_DECREF(velocity);
        return nullptr;
    }
    npy_intp n = PyArray_DIM(xyz, 0);
    PyArrayObject* outcome = reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(1, &n, NPY_INT));
    PyArrayObject* time = reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
    PyArrayObject* bounces = reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(1, &n, NPY_INT));
    PyArrayObject* start = reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
    PyArrayObject* error = reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
    auto release = [&] {
        Py_XDECREF(xyz);
        Py_XDECREF(velocity);
        Py_XDECREF(outcome);
        Py_XDECREF(time);
        Py_XDECREF(bounces);
        Py_XDECREF(start);
        Py_XDECREF(error);
    };
    if (outcome == nullptr || time == nullptr || bounces == nullptr || start == nullptr || error == nullptr) {
        release();
        return nullptr;
    }
    vantor::TrajectoryArrays arrays;
    arrays.xyz = static_cast<double*>(PyArray_DATA(xyz));
    arrays.velocity = static_cast<double*>(PyArray_DATA(velocity));
    arrays.outcome = static_cast<int*>(PyArray_DATA(outcome));
    arrays.time = static_cast<double*>(PyArray_DATA(time));
    arrays.bounces = static_cast<int*>(PyArray_DATA(bounces));
    arrays.energy_start = static_cast<double*>(PyArray_DATA(start));
    arrays.energy_error = static_cast<double*>(PyArray_DATA(error));
    Recording recording;
    if (slot_source != Py_None && !recording.make(slot_source, n, record_every, record_frames, arrays)) {
        release();
        return nullptr;
    }
    BathOptions bath;
    if (bath_object != nullptr && bath_object != Py_None) {
        if (!vantor_bath_options(bath_object, n, bath)) {
            release();
            return nullptr;
        }
        settings.bath = &bath.settings;
    }

    Py_INCREF(record_object);  // the record outlives the unlocked section
    const bool done = vantor::python::run_released(
        [&] { vantor::integrate_trajectories(*record, static_cast<std::size_t>(n), settings, arrays); });
    Py_DECREF(record_object);
    if (!done) {
        release();
        return nullptr;
    }
    if (slot_source != Py_None)
        return Py_BuildValue("(NNNNNNNN)", xyz, velocity, outcome, time, bounces, start, error, recording.frames());
    return Py_BuildValue("(NNNNNNN)", xyz, velocity, outcome, time, bounces, start, error);
}

PyObject* dynamics_constants(PyObject*, PyObject*)
{
    const vantor::DynamicsConstants c = vantor::dynamics_constants();
    return Py_BuildValue("{s:d,s:d}", "hbar", c.hbar, "kinetic", c.kinetic);
}

PyMethodDef dynamics_methods[] = {
    {"_integrate_trajectories", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(integrate_trajectories)),
     METH_VARARGS | METH_KEYWORDS,
     "_integrate_trajectories(record, xyz, velocity, record_slot=None, record_every=1, record_frames=0, *, mass_a, "
     "mass_b, dt, max_time, r_dissociation, z_scatter, max_energy_error, threads[, bath]) -> (xyz, velocity, outcome, time, "
     "bounces, energy_start, energy_error[, (frame_xyz, frame_velocity, frame_energy, frame_count)])"},
    {"_dynamics_constants", dynamics_constants, METH_NOARGS,
     "_dynamics_constants() -> {'hbar': eV fs, 'kinetic': eV per u angstrom^2 / fs^2}"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0, or -1 with a Python error set, which PyInit__libvantor takes as a failed import.
int vantor_add_dynamics_functions(PyObject* module) { return PyModule_AddFunctions(module, dynamics_methods); }
