#include "dynamics/Vantor_Bath.h"

#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_UnitConversion.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace vantor {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double two_to_minus_32 = 1.0 / 4294967296.0;

inline void philox_round(PhiloxWords& c, std::uint32_t k0, std::uint32_t k1)
{
    const std::uint64_t p0 = std::uint64_t{0xD2511F53u} * c[0];
    const std::uint64_t p1 = std::uint64_t{0xCD9E8D57u} * c[2];
    const auto hi0 = static_cast<std::uint32_t>(p0 >> 32), lo0 = static_cast<std::uint32_t>(p0);
    const auto hi1 = static_cast<std::uint32_t>(p1 >> 32), lo1 = static_cast<std::uint32_t>(p1);
    c = {hi1 ^ c[1] ^ k0, lo1, hi0 ^ c[3] ^ k1, lo0};
}

// SplitMix64's finalizer: the key of an ensemble from its seed and energy index.
constexpr std::uint64_t mix64(std::uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Two standard normal numbers from two 32-bit words (Box-Muller).
inline void box_muller(std::uint32_t a, std::uint32_t b, double& z0, double& z1)
{
    const double u1 = (static_cast<double>(a) + 1.0) * two_to_minus_32;  // (0, 1]
    const double angle = 2.0 * pi * two_to_minus_32 * static_cast<double>(b);
    const double r = std::sqrt(-2.0 * std::log(u1));
    z0 = r * std::cos(angle);
    z1 = r * std::sin(angle);
}

// Counter blocks of one step: 0 and 1 for the molecule's six components, 2 for the
// oscillator's three (at step 0: 2 its displacement, 3 its velocity at the start).
constexpr unsigned molecule_block = 0, oscillator_block = 2, oscillator_velocity_block = 3;

}  // namespace

PhiloxWords philox4x32(PhiloxWords counter, std::uint32_t key0, std::uint32_t key1)
{
    for (int round = 0; round < 10; ++round) {
        if (round > 0) {
            key0 += 0x9E3779B9u;
            key1 += 0xBB67AE85u;
        }
        philox_round(counter, key0, key1);
    }
    return counter;
}

// ---- electronic friction ----------------------------------------------------------

FrictionModel::FrictionModel(const double cell[4], int n1, int n2, int nz, const double* z, const double* density,
                             int neta, const double* rs, const double* eta)
{
    if (n1 < 1 || n2 < 1 || nz < 2) fail("Friction: the density grid needs at least 1 x 1 x 2 points");
    if (neta < 2) fail("Friction: the table of eta(r_s) needs at least two rows");
    const double det = cell[0] * cell[3] - cell[1] * cell[2];
    if (!(std::abs(det) > 0.0) || !std::isfinite(det)) fail("Friction: the cell vectors are not independent");
    inverse_[0] = cell[3] / det;
    inverse_[1] = -cell[2] / det;
    inverse_[2] = -cell[1] / det;
    inverse_[3] = cell[0] / det;
    // One period with its end repeated: the periodic spline's knots run from 0 to 1.
    allocate_spline3dperiodic(rho_, n1 + 1, n2 + 1, nz);
    for (int i = 0; i <= n1; ++i) rho_.x[static_cast<std::size_t>(i)] = static_cast<double>(i) / n1;
    for (int j = 0; j <= n2; ++j) rho_.y[static_cast<std::size_t>(j)] = static_cast<double>(j) / n2;
    for (int k = 0; k < nz; ++k) {
        rho_.z[static_cast<std::size_t>(k)] = z[k];
        if (k > 0 && !(z[k] > z[k - 1])) fail("Friction: the heights of the density grid must ascend");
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
    z_bottom_ = z[0];
    z_top_ = z[nz - 1];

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
    eta_last_ = std::max(eta[neta - 1], 0.0) * to_unit_;
    rho_last_ = to_rs_ / (rs_last_ * rs_last_ * rs_last_);
}

bool FrictionModel::density(double x, double y, double z, double& rho) const
{
    rho = 0.0;
    if (!(z >= z_bottom_)) return false;  // NaN too
    if (z > z_top_) return true;
    double u = inverse_[0] * x + inverse_[1] * y;
    double v = inverse_[2] * x + inverse_[3] * y;
    u -= std::floor(u);
    v -= std::floor(v);
    // floor leaves 1 for the tiniest negative fractions
    if (!(u < 1.0)) u = 0.0;
    if (!(v < 1.0)) v = 0.0;
    double d = 0.0, dx = 0.0, dy = 0.0, dz = 0.0;
    evaluate_spline3d_periodic(rho_, u, v, z, d, dx, dy, dz);
    rho = d > 0.0 ? d : 0.0;
    return true;
}

double FrictionModel::eta_of_rs(double rs) const
{
    if (!(rs > 0.0)) return 0.0;
    if (rs <= rs_first_) return std::max(eta_.y[0], 0.0) * to_unit_;
    if (rs >= rs_last_) {
        if (!std::isfinite(rs)) return 0.0;
        return eta_last_ * (to_rs_ / (rs * rs * rs)) / rho_last_;
    }
    return std::max(evaluate_spline1d(eta_, rs), 0.0) * to_unit_;
}

bool FrictionModel::eta(double x, double y, double z, double& value) const
{
    double rho = 0.0;
    value = 0.0;
    if (!density(x, y, z, rho)) return false;
    if (rho > 0.0) value = eta_of_rs(std::cbrt(to_rs_ / rho));
    return true;
}

// ---- the bath's state -------------------------------------------------------------

BathBlock::BathBlock(std::size_t slots)
    : r(3 * slots), v(3 * slots), f(3 * slots), shifted(6 * slots), work_e(slots), work_p(slots), e_osc0(slots),
      stream(slots), below(slots)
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
    stream[to] = stream[from];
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
}

void Bath::normal_quad(std::uint64_t stream, long long step, unsigned block, double out[4]) const
{
    const auto s = static_cast<std::uint64_t>(step);
    const PhiloxWords c = philox4x32({static_cast<std::uint32_t>(stream), static_cast<std::uint32_t>(stream >> 32),
                                      static_cast<std::uint32_t>(s), static_cast<std::uint32_t>((s >> 32) << 8) | block},
                                     key_[0], key_[1]);
    box_muller(c[0], c[1], out[0], out[1]);
    box_muller(c[2], c[3], out[2], out[3]);
}

void Bath::start(BathBlock& b, std::size_t j, std::size_t index) const
{
    const std::uint64_t stream = s_.stream != nullptr ? s_.stream[index] : static_cast<std::uint64_t>(index);
    b.stream[j] = stream;
    b.work_e[j] = b.work_p[j] = 0.0;
    b.below[j] = 0;
    double* r = &b.r[3 * j];
    double* v = &b.v[3 * j];
    std::fill_n(r, 3, 0.0);
    std::fill_n(v, 3, 0.0);
    std::fill_n(&b.f[3 * j], 3, 0.0);
    if (s_.oscillator) {
        double z[4];
        normal_quad(stream, 0, oscillator_block, z);
        for (int i = 0; i < 3; ++i) r[i] = osc_sigma0_[i] * z[i];
        normal_quad(stream, 0, oscillator_velocity_block, z);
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

void Bath::first_half(BathBlock& b, std::size_t j, long long step, double* x, double* w, const double* g) const
{
    const double inv_mass[2] = {1.0 / (mass_[0] * kinetic_), 1.0 / (mass_[1] * kinetic_)};
    double* r = &b.r[3 * j];
    double* v = &b.v[3 * j];
    const double* f = &b.f[3 * j];
    for (int k = 0; k < 6; ++k) {
        w[k] -= half_ * g[k] * inv_mass[k / 3];
        x[k] += half_ * w[k];
    }
    if (s_.oscillator)
        for (int i = 0; i < 3; ++i) {
            v[i] += half_ * f[i] * osc_inv_mass_;
            r[i] += half_ * v[i];
        }
    if (s_.friction != nullptr) {
        double z[8];
        if (kt_e_ > 0.0) {
            normal_quad(b.stream[j], step, molecule_block, z);
            normal_quad(b.stream[j], step, molecule_block + 1, z + 4);
        }
        for (int a = 0; a < 2; ++a) {
            double eta = 0.0;
            double* p = x + 3 * a;
            double* u = w + 3 * a;
            if (!s_.friction->eta(p[0] - r[0], p[1] - r[1], p[2] - r[2], eta)) b.below[j] = 1;
            if (!(eta > 0.0)) continue;
            const double c1 = std::exp(-eta / mass_[a] * dt_);
            const double c2 = std::sqrt((1.0 - c1 * c1) * kt_e_ * inv_mass[a]);
            const double before = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
            for (int i = 0; i < 3; ++i) u[i] = c1 * u[i] + (kt_e_ > 0.0 ? c2 * z[3 * a + i] : 0.0);
            const double after = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
            b.work_e[j] += 0.5 * kinetic_ * mass_[a] * (after - before);
        }
    }
    if (s_.oscillator && s_.surface.friction > 0.0) {
        double z[4] = {0.0, 0.0, 0.0, 0.0};
        if (osc_c2_ > 0.0) normal_quad(b.stream[j], step, oscillator_block, z);
        const double before = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        for (int i = 0; i < 3; ++i) v[i] = osc_c1_ * v[i] + osc_c2_ * z[i];
        const double after = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        b.work_p[j] += 0.5 * kinetic_ * s_.surface.mass * (after - before);
    }
    for (int k = 0; k < 6; ++k) x[k] += half_ * w[k];
    if (s_.oscillator)
        for (int i = 0; i < 3; ++i) r[i] += half_ * v[i];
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

const double* Bath::relative(BathBlock& b, const double* x, std::size_t m) const
{
    if (!s_.oscillator) return x;
    for (std::size_t j = 0; j < m; ++j)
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
