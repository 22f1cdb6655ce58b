// PES objects of the Python API.
#include "extension_parts.h"

int vantor_add_pes_objects(PyObject*) { return 0; }
