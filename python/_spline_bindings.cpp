// Private spline kernels exposed to Python for tests and benchmarks.
#include "extension_parts.h"

int vantor_add_spline_functions(PyObject*) { return 0; }
