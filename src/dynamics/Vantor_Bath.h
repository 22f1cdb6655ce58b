// The surroundings of a trajectory: a surface oscillator in contact with the phonon
// bath of the crystal (a generalized Langevin oscillator) and the electron-hole pairs
// of the metal (electronic friction in the local density friction approximation).
//
// The molecule feels V(r_A - R_s, r_B - R_s) + 1/2 M_s sum_i w_i^2 R_s,i^2, with R_s
// the 3-D displacement of the oscillator of mass M_s; the molecule pushes it with
// -(F_A + F_B).  Langevin friction gamma and its random force at the surface
// temperature T_s act on the oscillator; on each atom of the molecule acts the force
// -eta(r_s) v with its random force at the electron temperature T_e, where eta(r_s)
// is the friction coefficient (a mass per time) of an atom embedded in jellium of
// the density radius r_s = (3 / (4 pi rho))^(1/3) of the bare surface's density rho
// at the atom.
//
// The integration is the BAOAB splitting: half kick, half drift, the exact
// Ornstein-Uhlenbeck step of the whole time step with the friction at the positions
// it is taken at, half drift, evaluation, half kick.  Its random numbers are counter
// based: Philox4x32-10 keyed by the ensemble's seed and energy index gives each
// trajectory, from its index in the ensemble, its thermal start and the seed of its
// noise, a SplitMix64 sequence addressed by (step, slot).  So a trajectory's numbers
// do not depend on the thread, the block, the batch or the process that integrates
// it.  The random forces are uniform numbers of the variance they need (which give
// the dynamics of Gaussian ones, Dunweg and Paul 1991); the oscillator's thermal
// start is drawn from Gaussian numbers (Box-Muller).
//
// Units are those of the trajectories: angstrom, fs, u, eV; eta in u / fs.
#pragma once

#include "spline/Vantor_SplinePacks.h"
#include "vantor/Vantor_Spline.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantor {

// Boltzmann's constant in eV / K (exact in the SI since 2019).
inline constexpr double boltzmann_ev = 8.617333262e-5;

// Philox4x32-10: four 32-bit words from a 128-bit counter and a 64-bit key.
using PhiloxWords = std::array<std::uint32_t, 4>;
inline PhiloxWords philox4x32(PhiloxWords c, std::uint32_t key0, std::uint32_t key1)
{
    for (int round = 0; round < 10; ++round) {
        const std::uint64_t p0 = std::uint64_t{0xD2511F53u} * c[0];
        const std::uint64_t p1 = std::uint64_t{0xCD9E8D57u} * c[2];
        c = {static_cast<std::uint32_t>(p1 >> 32) ^ c[1] ^ key0, static_cast<std::uint32_t>(p1),
             static_cast<std::uint32_t>(p0 >> 32) ^ c[3] ^ key1, static_cast<std::uint32_t>(p0)};
        key0 += 0x9E3779B9u;
        key1 += 0xBB67AE85u;
    }
    return c;
}

// The density's spline as its value kernel reads it: per node of the grid (the end of
// the period repeated) two vectors of four of its eight tables, (f, fyy, fzz, fzzyy)
// and (fxx, fxxyy, fzzxx, fzzxxyy), one cache line; the cell's corners along x then
// take the same weight on every lane.
struct DensityGrid {
    AlignedDoubles nodes;
    std::size_t nx = 1, layer = 1;          // nodes along a1, nodes per height
    int cells[3] = {1, 1, 1};               // cells along a1, a2 and the height
    double scale[3] = {1.0, 1.0, 1.0};      // cells per lattice fraction, per angstrom of height
    double h26[4] = {0.0, 0.0, 0.0, 0.0};   // the squares of the spacings over 6 (and a 0)
    double inverse[4] = {1.0, 0.0, 0.0, 1.0};  // fractions = inverse * (x, y)
    double z_bottom = 0.0, z_top = 0.0;
};

// The electronic friction of an atom: the bare surface's electron density on a grid
// periodic across the cell (a periodic tricubic spline in the lattice fractions of
// the two cell vectors and the height) and eta(r_s) on a cubic spline.
class FrictionModel {
public:
    // cell: a1 = (cell[0], cell[1]), a2 = (cell[2], cell[3]) in angstrom; density:
    // n1 * n2 * nz values in electrons per cubic angstrom at the lattice fractions
    // (i / n1, j / n2) and the heights z[k] (angstrom, evenly spaced), i fastest, one
    // period (no repeated end); rs (bohr, ascending) and eta (atomic units of mass per
    // time, m_e / t_au): the table of neta >= 2 rows.  Throws Error for tables that
    // cannot make a spline.
    FrictionModel(const double cell[4], int n1, int n2, int nz, const double* z, const double* density, int neta,
                  const double* rs, const double* eta);

    // The density (electrons per cubic angstrom; 0 above the grid, negative values
    // read as 0) at (x, y, z) in angstrom; false below the grid, where the geometry
    // lies outside the data.
    bool density(double x, double y, double z, double& rho) const;
    // eta (u / fs) at (x, y, z); false below the grid.  Inside the table's range of
    // r_s the spline, clamped at 0; at densities above the table's (r_s below its
    // first row) the first row's value; at densities below it (r_s beyond the last
    // row) the last row's value scaled by the density, so that eta vanishes with it.
    bool eta(double x, double y, double z, double& value) const;
    // eta (u / fs) at the density radius rs (bohr), as eta() applies it.
    double eta_of_rs(double rs) const;
    // The density as density() gives it, from the spline's value alone (no gradient):
    // the same interpolant as evaluate_spline3d_periodic, at a fraction of its cost.
    bool density_value(double x, double y, double z, double& rho) const;
    // density_value at the two atoms xyz[0..2] and xyz[3..5] at once (one call of the
    // vector kernel for both); false when either lies below the grid.
    bool density_values(const double xyz[6], double rho[2]) const;
    // eta (u / fs) at the two atoms as eta() gives it, from one density_values; false
    // when either lies below the grid.
    bool eta_pair(const double xyz[6], double eta[2]) const;

    double z_bottom() const { return grid_.z_bottom; }
    double z_top() const { return grid_.z_top; }

private:
    Spline3dperiodic rho_;
    Spline1d eta_;
    // eta at the density rho > 0 (0 for rho = 0), from rho^(-1/3) (rcbrt); eta_of_rs
    // (both inlined where the step needs them).
    double eta_of_density(double rho, double rcbrt) const;
    double eta_in_table(double rs) const;
    double rs_first_ = 0.0, rs_last_ = 0.0, eta_last_ = 0.0, rho_last_ = 0.0;
    double to_rs_ = 1.0;    // r_s (bohr) = (to_rs_ / rho)^(1/3), rho in electrons / angstrom^3
    double to_unit_ = 1.0;  // u / fs in one m_e / t_au
    double inv_dz_ = 1.0, inv_drs_ = 1.0;  // the first guesses of the cell searches
    DensityGrid grid_;
    // per cell of the table, one cache line: r_s at its start, 1 / h, h^2 / 6, eta and
    // its second derivative at both ends, 0
    std::vector<double> eta_cells_;
    double cbrt_to_rs_ = 1.0;        // to_rs_^(1/3)
};

// The surface oscillator and its phonon bath.
struct SurfaceOscillator {
    double mass = 0.0;                      // u
    double omega[3] = {0.0, 0.0, 0.0};      // angular frequencies along x, y, z, 1 / fs
    double temperature = 0.0;               // K
    double friction = 0.0;                  // Langevin friction gamma, 1 / fs
};

// What the bath records per trajectory (arrays of n, or n * 6, owned by the caller;
// any may be nullptr).
struct BathArrays {
    double* surface = nullptr;           // n * 6: R_s (angstrom) and its velocity (angstrom / fs) at the end
    double* energy_lattice = nullptr;    // n: energy the molecule gave the lattice (oscillator and its bath), eV
    double* energy_electrons = nullptr;  // n: energy the molecule gave the electrons, eV
};

struct BathSettings {
    bool oscillator = false;                // whether `surface` is attached (off: the frozen surface)
    SurfaceOscillator surface;
    const FrictionModel* friction = nullptr;  // electronic friction (nullptr: none)
    double electron_temperature = 0.0;      // K
    std::uint64_t seed = 0;
    std::uint64_t energy_index = 0;
    const std::uint64_t* stream = nullptr;  // n: each trajectory's index in its ensemble (nullptr: its place)
    BathArrays record;                      // where the records of the n trajectories go

    bool active() const { return oscillator || friction != nullptr; }
};

// The bath's state of the trajectories of one block (slots as in the block).
struct BathBlock {
    std::vector<double> r, v, f;    // oscillator: 3 per slot (angstrom, angstrom / fs, eV / angstrom)
    std::vector<double> shifted;    // 6 per slot: the atoms relative to the oscillator
    std::vector<double> eta;        // 2 per slot: the atoms' friction of the step (u / fs)
    std::vector<double> work_e, work_p, e_osc0;  // eV: done by the electrons, by the phonon bath; E_osc at 0
    std::vector<std::uint64_t> noise;  // the seed of each trajectory's noise
    std::vector<unsigned char> below;  // an atom went below the density grid

    explicit BathBlock(std::size_t slots = 0);
    void move(std::size_t from, std::size_t to);
};

// The bath's part of a step, for one trajectory at a time (const: any thread).
class Bath {
public:
    Bath(const BathSettings& settings, double mass_a, double mass_b, double dt, double kinetic);

    // Starts slot j: the trajectory's stream, the oscillator drawn from the classical
    // thermal distribution at T_s, nothing exchanged.
    void start(BathBlock& b, std::size_t j, std::size_t index) const;
    // The oscillator's force from the molecule's gradient g (6 numbers) of slot j.
    void force(BathBlock& b, std::size_t j, const double* g) const;
    // Half kick, half drift, Ornstein-Uhlenbeck step, half drift of slot j (positions
    // x, velocities w, gradient g of the molecule).
    void first_half(BathBlock& b, std::size_t j, long long step, double* x, double* w, const double* g) const;
    // first_half in two parts, so that a block can take each for all its slots in
    // turn (the friction's evaluations of the slots then overlap): the half kicks and
    // drifts (x, w then hold the drifted positions and kicked velocities) with the
    // friction at the drifted positions; the Ornstein-Uhlenbeck step and the half drift.
    void drift(BathBlock& b, std::size_t j, double* x, double* w, const double* g) const;
    void langevin(BathBlock& b, std::size_t j, long long step, double* x, double* w) const;
    bool has_friction() const { return s_.friction != nullptr; }
    // The oscillator's half kick of slot j after the evaluation (g the new gradient).
    void second_half(BathBlock& b, std::size_t j, const double* g) const;
    // The oscillator's energy (eV) of slot j.
    double oscillator_energy(const BathBlock& b, std::size_t j) const;
    // The energy (eV) the baths did on slot j since the start.
    double exchanged(const BathBlock& b, std::size_t j) const { return b.work_e[j] + b.work_p[j]; }
    // The atoms of slots [first, end) relative to the oscillator, in b.shifted (or x
    // itself without one): the array of every slot, valid from slot first on.
    const double* relative(BathBlock& b, const double* x, std::size_t first, std::size_t end) const;
    // Writes slot j's record into the arrays at trajectory i.
    void record(const BathBlock& b, std::size_t j, std::size_t i) const;

private:
    // The bodies of drift and langevin (inlined into them and first_half).
    struct Half;
    void drift_body(BathBlock& b, std::size_t j, const double* x, const double* w, const double* g, Half& h) const;
    void langevin_body(BathBlock& b, std::size_t j, long long step, double* x, double* w, Half& h) const;
    // The four Philox words of counter block `block` of the trajectory's stream at the start.
    PhiloxWords words(std::uint64_t stream, unsigned block) const;

    BathSettings s_;
    double mass_[2] = {1.0, 1.0};
    double dt_ = 0.1, half_ = 0.05, kinetic_ = 1.0;
    std::uint32_t key_[2] = {0, 0};
    // Oscillator: the half-kick factor 1 / (M kinetic), its force constants M w^2
    // kinetic (eV / angstrom^2), the Ornstein-Uhlenbeck factors.
    double osc_inv_mass_ = 0.0, osc_k_[3] = {0.0, 0.0, 0.0}, osc_c1_ = 1.0, osc_c2_ = 0.0;
    double osc_sigma0_[3] = {0.0, 0.0, 0.0}, osc_vsigma0_ = 0.0;  // thermal spreads of R_s, V_s at T_s
    double kt_e_ = 0.0;  // k_B T_e, eV
    // Per atom: the half-kick factor 1 / (m kinetic), dt / m, k_B T_e / (m kinetic).
    double inv_mass_[2] = {1.0, 1.0}, dt_mass_[2] = {0.0, 0.0}, thermal_[2] = {0.0, 0.0};
    double energy_[2] = {0.0, 0.0};  // kinetic m / 2: eV per (angstrom / fs)^2
};

}  // namespace vantor
