// The "bath" keyword of _integrate_trajectories (python/_bath_bindings.cpp): the
// surface oscillator, the electronic friction model, the random streams and the
// caller's arrays that the bath's records go into.
#pragma once

#include "binding_support.h"

#include "dynamics/Vantor_Bath.h"

#include <vector>

struct BathOptions {
    vantor::BathSettings settings;
    std::vector<std::uint64_t> stream;
    std::vector<vantor::python::Ref> keep;  // the friction model and the arrays, alive while the batch runs
};

// Reads the dict bath for a batch of n trajectories; false with the Python error set.
bool vantor_bath_options(PyObject* bath, npy_intp n, BathOptions& options);
