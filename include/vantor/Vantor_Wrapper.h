// Module vantor_wrapper: dataset setup (descriptor and info files, slab geometry,
// hand-over to the symmetry module) and evaluation dispatch.
//
// These are the core operations: they throw vantor::Error on every fatal
// condition and leave the record empty when a setup fails.  The embedding
// operations of include/libvantor.h wrap them for programs that want the
// print-and-exit behaviour.
#pragma once

#include "vantor/Vantor_General.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantor {

// 0 at load, 1 once initialize_vantor_wrapper_module has run (by any thread).
extern std::atomic<int> vantor_wrapper_module_setup;

// Marks the library initialised.  Every table of the unit and symmetry modules
// is a constant computed at compile time, so there is nothing else to do and any
// number of threads may call this, and set up or evaluate records, at once.
void initialize_vantor_wrapper_module();

// How a setup reads the dataset name: trimmed, the folder with leading and
// trailing blanks removed (the core operations' rule, which the legacy routine
// relies on); as_given, the folder exactly as passed (the PES objects: a path
// with blanks must not open another folder).
enum class DatasetPath { trimmed, as_given };

// Sets up pes from the dataset folder (a record already set up is released first).
void setup_vantor_atomsurface_pes(std::string_view dataset, Vantor_atomsurface_pes& pes,
                                  DatasetPath path = DatasetPath::trimmed);
void setup_vantor_moleculesurface_pes(std::string_view dataset, Vantor_moleculesurface_pes& pes,
                                      DatasetPath path = DatasetPath::trimmed);
// Sets up a record of the kind (molecule or atom) from the folder as given and
// releases it: every file is read and checked, nothing is kept.
void read_and_release(std::string_view dataset, bool molecule);

// r: 3 numbers (X, Y, Z); f: 3 derivatives.  Strides count elements.  An empty
// record leaves v and f untouched.
void calculate_vantor_atomsurface_pes(const Vantor_atomsurface_pes& pes, const double* r, double& v, double* f,
                                      const Units& units, std::ptrdiff_t rstride = 1, std::ptrdiff_t fstride = 1);
// r: 6 numbers (zA, xA, yA, zB, xB, yB); f: 6 derivatives (dxA, dyA, dzA, dxB, dyB, dzB).
// *status (when given) receives 0 when computed, 1 for a geometry outside the data
// (v = 0, f = 0); an empty record leaves v, f and *status untouched.
void calculate_vantor_moleculesurface_pes(const Vantor_moleculesurface_pes& pes, const double* r, double& v,
                                          double* f, const Units& units, std::ptrdiff_t rstride = 1,
                                          std::ptrdiff_t fstride = 1, int* status = nullptr);

// Every problem of the dataset's files, in the setup's own words (each naming the
// file and the line): the setup run in its collecting mode, which reads every
// file instead of stopping at the first problem.  Empty when the dataset sets up.
// The folder is used exactly as given.
std::vector<std::string> check_vantor_dataset(std::string_view dataset, bool molecule);

// The symmetry code (3, 4, 6) of a descriptor's symmetry name, 0 for any other.
int symmetry_code(const std::string& name);

// What the descriptor "VantorData" of a dataset folder holds, converted to
// internal units.  with_displacement adds the optional sixth read of an
// atom-surface setup.
struct Descriptor {
    std::string symmetryname;  // the first word, cut or blank-padded to 50 characters
    Units units;               // length and energy codes
    Slab_geometry slab;        // lattice constant and layer spacings in bohr
    std::array<double, 2> displacement{0.0, 0.0};
    DescriptorLines lines;     // where each part was read
};
Descriptor read_descriptor(const std::string& folder, bool with_displacement);
// Up to three lines of folder + "/VantorData.info" into info (lines not read keep their content).
void read_info(const std::string& folder, InfoLines& info);

}  // namespace vantor
