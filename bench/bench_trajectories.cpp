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
#include "test_molecule_writer.h"

#include "dynamics/Vantor_Trajectories.h"
#include "wrapper/Vantor_Batch.h"
#include "vantor/Vantor_Wrapper.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

int main(int argc, char** argv)
{
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const double max_time = argc > 2 ? std::atof(argv[2]) : 40.0;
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
    vantor::TrajectoryArrays arrays{xyz.data(), velocity.data(), outcome.data(), time.data(),
                                    bounces.data(), start.data(), error.data()};
    const auto t0 = std::chrono::steady_clock::now();
    vantor::integrate_trajectories(*pes, n, s, arrays);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double steps = 0.0;
    for (std::size_t i = 0; i < n; ++i) steps += std::round(time[i] / s.dt);
    std::printf("%zu trajectories, %.0f steps, %.1f ns per step\n", n, steps, seconds / steps * 1e9);
    return 0;
}
