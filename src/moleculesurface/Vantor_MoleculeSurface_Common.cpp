#include "moleculesurface/Vantor_MoleculeSurface_Common.h"

#include "vantor/Vantor_Error.h"
#include "atomsurface/Vantor_AtomSurface_Common.h"
#include "spline/Vantor_FastTrig.h"
#include "spline/Vantor_Simd.h"
#include "foundations/Vantor_Collect.h"
#include "foundations/Vantor_RawTables.h"
#include "foundations/Vantor_Reader.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace vantor::moleculesurface {

namespace {

constexpr double pi = 3.141592653589793;
// The cut list gives theta and phi in degrees while std::sin and std::cos take radians: 30 becomes
// about 0.5236.
constexpr double degree = pi / 180.0;

// The suffix brings its own leading slash, since the folder is joined to it exactly as it stands.
std::string data_path(const Vantor_moleculesurface_pes& pes, const std::string& suffix)
{
    return pes.folder + suffix;
}

// An empty vector counts as finite, because std::all_of is true when there is nothing to test.
bool all_finite(const std::vector<double>& values)
{
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Refuses a table whose spline is not finite at the line of the knot where it
// overflows (lines: the line of each knot).
void require_finite_spline(const FreeFormatReader& in, const Spline1d& s, const std::vector<int>& lines)
{
    if (all_finite(s.y2)) return;
    const int k = std::max(0, overflowing_knot(s.x.data(), s.y.data(), s.y2.data(), s.n));
    in.fail_at(lines[static_cast<std::size_t>(k)], "the spline through the values of this file is not finite at knot " +
                                                       std::to_string(k + 1) +
                                                       " (values too large for the spacing of their knots)");
}

// Refuses a cut whose spline is not finite at the line of the grid point where
// it overflows: along r in a block of one height, along Z over the blocks, or
// where its first coefficient is not finite (lines: the line of each point).
void require_finite_spline(const FreeFormatReader& in, const Spline2d& s, const std::vector<int>& lines)
{
    if (all_finite(s.fxx) && all_finite(s.fyy) && all_finite(s.fxxyy)) return;
    const std::size_t nx = static_cast<std::size_t>(s.nx);
    std::size_t point = lines.size();
    for (std::size_t j = 0; j < static_cast<std::size_t>(s.ny) && point == lines.size(); ++j) {
        const int k = overflowing_knot(s.x.data(), s.f.data() + j * nx, s.fxx.data() + j * nx, s.nx);
        if (k >= 0) point = j * nx + static_cast<std::size_t>(k);
    }
    for (std::size_t k = 0; k < nx && point == lines.size(); ++k) {
        const int j = overflowing_knot(s.y.data(), s.f.data() + k, s.fyy.data() + k, s.ny, s.nx);
        if (j >= 0) point = static_cast<std::size_t>(j) * nx + k;
    }
    for (std::size_t p = 0; p < s.fxxyy.size() && point == lines.size(); ++p)
        if (!std::isfinite(s.fxxyy[p])) point = p;
    if (point == lines.size()) point = 0;
    in.fail_at(lines[point], "the spline through the values of this file is not finite at grid point " +
                                 std::to_string(point + 1) + " (height " + std::to_string(point / nx + 1) +
                                 ", bond length " + std::to_string(point % nx + 1) +
                                 "): values too large for the spacing of their grid");
}

// Reads a table of n knots (abscissa, value) into a one-dimensional spline; the
// abscissae must ascend strictly.
void read_table(FreeFormatReader& in, Spline1d& s, const Vantor_moleculesurface_pes& pes, const char* what,
                const char* abscissa, Table1d* kept, std::vector<int>& lines)
{
    if (kept != nullptr) *kept = Table1d{};
    const int n = in.read_integer(std::string("the number of knots of the ") + what);
    if (n < 2)
        in.fail_here(std::string("the ") + what + " needs at least two knots, found " + std::to_string(n));
    in.require_count(n, 2, std::string("the number of knots of the ") + what);
    allocate_spline1d(s, n);
    lines.assign(static_cast<std::size_t>(n), 0);
    for (int k = 0; k < n; ++k) {
        const std::string label = std::string(abscissa) + " of knot " + std::to_string(k + 1);
        in.begin(label);
        const std::string energy = "the energy of knot " + std::to_string(k + 1);
        const double t = in.number(label);
        s.x[static_cast<std::size_t>(k)] = in.length_value(t, pes.units, label);
        const double e = in.number(energy);
        s.y[static_cast<std::size_t>(k)] = in.energy_value(e, pes.units, energy);
        lines[static_cast<std::size_t>(k)] = in.value_line();
        if (kept != nullptr) {
            kept->x.push_back(t);
            kept->y.push_back(e);
        }
        if (k > 0 && !(s.x[static_cast<std::size_t>(k)] > s.x[static_cast<std::size_t>(k - 1)])) {
            const int refused = dsplin_refused_knot(s.x.data(), k);
            in.fail_here((refused > 0 ? "DSPLIN: knots are not strictly monotonic at knot " + std::to_string(refused) +
                                            "; "
                                      : std::string()) +
                         "the " + abscissa + " values of the " + what + " must ascend strictly");
        }
        in.end();
    }
}

// Two readings of one grid coordinate agree: the same number up to the last
// digits of its decimal form.
bool same_coordinate(double a, double b)
{
    // The tolerance is relative to the larger magnitude: near 2.0 the two readings may differ by
    // 2e-9. Two zeros agree, but zero and a nonzero number do not, however small that number is.
    return std::abs(a - b) <= 1e-9 * std::max(std::abs(a), std::abs(b));
}

// Reads one cut file into the cut's spline, subtracting the two atom-surface
// energies unless the data are smooth already.  The grid lines come in ny
// blocks of nx lines: block j holds height j, line k of a block bond length k
// (r varies fastest), and every line repeats its Z and its r; each line is
// checked against that grid.
void read_cut(Vantor_moleculesurface_pes& pes, Pescut6d& cut, const std::string& path,
              const ReaderSymmetry& symmetry)
{
    const ProblemCollector* collector = ProblemCollector::active();
    RawTables* raw = RawTables::active();
    Grid2d* kept = raw != nullptr ? &raw->files.grids[static_cast<std::size_t>(&cut - pes.cuts.data())] : nullptr;
    FreeFormatReader in(path);
    const int nx = in.read_integer("the number of bond lengths");
    const int ny = in.read_integer("the number of heights");
    if (nx < 2 || ny < 2)
        in.fail_here("a cut needs at least two bond lengths and two heights, found " + std::to_string(nx) + " by " +
                     std::to_string(ny));
    if (nx > 999 || ny > 999)
        in.fail_here("SPLIN2D: idn too small (a cut grid holds at most 999 points along each direction, found " +
                     std::to_string(nx) + " by " + std::to_string(ny) + ")");
    in.require_count(static_cast<long long>(nx) * ny, 3, "the number of grid points");
    Spline2d& s = cut.rzspline;
    allocate_spline2d(s, nx, ny);

    double xs = 0.0, ys = 0.0;
    site_position(cut.sitex, cut.sitey, pes.slab.latticeconstant, symmetry.symmetry, xs, ys);
    const double theta = cut.theta * degree;
    const double phi = cut.phi * degree;
    const double ex = std::sin(theta) * std::cos(phi);
    const double ey = std::sin(theta) * std::sin(phi);
    const double ez = std::cos(theta);

    // The grid as its first occurrences give it, in the file's units, and their lines.
    std::vector<double> r_grid(static_cast<std::size_t>(nx)), z_grid(static_cast<std::size_t>(ny));
    std::vector<int> r_line(static_cast<std::size_t>(nx));
    std::vector<int> point_lines(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
    int z_line = 0;
    for (int j = 0; j < ny; ++j) {
        for (int k = 0; k < nx; ++k) {
            const std::size_t jj = static_cast<std::size_t>(j), kk = static_cast<std::size_t>(k);
            const int point = j * nx + k + 1;
            const std::string point_label = "grid point " + std::to_string(point);
            const std::string label = point_label + " (Z, r, E)";
            in.begin(label);
            const double zr = in.number(label);
            const double z = in.length_value(zr, pes.units, "Z of " + point_label);
            const double rr = in.number(label);
            const double r = in.length_value(rr, pes.units, "r of " + point_label);
            const double er = in.number(label);
            double e = in.energy_value(er, pes.units, "E of " + point_label);
            in.end();
            if (kept != nullptr) kept->energy.push_back(er);
            const int line = in.line_number();
            point_lines[static_cast<std::size_t>(point - 1)] = line;
            const std::string where = "grid point " + std::to_string(point) + " (height " + std::to_string(j + 1) +
                                      ", bond length " + std::to_string(k + 1) + ")";
            if (k == 0) {
                if (j > 0 && !(zr > z_grid[jj - 1]))
                    in.fail_here("the heights Z of the grid must ascend strictly: " + where + " starts a block with Z = " +
                                 format_number(zr) + ", not above Z = " + format_number(z_grid[jj - 1]) +
                                 " of the block before it");
                z_grid[jj] = zr;
                z_line = line;
            } else if (!same_coordinate(zr, z_grid[jj])) {
                in.fail_here(where + " has Z = " + format_number(zr) + ", but its block holds height Z = " +
                             format_number(z_grid[jj]) + " (line " + std::to_string(z_line) +
                             "); the grid lines come in blocks of one height, the bond length r varying fastest");
            }
            if (j == 0) {
                if (k > 0 && !(rr > r_grid[kk - 1]))
                    in.fail_here("the bond lengths r of the grid must ascend strictly: " + where + " has r = " +
                                 format_number(rr) + ", not above r = " + format_number(r_grid[kk - 1]) +
                                 " of the line before it");
                r_grid[kk] = rr;
                r_line[kk] = line;
            } else if (!same_coordinate(rr, r_grid[kk])) {
                in.fail_here(where + " has r = " + format_number(rr) + ", but bond length " + std::to_string(k + 1) +
                             " of the grid is r = " + format_number(r_grid[kk]) + " (line " +
                             std::to_string(r_line[kk]) + "); every block lists the same bond lengths in the same order");
            }
            s.y[jj] = z;
            s.x[kk] = r;
            // A check that could not set up the atom-surface part reads the cut without the subtraction.
            if (pes.issmooth == 0 && !(collector != nullptr && collector->atomsurface_failed)) {
                const double h = 0.5 * r;
                double va = 0.0, vb = 0.0, gx, gy, gz;
                in.at_line(line, [&] {
                    symmetry.atom(pes.atomsurface, xs - h * ex, ys - h * ey, z - h * ez, va, gx, gy, gz,
                                  internal_units_value);
                    symmetry.atom(pes.atomsurface, xs + h * ex, ys + h * ey, z + h * ez, vb, gx, gy, gz,
                                  internal_units_value);
                });
                e = e - va - vb;
                if (!std::isfinite(e))
                    in.fail_here("the energy of " + where + " less the atom-surface energies of its two atoms "
                                 "is not finite");
            }
            s.f[kk + jj * static_cast<std::size_t>(nx)] = e;
        }
    }
    if (kept != nullptr) {
        kept->r = r_grid;
        kept->z = z_grid;
        kept->present = true;
    }
    in.at_line(0, [&] { compute_spline2d(s); });
    require_finite_spline(in, s, point_lines);
}

// The coordinates are compared exactly, not within a tolerance, because cuts with equal grids
// share one search and one set of weights; a small difference would shift a cut's result. Cuts
// that were not loaded match nothing, not even each other.
bool same_grid(const Spline2d& a, const Spline2d& b)
{
    return a.isallocated && b.isallocated && a.nx == b.nx && a.ny == b.ny && a.x == b.x && a.y == b.y;
}

// Refuses required cut index (1-based) when it is neither the configuration
// the symmetry requires at that place nor an image of it.
void require_configuration(const FreeFormatReader& in, const Pescut6d& cut, int index, const ReaderSymmetry& symmetry)
{
    const RequiredCut& want = symmetry.required[index - 1];
    const Symmetry lattice = symmetry.symmetry;
    if (is_configuration_image(symmetry.symmetry, lattice_site(want.u, want.v, lattice),
                               bond_direction(want.theta, want.phi), lattice_site(cut.sitex, cut.sitey, lattice),
                               bond_direction(cut.theta, cut.phi)))
        return;
    const std::string angles = want.theta == 0.0 ? "theta = 0 (any phi)"
                                                 : "theta = " + format_number(want.theta) +
                                                       ", phi = " + format_number(want.phi);
    in.fail_at(in.value_line(),
               "expected cut " + std::to_string(index) + " of a " + symmetry.name + " dataset at the site (" +
                   format_number(want.u) + ", " + format_number(want.v) + ") with " + angles +
                   ", or a configuration equivalent to it by the symmetry of the surface, found the site (" +
                   format_number(cut.sitex) + ", " + format_number(cut.sitey) + ") with theta = " +
                   format_number(cut.theta) + ", phi = " + format_number(cut.phi));
}

}  // namespace

void site_position(double u, double v, double a, Symmetry symmetry, double& x, double& y)
{
    // a (u a1 + v a2), with the products in the order the cut positions have
    // always been computed in: X = a (u + v/2), Y = (a v) sqrt3/2 on the
    // hexagonal cell (so Y scales a v, X the sum along a1 and a2).
    const SymmetryFacts& facts = symmetry_facts(symmetry);
    x = a * lattice_component(facts, 0, u, v);
    y = facts.lattice[0][1] == 0.0 ? a * v * facts.lattice[1][1] : a * lattice_component(facts, 1, u, v);
}

void read_pes_info(Vantor_moleculesurface_pes& pes, const ReaderSymmetry& symmetry)
{
    const std::string path = data_path(pes, "/VantorData.6D");
    FreeFormatReader in(path);
    in.begin("the number of cuts and the smoothness flag");
    const int n = in.integer("the number of cuts");
    const bool smooth = in.truth("the smoothness flag (T or F)");
    in.end();
    if (n < symmetry.requiredcuts)
        in.fail_here("the cut list holds " + std::to_string(n) + " cuts, but a " + symmetry.name +
                     " molecule-surface PES needs " + std::to_string(symmetry.requiredcuts));
    in.require_count(n, 5, "the number of cuts");
    pes.numcuts = n;
    pes.issmooth = smooth ? 1 : 0;
    pes.cuts.assign(static_cast<std::size_t>(n), Pescut6d{});
    pes.isallocated = 1;
    RawTables* raw = RawTables::active();
    if (raw != nullptr) {
        raw->files.issmooth = smooth;
        raw->files.cuts.clear();
    }
    for (Pescut6d& cut : pes.cuts) {
        const int index = static_cast<int>(&cut - pes.cuts.data()) + 1;
        const std::string label = "cut " + std::to_string(index);
        in.begin(label);
        cut.sitex = in.number(label + ": the first site coordinate");
        cut.sitey = in.number(label + ": the second site coordinate");
        cut.theta = in.number(label + ": theta");
        cut.phi = in.number(label + ": phi");
        cut.filename = in.text(label + ": the file name", filename_width);
        in.end();
        if (raw != nullptr) raw->files.cuts.push_back({cut.sitex, cut.sitey, cut.theta, cut.phi, trim_blanks(cut.filename)});
        // (in collecting mode the problem is recorded and the list is read on)
        if (index <= symmetry.requiredcuts) read_file_step([&] { require_configuration(in, cut, index, symmetry); });
        const std::string file = data_path(pes, "/Molecule/" + trim_blanks(cut.filename));
        if (index <= symmetry.requiredcuts && !file_exists(file))
            read_file_step([&] {
                in.fail_here("the file " + file + " of cut " + std::to_string(index) + " does not exist; a " +
                             symmetry.name + " molecule-surface PES needs its first " +
                             std::to_string(symmetry.requiredcuts) + " cuts");
            });
    }
}

void read_moleculesurface_data(Vantor_moleculesurface_pes& pes, const ReaderSymmetry& symmetry)
{
    Vantor_gasphase_2d& gas = pes.gasphase;
    const std::string far_path = data_path(pes, "/Molecule/extrapol.dat");
    int min_line = 0, max_line = 0;
    double min_read = 0.0, max_read = 0.0;
    RawTables* raw = RawTables::active();  // the tables as written, for an export
    if (raw != nullptr) raw->files.grids.assign(pes.cuts.size(), Grid2d{});
    // Each file is one step of the collecting mode (Vantor_Collect.h).
    const bool far_read = read_file_step([&] {
        FreeFormatReader in(far_path);
        in.begin("the lower height of the switch");
        min_read = in.number("the lower height of the switch");
        gas.zswitchmin = in.length_value(min_read, pes.units, "the lower height of the switch");
        min_line = in.value_line();
        in.end();
        in.begin("the upper height of the switch");
        max_read = in.number("the upper height of the switch");
        gas.zswitchmax = in.length_value(max_read, pes.units, "the upper height of the switch");
        max_line = in.value_line();
        in.end();
        if (!(gas.zswitchmin <= gas.zswitchmax))
            in.fail_at(max_line, "expected the upper height of the switch zswitchmax not below zswitchmin = " +
                                     format_number(min_read) + ", found " + format_number(max_read));
        if (raw != nullptr) {
            raw->files.zswitchmin = min_read;
            raw->files.zswitchmax = max_read;
        }
        std::vector<int> lines;
        read_table(in, gas.extrapolation, pes, "far-field table", "the height Z", raw ? &raw->files.far : nullptr,
                   lines);
        pes.zextrapolmax = gas.extrapolation.x.back();
        in.at_line(0, [&] { compute_spline1d_advanced(gas.extrapolation, 0, 0.0, 2, 0.0); });
        require_finite_spline(in, gas.extrapolation, lines);
        // Between the two heights the far-field table is evaluated from zswitchmin
        // up (above its last knot it keeps its last value).
        if (gas.zswitchmin < gas.extrapolation.x.front())
            in.fail_at(min_line, "the lower height of the switch zswitchmin = " + format_number(min_read) +
                                     " lies below the first height of the far-field table of this file");
    });
    read_file_step([&] {
        const std::string path = data_path(pes, "/Molecule/VH2.dat");
        FreeFormatReader in(path);
        std::vector<int> lines;
        read_table(in, gas.molecule, pes, "isolated-molecule table", "the bond length r",
                   raw ? &raw->files.isolated : nullptr, lines);
        in.at_line(0, [&] { compute_spline1d_simple(gas.molecule); });
        require_finite_spline(in, gas.molecule, lines);
    });

    double rmin = 0.0, rmax = 100.0, zmin = -100.0;
    for (int i = 0; i < pes.numcuts; ++i) read_file_step([&] {
        Pescut6d& cut = pes.cuts[static_cast<std::size_t>(i)];
        const std::string path = data_path(pes, "/Molecule/" + trim_blanks(cut.filename));
        if (!file_exists(path)) {
            if (i < symmetry.requiredcuts && ProblemCollector::active() == nullptr)  // else the cut list reported it
                input_error(data_path(pes, "/VantorData.6D"), 0,
                            "the file " + path + " of cut " + std::to_string(i + 1) + " does not exist; a " +
                                symmetry.name + " molecule-surface PES needs its first " +
                                std::to_string(symmetry.requiredcuts) + " cuts");
            return;  // a cut beyond the required ones may be absent
        }
        read_cut(pes, cut, path, symmetry);
        const Spline2d& s = cut.rzspline;
        rmin = std::max(rmin, s.x.front());
        rmax = std::min(rmax, s.x.back());
        zmin = std::max(zmin, s.y.front());
        // Below zswitchmax the surface PES is evaluated, so every required cut
        // must reach up to it, and the switch starts inside its grid.
        if (i < symmetry.requiredcuts && far_read) {
            if (gas.zswitchmax > s.y.back())
                input_error(far_path, max_line,
                            "the upper height of the switch zswitchmax = " + format_number(max_read) +
                                " lies above the last height Z of cut " + std::to_string(i + 1) + " (file " + path +
                                "): up to zswitchmax the surface PES needs the cuts");
            if (gas.zswitchmin < s.y.front())
                input_error(far_path, min_line,
                            "the lower height of the switch zswitchmin = " + format_number(min_read) +
                                " lies below the first height Z of cut " + std::to_string(i + 1) + " (file " + path +
                                ")");
        }
    });
    end_if_collected();
    pes.rmin = rmin;
    pes.rmax = rmax;
    pes.zmin = zmin;
    Accelerators& tables = install_accelerators(pes);
    assign_grid_owners(pes, tables);
    pack_cuts(pes, tables, symmetry.requiredcuts);
}

void pack_cuts(const Vantor_moleculesurface_pes& pes, Accelerators& tables, int count)
{
    tables.cutpacks.clear();
    tables.cutpack.assign(static_cast<std::size_t>(count), -1);
    tables.cutlane.assign(static_cast<std::size_t>(count), -1);
    std::vector<const Spline2d*> members;
    for (int k = 0; k < count; ++k) {
        if (tables.cutpack[static_cast<std::size_t>(k)] >= 0) continue;
        const int pack = static_cast<int>(tables.cutpacks.size());
        members.clear();
        for (int m = k; m < count; ++m)
            if (tables.gridowner[static_cast<std::size_t>(m)] == tables.gridowner[static_cast<std::size_t>(k)]) {
                tables.cutpack[static_cast<std::size_t>(m)] = pack;
                tables.cutlane[static_cast<std::size_t>(m)] = static_cast<int>(members.size());
                members.push_back(&pes.cuts[static_cast<std::size_t>(m)].rzspline);
            }
        tables.cutpacks.emplace_back();
        pack_spline2d(members.data(), static_cast<int>(members.size()), tables.cutpacks.back());
    }
    tables.cutlanes = Spline2dLanes{};
    if (tables.cutpacks.size() > 1) {
        members.clear();
        for (int k = 0; k < count; ++k) members.push_back(&pes.cuts[static_cast<std::size_t>(k)].rzspline);
        pack_spline2d_lanes(members.data(), count, tables.cutlanes);
    }
}

void assign_grid_owners(const Vantor_moleculesurface_pes& pes, Accelerators& tables)
{
    const std::size_t n = pes.cuts.size();
    tables.gridowner.assign(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        int owner = static_cast<int>(k);
        for (std::size_t j = 0; j < k; ++j) {
            if (same_grid(pes.cuts[j].rzspline, pes.cuts[k].rzspline)) {
                owner = static_cast<int>(j);
                break;
            }
        }
        tables.gridowner[k] = owner;
    }
}

// The cut list comes first because the data reader walks pes.cuts. If the list fails in collecting
// mode, the partly filled cuts are dropped so that no file is looked up under an incomplete entry.
void initialize_moleculesurface_pes(Vantor_moleculesurface_pes& pes, const ReaderSymmetry& symmetry)
{
    pes.massfraction = 0.5;
    // collecting mode: without a cut list the tables are still read, no cut file
    if (!read_file_step([&] { read_pes_info(pes, symmetry); })) {
        pes.cuts.clear();
        pes.numcuts = 0;
    }
    read_moleculesurface_data(pes, symmetry);
}

bool evaluate_cuts(const Vantor_moleculesurface_pes& pes, int count, double r, double z, double* values)
{
    // (a record without tables, never set up or destroyed, has no cuts either)
    const Accelerators* tables = pes.accelerators.get();
    if (tables != nullptr && static_cast<int>(tables->cutpack.size()) == count) {
        // Every pack of cuts on one grid at once: e, eZ, er of its splines.
        constexpr int room = (max_required_cuts + 3) / 4 * 4;
        // Every cut in one pack, cut k in lane k, and the point inside the grid:
        // the search, the weights and the pack in one kernel.
        if (tables->cutpacks.size() == 1 && tables->cutpacks[0].stride <= room &&
            evaluate_spline2d_pack_triples_at(tables->cutpacks[0], r, z, count, values))
            return true;
        // Cuts on grids of their own: every grid searched and every cut evaluated in one kernel.
        if (tables->cutlanes.x.count == count &&
            evaluate_spline2d_lanes_triples_at(tables->cutlanes, r, z, count, values))
            return true;
        double e[room], ez[room], er[room];
        for (std::size_t p = 0; p < tables->cutpacks.size(); ++p) {
            const Spline2dPack& pack = tables->cutpacks[p];
            Spline2dWeights weights;
            if (pack.stride > room) return false;
            if (!spline2d_pack_weights(pack, r, z, weights)) {
                // Within the record's tolerance of the grid's edge: on the edge.
                double rs = r, zs = z;
                if (!(pes.edgetolerance > 0.0 && pack.nx >= 2 && pack.ny >= 2 &&
                      snap_to_range(rs, pack.x.front(), pack.x.back(), pes.edgetolerance) &&
                      snap_to_range(zs, pack.y.front(), pack.y.back(), pes.edgetolerance) &&
                      spline2d_pack_weights(pack, rs, zs, weights)))
                    return false;
            }
            if (tables->cutpacks.size() == 1) {  // every cut in one pack, cut k in lane k
                evaluate_spline2d_pack_triples(pack, weights, count, values);
                return true;
            }
            evaluate_spline2d_pack(pack, weights, e, ez, er);
            for (int k = 0; k < count; ++k) {
                if (tables->cutpack[static_cast<std::size_t>(k)] != static_cast<int>(p)) continue;
                const int lane = tables->cutlane[static_cast<std::size_t>(k)];
                values[3 * k] = e[lane];
                values[3 * k + 1] = ez[lane];
                values[3 * k + 2] = er[lane];
            }
        }
        return true;
    }
    Spline2dWeights weights[max_required_cuts];
    const bool shared = tables != nullptr && static_cast<int>(tables->gridowner.size()) >= count;
    for (int k = 0; k < count; ++k) {
        const Spline2d& s = pes.cuts[static_cast<std::size_t>(k)].rzspline;
        const int owner = shared ? tables->gridowner[static_cast<std::size_t>(k)] : k;
        if (owner == k && !spline2d_weights(s, r, z, weights[k])) {
            // Within the record's tolerance of the grid's edge: on the edge.
            double rs = r, zs = z;
            if (!(pes.edgetolerance > 0.0 && s.nx >= 2 && s.ny >= 2 &&
                  snap_to_range(rs, s.x.front(), s.x.back(), pes.edgetolerance) &&
                  snap_to_range(zs, s.y.front(), s.y.back(), pes.edgetolerance) &&
                  spline2d_weights(s, rs, zs, weights[k])))
                return false;
        }
        evaluate_spline2d_weighted(s, weights[owner], values + 3 * k);
    }
    return true;
}

namespace {

// Rows m = 1..12 (Fourier terms), columns = cell points 1..12.
constexpr int hexagonal_tour[12][12] = {
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {2, -2, -1, 1, -2, 2, -1, 1, -1, 1, -1, 1},
    {2, 2, -1, 1, -2, -2, 1, -1, -1, 1, 1, -1},
    {2, -2, -1, -1, 2, -2, 1, 1, -1, -1, 1, 1},
    {0, 0, 1, 1, 0, 0, -1, 1, -1, -1, 1, -1},
    {0, 0, 1, 1, 0, 0, 1, -1, -1, -1, -1, 1},
    {0, 0, -1, 1, 0, 0, -1, -1, 1, -1, 1, 1},
    {1, 1, 1, -1, -1, -1, -1, 1, 1, -1, -1, 1},
    {1, -1, 1, -1, -1, 1, 1, -1, 1, -1, 1, -1},
    {1, -1, 1, 1, 1, -1, -1, -1, 1, 1, -1, -1},
    {2, 2, -1, -1, 2, 2, -1, -1, -1, -1, -1, -1},
    {0, 0, 1, -1, 0, 0, -1, -1, -1, 1, 1, 1},
};

// Scales the integer rows above. The first row averages the twelve points and the other rows sum
// to zero, so twelve equal site values give a constant PES: the constant term takes the value and
// the remaining coefficients vanish.
constexpr double hexagonal_row_factor[12] = {
    1.0 / 12.0, 1.0 / 12.0, 1.0 / 12.0, 1.0 / 12.0,
    0.14433756729740646, 0.14433756729740646, 0.14433756729740646,  // 1/(4 sqrt 3)
    1.0 / 12.0, 1.0 / 12.0, 1.0 / 12.0,
    1.0 / 36.0,
    0.04811252243246882,  // 1/(12 sqrt 3)
};

// Evaluated at compile time, so the table is ready before any dynamic initialization, whatever the
// order of the source files.
constexpr std::array<std::array<double, 12>, 12> hexagonal_fourier_table()
{
    std::array<std::array<double, 12>, 12> table{};
    for (int m = 0; m < 12; ++m)
        for (int i = 0; i < 12; ++i) table[m][i] = hexagonal_tour[m][i] * hexagonal_row_factor[m];
    return table;
}

}  // namespace

// The C6v module binds its table to this very object, and hexagonal_fourier recognizes it by
// address. A copy would give the same numbers but would be transposed again at each call.
constexpr std::array<std::array<double, 12>, 12> hexagonal_fouri6d = hexagonal_fourier_table();

namespace {
constexpr std::array<std::array<double, 12>, 12> transposed(const std::array<std::array<double, 12>, 12>& t)
{
    std::array<std::array<double, 12>, 12> out{};
    for (int m = 0; m < 12; ++m)
        for (int i = 0; i < 12; ++i) out[i][m] = t[m][i];
    return out;
}
// hexagonal_fouri6d_transposed[i][m] = hexagonal_fouri6d[m][i]
constexpr std::array<std::array<double, 12>, 12> hexagonal_fouri6d_transposed = transposed(hexagonal_fouri6d);

// The sums of the twelve-point expansion, written once on the four-double
// vector type and compiled for the baseline and for AVX2 (see spline/Vantor_Simd.h),
// each lane doing the operations of the scalar sums in their order:
//   w[i] = sum over k of F[k][i] g[k]     (weight of cell point i at (X, Y)),
//   cm[m] = sum over i of F[m][i] E_i     (coefficient m of the energy; FT[i][m] = F[m][i]),
//   da = sum over m of ga[m] cm[m], db likewise with gb (the phase derivatives),
//   comp[c] = sum over i of site[i][c] w[i],
// every sum from 0 in the order of its index.
using simd::v4;
using simd::v4u;
typedef double v2 __attribute__((vector_size(16)));
#pragma GCC diagnostic ignored "-Wpsabi"  // the vectors never cross a call: the kernel is inlined

using Table12 = std::array<std::array<double, 12>, 12>;

// The Fourier terms g[m] at (X, Y) and their derivatives ga, gb along alpha
// and beta, from cos and sin of alpha and beta.
struct HexagonalTerms {
    // The index is the row of the coefficient table: constant, cosines of alpha, beta and alpha +
    // beta, their sines, cosines of 2 alpha + beta, alpha + 2 beta and alpha - beta, then the two
    // combinations of doubled angles. Changing the order here without the table would pair terms
    // with wrong coefficients.
    double g[12], ga[12], gb[12];
};
// At alpha = beta = 0 the terms are 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 3, 0. With the first column of
// the table, cell point 1 gets the weight 10/12 + 3 * 2/36 = 1, while point 2 gets -2/12 + 3 *
// 2/36 = 0: at the origin the expansion returns the value of point 1.
VANTOR_INLINE HexagonalTerms hexagonal_terms(double ca, double sa, double cb, double sb)
{
    // Sums and multiples by the addition theorems.
    const double cab = ca * cb - sa * sb, sab = sa * cb + ca * sb;      // alpha + beta
    const double camb = ca * cb + sa * sb, samb = sa * cb - ca * sb;    // alpha - beta
    const double c2a = ca * ca - sa * sa, s2a = 2.0 * sa * ca;
    const double c2b = cb * cb - sb * sb, s2b = 2.0 * sb * cb;
    const double c2ab = cab * cab - sab * sab, s2ab = 2.0 * sab * cab;  // 2(alpha + beta)
    const double c2a_b = c2a * cb - s2a * sb, s2a_b = s2a * cb + c2a * sb;  // 2 alpha + beta
    const double ca_2b = ca * c2b - sa * s2b, sa_2b = sa * c2b + ca * s2b;  // alpha + 2 beta

    return HexagonalTerms{
        {1.0, ca, cb, cab, sa, sb, sab, c2a_b, ca_2b, camb, c2a + c2b + c2ab, -s2a - s2b + s2ab},
        {0.0, -sa, 0.0, -sab, ca, 0.0, cab, -2.0 * s2a_b, -sa_2b, -samb, -2.0 * s2a - 2.0 * s2ab,
         -2.0 * c2a + 2.0 * c2ab},
        {0.0, 0.0, -sb, -sab, 0.0, cb, cab, -s2a_b, -2.0 * sa_2b, samb, -2.0 * s2b - 2.0 * s2ab,
         -2.0 * c2b + 2.0 * c2ab}};
}

VANTOR_INLINE void hexagonal_sums_kernel(const Table12& F, const Table12& FT,
                                         const double* g, const double* ga,
                                         const double* gb, const double (&site)[12][5],
                                         double comp[5], double& da, double& db)
{
    // The load goes through the unaligned vector type. The rows of site hold five doubles, so they
    // start 40 bytes apart and cannot all lie on a 32-byte boundary.
    auto load = [](const double* p) __attribute__((always_inline)) { return *reinterpret_cast<const v4u*>(p); };
    v4 w0 = v4{0.0, 0.0, 0.0, 0.0}, w1 = w0, w2 = w0, c0 = w0, c1 = w0, c2 = w0;
    for (int k = 0; k < 12; ++k) {
        // One pass builds both sums: the weights take the terms g, the coefficients take the
        // energies site[k][0]. The other four site numbers need no coefficients, because X and Y
        // derivatives are wanted for the energy alone.
        const double gk = g[k], ek = site[k][0];
        const v4 gv = v4{gk, gk, gk, gk}, ev = v4{ek, ek, ek, ek};
        w0 += load(F[k].data()) * gv;
        w1 += load(F[k].data() + 4) * gv;
        w2 += load(F[k].data() + 8) * gv;
        c0 += load(FT[k].data()) * ev;
        c1 += load(FT[k].data() + 4) * ev;
        c2 += load(FT[k].data() + 8) * ev;
    }
    double w[12], cm[12];
    *reinterpret_cast<v4u*>(w) = w0;
    *reinterpret_cast<v4u*>(w + 4) = w1;
    *reinterpret_cast<v4u*>(w + 8) = w2;
    *reinterpret_cast<v4u*>(cm) = c0;
    *reinterpret_cast<v4u*>(cm + 4) = c1;
    *reinterpret_cast<v4u*>(cm + 8) = c2;
    v2 d = v2{0.0, 0.0};
    // Both derivatives advance together, one per lane. The additions stay in index order, since
    // another order could change the last bits of the result.
    for (int m = 0; m < 12; ++m) d += v2{ga[m], gb[m]} * v2{cm[m], cm[m]};
    da = d[0];
    db = d[1];
    v4 s = v4{0.0, 0.0, 0.0, 0.0};
    double s4 = 0.0;
    for (int i = 0; i < 12; ++i) {
        const double wi = w[i];
        // The vector covers the first four numbers of the row; the fifth is summed separately, as
        // a second vector load would run past the row.
        s += load(site[i]) * v4{wi, wi, wi, wi};
        s4 += site[i][4] * wi;
    }
    *reinterpret_cast<v4u*>(comp) = s;
    comp[4] = s4;
}

__attribute__((noinline)) void hexagonal_sums_outlined(const Table12& F, const Table12& FT, const double* g,
                                                       const double* ga, const double* gb,
                                                       const double (&site)[12][5], double comp[5], double& da,
                                                       double& db)
{
    hexagonal_sums_kernel(F, FT, g, ga, gb, site, comp, da, db);
}

// The terms and the sums: the AVX2 form computes the terms itself, so they stay
// in its registers; the baseline one hands them to its sums out of line (fewer
// instructions than with the terms inside, on SSE2's registers).
template <class Path>
VANTOR_INLINE void hexagonal_terms_and_sums(const Table12& F, const Table12& FT, double ca, double sa, double cb,
                                            double sb, const double (&site)[12][5], double comp[5], double& da,
                                            double& db)
{
    const HexagonalTerms t = hexagonal_terms(ca, sa, cb, sb);
    if constexpr (Path::avx2) {
        hexagonal_sums_kernel(F, FT, t.g, t.ga, t.gb, site, comp, da, db);
    } else {
        hexagonal_sums_outlined(F, FT, t.g, t.ga, t.gb, site, comp, da, db);
    }
}
using HexagonalSums =
    simd::Forms<&hexagonal_terms_and_sums<simd::Baseline>, &hexagonal_terms_and_sums<simd::Avx2>>;

}  // namespace

void hexagonal_fourier(const std::array<std::array<double, 12>, 12>& fouri6d, const double (&site)[12][5], double a,
                       double x, double y, Remainder& out, TrigMode trig)
{
    constexpr double inv_sqrt3 = 0.5773502691896258;
    const double k = 2.0 * pi / a;
    double ca, sa, cb, sb;
    if (trig == TrigMode::fast) {
        // alpha and beta of (X, Y) reduced to the cell: both in [0, 2 pi].
        const double p = atomsurface::reduce_near_cell(x - y * inv_sqrt3, a);
        const double q = atomsurface::reduce_near_cell(2.0 * y * inv_sqrt3, a);
        simd::fast_sincos2(k * p, k * q, sa, ca, sb, cb);
    } else {
        const double alpha = k * (x - y * inv_sqrt3);
        const double beta = k * 2.0 * y * inv_sqrt3;
        ca = std::cos(alpha), sa = std::sin(alpha);
        cb = std::cos(beta), sb = std::sin(beta);
    }
    double comp[5], da = 0.0, db = 0.0;
    if (&fouri6d == &hexagonal_fouri6d) {
        HexagonalSums::run(fouri6d, hexagonal_fouri6d_transposed, ca, sa, cb, sb, site, comp, da, db);
    } else {
        HexagonalSums::run(fouri6d, transposed(fouri6d), ca, sa, cb, sb, site, comp, da, db);
    }
    out.v = comp[0];
    out.vz = comp[1];
    out.vr = comp[2];
    out.vphi = comp[3];
    out.vtheta = comp[4];
    // d alpha/dX = k, d alpha/dY = -k/sqrt3, d beta/dX = 0, d beta/dY = 2k/sqrt3
    out.vx = k * da;
    out.vy = k * inv_sqrt3 * (2.0 * db - da);
}

}  // namespace vantor::moleculesurface

void vantor::MoleculeSurfaceAcceleratorsRelease::operator()(const moleculesurface::Accelerators* tables) const noexcept
{
    delete tables;
}
