// Instructions per trajectory-step of the velocity-Verlet batches against the
// batch evaluation they call, for callgrind:
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*integrate_trajectories*' \
//       --callgrind-out-file=qct.out bench_trajectories [trajectories, default 256] [max time fs, default 40]
//   callgrind_annotate --inclusive=yes qct.out | grep -E 'integrate_trajectories|evaluate_moleculesurface_batch'
//
// Writes a generated dataset (tests/cpp writers) and integrates molecules coming in
// from the switch region on one thread.  The inclusive count of
// integrate_trajectories over that of evaluate_moleculesurface_batch (called by it,
// on exactly the geometries the steps visit) is the cost of a step in units of one
// batch evaluation; the program prints the number of steps to divide by.  Under
// plain execution it prints ns per step as well.
//
// Thread scaling (plain execution):
//
//   bench_trajectories 2000 40 15 [rounds, default 5]
//
// integrates the trajectories on 1 and on N threads in alternating rounds (best
// of each), beside a pure-arithmetic control: run_chunked over one item per
// trajectory, each a chain of dependent multiply-adds calibrated to the mean
// cost of a trajectory, on the same pool and threads.  It prints both speed-ups
// and their ratio (trajectories / control: 1 is as good as the machine gives;
// on a busy machine both figures drop together).  Then the same for chosen lane
// counts per thread, and a check that every lane count gives the same bits.
#include "test_molecule_writer.h"

#include "dynamics/Vantor_Trajectories.h"
#include "wrapper/Vantor_Batch.h"
#include "vantor/Vantor_Wrapper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

// The control's item: steps dependent multiply-adds.
double chain(std::size_t i, long steps)
{
    double x = 1.0 + 1e-9 * static_cast<double>(i);
    for (long k = 0; k < steps; ++k) x = x * 0.9999999 + 1e-7;
    return x;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const double max_time = argc > 2 ? std::atof(argv[2]) : 40.0;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    vantor_test::TempDir dir;
    const std::string folder = vantor_test::write_molecule_dataset(dir, "mol", vantor_test::molecule_model(3));
    auto pes = std::make_unique<vantor::Vantor_moleculesurface_pes>();
    vantor::setup_vantor_moleculesurface_pes(folder, *pes);
    // Evaluated as the trajectory engine's callers (the PES objects, the C
    // interface) set their records up: the inline sine/cosine.
    vantor::set_object_evaluation(*pes);

    constexpr double bohr = 0.529177249;
    vantor::TrajectorySettings s;
    s.mass_a = s.mass_b = 1.00782503223;
    s.dt = 0.05;
    s.max_time = max_time;
    s.r_dissociation = 2.3 * bohr;
    s.z_scatter = 6.6 * bohr;
    s.threads = 1;
    std::vector<double> xyz(6 * n), velocity(6 * n), time(n), start(n), error(n);
    std::vector<int> outcome(n), bounces(n);
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double speed = std::sqrt(2.0 * 0.1 / (2.0 * s.mass_a * vantor::dynamics_constants().kinetic));
    for (std::size_t i = 0; i < n; ++i) {
        const double c[3] = {5.0 * bohr * u(gen), 5.0 * bohr * u(gen), 6.0 * bohr};
        const double ct = 2.0 * u(gen) - 1.0, st = std::sqrt(1.0 - ct * ct), phi = 6.283185307179586 * u(gen);
        const double d[3] = {0.7 * bohr * st * std::cos(phi), 0.7 * bohr * st * std::sin(phi), 0.7 * bohr * ct};
        for (int k = 0; k < 3; ++k) {
            xyz[6 * i + k] = c[k] - d[k];
            xyz[6 * i + 3 + k] = c[k] + d[k];
            velocity[6 * i + k] = velocity[6 * i + 3 + k] = k == 2 ? -speed : 0.0;
        }
    }
    const std::vector<double> xyz0 = xyz, velocity0 = velocity;
    vantor::TrajectoryArrays arrays{xyz.data(), velocity.data(), outcome.data(), time.data(),
                                    bounces.data(), start.data(), error.data()};
    // One run from the same start on t threads (lanes: 0, sized by the engine); seconds.
    auto integrate = [&](int t, std::size_t lanes) {
        xyz = xyz0;
        velocity = velocity0;
        vantor::TrajectorySettings st = s;
        st.threads = t;
        const auto t0 = Clock::now();
        vantor::integrate_trajectories(*pes, n, st, arrays, lanes);
        return seconds_since(t0);
    };
    const double seconds = integrate(1, 0);
    double steps = 0.0;
    for (std::size_t i = 0; i < n; ++i) steps += std::round(time[i] / s.dt);
    std::printf("%zu trajectories, %.0f steps, %.1f ns per step\n", n, steps, seconds / steps * 1e9);
    if (threads <= 1) return 0;

    std::printf("load average at start: %s\n", load_average().c_str());
    std::vector<double> sink(n);
    long control_steps = 1000;
    auto control = [&](int t) {
        const auto t0 = Clock::now();
        vantor::run_chunked(n, t, [&](std::size_t i) {
            sink[i] = chain(i, control_steps);
            return false;
        });
        return seconds_since(t0);
    };
    // Calibrated to the one-thread time of the trajectories.
    control_steps = std::max(1L, static_cast<long>(control_steps * seconds / control(1)));
    const std::vector<double> reference_xyz = xyz;
    const std::vector<int> reference_outcome = outcome;
    auto scaling = [&](std::size_t lanes) {
        double best[4] = {1e300, 1e300, 1e300, 1e300};  // trajectories 1, N; control 1, N
        for (int r = 0; r < rounds; ++r) {
            best[0] = std::min(best[0], integrate(1, lanes));
            best[1] = std::min(best[1], integrate(threads, lanes));
            best[2] = std::min(best[2], control(1));
            best[3] = std::min(best[3], control(threads));
        }
        const bool same = std::memcmp(xyz.data(), reference_xyz.data(), xyz.size() * sizeof(double)) == 0 &&
                          outcome == reference_outcome;
        const double traj = best[0] / best[1], ctrl = best[2] / best[3];
        char label[32];
        std::snprintf(label, sizeof label, lanes == 0 ? "auto" : "%zu", lanes);
        std::printf("%6s  %10.1f %10.1f  %7.2f   %10.1f %10.1f  %7.2f   %6.2f   %s\n", label, best[0] * 1e3,
                    best[1] * 1e3, traj, best[2] * 1e3, best[3] * 1e3, ctrl, traj / ctrl,
                    same ? "same bits" : "BITS DIFFER");
    };
    std::printf("\n%zu trajectories on 1 and %d threads, best of %d alternating rounds (ms); control: %ld "
                "multiply-adds per item\n",
                n, threads, rounds, control_steps);
    std::printf(" lanes  traj 1 thr  traj %2d thr  speedup  ctrl 1 thr  ctrl %2d thr  speedup  traj/ctrl\n", threads,
                threads);
    for (std::size_t lanes : {std::size_t{0}, std::size_t{16}, std::size_t{64}, std::size_t{128}}) scaling(lanes);
    std::printf("load average at end: %s\n", load_average().c_str());
    return 0;
}
