#include "dynamics/Vantor_Bath.h"

#include "spline/Vantor_Simd.h"
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_UnitConversion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

namespace vantor {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double two_to_minus_32 = 1.0 / 4294967296.0;

// SplitMix64's finalizer: the key of an ensemble from its seed and energy index, and
// the words of a trajectory's noise.
constexpr std::uint64_t mix64(std::uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A uniform number of mean 0 and variance 1 from a 32-bit word: the random forces of
// the Langevin steps (uniform numbers of the right variance give the dynamics of
// Gaussian ones, Dunweg and Paul 1991, and cost a fraction of them).
inline double unit_uniform(std::uint32_t a)
{
    constexpr double scale = 3.4641016151377546 * two_to_minus_32;  // sqrt(12) / 2^32
    return (static_cast<double>(a) + 0.5) * scale - 1.7320508075688772;
}

// Two standard normal numbers from two 32-bit words (Box-Muller): the thermal start.
inline void box_muller(std::uint32_t a, std::uint32_t b, double& z0, double& z1)
{
    const double u1 = (static_cast<double>(a) + 1.0) * two_to_minus_32;  // (0, 1]
    const double angle = 2.0 * pi * two_to_minus_32 * static_cast<double>(b);
    const double r = std::sqrt(-2.0 * std::log(u1));
    z0 = r * std::cos(angle);
    z1 = r * std::sin(angle);
}

// Philox blocks of the start: the oscillator's displacement and velocity, the noise seed.
constexpr unsigned oscillator_block = 2, oscillator_velocity_block = 3, noise_block = 4;
// Slots of a step's noise, two uniform numbers each: 0 to 2 the molecule's six
// components, 3 and 4 the oscillator's three.
constexpr unsigned oscillator_slot = 3, slots_per_step = 8;

// The two uniform numbers (mean 0, variance 1) of slot `slot` of the step in the
// SplitMix64 sequence of the seed h.
inline void noise_pair(std::uint64_t h, long long step, unsigned slot, double& a, double& b)
{
    const std::uint64_t n = static_cast<std::uint64_t>(step) * slots_per_step + slot;
    const std::uint64_t z = mix64(h + n * 0x9E3779B97F4A7C15ull);
    a = unit_uniform(static_cast<std::uint32_t>(z));
    b = unit_uniform(static_cast<std::uint32_t>(z >> 32));
}

// exp(-x) for x >= 0: the Taylor series to x^5 where its remainder is below the
// rounding (x < 1e-3), the library's exp beyond.
inline double exp_minus(double x)
{
    if (x >= 1e-3) return std::exp(-x);
    return 1.0 - x * (1.0 - x * (0.5 - x * (1.0 / 6.0 - x * (1.0 / 24.0 - x * (1.0 / 120.0)))));
}

}  // namespace

// ---- electronic friction ----------------------------------------------------------

FrictionModel::FrictionModel(const double cell[4], int n1, int n2, int nz, const double* z, const double* density,
                             int neta, const double* rs, const double* eta)
{
    if (n1 < 1 || n2 < 1 || nz < 2) fail("Friction: the density grid needs at least 1 x 1 x 2 points");
    if (neta < 2) fail("Friction: the table of eta(r_s) needs at least two rows");
    const double det = cell[0] * cell[3] - cell[1] * cell[2];
    if (!(std::abs(det) > 0.0) || !std::isfinite(det)) fail("Friction: the cell vectors are not independent");
    DensityGrid& g = grid_;
    g.inverse[0] = cell[3] / det;
    g.inverse[1] = -cell[2] / det;
    g.inverse[2] = -cell[1] / det;
    g.inverse[3] = cell[0] / det;
    // One period with its end repeated: the periodic spline's knots run from 0 to 1.
    allocate_spline3dperiodic(rho_, n1 + 1, n2 + 1, nz);
    for (int i = 0; i <= n1; ++i) rho_.x[static_cast<std::size_t>(i)] = static_cast<double>(i) / n1;
    for (int j = 0; j <= n2; ++j) rho_.y[static_cast<std::size_t>(j)] = static_cast<double>(j) / n2;
    for (int k = 0; k < nz; ++k) {
        rho_.z[static_cast<std::size_t>(k)] = z[k];
        if (k > 0 && !(z[k] > z[k - 1])) fail("Friction: the heights of the density grid must ascend");
        const double even = z[0] + (z[nz - 1] - z[0]) * k / (nz - 1);
        if (!(std::abs(z[k] - even) <= 1e-9 * (z[nz - 1] - z[0])))
            fail("Friction: the heights of the density grid must be evenly spaced");
    }
    const std::size_t s1 = static_cast<std::size_t>(n1), s2 = static_cast<std::size_t>(n2);
    const std::size_t layer = s1 * s2, wide = (s1 + 1) * (s2 + 1);
    for (std::size_t k = 0; k < static_cast<std::size_t>(nz); ++k)
        for (std::size_t j = 0; j <= s2; ++j)
            for (std::size_t i = 0; i <= s1; ++i)
                rho_.f[i + j * (s1 + 1) + k * wide] = density[(i % s1) + (j % s2) * s1 + k * layer];
    // End slopes along the height from the nearest planes (three when there are).
    const std::size_t last = static_cast<std::size_t>(nz - 1);
    for (std::size_t n = 0; n < wide; ++n) {
        const double* f = &rho_.f[n];
        auto at = [&](std::size_t k) { return f[k * wide]; };
        const double* zz = rho_.z.data();
        if (nz == 2) {
            rho_.dfdzfirst[n] = rho_.dfdzlast[n] = (at(1) - at(0)) / (zz[1] - zz[0]);
            continue;
        }
        const double h1 = zz[1] - zz[0], h2 = zz[2] - zz[1];
        rho_.dfdzfirst[n] = -(2.0 * h1 + h2) / (h1 * (h1 + h2)) * at(0) + (h1 + h2) / (h1 * h2) * at(1) -
                            h1 / (h2 * (h1 + h2)) * at(2);
        const double g1 = zz[last] - zz[last - 1], g2 = zz[last - 1] - zz[last - 2];
        rho_.dfdzlast[n] = (2.0 * g1 + g2) / (g1 * (g1 + g2)) * at(last) - (g1 + g2) / (g1 * g2) * at(last - 1) +
                           g1 / (g2 * (g1 + g2)) * at(last - 2);
    }
    compute_spline3d_periodic(rho_);
    g.z_bottom = z[0];
    g.z_top = z[nz - 1];
    inv_dz_ = (nz - 1) / (g.z_top - g.z_bottom);
    g.nx = s1 + 1;
    g.layer = wide;
    g.cells[0] = n1;
    g.cells[1] = n2;
    g.cells[2] = nz - 1;
    g.scale[0] = rho_.nx - 1.0;
    g.scale[1] = rho_.ny - 1.0;
    g.scale[2] = inv_dz_;
    const double h[3] = {1.0 / n1, 1.0 / n2, 1.0 / inv_dz_};
    for (int d = 0; d < 3; ++d) g.h26[d] = h[d] * h[d] / 6.0;
    const std::size_t grid = rho_.f.size();
    g.nodes.resize(8 * grid);
    const std::vector<double>* order[8] = {&rho_.f,   &rho_.fyy,   &rho_.fzz, &rho_.fzzyy,
                                           &rho_.fxx, &rho_.fxxyy, &rho_.fzzxx, &rho_.fzzxxyy};
    for (std::size_t n = 0; n < grid; ++n)
        for (std::size_t t = 0; t < 8; ++t) g.nodes[8 * n + t] = (*order[t])[n];

    allocate_spline1d(eta_, neta);
    for (int k = 0; k < neta; ++k) {
        eta_.x[static_cast<std::size_t>(k)] = rs[k];
        eta_.y[static_cast<std::size_t>(k)] = eta[k];
        if (!(rs[k] > 0.0) || !std::isfinite(rs[k]) || !std::isfinite(eta[k]))
            fail("Friction: r_s must be positive and eta finite");
        if (k > 0 && !(rs[k] > rs[k - 1])) fail("Friction: r_s must ascend in the table of eta(r_s)");
    }
    compute_spline1d_simple(eta_);
    // r_s in bohr: rho in electrons / bohr^3 is rho / angstrom^3 times (bohr in angstrom)^3.
    const double bohr = unit_output_factor(unit_code_of("length", "angstrom"));
    to_rs_ = 3.0 / (4.0 * pi * bohr * bohr * bohr);
    to_unit_ = unit_output_factor(unit_code_of("mass", "u")) / unit_output_factor(unit_code_of("time", "fs"));
    rs_first_ = rs[0];
    rs_last_ = rs[neta - 1];
    inv_drs_ = (neta - 1) / (rs_last_ - rs_first_);
    cbrt_to_rs_ = std::cbrt(to_rs_);
    eta_cells_.resize(8 * static_cast<std::size_t>(neta - 1));
    for (int k = 0; k + 1 < neta; ++k) {
        const std::size_t a = static_cast<std::size_t>(k);
        const double h = rs[k + 1] - rs[k];
        const double cell[8] = {rs[k], 1.0 / h, h * h / 6.0, eta_.y[a], eta_.y[a + 1], eta_.y2[a], eta_.y2[a + 1], 0.0};
        std::copy_n(cell, 8, &eta_cells_[8 * a]);
    }
    eta_last_ = std::max(eta[neta - 1], 0.0) * to_unit_;
    rho_last_ = to_rs_ / (rs_last_ * rs_last_ * rs_last_);
}

namespace {

// The weights of the value of a cubic spline at the fraction b of its cell of width h
// (h26 = h^2 / 6): those of the spline module's cubic_weights.
inline void value_weights(double b, double h26, double w[4])
{
    const double a = 1.0 - b;
    w[0] = a;
    w[1] = b;
    w[2] = (a * a * a - a) * h26;
    w[3] = (b * b * b - b) * h26;
}

// The cell of t >= g0 on an even grid of `cells` cells of width 1 / inverse_spacing
// from g0, and the fraction of the way through it.
inline int even_cell(double t, double g0, double inverse_spacing, int cells, double& b)
{
    const double f = (t - g0) * inverse_spacing;
    int k = static_cast<int>(f);
    k = std::min(k, cells - 1);
    b = f - k;
    return k;
}

using simd::v2;
using simd::v4;
#pragma GCC diagnostic ignored "-Wpsabi"  // no vector crosses a call: the helpers are inlined

// x^(-1/3) on both lanes, for positive finite x, to the rounding: a first guess from
// the exponent (lane by lane: no vector division of integers) and four Newton steps
// side by side, y (4 - x y^3) / 3, free of divisions (quadratic convergence from a
// few per cent).
VANTOR_INLINE v2 reciprocal_cube_roots(v2 x)
{
    const auto guess = [](double a) {
        return std::bit_cast<double>(0x553EF0FF289DD794ull - std::bit_cast<std::uint64_t>(a) / 3);
    };
    v2 y = {guess(x[0]), guess(x[1])};
    for (int k = 0; k < 4; ++k) y *= (4.0 - x * y * y * y) * (1.0 / 3.0);
    return y;
}
inline double reciprocal_cube_root(double x) { return reciprocal_cube_roots(v2{x, x})[0]; }

// The lattice fractions (u, v) in [0, 1) of (x, y): 1 inside the grid's heights, 0
// above them, -1 below them (u, v then unset).
VANTOR_INLINE int locate(const DensityGrid& g, double x, double y, double z, double& u, double& v)
{
    if (!(z >= g.z_bottom)) return -1;  // NaN too
    if (z > g.z_top) return 0;
    u = g.inverse[0] * x + g.inverse[1] * y;
    v = g.inverse[2] * x + g.inverse[3] * y;
    u -= std::floor(u);
    v -= std::floor(v);
    // floor leaves 1 for the tiniest negative fractions
    if (!(u < 1.0)) u = 0.0;
    if (!(v < 1.0)) v = 0.0;
    return 1;
}

// The value of the density's spline at (x, y, z): 0 above the grid, negative values
// read as 0, false below it (rho then 0).  The lattice fractions and the cell as
// locate and even_cell find them; the weights of the three directions side by side
// (those of value_weights, lane by lane); then the contraction of the 8 corners' 64
// numbers on four lanes (f, fyy, fzz, fzzyy): along x with one weight per node and
// table pair, along y and z with the weights of each lane's family, and the four
// lanes summed.
VANTOR_INLINE bool density_at(const DensityGrid& g, double x, double y, double z, double& rho)
{
    rho = 0.0;
    double u = 0.0, v = 0.0;
    const int where = locate(g, x, y, z, u, v);
    if (where <= 0) return where == 0;
    double bu = 0.0, bv = 0.0, bz = 0.0;
    const int i = even_cell(u, 0.0, g.scale[0], g.cells[0], bu);
    const int j = even_cell(v, 0.0, g.scale[1], g.cells[1], bv);
    const int k = even_cell(z, g.z_bottom, g.scale[2], g.cells[2], bz);
    const v4 b = {bu, bv, bz, 0.0};
    const v4 a = 1.0 - b;
    const v4 h26 = simd::load(g.h26);
    const v4 wa = (a * a * a - a) * h26, wb = (b * b * b - b) * h26;
    const double* p = g.nodes.data() + 8 * (static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * g.nx +
                                            static_cast<std::size_t>(k) * g.layer);
    const std::size_t dy = 8 * g.nx, dz = 8 * g.layer;
    const v4 x0 = simd::splat(a[0]), x1 = simd::splat(b[0]), x2 = simd::splat(wa[0]), x3 = simd::splat(wb[0]);
    // the four nodes of corner (y, z) of the cell along x: (f, fyy, fzz, fzzyy) at x
    const auto along_x = [&](const double* q) VANTOR_LAMBDA_INLINE {
        return simd::load(q) * x0 + simd::load(q + 8) * x1 + simd::load(q + 4) * x2 + simd::load(q + 12) * x3;
    };
    const v4 ya = __builtin_shufflevector(a, wa, 1, 5, 1, 5), yb = __builtin_shufflevector(b, wb, 1, 5, 1, 5);
    const v4 za = __builtin_shufflevector(a, wa, 2, 2, 6, 6), zb = __builtin_shufflevector(b, wb, 2, 2, 6, 6);
    const v4 low = along_x(p) * ya + along_x(p + dy) * yb;
    const v4 high = along_x(p + dz) * ya + along_x(p + dz + dy) * yb;
    const v4 sum = low * za + high * zb;
    const double d = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    rho = d > 0.0 ? d : 0.0;
    return true;
}

// density_at for Count points xyz (three numbers each); the number of them below the grid.
template <int Count>
VANTOR_INLINE int density_kernel(const DensityGrid& g, const double* xyz, double* rho)
{
    int below = 0;
    for (int n = 0; n < Count; ++n) below += !density_at(g, xyz[3 * n], xyz[3 * n + 1], xyz[3 * n + 2], rho[n]);
    return below;
}
using DensityForms = simd::Forms<&density_kernel<1>>;
using DensityPairForms = simd::Forms<&density_kernel<2>>;

}  // namespace

bool FrictionModel::density_value(double x, double y, double z, double& rho) const
{
    const double xyz[3] = {x, y, z};
    return DensityForms::run(grid_, xyz, &rho) == 0;
}

bool FrictionModel::density_values(const double xyz[6], double rho[2]) const
{
    return DensityPairForms::run(grid_, xyz, rho) == 0;
}

bool FrictionModel::density(double x, double y, double z, double& rho) const
{
    rho = 0.0;
    double u = 0.0, v = 0.0;
    const int where = locate(grid_, x, y, z, u, v);
    if (where <= 0) return where == 0;
    double d = 0.0, dx = 0.0, dy = 0.0, dz = 0.0;
    evaluate_spline3d_periodic(rho_, u, v, z, d, dx, dy, dz);
    rho = d > 0.0 ? d : 0.0;
    return true;
}

double FrictionModel::eta_of_rs(double rs) const
{
    return eta_in_table(rs);
}

VANTOR_INLINE double FrictionModel::eta_in_table(double rs) const
{
    if (!(rs > rs_first_)) return rs > 0.0 ? std::max(eta_.y[0], 0.0) * to_unit_ : 0.0;  // NaN too
    if (!(rs < rs_last_)) return std::isfinite(rs) ? eta_last_ * (to_rs_ / (rs * rs * rs)) / rho_last_ : 0.0;
    // the cell k (rs_k <= rs < rs_k+1) from the guess of an even spacing and a walk
    const int last = eta_.n - 2;
    int k = std::min(static_cast<int>((rs - rs_first_) * inv_drs_), last);
    const double* c = &eta_cells_[8 * static_cast<std::size_t>(k)];
    while (k > 0 && rs < c[0]) --k, c -= 8;
    while (k < last && rs >= c[8]) ++k, c += 8;
    double w[4];
    value_weights((rs - c[0]) * c[1], c[2], w);
    const double e = w[0] * c[3] + w[1] * c[4] + w[2] * c[5] + w[3] * c[6];
    return std::max(e, 0.0) * to_unit_;
}

VANTOR_INLINE double FrictionModel::eta_of_density(double rho, double rcbrt) const
{
    return rho > 0.0 ? eta_in_table(cbrt_to_rs_ * rcbrt) : 0.0;
}

bool FrictionModel::eta(double x, double y, double z, double& value) const
{
    double rho = 0.0;
    const bool inside = density_value(x, y, z, rho);
    value = eta_of_density(rho, reciprocal_cube_root(rho));
    return inside;
}

bool FrictionModel::eta_pair(const double xyz[6], double eta[2]) const
{
    double rho[2];
    const bool inside = density_values(xyz, rho);
    // the two cube roots side by side (the same operations as reciprocal_cube_root)
    const simd::v2 r = reciprocal_cube_roots(simd::v2{rho[0], rho[1]});
    eta[0] = eta_of_density(rho[0], r[0]);
    eta[1] = eta_of_density(rho[1], r[1]);
    return inside;
}

// ---- the bath's state -------------------------------------------------------------

BathBlock::BathBlock(std::size_t slots)
    : r(3 * slots), v(3 * slots), f(3 * slots), shifted(6 * slots), eta(2 * slots), work_e(slots), work_p(slots), e_osc0(slots),
      noise(slots), below(slots)
{
}

void BathBlock::move(std::size_t from, std::size_t to)
{
    if (r.empty() || from == to) return;
    std::copy_n(&r[3 * from], 3, &r[3 * to]);
    std::copy_n(&v[3 * from], 3, &v[3 * to]);
    std::copy_n(&f[3 * from], 3, &f[3 * to]);
    work_e[to] = work_e[from];
    work_p[to] = work_p[from];
    e_osc0[to] = e_osc0[from];
    noise[to] = noise[from];
    below[to] = below[from];
}

// ---- the step ---------------------------------------------------------------------

Bath::Bath(const BathSettings& settings, double mass_a, double mass_b, double dt, double kinetic)
    : s_(settings), dt_(dt), half_(0.5 * dt), kinetic_(kinetic)
{
    mass_[0] = mass_a;
    mass_[1] = mass_b;
    const std::uint64_t key = mix64(mix64(settings.seed) ^ mix64(settings.energy_index + 0x9E3779B97F4A7C15ull));
    key_[0] = static_cast<std::uint32_t>(key);
    key_[1] = static_cast<std::uint32_t>(key >> 32);
    if (s_.oscillator) {
        const SurfaceOscillator& o = s_.surface;
        if (!(o.mass > 0.0) || !std::isfinite(o.mass)) fail("Surface oscillator: the mass must be positive and finite");
        for (double w : o.omega)
            if (!(w > 0.0) || !std::isfinite(w)) fail("Surface oscillator: the frequencies must be positive and finite");
        if (!(o.temperature >= 0.0) || !std::isfinite(o.temperature))
            fail("Surface oscillator: the temperature must be finite and not negative");
        if (!(o.friction >= 0.0) || !std::isfinite(o.friction))
            fail("Surface oscillator: the friction must be finite and not negative");
        const double kt = boltzmann_ev * o.temperature;
        osc_inv_mass_ = 1.0 / (o.mass * kinetic);
        for (int i = 0; i < 3; ++i) {
            osc_k_[i] = o.mass * o.omega[i] * o.omega[i] * kinetic;
            osc_sigma0_[i] = std::sqrt(kt / osc_k_[i]);
        }
        osc_vsigma0_ = std::sqrt(kt * osc_inv_mass_);
        osc_c1_ = std::exp(-o.friction * dt);
        osc_c2_ = std::sqrt((1.0 - osc_c1_ * osc_c1_) * kt * osc_inv_mass_);
    }
    if (!(s_.electron_temperature >= 0.0) || !std::isfinite(s_.electron_temperature))
        fail("Electronic friction: the electron temperature must be finite and not negative");
    kt_e_ = boltzmann_ev * s_.electron_temperature;
    for (int a = 0; a < 2; ++a) {
        inv_mass_[a] = 1.0 / (mass_[a] * kinetic);
        dt_mass_[a] = dt / mass_[a];
        thermal_[a] = kt_e_ * inv_mass_[a];
        energy_[a] = 0.5 * kinetic * mass_[a];
    }
}

PhiloxWords Bath::words(std::uint64_t stream, unsigned block) const
{
    return philox4x32({static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32), 0u, block},
                      key_[0], key_[1]);
}

void Bath::start(BathBlock& b, std::size_t j, std::size_t index) const
{
    const std::uint64_t stream = s_.stream != nullptr ? s_.stream[index] : static_cast<std::uint64_t>(index);
    const PhiloxWords seed = words(stream, noise_block);
    b.noise[j] = (static_cast<std::uint64_t>(seed[1]) << 32) | seed[0];
    b.work_e[j] = b.work_p[j] = 0.0;
    b.below[j] = 0;
    double* r = &b.r[3 * j];
    double* v = &b.v[3 * j];
    std::fill_n(r, 3, 0.0);
    std::fill_n(v, 3, 0.0);
    std::fill_n(&b.f[3 * j], 3, 0.0);
    if (s_.oscillator) {
        double z[4];
        const PhiloxWords a = words(stream, oscillator_block), b = words(stream, oscillator_velocity_block);
        box_muller(a[0], a[1], z[0], z[1]);
        box_muller(a[2], a[3], z[2], z[3]);
        for (int i = 0; i < 3; ++i) r[i] = osc_sigma0_[i] * z[i];
        box_muller(b[0], b[1], z[0], z[1]);
        box_muller(b[2], b[3], z[2], z[3]);
        for (int i = 0; i < 3; ++i) v[i] = osc_vsigma0_ * z[i];
    }
    b.e_osc0[j] = oscillator_energy(b, j);
}

void Bath::force(BathBlock& b, std::size_t j, const double* g) const
{
    if (!s_.oscillator) return;
    const double* r = &b.r[3 * j];
    double* f = &b.f[3 * j];
    for (int i = 0; i < 3; ++i) f[i] = g[i] + g[3 + i] - osc_k_[i] * r[i];
}

// The BAOAB state of a slot between drift and langevin: the drifted positions p and
// kicked velocities u of the atoms, the oscillator's r and v.
struct Bath::Half {
    double p[6], u[6], r[3], v[3];
};

void Bath::first_half(BathBlock& b, std::size_t j, long long step, double* x, double* w, const double* g) const
{
    Half h;
    drift_body(b, j, x, w, g, h);
    langevin_body(b, j, step, x, w, h);
}

void Bath::drift(BathBlock& b, std::size_t j, double* x, double* w, const double* g) const
{
    Half h;
    drift_body(b, j, x, w, g, h);
    std::copy_n(h.p, 6, x);
    std::copy_n(h.u, 6, w);
    std::copy_n(h.r, 3, &b.r[3 * j]);
    std::copy_n(h.v, 3, &b.v[3 * j]);
}

void Bath::langevin(BathBlock& b, std::size_t j, long long step, double* x, double* w) const
{
    Half h;
    std::copy_n(x, 6, h.p);
    std::copy_n(w, 6, h.u);
    std::copy_n(&b.r[3 * j], 3, h.r);
    std::copy_n(&b.v[3 * j], 3, h.v);
    langevin_body(b, j, step, x, w, h);
}

VANTOR_INLINE void Bath::drift_body(BathBlock& b, std::size_t j, const double* x, const double* w, const double* g,
                                    Half& h) const
{
    // Local copies: the compiler need not reload them after every store.
    double* p = h.p;
    double* u = h.u;
    double* r = h.r;
    double* v = h.v;
    for (int k = 0; k < 6; ++k) {
        u[k] = w[k] - half_ * g[k] * inv_mass_[k / 3];
        p[k] = x[k] + half_ * u[k];
    }
    for (int i = 0; i < 3; ++i) {
        v[i] = b.v[3 * j + i];
        r[i] = b.r[3 * j + i];
    }
    if (s_.oscillator)
        for (int i = 0; i < 3; ++i) {
            v[i] += half_ * b.f[3 * j + i] * osc_inv_mass_;
            r[i] += half_ * v[i];
        }
    if (s_.friction != nullptr) {
        double at[6];
        for (int k = 0; k < 6; ++k) at[k] = p[k] - r[k % 3];
        if (!s_.friction->eta_pair(at, &b.eta[2 * j])) b.below[j] = 1;
    }
}

VANTOR_INLINE void Bath::langevin_body(BathBlock& b, std::size_t j, long long step, double* x, double* w,
                                       Half& h) const
{
    double* p = h.p;
    double* u = h.u;
    double* r = h.r;
    double* v = h.v;
    const bool oscillator = s_.oscillator;
    if (s_.friction != nullptr) {
        const double eta[2] = {b.eta[2 * j], b.eta[2 * j + 1]};
        if (eta[0] > 0.0 || eta[1] > 0.0) {
            // the noise of the step, drawn only where it acts (it depends on the step alone)
            double z[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
            if (kt_e_ > 0.0)
                for (unsigned k = 0; k < 3; ++k) noise_pair(b.noise[j], step, k, z[2 * k], z[2 * k + 1]);
            double work = 0.0;
            for (int a = 0; a < 2; ++a) {
                if (!(eta[a] > 0.0)) continue;
                const int o = 3 * a;
                const double c1 = exp_minus(eta[a] * dt_mass_[a]);
                const double c2 = std::sqrt((1.0 - c1 * c1) * thermal_[a]);
                const double before = u[o] * u[o] + u[o + 1] * u[o + 1] + u[o + 2] * u[o + 2];
                for (int i = 0; i < 3; ++i) u[o + i] = c1 * u[o + i] + c2 * z[o + i];
                work += energy_[a] * (u[o] * u[o] + u[o + 1] * u[o + 1] + u[o + 2] * u[o + 2] - before);
            }
            b.work_e[j] += work;
        }
    }
    if (oscillator && s_.surface.friction > 0.0) {
        double z[4] = {0.0, 0.0, 0.0, 0.0};
        if (osc_c2_ > 0.0) {
            noise_pair(b.noise[j], step, oscillator_slot, z[0], z[1]);
            noise_pair(b.noise[j], step, oscillator_slot + 1, z[2], z[3]);
        }
        const double before = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        for (int i = 0; i < 3; ++i) v[i] = osc_c1_ * v[i] + osc_c2_ * z[i];
        const double after = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        b.work_p[j] += 0.5 * kinetic_ * s_.surface.mass * (after - before);
    }
    for (int k = 0; k < 6; ++k) {
        x[k] = p[k] + half_ * u[k];
        w[k] = u[k];
    }
    if (oscillator)
        for (int i = 0; i < 3; ++i) {
            b.r[3 * j + i] = r[i] + half_ * v[i];
            b.v[3 * j + i] = v[i];
        }
}

void Bath::second_half(BathBlock& b, std::size_t j, const double* g) const
{
    if (!s_.oscillator) return;
    force(b, j, g);
    double* v = &b.v[3 * j];
    const double* f = &b.f[3 * j];
    for (int i = 0; i < 3; ++i) v[i] += half_ * f[i] * osc_inv_mass_;
}

double Bath::oscillator_energy(const BathBlock& b, std::size_t j) const
{
    if (!s_.oscillator) return 0.0;
    const double* r = &b.r[3 * j];
    const double* v = &b.v[3 * j];
    double e = 0.0;
    for (int i = 0; i < 3; ++i) e += 0.5 * (kinetic_ * s_.surface.mass * v[i] * v[i] + osc_k_[i] * r[i] * r[i]);
    return e;
}

const double* Bath::relative(BathBlock& b, const double* x, std::size_t first, std::size_t end) const
{
    if (!s_.oscillator) return x;
    for (std::size_t j = first; j < end; ++j)
        for (int k = 0; k < 6; ++k) b.shifted[6 * j + k] = x[6 * j + k] - b.r[3 * j + k % 3];
    return b.shifted.data();
}

void Bath::record(const BathBlock& b, std::size_t j, std::size_t i) const
{
    const BathArrays& out = s_.record;
    if (out.surface != nullptr) {
        std::copy_n(&b.r[3 * j], 3, out.surface + 6 * i);
        std::copy_n(&b.v[3 * j], 3, out.surface + 6 * i + 3);
    }
    if (out.energy_lattice != nullptr)
        out.energy_lattice[i] = oscillator_energy(b, j) - b.e_osc0[j] - b.work_p[j];
    if (out.energy_electrons != nullptr) out.energy_electrons[i] = -b.work_e[j];
}

}  // namespace vantor
