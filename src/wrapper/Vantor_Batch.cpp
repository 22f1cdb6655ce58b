#include "wrapper/Vantor_Batch.h"

#include "vantor/Vantor_Wrapper.h"
#include "vantor/Vantor_Error.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

namespace vantor {

namespace {

constexpr std::size_t npos = BatchResult::npos;

// A thread is started only for at least this many geometries: starting one costs
// about as much as a few evaluations.
constexpr std::size_t geometries_per_thread = 16;

int useful_threads(std::size_t n, int threads)
{
    const std::size_t most = std::max<std::size_t>(1, n / geometries_per_thread);
    return threads < 1 ? 1 : static_cast<int>(std::min<std::size_t>(most, static_cast<std::size_t>(threads)));
}

// Lowers target to value when value is smaller.
void store_min(std::atomic<std::size_t>& target, std::size_t value)
{
    std::size_t current = target.load(std::memory_order_relaxed);
    while (value < current && !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

// What one chunk ended with.
struct ChunkOutcome {
    std::size_t stopped = npos;  // index at which item asked to stop
    std::size_t failed = npos;   // index at which item threw
    std::exception_ptr error;
};

void run_chunk(std::size_t begin, std::size_t end, const std::function<bool(std::size_t)>& item,
               std::atomic<std::size_t>& cutoff, ChunkOutcome& outcome) noexcept
{
    std::size_t i = begin;
    try {
        for (; i < end; ++i) {
            if (i > cutoff.load(std::memory_order_relaxed)) return;
            if (item(i)) {
                outcome.stopped = i;
                store_min(cutoff, i);
                return;
            }
        }
    } catch (...) {
        outcome.failed = i;
        outcome.error = std::current_exception();
        store_min(cutoff, i);
    }
}

void check_set_up(int symmetry)
{
    if (symmetry != 3 && symmetry != 4 && symmetry != 6) fail("The PES is not set up");
}

void fill_nan(double& v, double* f, int count)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    v = nan;
    for (int k = 0; k < count; ++k) f[k] = nan;
}

}  // namespace

std::size_t run_chunked(std::size_t n, int threads, const std::function<bool(std::size_t)>& item,
                        std::size_t* error_index)
{
    if (n == 0) return npos;
    const std::size_t workers =
        std::min<std::size_t>(n, threads < 1 ? std::size_t{1} : static_cast<std::size_t>(threads));
    if (workers == 1) {  // the calling thread alone: nothing to allocate or to coordinate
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
    std::atomic<std::size_t> cutoff{npos};
    std::vector<ChunkOutcome> outcomes(workers);
    auto chunk_begin = [&](std::size_t k) { return k * (n / workers) + std::min(k, n % workers); };

    std::vector<std::thread> pool;
    std::vector<std::size_t> inline_chunks;  // chunks whose thread could not be started
    pool.reserve(workers - 1);
    for (std::size_t k = 1; k < workers; ++k) {
        try {
            pool.emplace_back(run_chunk, chunk_begin(k), chunk_begin(k + 1), std::cref(item), std::ref(cutoff),
                              std::ref(outcomes[k]));
        } catch (const std::system_error&) {
            inline_chunks.push_back(k);
        }
    }
    run_chunk(chunk_begin(0), chunk_begin(1), item, cutoff, outcomes[0]);
    for (std::size_t k : inline_chunks) run_chunk(chunk_begin(k), chunk_begin(k + 1), item, cutoff, outcomes[k]);
    for (std::thread& worker : pool) worker.join();

    // The earliest event of the run decides, as in a serial run.
    std::size_t stopped = npos;
    const ChunkOutcome* failed = nullptr;
    for (const ChunkOutcome& outcome : outcomes) {
        stopped = std::min(stopped, outcome.stopped);
        if (outcome.error && (failed == nullptr || outcome.failed < failed->failed)) failed = &outcome;
    }
    if (failed != nullptr && failed->failed < stopped) {
        if (error_index != nullptr) *error_index = failed->failed;
        std::rethrow_exception(failed->error);
    }
    return stopped;
}

BatchResult evaluate_moleculesurface_batch(const Vantor_moleculesurface_pes& pes, const double* xyz, std::size_t n,
                                           double* energy, double* gradient, const Units& units,
                                           OutsidePolicy policy, int threads, std::size_t* error_index)
{
    check_set_up(pes.symmetry);
    if (vantor_wrapper_module_setup <= 0) initialize_vantor_wrapper_module();
    unit_factors_for_caller(units);  // invalid unit codes fail here, before any thread starts
    std::atomic<std::size_t> outside{0};
    auto item = [&](std::size_t i) {
        const double* g = xyz + 6 * i;
        // The core takes each atom's height first: (zA, xA, yA, zB, xB, yB).
        const double r[6] = {g[2], g[0], g[1], g[5], g[3], g[4]};
        double* f = gradient + 6 * i;
        double& v = energy[i];
        v = 0.0;
        for (int k = 0; k < 6; ++k) f[k] = 0.0;
        int status = 0;
        calculate_vantor_moleculesurface_pes(pes, r, v, f, units, 1, 1, &status);
        if (status == 0) return false;
        outside.fetch_add(1, std::memory_order_relaxed);
        if (policy == OutsidePolicy::raise) return true;
        if (policy == OutsidePolicy::nan) fill_nan(v, f, 6);
        return false;
    };
    BatchResult result;
    result.first_outside = run_chunked(n, useful_threads(n, threads), item, error_index);
    result.outside = outside.load();
    return result;
}

void atomsurface_height_range(const Vantor_atomsurface_pes& pes, double& zlow, double& zhigh)
{
    const double inf = std::numeric_limits<double>::infinity();
    zlow = -inf;
    zhigh = inf;
    if (pes.symmetry == 4) {
        if (!pes.interp3d.z.empty()) zlow = pes.interp3d.z.front();
    } else if (!pes.cuts.empty() && !pes.cuts.front().zspline.x.empty()) {
        const std::vector<double>& knots = pes.cuts.front().zspline.x;
        zlow = knots.front();
        zhigh = knots.back();
    }
}

BatchResult evaluate_atomsurface_batch(const Vantor_atomsurface_pes& pes, const double* xyz, std::size_t n,
                                       double* energy, double* gradient, const Units& units, OutsidePolicy policy,
                                       int threads, std::size_t* error_index)
{
    check_set_up(pes.symmetry);
    if (vantor_wrapper_module_setup <= 0) initialize_vantor_wrapper_module();
    unit_factors_for_caller(units);
    double zlow = 0.0, zhigh = 0.0;
    atomsurface_height_range(pes, zlow, zhigh);
    std::atomic<std::size_t> outside{0};
    auto item = [&](std::size_t i) {
        const double* g = xyz + 3 * i;
        double* f = gradient + 3 * i;
        double& v = energy[i];
        v = 0.0;
        for (int k = 0; k < 3; ++k) f[k] = 0.0;
        const double z = convert_length_units_type(g[2], units, internal_units_value);
        if (z < zlow || z > zhigh) {
            // The core refuses such a height; the policy decides instead.
            outside.fetch_add(1, std::memory_order_relaxed);
            if (policy == OutsidePolicy::raise) return true;
            if (policy == OutsidePolicy::nan) fill_nan(v, f, 3);
            return false;
        }
        calculate_vantor_atomsurface_pes(pes, g, v, f, units);
        return false;
    };
    BatchResult result;
    result.first_outside = run_chunked(n, useful_threads(n, threads), item, error_index);
    result.outside = outside.load();
    return result;
}

}  // namespace vantor
