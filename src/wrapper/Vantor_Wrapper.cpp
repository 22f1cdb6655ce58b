/*
 * Turns a dataset folder into a potential record and evaluates such records at given positions.
 * Setup reads the descriptor, maps its symmetry name to a code, and lets the table row found for
 * that code read the remaining files. The code is stored in the record, and evaluation uses it to
 * find the row again, so a record has to be set up before it gives values. Setup fills a fresh
 * record that replaces the caller's only at the end. The dataset check runs the same setup under a
 * collector and keeps only the problems.
 */
#include "vantor/Vantor_Wrapper.h"

#include "foundations/Vantor_Collect.h"
#include "foundations/Vantor_RawTables.h"
#include "foundations/Vantor_Reader.h"
#include "vantor/Vantor_Error.h"
#include "wrapper/Vantor_Symmetries.h"

#include <new>
#include <type_traits>

namespace vantor {

// Above 0 means set up. No other data is published through this flag here, so relaxed order is
// enough, and two threads that both find 0 merely store 1 twice.
std::atomic<int> vantor_wrapper_module_setup{0};

void initialize_vantor_wrapper_module() { vantor_wrapper_module_setup.store(1, std::memory_order_relaxed); }

namespace {
void ensure_initialized()
{
    if (vantor_wrapper_module_setup.load(std::memory_order_relaxed) <= 0) initialize_vantor_wrapper_module();
}
}  // namespace

int symmetry_code(const std::string& name)
{
    // The comparison below is exact, so blanks left after the name would hide a match. A name in
    // no row gives 0, which header_and_kind turns into an error through a null lookup.
    const std::string word = trim_trailing(name);
    for (const SymmetryFacts& row : symmetry_table)
        if (word == row.name) return static_cast<int>(row.symmetry);
    return 0;
}

// Reads the descriptor strictly in file order: the unit codes must be known before the lattice
// constant, the spacings and the displacement go through length_value. The line of each entry is
// kept in d.lines so that a later error can name it, as the one for an unknown symmetry does.
Descriptor read_descriptor(const std::string& folder, bool atom)
{
    const std::string path = folder + "/VantorData";
    if (!file_exists(path)) fail("ERROR: Dataset " + folder + " does not exist?");
    Descriptor d;
    FreeFormatReader in(path);
    in.begin("the symmetry name");
    d.symmetryname = in.text("the symmetry name", datasetname_width);
    d.lines.symmetry = in.value_line();
    in.end();
    in.begin("the length and energy unit codes");
    d.units.length = in.integer("the length unit code");
    d.units.energy = in.integer("the energy unit code");
    in.end();
    d.lines.units = in.value_line();
    // Both codes are checked here, where they are written; the conversions of
    // every data file rely on them.
    in.at_line(in.value_line(), [&] {
        // Both results are dropped; the calls are made for their check of the codes alone.
        convert_length_units_type(1.0, d.units, internal_units_value);
        convert_energy_units_type(1.0, d.units, internal_units_value);
    });
    const double lattice = in.read_number("the lattice constant");
    d.lines.latticeconstant = in.value_line();
    d.slab.latticeconstant = in.length_value(lattice, d.units, "the lattice constant");
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    // The message shows the number as it stands in the file, not the converted one.
    if (!(d.slab.latticeconstant > 0.0))
        in.fail_at(in.value_line(), "expected the lattice constant (a positive length), found " + format_number(lattice));
    d.slab.numlayers = in.read_integer("the number of layers");
    d.lines.numlayers = in.value_line();
    // One spacing lies between two neighbouring layers: 4 layers give 3 spacings, while 1 layer,
    // or a count below 1, gives 0.
    const long long spacings = d.slab.numlayers > 1 ? d.slab.numlayers - 1 : 0;
    in.require_count(spacings, 1, "the number of layer spacings");
    // Has to come after numlayers is set and before the loop below, which stores into layerspacing
    // by index.
    allocate_slab_geometry(d.slab);
    in.begin("the layer spacings");
    d.lines.layerspacing = in.line_number();
    // Holds the spacings as written for the raw tables, while the slab receives the converted
    // values.
    std::vector<double> spacings_read;
    for (long long k = 0; k < spacings; ++k) {
        const std::string what = "layer spacing " + std::to_string(k + 1);
        const double spacing = in.number(what);
        spacings_read.push_back(spacing);
        d.slab.layerspacing[static_cast<std::size_t>(k)] =
            in.length_value(spacing, d.units, what);
    }
    in.end();
    if (atom && !in.only_blanks_remain()) {
        // The two displacement values are optional: a descriptor that ends here
        // (or holds only blank lines) leaves both at 0.  A displacement line that
        // is present must hold two finite numbers.
        in.begin("the displacement");
        const double d1 = in.number("the first displacement");
        in.length_value(d1, d.units, "the first displacement");  // (kept as written: never converted)
        const double d2 = in.number("the second displacement");
        in.length_value(d2, d.units, "the second displacement");
        d.displacement = {d1, d2};
        d.lines.displacement = in.value_line();
        in.end();
        if (RawTables* raw = RawTables::active()) {
            // Tells a line holding two zeros from no line at all; d.displacement is the same in
            // both cases.
            raw->files.has_displacement = true;
            raw->files.displacement[0] = d1;
            raw->files.displacement[1] = d2;
        }
    }
    // The raw tables get the lattice constant before conversion. A molecule setup comes through
    // here twice, for itself and for its atom-surface part, and the second pass assigns the same
    // fields again from the same file.
    if (RawTables* raw = RawTables::active()) {
        DatasetFiles& f = raw->files;
        f.symmetry = trim_blanks(d.symmetryname);
        f.length_unit = d.units.length;
        f.energy_unit = d.units.energy;
        f.lattice_constant = lattice;
        f.numlayers = d.slab.numlayers;
        f.layer_spacings = spacings_read;
    }
    return d;
}

// The info file is optional. A file with fewer lines than info has slots leaves the remaining
// slots as they were, and lines beyond the last slot are not read.
void read_info(const std::string& folder, InfoLines& info)
{
    const std::string path = folder + "/VantorData.info";
    if (!file_exists(path)) return;
    FreeFormatReader in(path);
    std::string line;
    RawTables* raw = RawTables::active();
    // Without this, the second pass of a molecule setup would append the same lines again.
    if (raw != nullptr) raw->files.info.clear();
    for (std::string& slot : info) {
        if (!in.whole_line(line)) break;
        slot = fixed_field(line, info_width);
        if (raw != nullptr) raw->files.info.push_back(line);
    }
}

namespace {

// Refuses a descriptor whose first word names none of the symmetries.
[[noreturn]] void fail_unknown_symmetry(const std::string& folder, int line)
{
    input_error(folder + "/VantorData", line, "Unknown symmetry");
}

template <class Record>
void fill_header(std::string_view dataset, Record& pes, bool atom, std::string& symmetryname, int& symmetryline,
                 DatasetPath path)
{
    const std::string name(dataset);
    pes.datasetname = fixed_field(name, datasetname_width);
    pes.setupmark = 1.0;
    // The trimmed form lets a blank-padded name find its folder; otherwise the name is used
    // exactly as passed. Every later path is built on this folder.
    pes.folder = path == DatasetPath::trimmed ? trim_blanks(name) : name;
    Descriptor d = read_descriptor(pes.folder, atom);
    pes.units = d.units;
    pes.slab = std::move(d.slab);
    if constexpr (std::is_same_v<Record, Vantor_atomsurface_pes>) {
        pes.displacement = d.displacement;
        pes.descriptorlines = d.lines;
    }
    read_info(pes.folder, pes.info);
    symmetryname = d.symmetryname;
    symmetryline = d.lines.symmetry;
}

// Runs a setup step on a fresh record and moves it into place only when it is
// complete; on any failure the target is left empty.
template <class Record, class Step>
void transactional_setup(Record& target, Step step)
{
    // The old content goes before anything is read, which is why a failed step leaves an empty
    // target rather than the previous dataset.
    if constexpr (std::is_same_v<Record, Vantor_atomsurface_pes>)
        destroy_vantor_atomsurface_pes(target);
    else
        destroy_vantor_moleculesurface_pes(target);
    Record fresh;
    fresh.units = target.units;
    try {
        step(fresh);
    } catch (const std::bad_alloc&) {
        // An oversized container request can throw either exception, so both become an Error, the
        // type check_vantor_dataset records as a problem.
        throw Error("Allocation would exceed memory limit");
    } catch (const std::length_error&) {
        throw Error("Allocation would exceed memory limit");
    }
    target = std::move(fresh);
}

// Fills the header of pes from the descriptor and returns the registry row of
// its symmetry (lookup: atom_surface_kind or molecule_surface_kind).
template <class Record, class Kind>
const Kind& header_and_kind(std::string_view dataset, Record& pes, DatasetPath path, const Kind* (*lookup)(int))
{
    std::string symmetryname;
    int symmetryline = 0;
    fill_header(dataset, pes, std::is_same_v<Record, Vantor_atomsurface_pes>, symmetryname, symmetryline, path);
    const Kind* kind = lookup(symmetry_code(symmetryname));
    if (kind == nullptr) fail_unknown_symmetry(pes.folder, symmetryline);
    // Evaluation looks the row up again by this code, so it must be the code of the row whose read
    // fills the record.
    pes.symmetry = static_cast<int>(kind->symmetry);
    return *kind;
}

void setup_atom_record(std::string_view dataset, Vantor_atomsurface_pes& pes, DatasetPath path)
{
    header_and_kind(dataset, pes, path, atom_surface_kind).read(pes);
}

}  // namespace

// The dataset name must not view text owned by pes, such as its folder, because pes is emptied
// before the name is read.
void setup_vantor_atomsurface_pes(std::string_view dataset, Vantor_atomsurface_pes& pes, DatasetPath path)
{
    ensure_initialized();
    transactional_setup(pes, [&](Vantor_atomsurface_pes& fresh) { setup_atom_record(dataset, fresh, path); });
}

void setup_vantor_moleculesurface_pes(std::string_view dataset, Vantor_moleculesurface_pes& pes, DatasetPath path)
{
    ensure_initialized();
    transactional_setup(pes, [&](Vantor_moleculesurface_pes& fresh) {
        const MoleculeSurfaceKind& kind = header_and_kind(dataset, fresh, path, molecule_surface_kind);
        // Set ahead of the atom-surface setup so that the part carries a symmetry even if that
        // setup stops early and the molecule files are still read.
        fresh.atomsurface.symmetry = fresh.symmetry;
        // In collecting mode (Vantor_Collect.h) the molecule files are read even
        // when the atom-surface part did not set up.
        if (!read_file_step([&] { setup_atom_record(dataset, fresh.atomsurface, path); }))
            ProblemCollector::active()->atomsurface_failed = true;
        read_file_step([&] { kind.read(fresh); });
        // Placed after both parts so that one run gathers the problems of both. If it throws, the
        // incomplete record is never moved into pes.
        end_if_collected();
    });
}

// The record is dropped on return; what remains is the effect on an active collector or on active
// raw tables.
void read_and_release(std::string_view dataset, bool molecule)
{
    if (molecule) {
        Vantor_moleculesurface_pes pes;
        setup_vantor_moleculesurface_pes(dataset, pes, DatasetPath::as_given);
    } else {
        Vantor_atomsurface_pes pes;
        setup_vantor_atomsurface_pes(dataset, pes, DatasetPath::as_given);
    }
}

std::vector<std::string> check_vantor_dataset(std::string_view dataset, bool molecule)
{
    // Must exist before the read starts, since the file steps reach it through
    // ProblemCollector::active(). An empty result means that no problem was recorded.
    ProblemCollector collector;
    try {
        read_and_release(dataset, molecule);
    } catch (const CollectedProblems&) {
    } catch (const Error& e) {
        collector.add(e.what());  // a problem outside the file steps: the descriptor, say
    }
    return collector.problems();
}

void calculate_vantor_atomsurface_pes(const Vantor_atomsurface_pes& pes, const double* r, double& v, double* f,
                                      const Units& units, std::ptrdiff_t rstride, std::ptrdiff_t fstride)
{
    ensure_initialized();
    // Strides count doubles, not bytes: rstride 4 reads r[0], r[4] and r[8]. The copy is complete
    // before f is written, so r and f may share storage.
    const double position[3] = {r[0], r[rstride], r[2 * rstride]};
    const AtomSurfaceKind* kind = atom_surface_kind(pes.symmetry);
    if (kind == nullptr) return;  // an empty record: v and f stay as they are
    double gradient[3];
    // The row's evaluate must set all three elements of gradient, which starts uninitialized; f is
    // written only after it returns.
    kind->evaluate(pes, position, v, gradient, units);
    for (int k = 0; k < 3; ++k) f[k * fstride] = gradient[k];
}

void calculate_vantor_moleculesurface_pes(const Vantor_moleculesurface_pes& pes, const double* r, double& v,
                                          double* f, const Units& units, std::ptrdiff_t rstride,
                                          std::ptrdiff_t fstride, int* status)
{
    ensure_initialized();
    double position[6];
    for (int k = 0; k < 6; ++k) position[k] = r[k * rstride];
    const MoleculeSurfaceKind* kind = molecule_surface_kind(pes.symmetry);
    // For an empty record status is left alone as well as v and f, so a caller that reads it must
    // set it beforehand.
    if (kind == nullptr) return;
    double gradient[6];
    kind->evaluate(pes, position, v, gradient, units, status);
    // With fstride 2 the six values go to f[0], f[2] and so on up to f[10]; the elements between
    // are not touched.
    for (int k = 0; k < 6; ++k) f[k * fstride] = gradient[k];
}

}  // namespace vantor
