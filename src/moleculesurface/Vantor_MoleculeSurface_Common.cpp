#include "moleculesurface/Vantor_MoleculeSurface_Common.h"

#include "vantor/Vantor_Error.h"
#include "foundations/Vantor_Reader.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace vantor::moleculesurface {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double degree = pi / 180.0;

std::string data_path(const Vantor_moleculesurface_pes& pes, const std::string& suffix)
{
    return pes.folder + suffix;
}

double length_in(double value, const Vantor_moleculesurface_pes& pes)
{
    return convert_length_units_type(value, pes.units, internal_units_value);
}
double energy_in(double value, const Vantor_moleculesurface_pes& pes)
{
    return convert_energy_units_type(value, pes.units, internal_units_value);
}

// Reads a table of n knots (abscissa, value) into a one-dimensional spline; the
// abscissae must ascend strictly.
void read_table(FreeFormatReader& in, Spline1d& s, const Vantor_moleculesurface_pes& pes, const char* what,
                const char* abscissa)
{
    const int n = in.read_integer(std::string("the number of knots of the ") + what);
    if (n < 2)
        in.fail_here(std::string("the ") + what + " needs at least two knots, found " + std::to_string(n));
    in.require_count(n, 2, std::string("the number of knots of the ") + what);
    allocate_spline1d(s, n);
    for (int k = 0; k < n; ++k) {
        const std::string label = std::string(abscissa) + " of knot " + std::to_string(k + 1);
        in.begin(label);
        const double t = in.number(label);
        const double e = in.number("the energy of knot " + std::to_string(k + 1));
        s.x[static_cast<std::size_t>(k)] = length_in(t, pes);
        s.y[static_cast<std::size_t>(k)] = energy_in(e, pes);
        if (k > 0 && !(s.x[static_cast<std::size_t>(k)] > s.x[static_cast<std::size_t>(k - 1)]))
            in.fail_here(std::string("the ") + abscissa + " values of the " + what + " must ascend strictly");
        in.end();
    }
}

// Rethrows an error of a spline computation with the name of the file it came from.
template <class Step>
void with_file(const std::string& path, Step step)
{
    try {
        step();
    } catch (const Error& e) {
        throw Error("Input error in file " + path + ": " + e.what());
    }
}

// Reads one cut file into the cut's spline, subtracting the two atom-surface
// energies unless the data are smooth already.
void read_cut(Vantor_moleculesurface_pes& pes, Pescut6d& cut, const std::string& path,
              const ReaderSymmetry& symmetry)
{
    FreeFormatReader in(path);
    const int nx = in.read_integer("the number of bond lengths");
    const int ny = in.read_integer("the number of heights");
    if (nx < 2 || ny < 2)
        in.fail_here("a cut needs at least two bond lengths and two heights, found " + std::to_string(nx) + " by " +
                     std::to_string(ny));
    in.require_count(static_cast<long long>(nx) * ny, 3, "the number of grid points");
    Spline2d& s = cut.rzspline;
    allocate_spline2d(s, nx, ny);

    double xs = 0.0, ys = 0.0;
    site_position(cut.sitex, cut.sitey, pes.slab.latticeconstant, symmetry.hexagonal, xs, ys);
    const double theta = cut.theta * degree;
    const double phi = cut.phi * degree;
    const double ex = std::sin(theta) * std::cos(phi);
    const double ey = std::sin(theta) * std::sin(phi);
    const double ez = std::cos(theta);

    for (int j = 0; j < ny; ++j) {
        for (int k = 0; k < nx; ++k) {
            const std::string label = "grid point " + std::to_string(j * nx + k + 1) + " (Z, r, E)";
            in.begin(label);
            const double zr = in.number(label);
            const double rr = in.number(label);
            const double er = in.number(label);
            in.end();
            const double z = length_in(zr, pes);
            const double r = length_in(rr, pes);
            double e = energy_in(er, pes);
            s.y[static_cast<std::size_t>(j)] = z;
            s.x[static_cast<std::size_t>(k)] = r;
            if (pes.issmooth == 0) {
                const double h = 0.5 * r;
                double va, vb, gx, gy, gz;
                symmetry.atom(pes.atomsurface, xs - h * ex, ys - h * ey, z - h * ez, va, gx, gy, gz,
                              internal_units_value);
                symmetry.atom(pes.atomsurface, xs + h * ex, ys + h * ey, z + h * ez, vb, gx, gy, gz,
                              internal_units_value);
                e = e - va - vb;
            }
            s.f[static_cast<std::size_t>(k + j * nx)] = e;
        }
    }
    for (int k = 1; k < nx; ++k)
        if (!(s.x[static_cast<std::size_t>(k)] > s.x[static_cast<std::size_t>(k - 1)]))
            throw Error("Input error in file " + path + ": the bond lengths r of the grid must ascend strictly");
    for (int j = 1; j < ny; ++j)
        if (!(s.y[static_cast<std::size_t>(j)] > s.y[static_cast<std::size_t>(j - 1)]))
            throw Error("Input error in file " + path + ": the heights Z of the grid must ascend strictly");
    with_file(path, [&] { compute_spline2d(s); });
}

bool same_grid(const Spline2d& a, const Spline2d& b)
{
    return a.isallocated && b.isallocated && a.nx == b.nx && a.ny == b.ny && a.x == b.x && a.y == b.y;
}

}  // namespace

void site_position(double u, double v, double a, bool hexagonal, double& x, double& y)
{
    if (hexagonal) {
        x = a * (u + v / 2.0);
        y = a * v * sqrt3_half;
    } else {
        x = a * u;
        y = a * v;
    }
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
        throw Error("Input error in file " + path + ": the cut list holds " + std::to_string(n) + " cuts, but a " +
                    symmetry.name + " molecule-surface PES needs " + std::to_string(symmetry.requiredcuts));
    in.require_count(n, 5, "the number of cuts");
    pes.numcuts = n;
    pes.issmooth = smooth ? 1 : 0;
    pes.cuts.assign(static_cast<std::size_t>(n), Pescut6d{});
    pes.isallocated = 1;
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
    }
}

void read_moleculesurface_data(Vantor_moleculesurface_pes& pes, const ReaderSymmetry& symmetry)
{
    Vantor_gasphase_2d& gas = pes.gasphase;
    {
        const std::string path = data_path(pes, "/Molecule/extrapol.dat");
        FreeFormatReader in(path);
        gas.zswitchmin = length_in(in.read_number("the lower height of the switch"), pes);
        gas.zswitchmax = length_in(in.read_number("the upper height of the switch"), pes);
        read_table(in, gas.extrapolation, pes, "far-field table", "the height Z");
        pes.zextrapolmax = gas.extrapolation.x.back();
        with_file(path, [&] { compute_spline1d_advanced(gas.extrapolation, 0, 0.0, 2, 0.0); });
    }
    {
        const std::string path = data_path(pes, "/Molecule/VH2.dat");
        FreeFormatReader in(path);
        read_table(in, gas.molecule, pes, "isolated-molecule table", "the bond length r");
        with_file(path, [&] { compute_spline1d_simple(gas.molecule); });
    }

    double rmin = 0.0, rmax = 100.0, zmin = -100.0;
    for (int i = 0; i < pes.numcuts; ++i) {
        Pescut6d& cut = pes.cuts[static_cast<std::size_t>(i)];
        const std::string path = data_path(pes, "/Molecule/" + trim_blanks(cut.filename));
        if (!file_exists(path)) {
            if (i < symmetry.requiredcuts)
                throw Error("Input error: the file " + path + " of cut " + std::to_string(i + 1) +
                            " does not exist; a " + symmetry.name + " molecule-surface PES needs its first " +
                            std::to_string(symmetry.requiredcuts) + " cuts");
            continue;  // a cut beyond the required ones may be absent
        }
        read_cut(pes, cut, path, symmetry);
        const Spline2d& s = cut.rzspline;
        rmin = std::max(rmin, s.x.front());
        rmax = std::min(rmax, s.x.back());
        zmin = std::max(zmin, s.y.front());
    }
    pes.rmin = rmin;
    pes.rmax = rmax;
    pes.zmin = zmin;
    assign_grid_owners(pes);
}

void assign_grid_owners(Vantor_moleculesurface_pes& pes)
{
    const std::size_t n = pes.cuts.size();
    pes.gridowner.assign(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
        int owner = static_cast<int>(k);
        for (std::size_t j = 0; j < k; ++j) {
            if (same_grid(pes.cuts[j].rzspline, pes.cuts[k].rzspline)) {
                owner = static_cast<int>(j);
                break;
            }
        }
        pes.gridowner[k] = owner;
    }
}

void initialize_moleculesurface_pes(Vantor_moleculesurface_pes& pes, const ReaderSymmetry& symmetry)
{
    pes.massfraction = 0.5;
    read_pes_info(pes, symmetry);
    read_moleculesurface_data(pes, symmetry);
}

bool evaluate_cuts(const Vantor_moleculesurface_pes& pes, int count, double r, double z, double* values)
{
    Spline2dWeights weights[max_required_cuts];
    const bool shared = static_cast<int>(pes.gridowner.size()) >= count;
    for (int k = 0; k < count; ++k) {
        const Spline2d& s = pes.cuts[static_cast<std::size_t>(k)].rzspline;
        const int owner = shared ? pes.gridowner[static_cast<std::size_t>(k)] : k;
        if (owner == k && !spline2d_weights(s, r, z, weights[k])) return false;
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

constexpr double hexagonal_row_factor[12] = {
    1.0 / 12.0, 1.0 / 12.0, 1.0 / 12.0, 1.0 / 12.0,
    0.14433756729740646, 0.14433756729740646, 0.14433756729740646,  // 1/(4 sqrt 3)
    1.0 / 12.0, 1.0 / 12.0, 1.0 / 12.0,
    1.0 / 36.0,
    0.04811252243246882,  // 1/(12 sqrt 3)
};

constexpr std::array<std::array<double, 12>, 12> hexagonal_fourier_table()
{
    std::array<std::array<double, 12>, 12> table{};
    for (int m = 0; m < 12; ++m)
        for (int i = 0; i < 12; ++i) table[m][i] = hexagonal_tour[m][i] * hexagonal_row_factor[m];
    return table;
}

}  // namespace

constexpr std::array<std::array<double, 12>, 12> hexagonal_fouri6d = hexagonal_fourier_table();

void hexagonal_fourier(const std::array<std::array<double, 12>, 12>& fouri6d, const double (&site)[12][5], double a,
                       double x, double y, Remainder& out)
{
    constexpr double inv_sqrt3 = 0.5773502691896258;
    const double k = 2.0 * pi / a;
    const double alpha = k * (x - y * inv_sqrt3);
    const double beta = k * 2.0 * y * inv_sqrt3;
    const double ca = std::cos(alpha), sa = std::sin(alpha);
    const double cb = std::cos(beta), sb = std::sin(beta);
    // Sums and multiples by the addition theorems.
    const double cab = ca * cb - sa * sb, sab = sa * cb + ca * sb;      // alpha + beta
    const double camb = ca * cb + sa * sb, samb = sa * cb - ca * sb;    // alpha - beta
    const double c2a = ca * ca - sa * sa, s2a = 2.0 * sa * ca;
    const double c2b = cb * cb - sb * sb, s2b = 2.0 * sb * cb;
    const double c2ab = cab * cab - sab * sab, s2ab = 2.0 * sab * cab;  // 2(alpha + beta)
    const double c2a_b = c2a * cb - s2a * sb, s2a_b = s2a * cb + c2a * sb;  // 2 alpha + beta
    const double ca_2b = ca * c2b - sa * s2b, sa_2b = sa * c2b + ca * s2b;  // alpha + 2 beta

    const double g[12] = {1.0, ca, cb, cab, sa, sb, sab, c2a_b, ca_2b, camb, c2a + c2b + c2ab, -s2a - s2b + s2ab};
    const double ga[12] = {0.0,   -sa,    0.0,   -sab, ca, 0.0, cab, -2.0 * s2a_b, -sa_2b, -samb,
                           -2.0 * s2a - 2.0 * s2ab, -2.0 * c2a + 2.0 * c2ab};
    const double gb[12] = {0.0,    0.0,   -sb,   -sab, 0.0, cb, cab, -s2a_b, -2.0 * sa_2b, samb,
                           -2.0 * s2b - 2.0 * s2ab, -2.0 * c2b + 2.0 * c2ab};

    // w[i]: weight of cell point i in the value at (X, Y); cm: coefficient of
    // term m of the energy, whose phase derivatives give the lateral gradient.
    double w[12] = {};
    double da = 0.0, db = 0.0;
    for (int m = 0; m < 12; ++m) {
        double cm = 0.0;
        for (int i = 0; i < 12; ++i) {
            cm += fouri6d[m][i] * site[i][0];
            w[i] += g[m] * fouri6d[m][i];
        }
        da += ga[m] * cm;
        db += gb[m] * cm;
    }
    double comp[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    for (int i = 0; i < 12; ++i)
        for (int c = 0; c < 5; ++c) comp[c] += w[i] * site[i][c];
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
