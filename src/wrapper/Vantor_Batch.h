// Batch evaluation of atom-surface and molecule-surface PES records over many
// geometries and worker threads.
//
// Geometries are plain Cartesian positions: an atom is (x, y, z), a molecule is
// (xA, yA, zA, xB, yB, zB); gradients come back in the same layout.  The kernels
// translate to and from the core's own orders and call the same evaluation as
// calculate_vantor_*_pes, so a batch returns bit for bit what one call per
// geometry returns.
//
// Thread count: the one meaning of every threads= of the library (the kernels
// below, the Python PES objects, the command line, the C interface):
//   0      one worker per processor available to the process;
//   n >= 1 at most n workers, and never more than the processors available
//          (more workers than processors would only take turns);
//   n < 0  refused.
// resolve_thread_count() applies it.  A batch then takes as many of them as its
// work is worth: a helper joins only for every 12 molecules or 40 atoms, and a
// batch of fewer than 256 molecules or 1024 atoms wakes no sleeping worker (it
// shares with the workers that are polling, and runs on the calling thread
// alone when none is).
//
// Workers: the geometries are shared out in blocks among the calling thread and
// up to T - 1 workers of the process-wide pool (Vantor_ThreadPool.h), which
// are started once and joined at exit; T = 1 runs on the calling thread alone.
// Every geometry is evaluated on its own, so the results do not depend on T or
// on which thread took which block.  Evaluations only read the record.  A
// vantor::Error (or any other exception) thrown by an evaluation is captured in
// its worker and rethrown on the calling thread once every worker has finished;
// when several geometries fail, the one with the lowest index wins, exactly as a
// serial run would report it.
#pragma once

#include "vantor/Vantor_General.h"
#include "wrapper/Vantor_ThreadPool.h"

#include <cstddef>
#include <type_traits>

namespace vantor {

// What a geometry outside the data of the PES gives.
enum class OutsidePolicy {
    zero,   // energy 0 and a zero gradient (the result of the core operations)
    nan,    // energy and gradient NaN
    raise,  // evaluation stops; the result names the first such geometry
};

// The fate of one geometry of a batch, as written to the optional status
// output of the kernels below (one int per geometry).
enum GeometryStatus : int {
    status_not_reached = -1,  // not evaluated: an earlier geometry stopped the run (OutsidePolicy::raise)
    status_inside = 0,        // computed inside the data of the PES
    status_outside = 1,       // outside the data of the PES
    status_unusable = 2,      // a coordinate that is not finite (before or after the unit conversion), a lateral
                              // coordinate beyond unusable_lateral_cells lattice constants from the origin, or
                              // (molecule) two atoms at one position
};

// Lateral coordinates farther than this many lattice constants from the origin
// cannot be folded into the surface cell with any precision left (the spacing
// of doubles there is a sizeable fraction of a lattice constant's 1e-4).
inline constexpr double unusable_lateral_cells = 1e12;

struct BatchResult {
    // Number of geometries outside the data or unusable (status 1 or 2); with
    // OutsidePolicy::raise 0 or 1.
    std::size_t outside = 0;
    // How many of them were unusable (status 2).
    std::size_t unusable = 0;
    // Index of the first geometry outside the data or unusable, or npos.  With
    // OutsidePolicy::raise the outputs are then incomplete and must be dropped.
    std::size_t first_outside = npos;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

// Both kernels below:
// - threads: see the thread count above; a helper joins only for every 12
//   molecules or 40 atoms (so one geometry always runs on the calling thread
//   alone).
// - Every geometry whose status is 1 or 2 follows policy: OutsidePolicy::zero
//   gives energy 0 and a zero gradient, nan gives NaN for both, raise stops the
//   run at the first such geometry (result.first_outside).  One such geometry
//   never makes the kernel throw.
// - status (when given) receives n numbers of GeometryStatus, under every
//   policy; with OutsidePolicy::raise the geometries the run did not reach get
//   status_not_reached (those after first_outside in its block and, with
//   several threads, possibly some of other blocks).
// - Throws Error when the record is not set up or a unit code is invalid
//   (before any output is written).  Any other exception of an evaluation is
//   rethrown on the calling thread (the one of the lowest index, which is then
//   written to *error_index when given).

// xyz: n * 6 numbers (xA, yA, zA, xB, yB, zB per geometry) in units.length.
// energy: n numbers in units.energy; gradient: n * 6 numbers (dE/dxA, dE/dyA,
// dE/dzA, dE/dxB, dE/dyB, dE/dzB) in units.energy per units.length.
BatchResult evaluate_moleculesurface_batch(const Vantor_moleculesurface_pes& pes, const double* xyz, std::size_t n,
                                           double* energy, double* gradient, const Units& units,
                                           OutsidePolicy policy, int threads, std::size_t* error_index = nullptr,
                                           int* status = nullptr);

// xyz: n * 3 numbers (x, y, z); gradient: n * 3 numbers (dE/dx, dE/dy, dE/dz).
// A height outside the data (below the first or above the last knot of the first
// cut for C3v and C6v, below the first knot of the periodic spline for C4v) is
// outside; C4v heights at and above the top of its grid are inside and give 0.
BatchResult evaluate_atomsurface_batch(const Vantor_atomsurface_pes& pes, const double* xyz, std::size_t n,
                                       double* energy, double* gradient, const Units& units, OutsidePolicy policy,
                                       int threads, std::size_t* error_index = nullptr, int* status = nullptr);

// The number of processors the process may run on (its CPU affinity where the
// system reports one), at least 1; read once, at the first call.
int available_processors();
// The worker count of a threads= value (see above).  Throws Error for a
// negative value: "threads must be 0 (every processor) or a positive count, not -2".
int resolve_thread_count(int threads);

// The tolerance of the PES objects: a geometry whose height, bond length or
// atom height lies beyond the end of a grid by at most this fraction of the
// grid's span counts as on the end knot.  It forgives the rounding of a unit
// conversion (a knot written in angstrom lands a few units in the last place
// off the knot in bohr) and of the molecular coordinates computed from the
// atoms (about |coordinate| * 1e-16), and moves no geometry by a distance that
// matters (1e-12 of a span of some bohr).
inline constexpr double batch_edge_tolerance = 1e-12;
// Sets edgetolerance of a record (a molecule-surface record: also of its
// atom-surface record).  The records of the core operations keep 0, their
// strict ranges; the PES objects take batch_edge_tolerance (set_object_evaluation).
void set_edge_tolerance(Vantor_atomsurface_pes& pes, double tolerance);
void set_edge_tolerance(Vantor_moleculesurface_pes& pes, double tolerance);

// The evaluation of the PES objects and of the C interface (and so of the
// batches and trajectories they run): edgetolerance batch_edge_tolerance and
// TrigMode::fast, in a molecule-surface record also in its atom-surface record.
// The records of the core operations keep TrigMode::libm and strict ranges.
void set_object_evaluation(Vantor_atomsurface_pes& pes);
void set_object_evaluation(Vantor_moleculesurface_pes& pes);

// Height range (bohr) of the data of an atom-surface record, as the evaluation
// checks it; C4v has no upper limit (returned as +infinity).
void atomsurface_height_range(const Vantor_atomsurface_pes& pes, double& zlow, double& zhigh);

// A non-owning reference to a callable bool(std::size_t) (a lambda, a function
// object, a std::function): no allocation, and it must outlive the call that
// takes it.
class BatchItem {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, BatchItem>>>
    BatchItem(const F& f)  // implicit on purpose: run_chunked(n, threads, [&](std::size_t i) { ... })
        : object_(&f), call_([](const void* o, std::size_t i) -> bool { return (*static_cast<const F*>(o))(i); })
    {
    }
    bool operator()(std::size_t i) const { return call_(object_, i); }

private:
    const void* object_;
    bool (*call_)(const void*, std::size_t);
};

// The worker machinery of the kernels above.  Calls item(i) for every i in
// [0, n), over min(threads, n) threads of the pool (the calling thread among
// them), handing out the indices in blocks.  item returns true when the run must
// stop at i.  Returns the lowest index at which the run stopped, or
// BatchResult::npos.  Indices above an index that already ended the run are
// skipped; an exception thrown by item is rethrown after all threads finished
// (the one of the lowest index, which is then written to *error_index when
// given), unless a lower index stopped the run.  wake: whether the run is long
// enough to wake sleeping workers (Vantor_ThreadPool.h).  Allocates nothing.
std::size_t run_chunked(std::size_t n, int threads, BatchItem item, std::size_t* error_index = nullptr,
                        PoolWake wake = PoolWake::wake);

}  // namespace vantor
