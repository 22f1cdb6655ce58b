#include "wrapper/Vantor_DatasetFiles.h"

#include "foundations/Vantor_Reader.h"
#include "vantor/Vantor_Error.h"
#include "wrapper/Vantor_Symmetries.h"

#include <cmath>
#include <string>

namespace vantor {

namespace {

constexpr std::size_t name_width = 50;

void require_knots(FreeFormatReader& in, int n, const std::string& what)
{
    if (n < 2) in.fail_here("expected at least 2 knots for " + what + ", found " + std::to_string(n));
}

// n lines of (abscissa, value); the abscissae must ascend strictly.
void read_pairs(FreeFormatReader& in, int n, Table1d& t, const std::string& abscissa)
{
    in.require_count(n, 2, "the number of knots");
    t.x.resize(static_cast<std::size_t>(n));
    t.y.resize(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        const std::string knot = "knot " + std::to_string(k + 1);
        in.begin(abscissa + " and the energy of " + knot);
        t.x[static_cast<std::size_t>(k)] = in.number(abscissa + " of " + knot);
        t.y[static_cast<std::size_t>(k)] = in.number("the energy of " + knot);
        if (k > 0 && !(t.x[static_cast<std::size_t>(k)] > t.x[static_cast<std::size_t>(k - 1)]))
            in.fail_here(abscissa + " of " + knot + " does not lie above that of knot " + std::to_string(k) +
                         " (the knots must ascend strictly)");
        in.end();
    }
}

void read_descriptor_files(const std::string& folder, DatasetFiles& d)
{
    FreeFormatReader in(folder + "/VantorData");
    in.begin("the symmetry name");
    d.symmetry = trim_blanks(in.text("the symmetry name", name_width));
    in.end();
    if (required_atom_sites(d.symmetry) == 0)
        in.fail_here("expected the symmetry name C3v, C4v or C6v, found '" + d.symmetry + "'");
    in.begin("the length and energy unit codes");
    d.length_unit = in.integer("the length unit code");
    d.energy_unit = in.integer("the energy unit code");
    if (d.length_unit != 0 && d.length_unit != 1)
        in.fail_here("expected the length unit code 0 (bohr) or 1 (angstrom), found " + std::to_string(d.length_unit));
    if (d.energy_unit < 2 || d.energy_unit > 6)
        in.fail_here("expected an energy unit code from 2 to 6, found " + std::to_string(d.energy_unit));
    in.end();
    d.lattice_constant = in.read_number("the lattice constant");
    if (!(d.lattice_constant > 0.0)) in.fail_here("expected a positive lattice constant");
    d.numlayers = in.read_integer("the number of layers");
    if (d.numlayers < 1) in.fail_here("expected at least one layer, found " + std::to_string(d.numlayers));
    const int spacings = d.numlayers - 1;
    in.require_count(spacings, 1, "the number of layer spacings");
    in.begin("the layer spacings");
    for (int k = 0; k < spacings; ++k) d.layer_spacings.push_back(in.number("layer spacing " + std::to_string(k + 1)));
    in.end();
    try {
        in.begin("the displacement");
        d.displacement[0] = in.number("the first displacement");
        d.displacement[1] = in.number("the second displacement");
        d.has_displacement = true;
    } catch (const Error&) {
        d.displacement[0] = d.displacement[1] = 0.0;
    }
    in.end();
    const std::string info = folder + "/VantorData.info";
    if (file_exists(info)) {
        FreeFormatReader lines(info);
        std::string line;
        while (d.info.size() < 3 && lines.whole_line(line)) d.info.push_back(line);
    }
}

void read_site_list(const std::string& folder, DatasetFiles& d)
{
    FreeFormatReader in(folder + "/VantorData.3D");
    const int n = in.read_integer("the number of sites");
    const int required = required_atom_sites(d.symmetry);
    if (required > 0 && n != required)
        in.fail_here("a " + d.symmetry + " dataset needs exactly " + std::to_string(required) + " sites, found " +
                     std::to_string(n));
    in.require_count(n, 3, "the number of sites");
    for (int i = 0; i < n; ++i) {
        const std::string site = "site " + std::to_string(i + 1);
        SiteEntry s;
        in.begin("the position and file name of " + site);
        s.x = in.number("X of " + site);
        s.y = in.number("Y of " + site);
        s.filename = trim_blanks(in.text("the file name of " + site, name_width));
        in.end();
        d.sites.push_back(s);
    }
}

void read_pair(const std::string& folder, DatasetFiles& d)
{
    FreeFormatReader in(folder + "/Atom/intrep.dat");
    d.pair.first_slope = in.read_number("dV/dR at the first knot");
    d.pair.last_slope = in.read_number("dV/dR at the last knot");
    const int n = in.read_integer("the number of knots");
    require_knots(in, n, "the pair potential");
    read_pairs(in, n, d.pair, "R");
}

void read_site_cut(const std::string& path, Table1d& t, std::size_t index)
{
    FreeFormatReader in(path);
    const int n = in.read_integer("the number of knots");
    require_knots(in, n, "the cut of site " + std::to_string(index + 1));
    t.first_slope = in.read_number("dE/dZ at the first knot");
    t.last_slope = in.read_number("dE/dZ at the last knot");
    read_pairs(in, n, t, "Z");
}

void read_cut_list(const std::string& folder, DatasetFiles& d)
{
    FreeFormatReader in(folder + "/VantorData.6D");
    in.begin("the number of cuts and the smoothness flag");
    const int n = in.integer("the number of cuts");
    d.issmooth = in.truth("the smoothness flag (T or F)");
    in.end();
    const int required = required_molecule_cuts(d.symmetry);
    if (n < required)
        in.fail_here("the cut list holds " + std::to_string(n) + " cuts, but a " + d.symmetry +
                     " molecule-surface PES needs " + std::to_string(required));
    in.require_count(n, 5, "the number of cuts");
    for (int i = 0; i < n; ++i) {
        const std::string label = "cut " + std::to_string(i + 1);
        CutEntry c;
        in.begin(label);
        c.u = in.number(label + ": the first site coordinate");
        c.v = in.number(label + ": the second site coordinate");
        c.theta = in.number(label + ": theta");
        c.phi = in.number(label + ": phi");
        c.filename = trim_blanks(in.text(label + ": the file name", name_width));
        in.end();
        d.cuts.push_back(c);
    }
}

void read_far(const std::string& folder, DatasetFiles& d)
{
    FreeFormatReader in(folder + "/Molecule/extrapol.dat");
    d.zswitchmin = in.read_number("the lower height of the switch");
    d.zswitchmax = in.read_number("the upper height of the switch");
    if (!(d.zswitchmax > d.zswitchmin)) in.fail_here("expected the upper height of the switch above the lower one");
    const int n = in.read_integer("the number of knots of the far-field table");
    require_knots(in, n, "the far-field table");
    read_pairs(in, n, d.far, "the height Z");
}

void read_isolated(const std::string& folder, DatasetFiles& d)
{
    FreeFormatReader in(folder + "/Molecule/VH2.dat");
    const int n = in.read_integer("the number of knots of the isolated-molecule table");
    require_knots(in, n, "the isolated-molecule table");
    read_pairs(in, n, d.isolated, "the bond length r");
}

void read_grid(const std::string& path, Grid2d& g)
{
    FreeFormatReader in(path);
    const int nx = in.read_integer("the number of bond lengths");
    const int ny = in.read_integer("the number of heights");
    if (nx < 2 || ny < 2)
        in.fail_here("a cut needs at least two bond lengths and two heights, found " + std::to_string(nx) + " by " +
                     std::to_string(ny));
    in.require_count(static_cast<long long>(nx) * ny, 3, "the number of grid points");
    g.r.assign(static_cast<std::size_t>(nx), 0.0);
    g.z.assign(static_cast<std::size_t>(ny), 0.0);
    g.energy.assign(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), 0.0);
    for (int j = 0; j < ny; ++j)
        for (int k = 0; k < nx; ++k) {
            const std::string label = "grid point " + std::to_string(j * nx + k + 1) + " (Z, r, E)";
            in.begin(label);
            const double z = in.number(label);
            const double r = in.number(label);
            const double e = in.number(label);
            if (k > 0 && j == 0 && !(r > g.r[static_cast<std::size_t>(k - 1)]))
                in.fail_here("the bond lengths r of the grid must ascend strictly");
            if (k == 0 && j > 0 && !(z > g.z[static_cast<std::size_t>(j - 1)]))
                in.fail_here("the heights Z of the grid must ascend strictly");
            in.end();
            g.z[static_cast<std::size_t>(j)] = z;
            g.r[static_cast<std::size_t>(k)] = r;
            g.energy[static_cast<std::size_t>(k + j * nx)] = e;
        }
    g.present = true;
}

}  // namespace

namespace {
int code_of(const std::string& symmetry)
{
    for (const SymmetryFacts& row : symmetry_table)
        if (symmetry == row.name) return static_cast<int>(row.symmetry);
    return 0;
}
}  // namespace

int required_atom_sites(const std::string& symmetry)
{
    const AtomSurfaceKind* row = atom_surface_kind(code_of(symmetry));
    return row == nullptr ? 0 : row->requiredsites;
}

int required_molecule_cuts(const std::string& symmetry)
{
    const MoleculeSurfaceKind* row = molecule_surface_kind(code_of(symmetry));
    return row == nullptr ? 0 : row->requiredcuts;
}

DatasetFiles read_dataset_files(const std::string& folder, bool molecule)
{
    DatasetFiles d;
    d.molecule = molecule;
    if (!file_exists(folder + "/VantorData")) throw Error("ERROR: Dataset " + folder + " does not exist?");
    read_descriptor_files(folder, d);
    read_site_list(folder, d);
    d.atom_cuts.resize(d.sites.size());
    for (std::size_t i = 0; i < d.sites.size(); ++i) {
        const std::string path = folder + "/Atom/" + d.sites[i].filename;
        read_site_cut(path, d.atom_cuts[i], i);
        // Every C4v cut lies on the heights of the first cut.
        if (d.symmetry == "C4v" && i > 0 && d.atom_cuts[i].x != d.atom_cuts[0].x)
            throw Error("Input error in file " + path + ": the heights of the cut of site " + std::to_string(i + 1) +
                        " differ from those of the first cut; every C4v cut must have the heights of the first cut");
    }
    read_pair(folder, d);
    if (!molecule) return d;

    read_cut_list(folder, d);
    read_far(folder, d);
    read_isolated(folder, d);
    const int required = required_molecule_cuts(d.symmetry);
    d.grids.resize(d.cuts.size());
    for (std::size_t i = 0; i < d.cuts.size(); ++i) {
        const std::string path = folder + "/Molecule/" + d.cuts[i].filename;
        if (!file_exists(path)) {
            if (static_cast<int>(i) < required)
                throw Error("Input error: the file " + path + " of cut " + std::to_string(i + 1) +
                            " does not exist; a " + d.symmetry + " molecule-surface PES needs its first " +
                            std::to_string(required) + " cuts");
            continue;
        }
        read_grid(path, d.grids[i]);
    }
    return d;
}

}  // namespace vantor
