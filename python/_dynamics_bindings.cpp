// Trajectory batches of libvantor.dynamics:
//
//   _integrate_trajectories(record, xyz, velocity, mass_a, mass_b, dt, max_time, r_dissociation,
//                           z_scatter, max_energy_error, threads)
//       -> (xyz, velocity, outcome, time, bounces, energy_start, energy_error)
//   _dynamics_constants() -> {"hbar": eV fs, "kinetic": eV per u angstrom^2 / fs^2}
//
// record is a _MoleculeSurface object; xyz and velocity have shape (n, 2, 3) in
// angstrom and angstrom / fs.  The arrays are checked and copied once, then the
// whole batch runs in C++ with the interpreter lock released.
#include "extension_parts.h"

#define NO_IMPORT_ARRAY
#include "binding_support.h"

#include "dynamics/Vantor_Trajectories.h"
#include "vantor/Vantor_Error.h"

#include <exception>
#include <new>
#include <string>

namespace {


// A fresh C-ordered float64 copy of source with shape (n, 2, 3); nullptr with an
// error set otherwise.
PyArrayObject* state_copy(PyObject* source, const char* name)
{
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(PyArray_FROM_OTF(
        source, NPY_DOUBLE, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_WRITEABLE));
    if (a == nullptr) return nullptr;
    if (PyArray_NDIM(a) != 3 || PyArray_DIM(a, 1) != 2 || PyArray_DIM(a, 2) != 3) {
        PyErr_Format(PyExc_ValueError, "%s must have shape (n, 2, 3)", name);
        Py_DECREF(a);
        return nullptr;
    }
    return a;
}

PyObject* integrate_trajectories(PyObject*, PyObject* args)
{
    PyObject* record_object = nullptr;
    PyObject* xyz_source = nullptr;
    PyObject* velocity_source = nullptr;
    vantor::TrajectorySettings settings;
    if (!PyArg_ParseTuple(args, "OOOdddddddi:_integrate_trajectories", &record_object, &xyz_source, &velocity_source,
                          &settings.mass_a, &settings.mass_b, &settings.dt, &settings.max_time,
                          &settings.r_dissociation, &settings.z_scatter, &settings.max_energy_error,
                          &settings.threads))
        return nullptr;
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

    Py_INCREF(record_object);  // the record outlives the unlocked section
    const bool done = vantor::python::run_released(
        [&] { vantor::integrate_trajectories(*record, static_cast<std::size_t>(n), settings, arrays); });
    Py_DECREF(record_object);
    if (!done) {
        release();
        return nullptr;
    }
    return Py_BuildValue("(NNNNNNN)", xyz, velocity, outcome, time, bounces, start, error);
}

PyObject* dynamics_constants(PyObject*, PyObject*)
{
    const vantor::DynamicsConstants c = vantor::dynamics_constants();
    return Py_BuildValue("{s:d,s:d}", "hbar", c.hbar, "kinetic", c.kinetic);
}

PyMethodDef dynamics_methods[] = {
    {"_integrate_trajectories", integrate_trajectories, METH_VARARGS,
     "_integrate_trajectories(record, xyz, velocity, mass_a, mass_b, dt, max_time, r_dissociation, z_scatter, "
     "max_energy_error, threads) -> (xyz, velocity, outcome, time, bounces, energy_start, energy_error)"},
    {"_dynamics_constants", dynamics_constants, METH_NOARGS,
     "_dynamics_constants() -> {'hbar': eV fs, 'kinetic': eV per u angstrom^2 / fs^2}"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int vantor_add_dynamics_functions(PyObject* module) { return PyModule_AddFunctions(module, dynamics_methods); }
