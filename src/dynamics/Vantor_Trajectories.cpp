#include "dynamics/Vantor_Trajectories.h"

#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_Spline.h"
#include "vantor/Vantor_UnitConversion.h"
#include "wrapper/Vantor_Batch.h"
#include "wrapper/Vantor_ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace vantor {

namespace {

// Unit codes of the dynamics units, looked up in the unit table by name.
constexpr int angstrom_code = unit_code_of("length", "angstrom");
constexpr int ev_code = unit_code_of("energy", "eV");
constexpr int amu_code = unit_code_of("mass", "u");
constexpr int femtosecond_code = unit_code_of("time", "fs");
static_assert(angstrom_code >= 0 && ev_code >= 0 && amu_code >= 0 && femtosecond_code >= 0,
              "the dynamics units are rows of unit_table");
constexpr Units dynamics_units{angstrom_code, ev_code, amu_code, femtosecond_code};

// Trajectories integrated together by one thread (its lanes): one batch
// evaluation per step covers them.  At most max_lanes, small enough for the
// state to stay in the first-level caches; at least min_lanes: the per-call
// cost of the batch evaluator and of the step loop is small even then (8 lanes
// take 0.6 % more instructions per trajectory-step than 128).  In between, a
// sixteenth of each thread's share of the trajectories: the trajectories a
// thread takes last run to their end at the pace of all its lanes, so once
// none is left to take, the threads need some half their lanes times the
// longest trajectory to finish (with 2000 trajectories on 15 threads, 9 lanes
// leave some 3 % of the work to that end, 34 lanes 13 %).
constexpr std::size_t max_lanes = 128;
constexpr std::size_t min_lanes = 8;

std::size_t lanes_for(std::size_t n, std::size_t threads)
{
    const std::size_t share = (n + 16 * threads - 1) / (16 * threads);
    return std::clamp(share, min_lanes, max_lanes);
}

// What the evaluation of a geometry gave: the batch kernels' GeometryStatus, and
// one more for an evaluation that threw.
constexpr int evaluated = status_inside;
constexpr int outside_data = status_outside;
constexpr int evaluation_threw = 3;

bool finite6(const double* p)
{
    bool ok = true;
    for (int k = 0; k < 6; ++k) ok = ok && std::isfinite(p[k]);
    return ok;
}

double bond_length_squared(const double* p)
{
    const double dx = p[3] - p[0], dy = p[4] - p[1], dz = p[5] - p[2];
    return dx * dx + dy * dy + dz * dz;
}

// The state of the trajectories of one thread's lanes, compacted: the first
// `active` slots hold the trajectories still running; a finished one leaves its
// slot to the last, and new ones are appended.  Allocated once per worker.
struct Block {
    std::vector<double> x, v, g, e, e0, err;
    std::vector<std::size_t> index;
    std::vector<long long> steps;  // steps each trajectory has taken
    std::vector<int> bounces, sign, status;
    std::size_t active = 0;
    std::size_t lanes = 0;
    BathBlock bath;  // empty without a bath

    Block(std::size_t size, bool with_bath)
        : x(6 * size), v(6 * size), g(6 * size), e(size), e0(size), err(size), index(size), steps(size),
          bounces(size), sign(size), status(size), lanes(size), bath(with_bath ? size : 0)
    {
    }

    // Moves the trajectory in the last active slot into slot j.
    void remove(std::size_t j)
    {
        const std::size_t last = --active;
        if (j == last) return;
        std::copy_n(&x[6 * last], 6, &x[6 * j]);
        std::copy_n(&v[6 * last], 6, &v[6 * j]);
        std::copy_n(&g[6 * last], 6, &g[6 * j]);
        e[j] = e[last];
        e0[j] = e0[last];
        err[j] = err[last];
        index[j] = index[last];
        steps[j] = steps[last];
        bounces[j] = bounces[last];
        sign[j] = sign[last];
        status[j] = status[last];
        bath.move(last, j);
    }
};

// Whether a molecule above the scattering height, moving away, leaves for good.  Above
// the switch region the PES is the far field f(Z) of the centre's height plus the
// isolated molecule's potential, so the centre's normal motion is one-dimensional and
// conserves E_n + f(Z) (E_n its kinetic energy): the molecule leaves when E_n + f(Z)
// exceeds the highest f above it, and otherwise turns back in the far field.  The
// highest f above each of a fine set of heights (16 per interval of the far-field
// table) is tabulated once; where f falls with the height, as in a repulsive far field,
// the test is E_n > 0, i.e. every molecule moving away leaves.
class FarFieldEscape {
public:
    FarFieldEscape(const Vantor_moleculesurface_pes& pes, double z_scatter)
    {
        const Spline1d& ext = pes.gasphase.extrapolation;
        if (!ext.isallocated || ext.n < 2) return;
        const Units internal = internalunits;
        to_angstrom_ = convert_length_units_type(1.0, internal, dynamics_units);
        to_ev_ = convert_energy_units_type(1.0, internal, dynamics_units);
        lo_ = std::max(z_scatter, pes.gasphase.zswitchmax * to_angstrom_);
        top_ = ext.x[static_cast<std::size_t>(ext.n - 1)] * to_angstrom_;
        if (!(lo_ < top_)) return;
        const std::size_t count = 16 * static_cast<std::size_t>(ext.n - 1) + 1;
        step_ = (top_ - lo_) / static_cast<double>(count - 1);
        highest_.resize(count);
        for (std::size_t k = count; k-- > 0;) {
            const double f = far_field(pes, k + 1 == count ? top_ : lo_ + static_cast<double>(k) * step_);
            highest_[k] = k + 1 == count ? f : std::max(f, highest_[k + 1]);
        }
    }

    // Whether a centre at height z (above the scattering height) with the normal kinetic
    // energy e_normal (eV) leaves.
    bool leaves(const Vantor_moleculesurface_pes& pes, double z, double e_normal) const
    {
        if (highest_.empty() || !(z >= lo_) || z >= top_) return true;
        const std::size_t above = static_cast<std::size_t>((z - lo_) / step_) + 1;
        const double f = far_field(pes, z);
        const double barrier = above < highest_.size() ? std::max(f, highest_[above]) : f;
        return e_normal + f > barrier;
    }

private:
    double far_field(const Vantor_moleculesurface_pes& pes, double z) const
    {
        const Spline1d& ext = pes.gasphase.extrapolation;
        double f = 0.0, df = 0.0;
        splint(ext.x.data(), ext.y.data(), ext.y2.data(), ext.n, z / to_angstrom_, f, df);
        return f * to_ev_;
    }

    double to_angstrom_ = 1.0, to_ev_ = 1.0, lo_ = 0.0, top_ = 0.0, step_ = 1.0;
    std::vector<double> highest_;  // eV: the highest far field at or above each height
};

class Integrator {
public:
    Integrator(const Vantor_moleculesurface_pes& pes, const TrajectorySettings& s, const TrajectoryArrays& out)
        : pes_(pes), s_(s), out_(out), escape_(pes, s.z_scatter)
    {
        const DynamicsConstants c = dynamics_constants();
        kinetic_ = c.kinetic;
        inv_mass_[0] = 1.0 / (s.mass_a * c.kinetic);
        inv_mass_[1] = 1.0 / (s.mass_b * c.kinetic);
        total_mass_ = s.mass_a + s.mass_b;
        rd2_ = s.r_dissociation * s.r_dissociation;
        const double steps = std::ceil(s.max_time / s.dt * (1.0 - 1e-12));
        max_steps_ = steps < 1.0 ? 1 : static_cast<long long>(std::min(steps, 9e18));
        if (s.bath != nullptr && s.bath->active()) bath_.emplace(*s.bath, s.mass_a, s.mass_b, s.dt, c.kinetic);
    }

    bool has_bath() const { return bath_.has_value(); }

    // Puts trajectories [begin, end) into the free lanes of b and starts them
    // (the energy and gradient of their first positions); those that cannot
    // start end at time 0.
    void start(Block& b, std::size_t begin, std::size_t end) const
    {
        const std::size_t first = b.active;
        b.active += end - begin;
        for (std::size_t j = first; j < b.active; ++j) {
            const std::size_t i = begin + (j - first);
            b.index[j] = i;
            std::copy_n(out_.xyz + 6 * i, 6, &b.x[6 * j]);
            std::copy_n(out_.velocity + 6 * i, 6, &b.v[6 * j]);
            b.steps[j] = 0;
            b.bounces[j] = 0;
            b.err[j] = 0.0;
            b.e0[j] = std::numeric_limits<double>::quiet_NaN();
            b.sign[j] = sign_of(centre_vz(&b.v[6 * j]));
            if (bath_) bath_->start(b.bath, j, i);
        }
        // The start: geometries that cannot be evaluated end at time 0.
        for (std::size_t j = first; j < b.active;) {
            const double* p = &b.x[6 * j];
            if (!finite6(p) || !finite6(&b.v[6 * j]) || bond_length_squared(p) == 0.0)
                finish(b, j, TrajectoryOutcome::failed, 0.0);
            else
                ++j;
        }
        evaluate(b, first);
        for (std::size_t j = first; j < b.active;) {
            if (b.status[j] == outside_data) {
                finish(b, j, TrajectoryOutcome::left_data, 0.0);
                continue;
            }
            double total = b.e[j] + kinetic_energy(&b.v[6 * j]);
            if (bath_) {
                bath_->force(b.bath, j, &b.g[6 * j]);
                total += bath_->oscillator_energy(b.bath, j);
            }
            if (b.status[j] != evaluated || !finite6(&b.g[6 * j]) || !std::isfinite(total)) {
                finish(b, j, TrajectoryOutcome::failed, 0.0);
                continue;
            }
            b.e0[j] = total;
            record_frame(b, j);
            ++j;
        }
    }

    // Velocity-Verlet steps of every trajectory in b: one, or with
    // until_one_ends as many as it takes for one of them to end (and leave b).
    // A trajectory's time is its own count of steps (trajectories that started
    // later run beside it) times dt.
    void run_steps(Block& b, bool until_one_ends) const
    {
        const double dt = s_.dt;
        const double half = 0.5 * dt;
        const std::size_t running = b.active;
        do {
            // Half kick and drift.
            for (std::size_t j = 0; j < b.active; ++j) {
                ++b.steps[j];
                double* p = &b.x[6 * j];
                double* w = &b.v[6 * j];
                const double* f = &b.g[6 * j];
                if (bath_) {  // the bath's random numbers are keyed by the trajectory's own step
                    if (bath_->has_friction())
                        bath_->drift(b.bath, j, p, w, f);  // the rest below, once every slot has drifted
                    else
                        bath_->first_half(b.bath, j, b.steps[j], p, w, f);
                    continue;
                }
                for (int k = 0; k < 6; ++k) {
                    w[k] -= half * f[k] * inv_mass_[k / 3];
                    p[k] += dt * w[k];
                }
            }
            if (bath_ && bath_->has_friction())
                for (std::size_t j = 0; j < b.active; ++j)
                    bath_->langevin(b.bath, j, b.steps[j], &b.x[6 * j], &b.v[6 * j]);
            for (std::size_t j = 0; j < b.active;) {
                const double t = static_cast<double>(b.steps[j]) * dt;
                const double* p = &b.x[6 * j];
                const double r2 = bond_length_squared(p);
                if (!finite6(p) || !finite6(&b.v[6 * j]) || r2 == 0.0)
                    finish(b, j, TrajectoryOutcome::failed, t);
                else if (r2 > rd2_)
                    finish(b, j, TrajectoryOutcome::dissociated, t);
                else if (bath_ && b.bath.below[j])  // below the electron density's grid
                    finish(b, j, TrajectoryOutcome::left_data, t);
                else
                    ++j;
            }
            if (b.active == 0) break;
            evaluate(b);
            // Second half kick, energy, turning points, the recorded frames and the outcomes.
            for (std::size_t j = 0; j < b.active;) {
                const long long step = b.steps[j];
                const double t = static_cast<double>(step) * dt;
                if (b.status[j] == outside_data) {
                    finish(b, j, TrajectoryOutcome::left_data, t);
                    continue;
                }
                const double* f = &b.g[6 * j];
                if (b.status[j] != evaluated || !std::isfinite(b.e[j]) || !finite6(f)) {
                    finish(b, j, TrajectoryOutcome::failed, t);
                    continue;
                }
                double* w = &b.v[6 * j];
                for (int k = 0; k < 6; ++k) w[k] -= half * f[k] * inv_mass_[k / 3];
                double total = b.e[j] + kinetic_energy(w);
                if (bath_) {
                    bath_->second_half(b.bath, j, f);
                    total += bath_->oscillator_energy(b.bath, j) - bath_->exchanged(b.bath, j);
                }
                if (!std::isfinite(total)) {
                    finish(b, j, TrajectoryOutcome::failed, t);
                    continue;
                }
                b.err[j] = std::max(b.err[j], std::abs(total - b.e0[j]));
                if (b.err[j] > s_.max_energy_error) {  // NaN and infinity never do
                    finish(b, j, TrajectoryOutcome::failed, t);
                    continue;
                }
                if (out_.record_slot != nullptr && step % out_.record_every == 0) record_frame(b, j);
                const double vz = centre_vz(w);
                const int sign = sign_of(vz);
                if (sign != 0) {
                    if (b.sign[j] != 0 && sign != b.sign[j]) ++b.bounces[j];
                    b.sign[j] = sign;
                }
                if (vz > 0.0 && centre_z(&b.x[6 * j]) > s_.z_scatter &&
                    escape_.leaves(pes_, centre_z(&b.x[6 * j]), 0.5 * kinetic_ * total_mass_ * vz * vz))
                    finish(b, j, TrajectoryOutcome::scattered, t);
                else if (step >= max_steps_)
                    finish(b, j, TrajectoryOutcome::trapped, t);
                else
                    ++j;
            }
        } while (until_one_ends && b.active == running);
    }

private:
    static int sign_of(double value) { return value > 0.0 ? 1 : (value < 0.0 ? -1 : 0); }

    double centre_vz(const double* w) const { return (s_.mass_a * w[2] + s_.mass_b * w[5]) / total_mass_; }
    double centre_z(const double* p) const { return (s_.mass_a * p[2] + s_.mass_b * p[5]) / total_mass_; }

    double kinetic_energy(const double* w) const
    {
        const double a = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
        const double b = w[3] * w[3] + w[4] * w[4] + w[5] * w[5];
        return 0.5 * kinetic_ * (s_.mass_a * a + s_.mass_b * b);
    }

    // Energies and gradients of the active trajectories from slot first on;
    // b.status tells which geometries lay outside the data, were unusable
    // (status_unusable) or made the evaluation throw.
    void evaluate(Block& b, std::size_t first = 0) const
    {
        if (b.active <= first) return;
        const std::size_t m = b.active - first;
        // with a surface oscillator, the atoms relative to it (valid from slot first on)
        const double* at = bath_ ? bath_->relative(b.bath, b.x.data(), first, b.active) : b.x.data();
        try {
            evaluate_moleculesurface_batch(pes_, at + 6 * first, m, &b.e[first], &b.g[6 * first], dynamics_units,
                                           OutsidePolicy::nan, 1, nullptr, &b.status[first]);
        } catch (...) {
            // A geometry made the batch throw: evaluate one by one, so that only
            // the trajectories whose geometry throws fail.
            for (std::size_t j = first; j < b.active; ++j) {
                try {
                    evaluate_moleculesurface_batch(pes_, at + 6 * j, 1, &b.e[j], &b.g[6 * j], dynamics_units,
                                                   OutsidePolicy::nan, 1, nullptr, &b.status[j]);
                } catch (...) {
                    b.status[j] = evaluation_threw;
                }
            }
        }
    }

    // Writes a frame of the trajectory in slot j when it is recorded and has room left.
    void record_frame(const Block& b, std::size_t j) const
    {
        if (out_.record_slot == nullptr) return;
        const int slot = out_.record_slot[b.index[j]];
        if (slot < 0) return;
        const std::size_t s = static_cast<std::size_t>(slot);
        const std::size_t f = static_cast<std::size_t>(out_.frame_count[s]);
        if (f >= out_.record_frames) return;
        const std::size_t at = s * out_.record_frames + f;
        std::copy_n(&b.x[6 * j], 6, out_.frame_xyz + 6 * at);
        std::copy_n(&b.v[6 * j], 6, out_.frame_velocity + 6 * at);
        out_.frame_energy[at] = b.e[j];
        out_.frame_count[s] = static_cast<int>(f + 1);
    }

    // Writes the result of the trajectory in slot j and removes it from the block.
    void finish(Block& b, std::size_t j, TrajectoryOutcome outcome, double t) const
    {
        const std::size_t i = b.index[j];
        std::copy_n(&b.x[6 * j], 6, out_.xyz + 6 * i);
        std::copy_n(&b.v[6 * j], 6, out_.velocity + 6 * i);
        out_.outcome[i] = static_cast<int>(outcome);
        out_.time[i] = t;
        out_.bounces[i] = b.bounces[j];
        out_.energy_start[i] = b.e0[j];
        out_.energy_error[i] = b.err[j];
        if (bath_) bath_->record(b.bath, j, i);
        b.remove(j);
    }

    const Vantor_moleculesurface_pes& pes_;
    const TrajectorySettings& s_;
    const TrajectoryArrays& out_;
    const FarFieldEscape escape_;
    double kinetic_ = 1.0;
    double inv_mass_[2] = {1.0, 1.0};
    double total_mass_ = 2.0;
    double rd2_ = 0.0;
    long long max_steps_ = 1;
    std::optional<Bath> bath_;
};

void check_settings(const TrajectorySettings& s)
{
    if (!(s.mass_a > 0.0) || !(s.mass_b > 0.0) || !std::isfinite(s.mass_a) || !std::isfinite(s.mass_b))
        fail("Trajectories: the masses must be positive and finite");
    if (!(s.dt > 0.0) || !std::isfinite(s.dt)) fail("Trajectories: the time step must be positive and finite");
    if (!(s.max_time > 0.0) || !std::isfinite(s.max_time))
        fail("Trajectories: the maximum time must be positive and finite");
    if (!(s.r_dissociation > 0.0) || !std::isfinite(s.r_dissociation))
        fail("Trajectories: the dissociation bond length must be positive and finite");
    if (!std::isfinite(s.z_scatter)) fail("Trajectories: the scattering height must be finite");
    if (!(s.max_energy_error > 0.0))
        fail("Trajectories: the bound of the energy error must be positive (infinity: no bound)");
}

}  // namespace

DynamicsConstants dynamics_constants()
{
    // Atomic units: hbar = 1 hartree * (atomic unit of time); a kinetic energy
    // m v^2 / 2 in electron masses and bohr per atomic time unit is in hartree.
    const double ev = unit_output_factor(ev_code);
    const double fs = unit_output_factor(femtosecond_code);
    const double amu = unit_output_factor(amu_code);
    const double angstrom = unit_output_factor(angstrom_code);
    DynamicsConstants c;
    c.hbar = ev * fs;
    const double velocity = fs / angstrom;  // (bohr / atomic time) in one angstrom / fs
    c.kinetic = ev / amu * velocity * velocity;
    return c;
}

void integrate_trajectories(const Vantor_moleculesurface_pes& pes, std::size_t n, const TrajectorySettings& settings,
                            const TrajectoryArrays& arrays)
{
    integrate_trajectories(pes, n, settings, arrays, 0);
}

void integrate_trajectories(const Vantor_moleculesurface_pes& pes, std::size_t n, const TrajectorySettings& settings,
                            const TrajectoryArrays& arrays, std::size_t lanes_per_thread)
{
    if (!pes.is_set_up()) fail("The PES is not set up");
    check_settings(settings);
    if (arrays.record_slot != nullptr && arrays.record_every < 1)
        fail("Trajectories: frames are recorded every record_every steps, at least 1");
    if (n == 0) return;
    const Integrator integrator(pes, settings, arrays);
    const std::size_t workers = std::min<std::size_t>(
        (n + min_lanes - 1) / min_lanes, static_cast<std::size_t>(resolve_thread_count(settings.threads)));
    const std::size_t lanes =
        lanes_per_thread != 0 ? std::min(lanes_per_thread, most_lanes_per_thread) : lanes_for(n, workers);
    // Every participant allocates its lanes once and keeps them full: whenever
    // lanes are free it takes new trajectories from the shared counter (the next
    // indices in order), at most a thread's share of those left, so that the
    // last ones spread over the threads; then it runs one step, or, with every
    // lane busy or no trajectory left, steps until one ends.  A trajectory's
    // arithmetic does not depend on which thread runs it, on its lane or on the
    // trajectories beside it.
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    auto task = [&](std::size_t) {
        try {
            Block block(lanes, integrator.has_bath());
            for (;;) {
                const std::size_t free = block.lanes - block.active;
                std::size_t begin = next.load(std::memory_order_relaxed);
                while (free > 0 && begin < n) {
                    const std::size_t count = std::min(free, (n - begin + workers - 1) / workers);
                    if (next.compare_exchange_weak(begin, begin + count, std::memory_order_relaxed)) {
                        integrator.start(block, begin, begin + count);
                        break;
                    }
                }
                if (block.active == 0) {
                    if (next.load(std::memory_order_relaxed) >= n) break;
                    continue;  // every trajectory taken ended at its start
                }
                integrator.run_steps(block, block.active == block.lanes || next.load(std::memory_order_relaxed) >= n);
            }
        } catch (...) {
            next.store(n);
            const std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    run_on_pool(workers, PoolTask(task));
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vantor
