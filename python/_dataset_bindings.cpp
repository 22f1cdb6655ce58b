// The data files of a dataset folder as written (libvantor.dataset.export) and
// every problem of a dataset (libvantor check).  Both come from the setup, the
// one reader of the format (wrapper/Vantor_DatasetFiles, check_vantor_dataset);
// this layer only turns the tables into Python lists and vantor::Error into
// libvantor.error.
#include "extension_parts.h"

#define NO_IMPORT_ARRAY
#include "binding_support.h"
#include "vantor/Vantor_Wrapper.h"
#include "wrapper/Vantor_DatasetFiles.h"

#include <string>
#include <vector>

namespace {

using vantor::python::put;

// New references; nullptr with a Python error set on failure.
template <class Item, class Convert>
PyObject* list_of(const std::vector<Item>& items, Convert convert)
{
    // The slots start out null and list deallocation tolerates null slots, so a partly filled list
    // can be dropped with one Py_DECREF when a conversion fails.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t k = 0; k < items.size(); ++k) {
        PyObject* item = convert(items[k]);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        // Takes over the reference to item, so item must not be released here. The macro does no
        // bounds check; k stays below the size the list was created with.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), item);
    }
    return list;
}

PyObject* float_list(const std::vector<double>& values) { return list_of(values, PyFloat_FromDouble); }

PyObject* table(const vantor::Table1d& t)
{
    PyObject* d = PyDict_New();
    if (d == nullptr) return nullptr;
    // The chain stops at the first put that fails, so no later value is even created while a
    // Python error is pending.
    if (!put(d, "x", float_list(t.x)) || !put(d, "y", float_list(t.y)) ||
        !put(d, "first_slope", PyFloat_FromDouble(t.first_slope)) ||
        !put(d, "last_slope", PyFloat_FromDouble(t.last_slope))) {
        Py_DECREF(d);
        return nullptr;
    }
    return d;
}

PyObject* files_dict(const vantor::DatasetFiles& f)
{
    PyObject* d = PyDict_New();
    if (d == nullptr) return nullptr;
    // Latin-1 maps each byte to one character (0xE9 becomes U+00E9), so text from a file that is
    // not valid UTF-8 still decodes.
    auto text = [](const std::string& s) { return PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr); };
    // A missing displacement becomes None, which keeps it distinct from a displacement of (0.0,
    // 0.0). Both branches yield a new reference, hence the Py_INCREF on None.
    bool ok = put(d, "symmetry", text(f.symmetry)) && put(d, "length_unit", PyLong_FromLong(f.length_unit)) &&
              put(d, "energy_unit", PyLong_FromLong(f.energy_unit)) &&
              put(d, "lattice_constant", PyFloat_FromDouble(f.lattice_constant)) &&
              put(d, "numlayers", PyLong_FromLong(f.numlayers)) && put(d, "layer_spacings", float_list(f.layer_spacings)) &&
              put(d, "displacement", f.has_displacement ? Py_BuildValue("(dd)", f.displacement[0], f.displacement[1])
                                                        : (Py_INCREF(Py_None), Py_None)) &&
              put(d, "info", list_of(f.info, text)) &&
              put(d, "sites", list_of(f.sites, [&](const vantor::SiteEntry& s) {
                      // "N" hands the new string's reference to the tuple; "O" would add a second
                      // one and leak the string. A null from text makes Py_BuildValue return null
                      // too, which list_of passes on.
                      return Py_BuildValue("(ddN)", s.x, s.y, text(s.filename));
                  })) &&
              put(d, "pair", table(f.pair)) && put(d, "atom_cuts", list_of(f.atom_cuts, table)) &&
              put(d, "molecule", PyBool_FromLong(f.molecule));
    // These keys exist only for a molecule dataset, so a reader of the dict has to look at
    // "molecule" first. Testing ok keeps an earlier failure from being overwritten.
    if (ok && f.molecule)
        ok = put(d, "issmooth", PyBool_FromLong(f.issmooth)) &&
             put(d, "cuts", list_of(f.cuts, [&](const vantor::CutEntry& c) {
                     return Py_BuildValue("(ddddN)", c.u, c.v, c.theta, c.phi, text(c.filename));
                 })) &&
             put(d, "switch", Py_BuildValue("(dd)", f.zswitchmin, f.zswitchmax)) && put(d, "far", table(f.far)) &&
             put(d, "isolated", table(f.isolated)) &&
             put(d, "grids", list_of(f.grids, [](const vantor::Grid2d& g) -> PyObject* {
                     // An absent grid still takes its place in the list as None, so position k in
                     // Python matches f.grids[k].
                     if (!g.present) {
                         Py_INCREF(Py_None);
                         return Py_None;
                     }
                     return Py_BuildValue("{sNsNsN}", "r", float_list(g.r), "z", float_list(g.z), "energy",
                                          float_list(g.energy));
                 }));
    if (!ok) {
        Py_DECREF(d);
        return nullptr;
    }
    return d;
}

// _read_dataset_files(folder, molecule) -> dict of the tables as written
PyObject* read_files(PyObject*, PyObject* args)
{
    const char* folder = nullptr;
    int molecule = 0;
    // "p" accepts any Python object and stores its truth value as 0 or 1; "s" refuses a string
    // with an embedded null character.
    if (!PyArg_ParseTuple(args, "sp:_read_dataset_files", &folder, &molecule)) return nullptr;
    vantor::DatasetFiles files;
    // folder points into the Python string held by args, so the path is copied first and the
    // lambda below works on C++ objects alone. The dict is built only after the call has returned.
    const std::string path(folder);
    if (!vantor::python::run_released([&] { files = vantor::read_dataset_files(path, molecule != 0); }))
        return nullptr;
    return files_dict(files);
}

// _check_dataset(folder, molecule) -> list of every problem, by the setup in its collecting mode
PyObject* check_dataset(PyObject*, PyObject* args)
{
    const char* folder = nullptr;
    int molecule = 0;
    if (!PyArg_ParseTuple(args, "sp:_check_dataset", &folder, &molecule)) return nullptr;
    std::vector<std::string> problems;
    const std::string path(folder);
    // Problems found in the dataset are the normal result, not an exception: the call succeeds and
    // returns them as strings, or an empty list when the dataset sets up.
    if (!vantor::python::run_released([&] { problems = vantor::check_vantor_dataset(path, molecule != 0); }))
        return nullptr;
    return list_of(problems, [](const std::string& s) {
        return PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    });
}

// The function objects keep pointers to these entries, so the table must have static storage. The
// null entry at the end stops the scan.
PyMethodDef methods[] = {
    {"_read_dataset_files", read_files, METH_VARARGS,
     "_read_dataset_files(folder, molecule) -> dict: the data files as written"},
    {"_check_dataset", check_dataset, METH_VARARGS,
     "_check_dataset(folder, molecule) -> list: every problem of the dataset's files"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Stands outside the unnamed namespace so that other source files can link to it. Returns 0 on
// success and -1 with a Python error set, which the caller must check.
int vantor_add_dataset_functions(PyObject* module)
{
    return PyModule_AddFunctions(module, methods);
}
