// The C interface (include/libvantor_c.h): handles over set-up PES records, the
// batch kernels behind vantor_pes_evaluate, and the boundary that turns every
// C++ exception into a return code and a thread-local message.
#include "libvantor_c.h"

#include "foundations/Vantor_Reader.h"
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_UnitConversion.h"
#include "vantor/Vantor_Wrapper.h"
#include "wrapper/Vantor_Batch.h"

#include <cctype>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>

// Opening a dataset fills one of two records, and each later call picks its branch by testing
// which pointer is set. The unit codes chosen at opening stay in the handle, so evaluation and
// lattice results come back in the same units. A failing call leaves its text in a string of the
// calling thread and signals the failure by NULL or a code; success does not clear that text, so
// it means something only right after a failure. The caller owns the handle from opening until it
// is closed.
struct vantor_pes {
    // Exactly one of the two is set.
    std::unique_ptr<vantor::Vantor_moleculesurface_pes> molecule;
    std::unique_ptr<vantor::Vantor_atomsurface_pes> atom;
    vantor::Units units;  // the caller's length and energy codes
};

namespace {

thread_local std::string last_error;

void set_error(const std::string& text) { last_error = text; }

// The message of the exception in flight.
std::string current_message()
{
    // Rethrowing lets one function sort the exception by type for every boundary. It must be
    // called from inside a catch handler: with no exception in flight, the bare throw ends the
    // program.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        // This handler has to precede the one for std::exception, its base class, which would
        // otherwise take the exception first.
        return "Allocation would exceed memory limit";
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The loop ends with the shorter name, and the last comparison then rejects a mere prefix: "e"
// against "eV" compares the terminator with 'V' and gives false.
bool same_name(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// The code of a unit name of the quantity ("length", "energy") in the library's
// unit table, in any letter case; fallback for NULL.
int unit_code(const char* quantity, const char* name, int fallback)
{
    if (name == nullptr) return fallback;
    std::string choices;
    for (const vantor::UnitFacts& unit : vantor::unit_table) {
        // The string_view makes this a comparison of characters, not of two addresses.
        if (std::string_view(unit.quantity) != quantity) continue;
        if (same_name(name, unit.name)) return unit.code;
        // Names gather only while nothing matches, so the failure message lists every choice for
        // this quantity and none of another.
        choices += std::string(choices.empty() ? "" : ", ") + "'" + unit.name + "'";
    }
    vantor::fail(std::string("unknown ") + quantity + " unit '" + name + "'; choose one of " + choices);
}

vantor_pes* open_pes(const char* path, const char* length_unit, const char* energy_unit, bool atom_only)
{
    try {
        if (path == nullptr) {
            set_error("the dataset path is NULL");
            return nullptr;
        }
        // The unique_ptr frees the half-built handle if any step below throws; ownership passes to
        // the caller only at release().
        auto pes = std::make_unique<vantor_pes>();
        // Start from the default units, so that the fields not overridden below keep a value. Both
        // unit names are resolved before the dataset is read, so a misspelt one fails early.
        pes->units = vantor::friendly_units_value;
        pes->units.length = unit_code("length", length_unit, vantor::friendly_units_value.length);
        pes->units.energy = unit_code("energy", energy_unit, vantor::friendly_units_value.energy);
        const std::string folder(path);
        vantor::initialize_vantor_wrapper_module();
        // The file's presence selects the molecule record. With atom_only the test is skipped, so
        // a folder that has this file is still opened as an atom surface.
        if (!atom_only && vantor::file_exists(folder + "/VantorData.6D")) {
            auto record = std::make_unique<vantor::Vantor_moleculesurface_pes>();
            vantor::setup_vantor_moleculesurface_pes(folder, *record, vantor::DatasetPath::as_given);
            vantor::set_object_evaluation(*record);
            pes->molecule = std::move(record);
        } else {
            auto record = std::make_unique<vantor::Vantor_atomsurface_pes>();
            vantor::setup_vantor_atomsurface_pes(folder, *record, vantor::DatasetPath::as_given);
            vantor::set_object_evaluation(*record);
            pes->atom = std::move(record);
        }
        if (!(pes->molecule ? pes->molecule->is_set_up() : pes->atom->is_set_up())) vantor::fail("Unknown symmetry");
        return pes.release();
    } catch (...) {
        set_error(current_message());
        return nullptr;
    }
}

}  // namespace

extern "C" {

vantor_pes* vantor_pes_open(const char* path, const char* length_unit, const char* energy_unit)
{
    return open_pes(path, length_unit, energy_unit, false);
}

vantor_pes* vantor_pes_open_atom(const char* path, const char* length_unit, const char* energy_unit)
{
    return open_pes(path, length_unit, energy_unit, true);
}

// The result has three values: -1 for a NULL handle also counts as true in a plain C condition.
int vantor_pes_is_molecule(const vantor_pes* pes)
{
    if (pes == nullptr) {
        set_error("vantor_pes_is_molecule: the handle is NULL");
        return -1;
    }
    return pes->molecule ? 1 : 0;
}

int vantor_pes_evaluate(const vantor_pes* pes, size_t n, const double* xyz, double* energy, double* gradient,
                        int* status, int threads)
{
    if (pes == nullptr) {
        set_error("vantor_pes_evaluate: the handle is NULL");
        return VANTOR_ERROR_ARGUMENT;
    }
    int count = 1;
    // Resolved before the test for an empty batch, so a bad thread count is reported even when n
    // is 0.
    try {
        count = vantor::resolve_thread_count(threads);
    } catch (const vantor::Error& error) {
        set_error(std::string("vantor_pes_evaluate: ") + error.what());
        return VANTOR_ERROR_ARGUMENT;
    }
    // An empty batch succeeds before the arrays are checked, so they may be NULL here.
    if (n == 0) return VANTOR_OK;
    if (xyz == nullptr || energy == nullptr || gradient == nullptr) {
        set_error(std::string("vantor_pes_evaluate: the ") +
                  (xyz == nullptr ? "xyz" : energy == nullptr ? "energy" : "gradient") + " array is NULL");
        return VANTOR_ERROR_ARGUMENT;
    }
    // Declared outside the try block so the handler can read it; npos means that no geometry was
    // singled out.
    std::size_t error_index = vantor::BatchResult::npos;
    vantor::BatchResult result;
    try {
        if (pes->molecule)
            result = vantor::evaluate_moleculesurface_batch(*pes->molecule, xyz, n, energy, gradient, pes->units,
                                                            vantor::OutsidePolicy::nan, count, &error_index, status);
        else
            result = vantor::evaluate_atomsurface_batch(*pes->atom, xyz, n, energy, gradient, pes->units,
                                                        vantor::OutsidePolicy::nan, count, &error_index, status);
    } catch (...) {
        std::string text = current_message();
        if (n > 1 && error_index != vantor::BatchResult::npos)
            text += " (geometry " + std::to_string(error_index) + " of the batch)";
        set_error(text);
        return VANTOR_ERROR_FAILED;
    }
    // With a status array the call returns VANTOR_OK even when geometries lie outside, and the
    // caller must look there.
    if (status == nullptr && result.outside > 0) {
        // The scan stops at the last index without testing it. Energies {-1.2, NaN, NaN} give 1; a
        // single geometry gives 0.
        std::size_t first = 0;  // the nan policy marks exactly those geometries
        while (first + 1 < n && !std::isnan(energy[first])) ++first;
        set_error("geometry " + std::to_string(first) + " of the batch " +
                  (result.unusable > 0 ? "is unusable or " : "") + "lies outside the data of the " +
                  (pes->molecule ? "molecule" : "atom") + "-surface PES (" + std::to_string(result.outside) +
                  " of " + std::to_string(n) + " geometries)");
        return VANTOR_ERROR_OUTSIDE;
    }
    return VANTOR_OK;
}

int vantor_pes_lattice(const vantor_pes* pes, double cell[4])
{
    if (pes == nullptr || cell == nullptr) {
        set_error(std::string("vantor_pes_lattice: the ") + (pes == nullptr ? "handle" : "cell array") + " is NULL");
        return VANTOR_ERROR_ARGUMENT;
    }
    try {
        const vantor::SymmetryFacts* facts =
            vantor::find_symmetry(pes->molecule ? pes->molecule->symmetry : pes->atom->symmetry);
        if (facts == nullptr) vantor::fail("The PES is not set up");
        const double bohr = pes->molecule ? pes->molecule->slab.latticeconstant : pes->atom->slab.latticeconstant;
        // Converted from length code 0 to the handle's length unit. All steps that can fail come
        // before the first write to cell.
        const double a = vantor::convert_length_units_int(bohr, 0, pes->units.length);
        // a1 = a (1, 0) and a2 = a (cos, sin) of the skewing angle
        for (int k = 0; k < 2; ++k)
            for (int d = 0; d < 2; ++d) cell[2 * k + d] = facts->lattice[k][d] * a;
    } catch (...) {
        set_error(current_message());
        return VANTOR_ERROR_FAILED;
    }
    return VANTOR_OK;
}

// Deleting NULL does nothing, so a failed open needs no special case.
void vantor_pes_close(vantor_pes* pes) { delete pes; }

// The pointer refers to the calling thread's own string: a later failure on that thread may
// invalidate it, so copy the text to keep it. Before any failure it is an empty string, not NULL.
const char* vantor_last_error(void) { return last_error.c_str(); }

}  // extern "C"
