// The surroundings of trajectories: the counter-based generator gives the published
// Philox4x32-10 words, a bath with nothing attached integrates exactly as none, a
// trajectory with a bath does not depend on the thread count or its place in the
// batch, the oscillator without its phonon bath conserves the energy of molecule and
// oscillator, and the friction model reads its grid and table as documented.
#include "test_molecule_writer.h"
#include "test_support.h"

#include "dynamics/Vantor_Trajectories.h"
#include "spline/Vantor_Simd.h"
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_Wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr double bohr = 0.529177249;  // angstrom
constexpr double mass_h = 1.00782503223;

TEST(Philox, GivesThePublishedKnownAnswers)
{
    using W = vantor::PhiloxWords;
    EXPECT_EQ(vantor::philox4x32(W{0, 0, 0, 0}, 0, 0), (W{0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}));
    EXPECT_EQ(vantor::philox4x32(W{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}, 0xffffffffu, 0xffffffffu),
              (W{0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu}));
    EXPECT_EQ(vantor::philox4x32(W{0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u}, 0xa4093822u, 0x299f31d0u),
              (W{0xd16cfe09u, 0x94fdccebu, 0x5001e420u, 0x24126ea1u}));
}

// n molecules above a row of points of the cell, falling towards the surface with
// different speeds and bond lengths: deterministic, no generator needed.
struct Ensemble {
    std::vector<double> xyz, velocity, time, start, error, surface, lattice, electrons;
    std::vector<int> outcome, bounces;
    std::vector<std::uint64_t> stream;

    explicit Ensemble(std::size_t n)
        : xyz(6 * n), velocity(6 * n), time(n), start(n), error(n), surface(6 * n), lattice(n), electrons(n),
          outcome(n), bounces(n), stream(n)
    {
        const double kin = vantor::dynamics_constants().kinetic;
        for (std::size_t i = 0; i < n; ++i) {
            const double f = static_cast<double>(i) / static_cast<double>(n);
            const double x = 4.7 * bohr * f, y = 2.1 * bohr * f * f, z = 6.6 * bohr, h = 0.7 * bohr;
            const double speed = std::sqrt(2.0 * (0.05 + 0.1 * f) / (2.0 * mass_h * kin));
            const double c = std::cos(6.283185307179586 * f), s = std::sin(6.283185307179586 * f);
            const double p[6] = {x - h * c, y, z - h * s, x + h * c, y, z + h * s};
            std::memcpy(&xyz[6 * i], p, sizeof p);
            for (int k = 0; k < 6; ++k) velocity[6 * i + k] = k % 3 == 2 ? -speed : 0.001 * (k < 3 ? 1 : -1);
            stream[i] = 1000 + i;
        }
    }
    vantor::TrajectoryArrays arrays()
    {
        return {xyz.data(), velocity.data(), outcome.data(), time.data(), bounces.data(), start.data(), error.data()};
    }
    vantor::BathArrays records() { return {surface.data(), lattice.data(), electrons.data()}; }
    // Slot i of this run and slot j of another hold the same trajectory's result, bit for bit.
    bool same(std::size_t i, const Ensemble& o, std::size_t j) const
    {
        return outcome[i] == o.outcome[j] && time[i] == o.time[j] && bounces[i] == o.bounces[j] &&
               std::memcmp(&xyz[6 * i], &o.xyz[6 * j], 48) == 0 &&
               std::memcmp(&velocity[6 * i], &o.velocity[6 * j], 48) == 0 &&
               std::memcmp(&surface[6 * i], &o.surface[6 * j], 48) == 0 && lattice[i] == o.lattice[j] &&
               electrons[i] == o.electrons[j] && std::memcmp(&error[i], &o.error[j], 8) == 0;
    }
};

// A uniform density over the whole cell and heights, with a flat eta table.
std::unique_ptr<vantor::FrictionModel> uniform_friction(double a, double eta_au)
{
    const double cell[4] = {a, 0.0, 0.0, a};
    const double z[3] = {-10.0, 15.0, 40.0};
    const std::vector<double> rho(2 * 2 * 3, 0.02);
    const double rs[3] = {1.0, 2.0, 6.0}, eta[3] = {eta_au, eta_au, eta_au};
    return std::make_unique<vantor::FrictionModel>(cell, 2, 2, 3, z, rho.data(), 3, rs, eta);
}

// rho = 0.01 (1 + 0.5 cos(2 pi u)) e^(-z / 4) on 8 x 6 x 12 points of a skewed cell
// (heights -1 to 4.5), eta linear in r_s.
struct CorrugatedFriction {
    static constexpr double a = 2.5;
    static constexpr int n1 = 8, n2 = 6, nz = 12;
    const double cell[4] = {a, 0.0, 0.5 * a, 0.8660254037844386 * a};
    std::vector<double> z = std::vector<double>(nz), rho = std::vector<double>(n1 * n2 * nz);
    const double rs[4] = {1.0, 2.0, 3.0, 4.0}, eta[4] = {0.4, 0.3, 0.2, 0.1};
    CorrugatedFriction()
    {
        for (int k = 0; k < nz; ++k) z[k] = -1.0 + 0.5 * k;
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < n2; ++j)
                for (int i = 0; i < n1; ++i)
                    rho[i + n1 * (j + n2 * k)] = 0.01 * (1.0 + 0.5 * std::cos(6.283185307179586 * i / n1)) *
                                                 std::exp(-z[k] / 4.0);
    }
    vantor::FrictionModel model() const { return {cell, n1, n2, nz, z.data(), rho.data(), 4, rs, eta}; }
};

class Bath : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = vantor_test::write_molecule_dataset(dir_, "mol", vantor_test::molecule_model(3));
        vantor::setup_vantor_moleculesurface_pes(folder_, pes_);
        settings_.mass_a = settings_.mass_b = mass_h;
        settings_.dt = 0.05;
        settings_.max_time = 40.0;
        settings_.r_dissociation = 2.3 * bohr;
        settings_.z_scatter = 6.6 * bohr;
        bath_.seed = 5;
        bath_.energy_index = 2;
        bath_.surface.mass = 63.546;
        for (double& w : bath_.surface.omega) w = 0.03;
        bath_.surface.temperature = 300.0;
        bath_.surface.friction = 0.02;
        bath_.electron_temperature = 300.0;
    }
    void run(Ensemble& r, vantor::TrajectorySettings s, vantor::BathSettings* bath = nullptr)
    {
        if (bath != nullptr) {
            bath->record = r.records();
            s.bath = bath;
        }
        vantor::integrate_trajectories(pes_, r.outcome.size(), s, r.arrays());
    }

    vantor_test::TempDir dir_;
    std::string folder_;
    vantor::Vantor_moleculesurface_pes pes_;
    vantor::TrajectorySettings settings_;
    vantor::BathSettings bath_;
};

TEST_F(Bath, NothingAttachedIsTheFrozenSurfaceBitForBit)
{
    Ensemble plain(60), idle(60);
    run(plain, settings_);
    vantor::BathSettings nothing;  // no oscillator, no friction
    run(idle, settings_, &nothing);
    for (std::size_t i = 0; i < 60; ++i) EXPECT_TRUE(plain.same(i, idle, i)) << i;
}

TEST_F(Bath, ATrajectoryDependsOnItsStreamNotOnThreadsOrItsPlace)
{
    const std::size_t n = 150;  // two blocks
    const auto friction = uniform_friction(1.3, 0.1);
    bath_.oscillator = true;
    bath_.friction = friction.get();
    Ensemble serial(n);
    bath_.stream = serial.stream.data();
    run(serial, settings_, &bath_);
    Ensemble threaded(n);
    vantor::TrajectorySettings s = settings_;
    s.threads = 3;
    run(threaded, s, &bath_);
    Ensemble reversed(n);
    const Ensemble start(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&reversed.xyz[6 * i], &start.xyz[6 * (n - 1 - i)], 48);
        std::memcpy(&reversed.velocity[6 * i], &start.velocity[6 * (n - 1 - i)], 48);
        reversed.stream[i] = start.stream[n - 1 - i];
    }
    bath_.stream = reversed.stream.data();
    run(reversed, settings_, &bath_);
    int moved = 0;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(serial.same(i, threaded, i)) << i;
        EXPECT_TRUE(serial.same(i, reversed, n - 1 - i)) << i;
        moved += serial.electrons[i] != 0.0 && serial.lattice[i] != 0.0;
    }
    EXPECT_EQ(moved, static_cast<int>(n));  // both baths did act on every trajectory
}

TEST_F(Bath, FrictionGivesTheSameBitsOnBothVectorPaths)
{
    const CorrugatedFriction grid;  // heights -1 to 4.5 angstrom: the molecules fall into it
    const vantor::FrictionModel friction = grid.model();
    bath_.oscillator = true;
    bath_.friction = &friction;
    const std::size_t n = 30;
    Ensemble baseline(n), avx2(n);
    const bool before = vantor::simd::avx2_active();
    vantor::simd::set_avx2_enabled(false);
    run(baseline, settings_, &bath_);
    vantor::simd::set_avx2_enabled(true);
    run(avx2, settings_, &bath_);
    vantor::simd::set_avx2_enabled(before);
    int rubbed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(baseline.same(i, avx2, i)) << i;
        rubbed += baseline.electrons[i] != 0.0;
    }
    EXPECT_EQ(rubbed, static_cast<int>(n));
}

TEST_F(Bath, OscillatorWithoutItsBathConservesTheEnergyOfMoleculeAndOscillator)
{
    bath_.oscillator = true;
    bath_.surface.friction = 0.0;
    bath_.surface.temperature = 0.0;  // at rest at the start: what it holds at the end came from the molecule
    Ensemble r(40);
    run(r, settings_, &bath_);
    // The test model conserves energy only on the way back out (trapped molecules meet a
    // corner of its data): the scattered ones give their energy to the oscillator alone.
    int scattered = 0;
    for (std::size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(r.electrons[i], 0.0);
        if (r.outcome[i] != static_cast<int>(vantor::TrajectoryOutcome::scattered)) continue;
        ++scattered;
        EXPECT_LT(r.error[i], 1e-4) << i;
        EXPECT_GT(r.lattice[i], 1e-4) << i;  // a bounce off a surface atom at rest heats it
    }
    EXPECT_GE(scattered, 5);
}

TEST(FrictionModel, ReadsItsGridPeriodicallyAndItsTableAsDocumented)
{
    const CorrugatedFriction c;
    const double a = c.a, *cell = c.cell, *rs = c.rs, *eta = c.eta;
    const int n1 = c.n1, n2 = c.n2, nz = c.nz;
    const std::vector<double>&z = c.z, &rho = c.rho;
    const vantor::FrictionModel m = c.model();
    double d0 = 0.0, d1 = 0.0, e = 0.0;
    ASSERT_TRUE(m.density(0.3, 0.2, 1.0, d0));
    ASSERT_TRUE(m.density(0.3 + cell[0] - 2 * cell[2], 0.2 - 2 * cell[3], 1.0, d1));  // a1 - 2 a2 away
    EXPECT_NEAR(d0, d1, 1e-15);
    EXPECT_NEAR(d0, 0.01 * (1.0 + 0.5 * std::cos(6.283185307179586 * (0.3 - 0.2 / std::sqrt(3.0)) / a)) *
                        std::exp(-0.25), 2e-4);
    for (int k = 0; k < 50; ++k) {  // the value alone is the spline's value
        const double x = -3.0 + 0.17 * k, y = 2.0 - 0.09 * k, z = -1.0 + 0.11 * k;
        double full = 0.0, value = 0.0;
        ASSERT_EQ(m.density(x, y, z, full), m.density_value(x, y, z, value));
        EXPECT_NEAR(value, full, 1e-14 * std::abs(full)) << k;
    }
    for (int k = 0; k < 20; ++k) {  // eta is eta(r_s) at the density's r_s
        const double x = 0.3 * k, y = 0.1 * k, z = -1.0 + 0.25 * k;
        double rho = 0.0, value = 0.0;
        ASSERT_TRUE(m.density(x, y, z, rho) && m.eta(x, y, z, value));
        const double rs = std::cbrt(3.0 / (4.0 * 3.14159265358979323846 * rho * bohr * bohr * bohr));
        EXPECT_NEAR(value, m.eta_of_rs(rs), 1e-12 * value) << k;
    }
    EXPECT_FALSE(m.density(0.0, 0.0, -1.01, d0));  // below the grid: outside the data
    EXPECT_FALSE(m.eta(0.0, 0.0, -1.01, e));
    ASSERT_TRUE(m.eta(0.0, 0.0, 4.51, e));  // above it: no electrons, no friction
    EXPECT_EQ(e, 0.0);
    // eta (u / fs) in atomic units of mass per time: m_e / t_au = 0.0226786 u / fs
    const double unit = 5.48579909065e-4 / 0.02418884326585;  // CODATA; the unit table agrees to 1e-6
    EXPECT_NEAR(m.eta_of_rs(2.5) / unit, 0.25, 1e-6);
    EXPECT_NEAR(m.eta_of_rs(0.5) / unit, 0.4, 1e-6);         // clamped at the dense end
    EXPECT_NEAR(m.eta_of_rs(8.0) / unit, 0.1 / 8.0, 1e-7);   // scaled by the density beyond
    EXPECT_THROW(vantor::FrictionModel(cell, n1, n2, nz, z.data(), rho.data(), 1, rs, eta), vantor::Error);
}

// The densities of two atoms at once and their eta: the bits of the one-point calls, on
// the AVX2 path and the baseline alike, and the tricubic spline's value to the rounding
// at random points (some above the grid, some below it).
TEST(FrictionModel, PairsGiveTheBitsOfSinglePointsOnBothPathsAndTheSplinesValue)
{
    const vantor::FrictionModel m = CorrugatedFriction().model();
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> lateral(-7.0, 7.0), height(-1.3, 4.8);
    const std::size_t n = 400;
    std::vector<double> xyz(3 * n);
    for (std::size_t k = 0; k < n; ++k) xyz[3 * k] = lateral(gen), xyz[3 * k + 1] = lateral(gen), xyz[3 * k + 2] = height(gen);
    xyz[2] = m.z_bottom(), xyz[5] = m.z_top();  // the grid's ends belong to it
    std::vector<double> rho[2], eta[2];
    const bool before = vantor::simd::avx2_active();
    for (int path = 0; path < 2; ++path) {
        vantor::simd::set_avx2_enabled(path == 1);
        rho[path].resize(n);
        eta[path].resize(n);
        int below = 0, above = 0;
        for (std::size_t k = 0; k + 1 < n; k += 2) {
            const double* p = &xyz[3 * k];
            const bool inside = m.density_values(p, &rho[path][k]);
            EXPECT_EQ(m.eta_pair(p, &eta[path][k]), inside);
            bool each = true;
            for (std::size_t q = 0; q < 2; ++q) {
                const double* r = p + 3 * q;
                double one = 0.0, full = 0.0, e = 0.0;
                const bool in = m.density_value(r[0], r[1], r[2], one);
                each = each && in;
                below += !in;
                above += in && r[2] > m.z_top();
                ASSERT_EQ(m.density(r[0], r[1], r[2], full), in);
                ASSERT_EQ(m.eta(r[0], r[1], r[2], e), in);
                EXPECT_EQ(std::memcmp(&one, &rho[path][k + q], 8), 0) << k + q;
                EXPECT_EQ(std::memcmp(&e, &eta[path][k + q], 8), 0) << k + q;
                EXPECT_NEAR(one, full, 1e-14 * full) << k + q;
                if (!in || r[2] > m.z_top()) {
                    EXPECT_EQ(one, 0.0);
                }
            }
            EXPECT_EQ(inside, each) << k;
        }
        EXPECT_GT(below, 5);
        EXPECT_GT(above, 5);
    }
    vantor::simd::set_avx2_enabled(before);
    EXPECT_EQ(std::memcmp(rho[0].data(), rho[1].data(), 8 * n), 0);
    EXPECT_EQ(std::memcmp(eta[0].data(), eta[1].data(), 8 * n), 0);
}

}  // namespace
