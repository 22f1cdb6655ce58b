// The parts of the extension module libvantor._libvantor beside the legacy
// vantor_python_wrapper object.  Each adds its functions or types to the module
// and returns 0, or sets a Python error and returns -1.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Private spline kernels for tests and benchmarks (_spline_* functions).
int vantor_add_spline_functions(PyObject* module);
// The PES objects of the Python API (_AtomSurface, _MoleculeSurface).
int vantor_add_pes_objects(PyObject* module);

// The unit and symmetry tables of the core, as the dict _facts.
int vantor_add_facts(PyObject* module);

// Velocity-Verlet trajectory batches (_integrate_trajectories, _dynamics_constants).
int vantor_add_dynamics_functions(PyObject* module);
// Electronic friction models and the bath of trajectory batches (_friction_model, _friction_eta).
int vantor_add_bath_functions(PyObject* module);

namespace vantor {
struct Vantor_moleculesurface_pes;
}
// The set-up record of a _MoleculeSurface object; nullptr with a Python error set
// when object is no such object.  The record lives as long as the object.
const vantor::Vantor_moleculesurface_pes* vantor_molecule_record(PyObject* object);

// The data files of a dataset as written (_read_dataset_files).
int vantor_add_dataset_functions(PyObject* module);

// The library's error class, libvantor.error.
extern PyObject* vantor_error_class;

// Raises libvantor.error with a message of the core.  The message is UTF-8 text
// except where it quotes a path or a file's bytes that are not: such bytes are
// shown as \xHH escapes, so a message never fails to become a Python string.
void vantor_set_error(const char* message);
