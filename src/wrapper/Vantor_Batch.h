// Batch evaluation of atom-surface and molecule-surface PES records over many
// geometries and worker threads.
//
// Geometries are plain Cartesian positions: an atom is (x, y, z), a molecule is
// (xA, yA, zA, xB, yB, zB); gradients come back in the same layout.  The kernels
// translate to and from the core's own orders and call the same evaluation as
// calculate_vantor_*_pes, so a batch returns bit for bit what one call per
// geometry returns.
//
// Threads: the n geometries are cut into T contiguous chunks of nearly equal
// size; T - 1 std::threads run the later chunks and the calling thread runs the
// first one (T = 1 creates no thread).  Evaluations only read the record.  A
// vantor::Error (or any other exception) thrown by an evaluation is captured in
// its worker and rethrown on the calling thread once every worker has joined;
// when several geometries fail, the one with the lowest index wins, exactly as a
// serial run would report it.
#pragma once

#include "vantor/Vantor_General.h"

#include <cstddef>
#include <functional>

namespace vantor {

// What a geometry outside the data of the PES gives.
enum class OutsidePolicy {
    zero,   // energy 0 and a zero gradient (the result of the core operations)
    nan,    // energy and gradient NaN
    raise,  // evaluation stops; the result names the first such geometry
};

struct BatchResult {
    // Number of geometries outside the data (with OutsidePolicy::raise: 0 or 1).
    std::size_t outside = 0;
    // Index of the first geometry outside the data, or npos.  With
    // OutsidePolicy::raise the outputs are then incomplete and must be dropped.
    std::size_t first_outside = npos;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

// xyz: n * 6 numbers (xA, yA, zA, xB, yB, zB per geometry) in units.length.
// energy: n numbers in units.energy; gradient: n * 6 numbers (dE/dxA, dE/dyA,
// dE/dzA, dE/dxB, dE/dyB, dE/dzB) in units.energy per units.length.  threads < 1
// counts as 1; a thread is started only for every 16 geometries (so one
// geometry never starts a thread).  Throws Error when
// the record is not set up.  When an evaluation throws, the exception of the
// lowest failing index is rethrown and *error_index (when given) receives it.
BatchResult evaluate_moleculesurface_batch(const Vantor_moleculesurface_pes& pes, const double* xyz, std::size_t n,
                                           double* energy, double* gradient, const Units& units,
                                           OutsidePolicy policy, int threads, std::size_t* error_index = nullptr);

// xyz: n * 3 numbers (x, y, z); gradient: n * 3 numbers (dE/dx, dE/dy, dE/dz).
// A height outside the data (below the first or above the last knot of the first
// cut for C3v and C6v, below the first knot of the periodic spline for C4v) is
// outside; C4v heights at and above the top of its grid are inside and give 0.
BatchResult evaluate_atomsurface_batch(const Vantor_atomsurface_pes& pes, const double* xyz, std::size_t n,
                                       double* energy, double* gradient, const Units& units, OutsidePolicy policy,
                                       int threads, std::size_t* error_index = nullptr);

// Height range (bohr) of the data of an atom-surface record, as the evaluation
// checks it; C4v has no upper limit (returned as +infinity).
void atomsurface_height_range(const Vantor_atomsurface_pes& pes, double& zlow, double& zhigh);

// The worker machinery of the kernels above.  Calls item(i) for every i in
// [0, n), over min(threads, n) threads in contiguous chunks (the first chunk on
// the calling thread).  item returns true when the run must stop at i.  Returns
// the lowest index at which the run stopped, or BatchResult::npos.  Indices above
// an index that already ended the run are skipped; an exception thrown by item is
// rethrown after all workers joined (the one of the lowest index, which is then
// written to *error_index when given), unless a lower index stopped the run.
std::size_t run_chunked(std::size_t n, int threads, const std::function<bool(std::size_t)>& item,
                        std::size_t* error_index = nullptr);

}  // namespace vantor
