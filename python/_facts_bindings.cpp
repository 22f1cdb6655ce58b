// The facts of the core that the Python layer needs, exported once as the
// module attribute _facts, so that pes.py, examples.py and cli.py read them
// instead of writing them again:
//   _facts["units"]:      ((code, quantity, name, output factor), ...) for codes 0..13
//   _facts["symmetries"]: ((code, name, hexagonal, skewing angle, atom sites,
//                           molecule cuts, slab layers, ((X/a, Y/a) of each
//                           required site, ...), ((u, v, theta, phi) of each
//                           required cut, ...), ((a1x, a1y), (a2x, a2y)) the lattice
//                           vectors in units of a), ...)
//   _facts["internal_units"], _facts["friendly_units"]: the four codes of each.
//   _facts["version"]:    the release, from pyproject.toml through CMake.
//   _facts["outcomes"]:   ((code, name), ...) of the trajectory outcomes, codes 0..4.
#include "extension_parts.h"

#define NO_IMPORT_ARRAY
#include "binding_support.h"

#include "dynamics/Vantor_Trajectories.h"
#include "vantor/Vantor_General.h"
#include "vantor/Vantor_UnitConversion.h"
#include "wrapper/Vantor_Symmetries.h"

#ifndef VANTOR_VERSION_STRING
#error "the build defines VANTOR_VERSION_STRING from pyproject.toml"
#endif

namespace {

using vantor::python::put;
using vantor::python::Ref;

PyObject* units_tuple(const vantor::Units& u)
{
    return Py_BuildValue("(iiii)", u.length, u.energy, u.mass, u.time);
}

template <class Row, std::size_t N, class Build>
PyObject* rows(const Row (&table)[N], Build build)
{
    Ref out(PyTuple_New(static_cast<Py_ssize_t>(N)));
    if (!out) return nullptr;
    for (std::size_t k = 0; k < N; ++k) {
        PyObject* row = build(table[k]);
        if (row == nullptr) return nullptr;
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), row);
    }
    return out.release();
}

}  // namespace

int vantor_add_facts(PyObject* module)
{
    using namespace vantor;
    Ref facts(PyDict_New());
    if (!facts) return -1;
    const bool filled =
        put(facts.get(), "units", rows(unit_table, [](const UnitFacts& u) {
                return Py_BuildValue("(issd)", u.code, u.quantity, u.name, u.outputfactor);
            })) &&
        put(facts.get(), "symmetries", rows(symmetry_table, [](const SymmetryFacts& s) {
                const int code = static_cast<int>(s.symmetry);
                const AtomSurfaceKind& atom = *atom_surface_kind(code);
                const MoleculeSurfaceKind& molecule = *molecule_surface_kind(code);
                Ref sites(PyTuple_New(atom.requiredsites)), cuts(PyTuple_New(molecule.requiredcuts));
                if (!sites || !cuts) return static_cast<PyObject*>(nullptr);
                for (int k = 0; k < atom.requiredsites; ++k) {
                    PyObject* site = Py_BuildValue("(dd)", atom.sites[k][0], atom.sites[k][1]);
                    if (site == nullptr) return static_cast<PyObject*>(nullptr);
                    PyTuple_SET_ITEM(sites.get(), k, site);
                }
                for (int k = 0; k < molecule.requiredcuts; ++k) {
                    const RequiredCut& c = molecule.cuts[k];
                    PyObject* cut = Py_BuildValue("(dddd)", c.u, c.v, c.theta, c.phi);
                    if (cut == nullptr) return static_cast<PyObject*>(nullptr);
                    PyTuple_SET_ITEM(cuts.get(), k, cut);
                }
                return Py_BuildValue("(isOdiiiOO((dd)(dd)))", code, s.name, s.hexagonal ? Py_True : Py_False,
                                     s.skewingangle, atom.requiredsites, molecule.requiredcuts, atom.requiredlayers,
                                     sites.get(), cuts.get(), s.lattice[0][0], s.lattice[0][1], s.lattice[1][0],
                                     s.lattice[1][1]);
            })) &&
        put(facts.get(), "internal_units", units_tuple(internalunits)) &&
        put(facts.get(), "friendly_units", units_tuple(friendly_units_value)) &&
        put(facts.get(), "version", PyUnicode_FromString(VANTOR_VERSION_STRING)) &&
        put(facts.get(), "outcomes", rows(trajectory_outcome_table, [](const TrajectoryOutcomeName& o) {
                return Py_BuildValue("(is)", static_cast<int>(o.outcome), o.name);
            }));
    if (!filled || PyModule_AddObject(module, "_facts", facts.get()) < 0) return -1;
    facts.release();  // the module holds it now
    return 0;
}
