// Velocity-Verlet trajectory batches: the result of a trajectory does not depend on
// the thread count, the lanes of a thread or on its neighbours, a bad trajectory ends alone, every outcome
// class is reached, the energy error shrinks as dt^2, a trajectory whose energy error
// passes the bound fails alone, a far field that attracts holds back a molecule too
// slow to climb it, and bad settings are refused.
#include "test_molecule_writer.h"
#include "test_support.h"

#include "dynamics/Vantor_Trajectories.h"
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_Wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using vantor::TrajectoryOutcome;

// Diatomic molecules are launched at a surface model written to a temporary folder, and the
// integrated batches are checked for reproducibility, outcome, energy error and refusal of bad
// settings. A fixture loads the surface and holds default settings; its helper creates random
// starting states, and a run overwrites them in place with the final states and per-trajectory
// results. Comparisons between runs therefore build a fresh batch from the same seed. Lengths are
// in angstrom, times in fs and energies in eV, with this factor converting values given in bohr.
constexpr double bohr = 0.529177249;  // angstrom
constexpr double mass_h = 1.00782503223;

// Owns the storage for n trajectories. Each uses six consecutive numbers in xyz and velocity,
// first atom then second, so trajectory i starts at 6 * i. Outcome and bounces start at -1 to
// expose entries that were not written.
struct Batch {
    std::vector<double> xyz, velocity, time, start, error;
    std::vector<int> outcome, bounces;

    explicit Batch(std::size_t n)
        : xyz(6 * n), velocity(6 * n), time(n), start(n), error(n), outcome(n, -1), bounces(n, -1)
    {
    }
    std::size_t size() const { return outcome.size(); }
    vantor::TrajectoryArrays arrays()
    {
        // The initialisation is positional and its order differs from the member order of Batch,
        // so it must follow TrajectoryArrays. The pointers stay valid only while the Batch lives
        // and its vectors keep their storage.
        return {xyz.data(), velocity.data(), outcome.data(), time.data(), bounces.data(), start.data(), error.data()};
    }
};

class Trajectories : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = vantor_test::write_molecule_dataset(dir_, "mol", vantor_test::molecule_model(3));
        pes_ = std::make_unique<vantor::Vantor_moleculesurface_pes>();
        vantor::setup_vantor_moleculesurface_pes(folder_, *pes_);
        settings_.mass_a = settings_.mass_b = mass_h;
        // At this step the default time limit of 60 corresponds to 600 steps.
        settings_.dt = 0.1;
        settings_.max_time = 60.0;
        settings_.r_dissociation = 2.3 * bohr;
        settings_.z_scatter = 6.6 * bohr;
    }

    // n molecules at the start height above random points, bond 1.4 bohr in random
    // directions, moving towards the surface with about 0.1 eV, vibrating a little.
    Batch incoming(std::size_t n, unsigned seed = 7) const
    {
        Batch b(n);
        std::mt19937_64 gen(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        // From E = (1/2)(2 m) v^2 times the kinetic factor, with E = 0.1 eV and the mass of two
        // atoms; this comes to about 0.031 angstrom per fs.
        const double speed = std::sqrt(2.0 * 0.1 / (2.0 * mass_h * vantor::dynamics_constants().kinetic));
        for (std::size_t i = 0; i < n; ++i) {
            const double x = 5.0 * bohr * u(gen), y = 5.0 * bohr * u(gen), z = 6.6 * bohr;
            // Drawing the cosine of the polar angle uniformly, rather than the angle, spreads the
            // bond directions evenly over the sphere.
            const double c = 2.0 * u(gen) - 1.0, s = std::sqrt(1.0 - c * c), phi = 6.283185307179586 * u(gen);
            // Half the bond length, because the atoms are placed at equal distances on either side
            // of the centre.
            const double h = 0.7 * bohr;
            const double d[3] = {h * s * std::cos(phi), h * s * std::sin(phi), h * c};
            double* p = &b.xyz[6 * i];
            double* w = &b.velocity[6 * i];
            // Relative motion of at most 0.002 angstrom per fs per atom along the bond. The atoms
            // get opposite signs, so with equal masses the centre keeps its speed.
            const double vib = 0.004 * (u(gen) - 0.5);
            for (int k = 0; k < 3; ++k) {
                const double centre = k == 0 ? x : (k == 1 ? y : z);
                p[k] = centre - d[k];
                p[3 + k] = centre + d[k];
                const double cm = k == 2 ? -speed : 0.0;
                w[k] = cm - vib * d[k] / h;
                w[3 + k] = cm + vib * d[k] / h;
            }
        }
        return b;
    }

    // n incoming molecules of which every third flies apart (dissociating at
    // various times) and every third other starts lower moving up (scattering at
    // various times); the rest stay until the end.
    Batch varied(std::size_t n) const
    {
        Batch b = incoming(n, 11);
        for (std::size_t i = 0; i < n; ++i) {
            double* p = &b.xyz[6 * i];
            double* w = &b.velocity[6 * i];
            if (i % 3 == 0) {
                const double kick = 0.15 + 0.1 * static_cast<double>(i % 7) / 7.0;
                for (int k = 0; k < 3; ++k) {
                    const double axis = p[3 + k] - p[k];
                    w[k] -= kick * axis;
                    w[3 + k] += kick * axis;
                }
            } else if (i % 3 == 1) {
                for (int k : {2, 5}) {
                    p[k] -= 0.4 * bohr;
                    w[k] = 0.01 + 0.002 * static_cast<double>(i % 11);
                }
            }
        }
        return b;
    }

    void run(Batch& b, const vantor::TrajectorySettings& s) const
    {
        vantor::integrate_trajectories(*pes_, b.size(), s, b.arrays());
    }

    // Declared first and therefore destroyed last, so the folder outlives the surface that was
    // loaded from it.
    vantor_test::TempDir dir_;
    std::string folder_;
    std::unique_ptr<vantor::Vantor_moleculesurface_pes> pes_;
    vantor::TrajectorySettings settings_;
};

// Compares bit patterns for the floating-point arrays, so equal NaNs count as a match while a
// difference in the last digit does not. Separate indices allow a trajectory to be compared after
// it has moved to another place in its batch.
void expect_same(const Batch& a, std::size_t i, const Batch& b, std::size_t j)
{
    EXPECT_EQ(a.outcome[i], b.outcome[j]);
    EXPECT_EQ(a.bounces[i], b.bounces[j]);
    EXPECT_EQ(a.time[i], b.time[j]);
    EXPECT_EQ(std::memcmp(&a.xyz[6 * i], &b.xyz[6 * j], 6 * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&a.velocity[6 * i], &b.velocity[6 * j], 6 * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&a.error[i], &b.error[j], sizeof(double)), 0);
}

TEST_F(Trajectories, ThreadCountAndPlaceInTheBatchDoNotChangeATrajectory)
{
    const std::size_t n = 200;  // more than one thread's lanes: the threads take turns at the rest
    vantor::TrajectorySettings serial_settings = settings_;
    serial_settings.max_time = 30.0;
    Batch serial = incoming(n);
    run(serial, serial_settings);
    for (int threads : {2, 8}) {
        Batch b = incoming(n);
        vantor::TrajectorySettings s = serial_settings;
        s.threads = threads;
        run(b, s);
        for (std::size_t i = 0; i < n; ++i) expect_same(serial, i, b, i);
    }
    // Reversed order: every trajectory meets other neighbours in its block.
    const Batch start = incoming(n);
    Batch reversed(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&reversed.xyz[6 * i], &start.xyz[6 * (n - 1 - i)], 6 * sizeof(double));
        std::memcpy(&reversed.velocity[6 * i], &start.velocity[6 * (n - 1 - i)], 6 * sizeof(double));
    }
    run(reversed, serial_settings);
    for (std::size_t i = 0; i < n; ++i) expect_same(serial, i, reversed, n - 1 - i);
}

// Frames of recorded trajectories: recording changes no result of any trajectory; frame
// f of a trajectory is the state a run of f * every steps ends in (when it is still
// running then); no frame is written past the buffer of a slot.
TEST_F(Trajectories, RecordedFramesAreTheStatesAlongTheTrajectoryAndChangeNothing)
{
    const std::size_t n = 200;
    vantor::TrajectorySettings s = settings_;
    s.max_time = 30.0;
    s.threads = 3;
    Batch plain = incoming(n);
    run(plain, s);

    const long long every = 7;
    const std::size_t steps = 300, frames = steps / every + 1, slots = 3;
    const std::size_t recorded[slots] = {199, 0, 131};  // slot k records trajectory recorded[k]
    std::vector<int> slot(n, -1);
    for (std::size_t k = 0; k < slots; ++k) slot[recorded[k]] = static_cast<int>(k);
    for (std::size_t capacity : {frames, std::size_t{5}}) {
        const double sentinel = -12345.0;
        std::vector<double> fx(slots * capacity * 6 + 6, sentinel), fv(slots * capacity * 6 + 6, sentinel),
            fe(slots * capacity + 1, sentinel);
        std::vector<int> count(slots, 0);
        Batch b = incoming(n);
        vantor::TrajectoryArrays arrays = b.arrays();
        arrays.record_slot = slot.data();
        arrays.record_every = every;
        arrays.record_frames = capacity;
        arrays.frame_xyz = fx.data();
        arrays.frame_velocity = fv.data();
        arrays.frame_energy = fe.data();
        arrays.frame_count = count.data();
        vantor::integrate_trajectories(*pes_, n, s, arrays);
        for (std::size_t i = 0; i < n; ++i) expect_same(plain, i, b, i);
        EXPECT_EQ(fx.back(), sentinel);
        EXPECT_EQ(fv.back(), sentinel);
        EXPECT_EQ(fe.back(), sentinel);
        const Batch start = incoming(n);
        std::size_t compared = 0;
        for (std::size_t k = 0; k < slots; ++k) {
            const std::size_t i = recorded[k];
            // a trajectory that scattered or was trapped at its last step writes that step's
            // frame; one that ended within a step (dissociated, left the data) does not
            const long long ran = std::llround(plain.time[i] / s.dt);
            const bool whole_step = plain.outcome[i] == static_cast<int>(TrajectoryOutcome::trapped) ||
                                    plain.outcome[i] == static_cast<int>(TrajectoryOutcome::scattered);
            const std::size_t written = static_cast<std::size_t>((whole_step ? ran : ran - 1) / every + 1);
            EXPECT_EQ(static_cast<std::size_t>(count[k]), std::min(capacity, written));
            EXPECT_EQ(std::memcmp(&fx[6 * k * capacity], &start.xyz[6 * i], 6 * sizeof(double)), 0);
            for (std::size_t f = 1; f < static_cast<std::size_t>(count[k]); ++f) {
                // the same trajectory alone, stopped (trapped) after f * every steps
                Batch alone(1);
                std::memcpy(alone.xyz.data(), &start.xyz[6 * i], 6 * sizeof(double));
                std::memcpy(alone.velocity.data(), &start.velocity[6 * i], 6 * sizeof(double));
                vantor::TrajectorySettings short_run = s;
                short_run.max_time = static_cast<double>(f * every) * s.dt;
                run(alone, short_run);
                if (alone.outcome[0] != static_cast<int>(TrajectoryOutcome::trapped)) continue;
                const std::size_t at = k * capacity + f;
                EXPECT_EQ(std::memcmp(&fx[6 * at], alone.xyz.data(), 6 * sizeof(double)), 0) << k << " " << f;
                EXPECT_EQ(std::memcmp(&fv[6 * at], alone.velocity.data(), 6 * sizeof(double)), 0) << k << " " << f;
                EXPECT_TRUE(std::isfinite(fe[at]));
                ++compared;
            }
        }
        EXPECT_GE(compared, capacity == frames ? 60u : 9u);
    }
    Batch b = incoming(2);
    vantor::TrajectoryArrays arrays = b.arrays();
    arrays.record_slot = slot.data();
    arrays.record_every = 0;
    EXPECT_THROW(vantor::integrate_trajectories(*pes_, 2, s, arrays), vantor::Error);
}

TEST_F(Trajectories, LanesThreadsAndBatchSizesDoNotChangeATrajectory)
{
    // Each thread keeps its lanes full, taking new trajectories as others end,
    // so a trajectory shares its steps with ever other neighbours and starts at
    // another step of its thread: the same bits for every lane count (1: one
    // at a time), thread count and batch size, and a batch that is a part of
    // another gives that part's results.
    vantor::TrajectorySettings s = settings_;
    s.max_time = 20.0;
    const std::size_t n = 150;
    const Batch start = varied(n);
    Batch reference = start;
    vantor::integrate_trajectories(*pes_, n, s, reference.arrays(), 1);
    struct Case {
        int threads;
        std::size_t lanes;  // 0: sized by the engine
    };
    for (const Case c : {Case{1, 0}, Case{1, 7}, Case{2, 0}, Case{2, 16}, Case{3, 0}, Case{3, 5}, Case{7, 0},
                         Case{7, 128}, Case{7, 1024}}) {
        Batch b = start;
        vantor::TrajectorySettings st = s;
        st.threads = c.threads;
        vantor::integrate_trajectories(*pes_, n, st, b.arrays(), c.lanes);
        for (std::size_t i = 0; i < n; ++i) expect_same(reference, i, b, i);
        if (::testing::Test::HasFailure()) FAIL() << "threads " << c.threads << " lanes " << c.lanes;
    }
    // Parts of the batch on their own (offsets and sizes that leave lanes idle).
    for (const std::size_t begin : {0u, 37u, 120u}) {
        for (const std::size_t count : {1u, 13u, 30u}) {
            Batch part(count);
            std::memcpy(part.xyz.data(), &start.xyz[6 * begin], 6 * count * sizeof(double));
            std::memcpy(part.velocity.data(), &start.velocity[6 * begin], 6 * count * sizeof(double));
            vantor::TrajectorySettings st = s;
            st.threads = 3;
            run(part, st);
            for (std::size_t i = 0; i < count; ++i) expect_same(reference, begin + i, part, i);
            if (::testing::Test::HasFailure()) FAIL() << "begin " << begin << " count " << count;
        }
    }
    // The trajectories of this batch end at many different times.
    std::vector<double> ends(reference.time);
    std::sort(ends.begin(), ends.end());
    EXPECT_GT(std::unique(ends.begin(), ends.end()) - ends.begin(), 20);
    EXPECT_TRUE(std::count(reference.outcome.begin(), reference.outcome.end(),
                           static_cast<int>(TrajectoryOutcome::dissociated)) > 20 &&
                std::count(reference.outcome.begin(), reference.outcome.end(),
                           static_cast<int>(TrajectoryOutcome::scattered)) > 20);
}

TEST_F(Trajectories, BadTrajectoriesEndAloneAndTheOthersRunOn)
{
    const std::size_t n = 40;
    Batch clean = incoming(n);
    run(clean, settings_);
    Batch b = incoming(n);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Index 6 * 3 + 1 is the y velocity of the first atom of trajectory 3. Each defect is confined
    // to one trajectory, so a change elsewhere means it has spread to a neighbour.
    b.velocity[6 * 3 + 1] = nan;                                      // non-finite velocity
    std::memcpy(&b.xyz[6 * 5 + 3], &b.xyz[6 * 5], 3 * sizeof(double));  // coinciding atoms
    b.xyz[6 * 9 + 2] = b.xyz[6 * 9 + 5] = 1.0 * bohr;                  // below the data
    b.xyz[6 * 11 + 0] = std::numeric_limits<double>::infinity();       // non-finite position
    run(b, settings_);
    EXPECT_EQ(b.outcome[3], static_cast<int>(TrajectoryOutcome::failed));
    EXPECT_EQ(b.outcome[5], static_cast<int>(TrajectoryOutcome::failed));
    EXPECT_EQ(b.outcome[9], static_cast<int>(TrajectoryOutcome::left_data));
    EXPECT_EQ(b.outcome[11], static_cast<int>(TrajectoryOutcome::failed));
    // A zero time shows that these trajectories end at their starting point, before a step is
    // taken.
    for (std::size_t i : {3u, 5u, 9u, 11u}) EXPECT_EQ(b.time[i], 0.0);
    for (std::size_t i = 0; i < n; ++i)
        if (i != 3 && i != 5 && i != 9 && i != 11) expect_same(clean, i, b, i);
}

TEST_F(Trajectories, EveryOutcomeClassIsReached)
{
    vantor::TrajectorySettings s = settings_;
    // Scattered: a molecule of the switch region moving up through the scattering height.
    Batch b = incoming(1);
    // Indices 2 and 5 are the z coordinates of the two atoms. The centre starts at 6.2 bohr and
    // rises at 0.02 angstrom per fs, so without forces it needs about 11 fs to reach 6.6 bohr.
    for (int k : {2, 5}) {
        b.xyz[k] -= 0.4 * bohr;
        b.velocity[k] = 0.02;
    }
    run(b, s);
    EXPECT_EQ(b.outcome[0], static_cast<int>(TrajectoryOutcome::scattered));
    EXPECT_EQ(b.bounces[0], 0);
    EXPECT_GT(0.5 * (b.xyz[2] + b.xyz[5]), s.z_scatter);
    EXPECT_GT(b.time[0], 0.0);

    Batch t = incoming(1);
    // Trapped is the outcome when the time limit arrives before another ending, here after 20 /
    // 0.1 = 200 steps. The tolerance on the time allows for rounding.
    s.max_time = 20.0;
    run(t, s);
    EXPECT_EQ(t.outcome[0], static_cast<int>(TrajectoryOutcome::trapped));
    EXPECT_NEAR(t.time[0], 20.0, 1e-9);

    Batch d = incoming(1);
    for (int k = 0; k < 3; ++k) {  // both atoms flying apart along the bond
        const double axis = d.xyz[3 + k] - d.xyz[k];
        // Opposite changes along the bond leave the centre-of-mass motion alone. With a bond of
        // about 0.74 angstrom, each atom gains about 0.037 angstrom per fs.
        d.velocity[k] -= 0.05 * axis;
        d.velocity[3 + k] += 0.05 * axis;
    }
    // s carries over from the previous case, so the limit of 20 must be raised for the atoms to
    // have time to separate; the last case then runs with 400 as well.
    s.max_time = 400.0;
    run(d, s);
    EXPECT_EQ(d.outcome[0], static_cast<int>(TrajectoryOutcome::dissociated));
    const double* p = &d.xyz[0];
    const double r = std::sqrt((p[3] - p[0]) * (p[3] - p[0]) + (p[4] - p[1]) * (p[4] - p[1]) +
                               (p[5] - p[2]) * (p[5] - p[2]));
    EXPECT_GT(r, s.r_dissociation);

    Batch l = incoming(1);
    // Both atoms at 0.2 angstrom per fs carry about 4.2 eV towards the surface, compared with 0.1
    // eV for the usual start.
    l.velocity[2] = l.velocity[5] = -0.2;  // far more energy than the wall holds
    run(l, s);
    EXPECT_EQ(l.outcome[0], static_cast<int>(TrajectoryOutcome::left_data));
    EXPECT_LT(0.5 * (l.xyz[2] + l.xyz[5]), 3.2 * bohr);
}

// A molecule above the scattering height moving away, with the normal kinetic energy
// e_normal (eV) and its bond at rest.
Batch leaving(const Batch& start, double e_normal)
{
    Batch b = start;
    const double speed = std::sqrt(2.0 * e_normal / (2.0 * mass_h * vantor::dynamics_constants().kinetic));
    for (int k = 0; k < 6; ++k) b.velocity[k] = k % 3 == 2 ? speed : 0.0;
    b.xyz[2] += 0.2 * bohr;
    b.xyz[5] += 0.2 * bohr;
    return b;
}

TEST_F(Trajectories, AFarFieldThatAttractsHoldsBackAMoleculeTooSlowToClimbIt)
{
    // The far field pulls by 0.44 eV between the scattering height and the top of the data.
    vantor_test::MoleculeDatasetModel model = vantor_test::molecule_model(3);
    model.far_scale = -1.0;
    const std::string folder = vantor_test::write_molecule_dataset(dir_, "attract", model);
    vantor::Vantor_moleculesurface_pes attract;
    vantor::setup_vantor_moleculesurface_pes(folder, attract);
    vantor::TrajectorySettings s = settings_;
    s.max_time = 150.0;
    Batch slow = leaving(incoming(1), 0.3), fast = leaving(incoming(1), 0.6);
    vantor::integrate_trajectories(attract, 1, s, slow.arrays());
    vantor::integrate_trajectories(attract, 1, s, fast.arrays());
    EXPECT_EQ(slow.outcome[0], static_cast<int>(TrajectoryOutcome::trapped));
    EXPECT_GE(slow.bounces[0], 1);  // it turned back in the far field
    EXPECT_EQ(fast.outcome[0], static_cast<int>(TrajectoryOutcome::scattered));
    // The repulsive far field of the usual model lets even a crawling molecule go.
    Batch crawl = leaving(incoming(1), 1e-4);
    run(crawl, s);
    EXPECT_EQ(crawl.outcome[0], static_cast<int>(TrajectoryOutcome::scattered));
    EXPECT_NEAR(crawl.time[0], s.dt, 1e-12);
}

TEST_F(Trajectories, EnergyErrorShrinksAsTheSquareOfTheStep)
{
    const std::size_t n = 20;
    double worst[2] = {0.0, 0.0};
    const double steps[2] = {0.2, 0.1};
    for (int k = 0; k < 2; ++k) {
        // The same seed for both steps gives identical starting molecules, so the errors differ
        // only through dt.
        Batch b = incoming(n, 11);
        vantor::TrajectorySettings s = settings_;
        s.dt = steps[k];
        run(b, s);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(std::isfinite(b.start[i]));
            worst[k] = std::max(worst[k], b.error[i]);
        }
    }
    ASSERT_GT(worst[1], 0.0);
    // Halving the step should divide a second-order error by about 2^2 = 4; the limits 3 and 5.5
    // leave room around that.
    const double ratio = worst[0] / worst[1];
    EXPECT_GT(ratio, 3.0);
    EXPECT_LT(ratio, 5.5);
}

TEST_F(Trajectories, AnEnergyErrorPastTheBoundFailsOnlyThatTrajectory)
{
    const std::size_t n = 40;
    vantor::TrajectorySettings s = settings_;
    s.dt = 1.0;  // ten times the step of the other tests: errors of meV
    Batch free = incoming(n, 5);
    run(free, s);
    std::vector<double> errors = free.error;
    std::sort(errors.begin(), errors.end());
    s.max_energy_error = errors[n / 2];  // half of the batch passes it
    Batch bound = incoming(n, 5);
    run(bound, s);
    std::size_t failed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_NE(free.outcome[i], static_cast<int>(TrajectoryOutcome::failed));
        if (free.error[i] > s.max_energy_error) {
            ++failed;
            EXPECT_EQ(bound.outcome[i], static_cast<int>(TrajectoryOutcome::failed));
            EXPECT_GT(bound.error[i], s.max_energy_error);
            EXPECT_LE(bound.time[i], free.time[i]);
        } else {
            expect_same(free, i, bound, i);
        }
    }
    EXPECT_GT(failed, 10u);
    EXPECT_LT(failed, 30u);
}

TEST_F(Trajectories, SettingsThatCannotRunAreRefused)
{
    Batch b = incoming(2);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto refused = [&](auto change) {
        vantor::TrajectorySettings s = settings_;
        change(s);
        EXPECT_THROW(run(b, s), vantor::Error);
    };
    refused([](vantor::TrajectorySettings& s) { s.dt = 0.0; });
    refused([&](vantor::TrajectorySettings& s) { s.dt = nan; });
    refused([](vantor::TrajectorySettings& s) { s.mass_a = -1.0; });
    refused([](vantor::TrajectorySettings& s) { s.max_time = std::numeric_limits<double>::infinity(); });
    refused([](vantor::TrajectorySettings& s) { s.r_dissociation = 0.0; });
    refused([&](vantor::TrajectorySettings& s) { s.z_scatter = nan; });
    refused([](vantor::TrajectorySettings& s) { s.max_energy_error = 0.0; });
    refused([&](vantor::TrajectorySettings& s) { s.max_energy_error = nan; });
    vantor::Vantor_moleculesurface_pes empty;
    EXPECT_THROW(vantor::integrate_trajectories(empty, b.size(), settings_, b.arrays()), vantor::Error);
}

TEST(DynamicsConstants, ComeFromTheUnitTable)
{
    const vantor::DynamicsConstants c = vantor::dynamics_constants();
    EXPECT_NEAR(c.hbar, 0.6582119569, 2e-6);      // eV fs
    // The fixture uses this factor to turn an energy into a starting speed. The tolerance amounts
    // to about one part in 100000.
    EXPECT_NEAR(c.kinetic, 103.642697, 1e-3);     // eV per u angstrom^2 / fs^2
}

}  // namespace
