#include "wrapper/Vantor_Batch.h"

#include "vantor/Vantor_Wrapper.h"
#include "vantor/Vantor_UnitConversion.h"
#include "vantor/Vantor_Error.h"
#include "wrapper/Vantor_Symmetries.h"
#include "wrapper/Vantor_ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <exception>
#include <limits>
#include <thread>
#include <mutex>

#if defined(__linux__)
#include <sched.h>
#endif

namespace vantor {

namespace {

constexpr std::size_t npos = BatchResult::npos;

// How a batch is shared out, sized from its work.  Measured on a 15-core x86-64
// virtual machine (generated C3v datasets, one thread): a molecule takes about
// 400 ns, an atom about 120 ns; a worker that polls joins a job within a
// microsecond or so, while waking a sleeping one costs the waker 10-30 us of
// system call and the sleeper 20-40 us before it runs (starting one, 30 us).
// So a helper joins for a share of at least some 5 us of work, and sleepers
// are woken (workers started) only for a batch of at least some 100 us on one
// thread, where the one system call of its caller is paid back by the helpers
// it brings (256 molecules on 4 threads took 0.4 to 0.6 of their one-thread
// time with every worker asleep); a shorter batch takes the workers that are
// polling, if any, and otherwise runs on the calling thread alone.
struct BatchWork {
    std::size_t per_helper;  // geometries per thread, at least
    std::size_t to_wake;     // geometries for which sleepers are woken
};
constexpr BatchWork molecule_work{12, 256};
constexpr BatchWork atom_work{40, 1024};

struct Split {
    int threads;
    PoolWake wake;
};

// The threads of a batch of n geometries on at most workers threads (the
// caller's alone when the work is too small to share).
Split split_batch(std::size_t n, int workers, const BatchWork& work)
{
    const std::size_t most = std::max<std::size_t>(1, n / work.per_helper);
    const int threads = workers < 1 ? 1 : static_cast<int>(std::min<std::size_t>(most, static_cast<std::size_t>(workers)));
    return {threads, n >= work.to_wake ? PoolWake::wake : PoolWake::polling};
}

int count_processors()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(std::min<unsigned>(hardware, 1u << 20)) : 1;
}

// Lowers target to value when value is smaller.
void store_min(std::atomic<std::size_t>& target, std::size_t value)
{
    std::size_t current = target.load(std::memory_order_relaxed);
    while (value < current && !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

// The shared state of one run over several threads.  The indices are handed
// out in blocks through one counter, so a thread that joins late (or not at
// all), or that the system runs slower or takes off its processor for a while,
// leaves its share to the others.  The blocks shrink as the run goes on (each
// is a fixed fraction of one thread's share of what is left, down to a floor):
// the first ones are long, so the counter is touched rarely, and the last ones
// are short, so the threads finish close together.  Block ends fall on
// multiples of 8 indices where they can, so two threads rarely write into one
// cache line of the outputs (8 doubles per line).
struct SharedRun {
    std::size_t n = 0;
    std::size_t divisor = 1;  // a block is what is left divided by this ...
    std::size_t floor = 1;    // ... and at least this long (except the last)
    BatchItem item;
    alignas(64) std::atomic<std::size_t> next{0};
    alignas(64) std::atomic<std::size_t> cutoff{npos};  // lowest index that stopped or threw so far
    std::mutex failure_mutex;
    std::size_t stopped = npos;  // lowest index at which item asked to stop
    std::size_t failed = npos;   // lowest index at which item threw
    std::exception_ptr error;

    explicit SharedRun(BatchItem f) : item(f) {}

    // Claims the next block [begin, end); false when none is left.
    bool claim(std::size_t& begin, std::size_t& end) noexcept
    {
        std::size_t b = next.load(std::memory_order_relaxed);
        for (;;) {
            if (b >= n) return false;
            const std::size_t left = n - b;
            std::size_t size = std::max(floor, left / divisor);
            if (size >= 16) size -= (b + size) % 8;  // end the block on a multiple of 8
            size = std::min(size, left);
            if (next.compare_exchange_weak(b, b + size, std::memory_order_relaxed)) {
                begin = b;
                end = b + size;
                return true;
            }
        }
    }

    void operator()(std::size_t) noexcept
    {
        for (;;) {
            std::size_t begin = 0, end = 0;
            if (!claim(begin, end) || begin > cutoff.load(std::memory_order_relaxed)) return;
            std::size_t i = begin;
            try {
                for (; i < end; ++i) {
                    if (i > cutoff.load(std::memory_order_relaxed)) return;
                    if (item(i)) {
                        std::lock_guard<std::mutex> lock(failure_mutex);
                        stopped = std::min(stopped, i);
                        store_min(cutoff, i);
                        return;
                    }
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(failure_mutex);
                if (i < failed) {
                    failed = i;
                    error = std::current_exception();
                }
                store_min(cutoff, i);
                return;
            }
        }
    }
};

template <class Record>
void check_set_up(const Record& pes)
{
    if (!pes.is_set_up()) fail("The PES is not set up");
}

void fill(double& v, double* f, int count, double value)
{
    v = value;
    for (int k = 0; k < count; ++k) f[k] = value;
}

// Counts the geometries outside the data and applies the policy to their
// results; apply returns true when the run must stop.
struct Tally {
    std::atomic<std::size_t> outside{0};
    std::atomic<std::size_t> unusable{0};
    std::atomic<std::size_t> first_unusable{npos};

    bool apply(std::size_t i, int fate, OutsidePolicy policy, double& v, double* f, int count)
    {
        if (fate == status_inside) return false;
        outside.fetch_add(1, std::memory_order_relaxed);
        if (fate == status_unusable) {
            unusable.fetch_add(1, std::memory_order_relaxed);
            store_min(first_unusable, i);
        }
        if (policy == OutsidePolicy::raise) return true;
        fill(v, f, count, policy == OutsidePolicy::nan ? std::numeric_limits<double>::quiet_NaN() : 0.0);
        return false;
    }
    // The counts of the run; a run stopped at first_outside counts that geometry
    // alone (other workers may have met later ones before they saw the stop).
    BatchResult result(std::size_t first_outside) const
    {
        BatchResult r;
        r.first_outside = first_outside;
        if (first_outside != npos) {
            r.outside = 1;
            r.unusable = first_unusable.load() == first_outside ? 1 : 0;
        } else {
            r.outside = outside.load();
            r.unusable = unusable.load();
        }
        return r;
    }
};

// Whether the evaluation accepts height z (bohr): within [zlow, zhigh], or
// within tolerance (relative to the span of the Z data, [zlow, zgridtop]) of
// one of its ends, where the evaluation moves it onto the end knot.
bool height_inside(double z, double zlow, double zhigh, double zgridtop, double tolerance)
{
    if (z >= zlow && z <= zhigh) return true;
    return tolerance > 0.0 && snap_to_range(z, zlow, zgridtop, tolerance);
}

// A lateral coordinate (bohr) that cannot be folded into the cell.
bool unusable_lateral(double bohr, double limit) { return !(std::fabs(bohr) <= limit); }

// status_unusable when a coordinate of the atom (caller units) is not finite, in
// the caller's units or in bohr, or lies beyond the lateral limit; else
// status_inside.  b receives the coordinates in bohr (g times length_in), the
// numbers the evaluation starts from.
int atom_problem(const double* g, double length_in, double lateral_limit, double b[3])
{
    for (int k = 0; k < 3; ++k) b[k] = g[k] * length_in;
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(b[k])) return status_unusable;
    if (unusable_lateral(b[0], lateral_limit) || unusable_lateral(b[1], lateral_limit)) return status_unusable;
    return status_inside;
}

// The same for both atoms of a molecule (b: six coordinates), and two atoms at
// one position (no bond direction: the molecular coordinates do not exist).
int molecule_problem(const double* g, double length_in, double lateral_limit, double b[6])
{
    for (int k = 0; k < 6; ++k) b[k] = g[k] * length_in;
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(b[k])) return status_unusable;
    if (unusable_lateral(b[0], lateral_limit) || unusable_lateral(b[1], lateral_limit) ||
        unusable_lateral(b[3], lateral_limit) || unusable_lateral(b[4], lateral_limit))
        return status_unusable;
    const double dx = b[3] - b[0];
    const double dy = b[4] - b[1];
    const double dz = b[5] - b[2];
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (r == 0.0 || !std::isfinite(r)) return status_unusable;
    return status_inside;
}

}  // namespace

int available_processors()
{
    static const int count = count_processors();
    return count;
}

int resolve_thread_count(int threads)
{
    if (threads < 0)
        fail("threads must be 0 (every processor) or a positive count, not " + std::to_string(threads));
    const int processors = available_processors();
    return threads == 0 ? processors : std::min(threads, processors);
}

std::size_t run_chunked(std::size_t n, int threads, BatchItem item, std::size_t* error_index, PoolWake wake)
{
    if (n == 0) return npos;
    const std::size_t workers =
        std::min<std::size_t>(n, threads < 1 ? std::size_t{1} : static_cast<std::size_t>(threads));
    if (workers == 1) {  // the calling thread alone: nothing to coordinate
        std::size_t i = 0;
        try {
            for (; i < n; ++i)
                if (item(i)) return i;
        } catch (...) {
            if (error_index != nullptr) *error_index = i;
            throw;
        }
        return npos;
    }
    SharedRun run(item);
    run.n = n;
    // The first block is an eighth of one thread's share (late threads still
    // find work); the last ones are a 64th of it, and in a small run up to 4
    // indices (a quarter of a share), so its threads do not take turns at the
    // counter for every index.
    run.divisor = 8 * workers;
    run.floor = std::max<std::size_t>({1, n / (64 * workers), std::min<std::size_t>(4, n / (4 * workers))});
    run_on_pool(workers, PoolTask(run), wake);

    // The earliest event of the run decides, as in a serial run.
    if (run.error && run.failed < run.stopped) {
        if (error_index != nullptr) *error_index = run.failed;
        std::rethrow_exception(run.error);
    }
    return run.stopped;
}

BatchResult evaluate_moleculesurface_batch(const Vantor_moleculesurface_pes& pes, const double* xyz, std::size_t n,
                                           double* energy, double* gradient, const Units& units,
                                           OutsidePolicy policy, int threads, std::size_t* error_index,
                                           int* status)
{
    check_set_up(pes);
    initialize_vantor_wrapper_module();
    const UnitFactors factors = unit_factors_for_caller(units);  // invalid codes fail here, before any work
    const Split split = split_batch(n, resolve_thread_count(threads), molecule_work);
    const double lateral_limit = unusable_lateral_cells * pes.slab.latticeconstant;
    if (status != nullptr && policy == OutsidePolicy::raise) std::fill(status, status + n, status_not_reached);
    const MoleculeSurfaceKind* kind = molecule_surface_kind(pes.symmetry);
    Tally tally;
    auto item = [&](std::size_t i) {
        const double* g = xyz + 6 * i;
        double* f = gradient + 6 * i;
        double& v = energy[i];
        v = 0.0;
        for (int k = 0; k < 6; ++k) f[k] = 0.0;
        double b[6];
        int fate = molecule_problem(g, factors.length_in, lateral_limit, b);
        if (fate == status_inside && kind != nullptr) {
            try {
                kind->evaluate_bohr(pes, b, factors, v, f, &fate);
            } catch (const Error&) {
                // With usable coordinates the core refuses only a geometry beyond its
                // data (an atom below the heights of the atom-surface data, or closer
                // to a surface atom than the first knot of the pair potential).
                fate = status_outside;
            }
        }
        if (status != nullptr) status[i] = fate;
        return tally.apply(i, fate, policy, v, f, 6);
    };
    return tally.result(run_chunked(n, split.threads, item, error_index, split.wake));
}

void set_edge_tolerance(Vantor_atomsurface_pes& pes, double tolerance) { pes.edgetolerance = tolerance; }

// A molecule record evaluates its atom-surface part as an atom record set the
// same way.
void set_edge_tolerance(Vantor_moleculesurface_pes& pes, double tolerance)
{
    pes.edgetolerance = tolerance;
    set_edge_tolerance(pes.atomsurface, tolerance);
}

void set_object_evaluation(Vantor_atomsurface_pes& pes)
{
    set_edge_tolerance(pes, batch_edge_tolerance);
    pes.trig = TrigMode::fast;
}

void set_object_evaluation(Vantor_moleculesurface_pes& pes)
{
    set_object_evaluation(pes.atomsurface);
    pes.edgetolerance = batch_edge_tolerance;
    pes.trig = TrigMode::fast;
}

void atomsurface_height_range(const Vantor_atomsurface_pes& pes, double& zlow, double& zhigh)
{
    const double inf = std::numeric_limits<double>::infinity();
    zlow = -inf;
    zhigh = inf;
    if (pes.symmetry == static_cast<int>(Symmetry::c4v)) {  // the periodic spline has no upper end
        if (!pes.interp3d.z.empty()) zlow = pes.interp3d.z.front();
    } else if (!pes.cuts.empty() && !pes.cuts.front().zspline.x.empty()) {
        const std::vector<double>& knots = pes.cuts.front().zspline.x;
        zlow = knots.front();
        zhigh = knots.back();
    }
}

BatchResult evaluate_atomsurface_batch(const Vantor_atomsurface_pes& pes, const double* xyz, std::size_t n,
                                       double* energy, double* gradient, const Units& units, OutsidePolicy policy,
                                       int threads, std::size_t* error_index, int* status)
{
    check_set_up(pes);
    initialize_vantor_wrapper_module();
    const UnitFactors factors = unit_factors_for_caller(units);
    const Split split = split_batch(n, resolve_thread_count(threads), atom_work);
    double zlow = 0.0, zhigh = 0.0;
    atomsurface_height_range(pes, zlow, zhigh);
    // The top knot of the Z data (C4v: of the grid, above which the energy is 0).
    const bool periodic = pes.symmetry == static_cast<int>(Symmetry::c4v);
    const double zgridtop = periodic && !pes.interp3d.z.empty() ? pes.interp3d.z.back() : zhigh;
    const double lateral_limit = unusable_lateral_cells * pes.slab.latticeconstant;
    if (status != nullptr && policy == OutsidePolicy::raise) std::fill(status, status + n, status_not_reached);
    const AtomSurfaceKind* kind = atom_surface_kind(pes.symmetry);
    Tally tally;
    auto item = [&](std::size_t i) {
        const double* g = xyz + 3 * i;
        double* f = gradient + 3 * i;
        double& v = energy[i];
        v = 0.0;
        for (int k = 0; k < 3; ++k) f[k] = 0.0;
        double b[3];
        int fate = atom_problem(g, factors.length_in, lateral_limit, b);
        if (fate == status_inside) {
            if (!height_inside(b[2], zlow, zhigh, zgridtop, pes.edgetolerance)) {
                fate = status_outside;  // the core refuses such a height; the policy decides instead
            } else if (kind != nullptr) {
                try {
                    kind->evaluate_bohr(pes, b, factors, v, f);
                } catch (const Error&) {
                    // Closer to a surface atom than the first knot of the pair potential.
                    fate = status_outside;
                }
            }
        }
        if (status != nullptr) status[i] = fate;
        return tally.apply(i, fate, policy, v, f, 3);
    };
    return tally.result(run_chunked(n, split.threads, item, error_index, split.wake));
}

}  // namespace vantor
