// The surroundings of trajectory batches:
//
//   _friction_model(cell, z, density, rs, eta) -> capsule
//       cell: the two lattice vectors (2, 2) in angstrom; z: the nz heights of the density
//       grid (angstrom, ascending); density: (nz, n2, n1) electrons per cubic angstrom at the
//       lattice fractions (i / n1, j / n2); rs (bohr) and eta (atomic units of mass per
//       time): the table of eta(r_s).  The capsule holds a vantor::FrictionModel.
//   _friction_eta(model, points) -> (eta, density)
//       points (m, 3) in angstrom: eta (u / fs) and the density (electrons / angstrom^3),
//       NaN below the density grid.
//
// and the "bath" keyword of _integrate_trajectories, a dict:
//   oscillator            None, or (mass u, omega_x, omega_y, omega_z 1 / fs, T_s K, gamma 1 / fs)
//   friction              None, or a capsule of _friction_model
//   electron_temperature  K
//   seed, energy_index    non-negative ints: the key of the random streams
//   stream                None, or n non-negative ints: each trajectory's index in its ensemble
//   surface               None, or a float64 array of 6 n numbers: R_s and its velocity at the end
//   energy_lattice, energy_electrons   None, or float64 arrays of n numbers (eV)
#include "extension_parts.h"

#define NO_IMPORT_ARRAY
#include "bath_options.h"

#include "vantor/Vantor_Error.h"

#include <climits>
#include <limits>
#include <cstdint>
#include <memory>

namespace {

using vantor::python::Ref;

constexpr const char* capsule_name = "libvantor._FrictionModel";

void release_model(PyObject* capsule)
{
    delete static_cast<vantor::FrictionModel*>(PyCapsule_GetPointer(capsule, capsule_name));
}

PyObject* friction_model(PyObject*, PyObject* args)
{
    PyObject *cell_o, *z_o, *density_o, *rs_o, *eta_o;
    if (!PyArg_ParseTuple(args, "OOOOO:_friction_model", &cell_o, &z_o, &density_o, &rs_o, &eta_o)) return nullptr;
    Ref cell = vantor::python::real_array(cell_o, "cell");
    if (!cell) return nullptr;
    Ref z = vantor::python::float64_array(z_o, 1, "z");
    if (!z) return nullptr;
    Ref density = vantor::python::float64_array(density_o, 3, "density");
    if (!density) return nullptr;
    Ref rs = vantor::python::float64_array(rs_o, 1, "rs");
    if (!rs) return nullptr;
    Ref eta = vantor::python::float64_array(eta_o, 1, "eta");
    if (!eta) return nullptr;
    if (PyArray_SIZE(cell.array()) != 4) {
        PyErr_SetString(PyExc_ValueError, "cell must hold the two lattice vectors, shape (2, 2)");
        return nullptr;
    }
    const npy_intp* shape = PyArray_DIMS(density.array());
    if (shape[0] != PyArray_DIM(z.array(), 0) || PyArray_DIM(rs.array(), 0) != PyArray_DIM(eta.array(), 0) ||
        shape[0] > INT_MAX || shape[1] > INT_MAX || shape[2] > INT_MAX || PyArray_DIM(rs.array(), 0) > INT_MAX) {
        PyErr_SetString(PyExc_ValueError, "density must have shape (len(z), n2, n1), rs and eta the same length");
        return nullptr;
    }
    vantor::FrictionModel* model = nullptr;
    if (!vantor::python::run_core([&] {
            model = new vantor::FrictionModel(cell.doubles(), static_cast<int>(shape[2]), static_cast<int>(shape[1]),
                                              static_cast<int>(shape[0]), z.doubles(), density.doubles(),
                                              static_cast<int>(PyArray_DIM(rs.array(), 0)), rs.doubles(),
                                              eta.doubles());
        }))
        return nullptr;
    PyObject* capsule = PyCapsule_New(model, capsule_name, release_model);
    if (capsule == nullptr) delete model;
    return capsule;
}

const vantor::FrictionModel* model_of(PyObject* capsule)
{
    if (!PyCapsule_IsValid(capsule, capsule_name)) {
        PyErr_SetString(PyExc_TypeError, "a friction model of _friction_model is needed");
        return nullptr;
    }
    return static_cast<const vantor::FrictionModel*>(PyCapsule_GetPointer(capsule, capsule_name));
}

PyObject* friction_eta(PyObject*, PyObject* args)
{
    PyObject *model_o, *points_o;
    if (!PyArg_ParseTuple(args, "OO:_friction_eta", &model_o, &points_o)) return nullptr;
    const vantor::FrictionModel* model = model_of(model_o);
    if (model == nullptr) return nullptr;
    Ref points = vantor::python::real_array(points_o, "points");
    if (!points) return nullptr;
    if (PyArray_NDIM(points.array()) != 2 || PyArray_DIM(points.array(), 1) != 3) {
        PyErr_SetString(PyExc_ValueError, "points must have shape (m, 3)");
        return nullptr;
    }
    npy_intp m = PyArray_DIM(points.array(), 0);
    Ref eta(PyArray_SimpleNew(1, &m, NPY_DOUBLE));
    Ref rho(PyArray_SimpleNew(1, &m, NPY_DOUBLE));
    if (!eta || !rho) return nullptr;
    const double* p = points.doubles();
    double* e = eta.doubles();
    double* d = rho.doubles();
    if (!vantor::python::run_released([&] {
            for (npy_intp k = 0; k < m; ++k) {
                const double* q = p + 3 * k;
                if (!model->density(q[0], q[1], q[2], d[k]) || !model->eta(q[0], q[1], q[2], e[k]))
                    e[k] = d[k] = std::numeric_limits<double>::quiet_NaN();
            }
        }))
        return nullptr;
    return Py_BuildValue("(NN)", eta.release(), rho.release());
}

bool unsigned_of(PyObject* value, const char* name, std::uint64_t& out)
{
    if (PyFloat_Check(value) || PyBool_Check(value)) {
        PyErr_Format(PyExc_TypeError, "bath: %s must be an int", name);
        return false;
    }
    const unsigned long long k = PyLong_AsUnsignedLongLong(value);
    if (k == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = k;
    return true;
}

bool number_of(PyObject* value, double& out)
{
    out = PyFloat_AsDouble(value);
    return !(out == -1.0 && PyErr_Occurred());
}

// A caller's float64 array of size numbers that the batch writes; nullptr for None.
bool output_of(PyObject* value, npy_intp size, const char* name, double*& out, BathOptions& options)
{
    out = nullptr;
    if (value == nullptr || value == Py_None) return true;
    if (!PyArray_Check(value)) {
        PyErr_Format(PyExc_TypeError, "bath: %s must be a NumPy array", name);
        return false;
    }
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISCARRAY(a) || !PyArray_ISNOTSWAPPED(a) || PyArray_SIZE(a) != size) {
        PyErr_Format(PyExc_ValueError, "bath: %s must be a writable C-contiguous float64 array of %zd numbers", name,
                     static_cast<Py_ssize_t>(size));
        return false;
    }
    Py_INCREF(value);
    options.keep.emplace_back(value);
    out = static_cast<double*>(PyArray_DATA(a));
    return true;
}

PyMethodDef bath_methods[] = {
    {"_friction_model", friction_model, METH_VARARGS,
     "_friction_model(cell, z, density, rs, eta) -> the electronic friction model (a capsule)"},
    {"_friction_eta", friction_eta, METH_VARARGS,
     "_friction_eta(model, points) -> (eta in u/fs, density in electrons/angstrom^3), NaN below the grid"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool vantor_bath_options(PyObject* bath, npy_intp n, BathOptions& options)
{
    if (!PyDict_Check(bath)) {
        PyErr_SetString(PyExc_TypeError, "bath must be a dict");
        return false;
    }
    vantor::BathSettings& s = options.settings;
    PyObject* value = PyDict_GetItemString(bath, "oscillator");
    if (value != nullptr && value != Py_None) {
        Ref seq(PySequence_Fast(value, "bath: oscillator must be a sequence of 6 numbers"));
        if (!seq) return false;
        if (PySequence_Fast_GET_SIZE(seq.get()) != 6) {
            PyErr_SetString(PyExc_ValueError, "bath: oscillator must be (mass, wx, wy, wz, temperature, friction)");
            return false;
        }
        double v[6];
        for (int k = 0; k < 6; ++k)
            if (!number_of(PySequence_Fast_GET_ITEM(seq.get(), k), v[k])) return false;
        s.oscillator = true;
        s.surface.mass = v[0];
        for (int i = 0; i < 3; ++i) s.surface.omega[i] = v[1 + i];
        s.surface.temperature = v[4];
        s.surface.friction = v[5];
    }
    value = PyDict_GetItemString(bath, "friction");
    if (value != nullptr && value != Py_None) {
        s.friction = model_of(value);
        if (s.friction == nullptr) return false;
        Py_INCREF(value);
        options.keep.emplace_back(value);
    }
    value = PyDict_GetItemString(bath, "electron_temperature");
    if (value != nullptr && !number_of(value, s.electron_temperature)) return false;
    value = PyDict_GetItemString(bath, "seed");
    if (value != nullptr && !unsigned_of(value, "seed", s.seed)) return false;
    value = PyDict_GetItemString(bath, "energy_index");
    if (value != nullptr && !unsigned_of(value, "energy_index", s.energy_index)) return false;
    value = PyDict_GetItemString(bath, "stream");
    if (value != nullptr && value != Py_None) {
        Ref a(PyArray_FROM_OTF(value, NPY_UINT64, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST));
        if (!a) return false;
        if (PyArray_SIZE(a.array()) != n) {
            PyErr_SetString(PyExc_ValueError, "bath: stream must hold one index per trajectory");
            return false;
        }
        const auto* k = static_cast<const std::uint64_t*>(PyArray_DATA(a.array()));
        options.stream.assign(k, k + n);
        s.stream = options.stream.data();
    }
    vantor::BathArrays& out = s.record;
    return output_of(PyDict_GetItemString(bath, "surface"), 6 * n, "surface", out.surface, options) &&
           output_of(PyDict_GetItemString(bath, "energy_lattice"), n, "energy_lattice", out.energy_lattice, options) &&
           output_of(PyDict_GetItemString(bath, "energy_electrons"), n, "energy_electrons", out.energy_electrons,
                     options);
}

int vantor_add_bath_functions(PyObject* module) { return PyModule_AddFunctions(module, bath_methods); }
