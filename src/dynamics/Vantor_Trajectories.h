// Classical trajectories of a diatomic molecule on a molecule-surface PES:
// velocity-Verlet integration of a whole batch at once on the batch evaluator.
//
// Units are those of the Python surface: positions in angstrom, velocities in
// angstrom per femtosecond, time in femtoseconds, masses in unified atomic mass
// units, energies in eV.  The conversion factors come from the library's unit
// table (dynamics_constants), so every layer uses the same numbers.
//
// Each trajectory runs until its own outcome:
//   dissociated  the bond is longer than r_dissociation;
//   scattered    the centre of mass is above z_scatter and moving away, with the
//                normal energy to climb whatever the far field still rises above it;
//   trapped      neither, when the maximum time is reached;
//   left_data    a geometry outside the data (e.g. below the lowest height);
//   failed       a non-finite position, velocity, energy or gradient, coinciding
//                atoms, an evaluation that threw, or a total energy that strayed from
//                its start by more than max_energy_error (the trajectory ends there).
// A trajectory that fails never stops the others.
#pragma once

#include "dynamics/Vantor_Bath.h"
#include "vantor/Vantor_General.h"

#include <cstddef>
#include <limits>

namespace vantor {

enum class TrajectoryOutcome : int {
    dissociated = 0,
    scattered = 1,
    trapped = 2,
    left_data = 3,
    failed = 4,
};

// The outcomes by code with the names the Python layer gives them (exported as
// _facts["outcomes"]); row k holds the outcome of code k.
struct TrajectoryOutcomeName {
    TrajectoryOutcome outcome;
    const char* name;
};
inline constexpr TrajectoryOutcomeName trajectory_outcome_table[] = {
    {TrajectoryOutcome::dissociated, "dissociated"},
    {TrajectoryOutcome::scattered, "scattered"},
    {TrajectoryOutcome::trapped, "trapped"},
    {TrajectoryOutcome::left_data, "left_data"},
    {TrajectoryOutcome::failed, "failed"},
};
inline constexpr int trajectory_outcome_count =
    static_cast<int>(sizeof(trajectory_outcome_table) / sizeof(trajectory_outcome_table[0]));

constexpr bool trajectory_outcomes_in_code_order()
{
    for (int k = 0; k < trajectory_outcome_count; ++k)
        if (static_cast<int>(trajectory_outcome_table[k].outcome) != k) return false;
    return true;
}
static_assert(trajectory_outcomes_in_code_order(), "row k of trajectory_outcome_table holds the outcome of code k");

// Conversion factors of the dynamics units, from the unit table.
struct DynamicsConstants {
    double hbar = 0.0;     // reduced Planck constant in eV fs
    double kinetic = 0.0;  // eV in one u angstrom^2 / fs^2 (kinetic energy = kinetic * m v^2 / 2)
};
DynamicsConstants dynamics_constants();

struct TrajectorySettings {
    double mass_a = 1.0;            // u
    double mass_b = 1.0;            // u
    double dt = 0.1;                // fs
    double max_time = 1000.0;       // fs
    double r_dissociation = 2.5;    // angstrom
    double z_scatter = 0.0;         // angstrom
    double max_energy_error = std::numeric_limits<double>::infinity();  // eV: beyond it, failed
    int threads = 1;                // worker threads: the library's thread count (0: every processor)
    // The surface oscillator and electronic friction (Vantor_Bath.h); nullptr or
    // nothing active: the frozen surface, integrated exactly as without it.  With a
    // bath max_energy_error bounds the total energy (molecule and oscillator) minus
    // the energy the baths did on them, and energy_error reports that quantity.
    const BathSettings* bath = nullptr;
};

// Arrays of n trajectories, owned by the caller.  xyz and velocity (6 numbers per
// trajectory: xA, yA, zA, xB, yB, zB) hold the start on entry and the end on
// return.  The end is the last full step, except for a dissociated trajectory
// (the positions at which the bond was found too long, with the velocities of
// the half kick before them) and one that left the data or failed (the last
// positions and velocities reached).
struct TrajectoryArrays {
    double* xyz = nullptr;           // n * 6, angstrom
    double* velocity = nullptr;      // n * 6, angstrom / fs
    int* outcome = nullptr;          // n, TrajectoryOutcome
    double* time = nullptr;          // n, fs
    int* bounces = nullptr;          // n, turning points of the centre's height
    double* energy_start = nullptr;  // n, total energy at the start, eV (NaN when not computed)
    double* energy_error = nullptr;  // n, largest |E(t) - E(0)|, eV

    // Optional recording of chosen trajectories (record_slot null: none).  Trajectory i
    // with record_slot[i] = s >= 0 writes frame f of slot s at its start (f = 0) and then
    // every record_every steps while it runs, until record_frames frames are written:
    // positions and velocities (6 numbers each) at 6 * (s * record_frames + f) of
    // frame_xyz and frame_velocity, the potential energy (eV) at s * record_frames + f of
    // frame_energy; frame_count[s] is the number of frames written.  The caller owns the
    // buffers (slots * record_frames * 13 numbers: the bound of the memory); recording
    // changes no result.
    const int* record_slot = nullptr;  // n: the slot of each trajectory, -1 for none
    long long record_every = 1;        // steps between two frames, at least 1
    std::size_t record_frames = 0;     // frames per slot
    double* frame_xyz = nullptr;       // slots * record_frames * 6, angstrom
    double* frame_velocity = nullptr;  // slots * record_frames * 6, angstrom / fs
    double* frame_energy = nullptr;    // slots * record_frames, eV
    int* frame_count = nullptr;        // slots, set to 0 by the caller
};

// Integrates the n trajectories with velocity Verlet.  Throws Error for settings
// that cannot run (a record not set up, non-positive masses or time step, a
// non-finite limit); never for a single trajectory.  The result of a trajectory
// does not depend on n, on its place in the batch or on the thread count.
void integrate_trajectories(const Vantor_moleculesurface_pes& pes, std::size_t n, const TrajectorySettings& settings,
                            const TrajectoryArrays& arrays);

// The same with a chosen number of trajectories that each thread integrates
// together (its lanes, at most most_lanes_per_thread; 0: sized from n and the
// thread count), for tests and benchmarks: the results never depend on it.
inline constexpr std::size_t most_lanes_per_thread = 1024;
void integrate_trajectories(const Vantor_moleculesurface_pes& pes, std::size_t n, const TrajectorySettings& settings,
                            const TrajectoryArrays& arrays, std::size_t lanes_per_thread);

}  // namespace vantor
