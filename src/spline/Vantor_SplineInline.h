// The one-dimensional spline steps of splint as inline functions, for the hot
// loops of the core (the pair sums): splint_interval_lookup, splint_interval
// and splint_in_interval of the spline module are these very functions.  For
// the core only, whose files are compiled without contraction into fused
// multiply-adds (so every caller performs the same operations).
#pragma once

#include "spline/Vantor_SplinePacks.h"
#include "vantor/Vantor_Spline.h"

#include <cstddef>

namespace vantor::spline_inline {

inline int splint_interval(const double* xa, int n, double x)
{
    // Bisection for the interval [xa(klo), xa(klo+1)] with xa(klo) <= x, klo
    // between the first and the next-to-last knot: klo counts the interior knots
    // that do not exceed x.
    return spline_detail::count_leading(xa + 1, n - 2, [x](double knot) { return !(knot > x); });
}

// Cell of x0 on increasing knots xa[0..n-1] (n >= 2): xa[klo] <= x0 <= xa[klo+1];
// false when x0 lies outside (or is not a number).
inline bool find_cell(const double* xa, int n, double x0, int& klo)
{
    if (!(x0 >= xa[0] && x0 <= xa[n - 1])) return false;
    // The last knot of xa[0..n-2] not above x0: a knot hit exactly starts the cell.
    klo = spline_detail::count_leading(xa + 1, n - 2, [x0](double knot) { return knot <= x0; });
    return true;
}

// The weights of (x0, y0) on the grid of a 2-D pack; false when it lies outside.
// (always inlined, so that the weights of a kernel that calls it stay in its
// registers)
inline __attribute__((always_inline)) bool pack_cell_weights(const Spline2dPack& pack, double x0, double y0,
                                                             Spline2dWeights& w)
{
    if (pack.nx < 2 || pack.ny < 2) return false;
    int i = 0, j = 0;
    if (!find_cell(pack.x.data(), pack.nx, x0, i)) return false;
    if (!find_cell(pack.y.data(), pack.ny, y0, j)) return false;
    spline2d_weights_of_cell(pack.x.data(), pack.y.data(), i, j, x0, y0, w);
    return true;
}

inline int splint_interval_lookup(const double* xa, int n, const SplintLookup& lookup, double x)
{
    const int interior = n - 2;
    if (lookup.start.empty() || !(x == x)) return splint_interval(xa, n, x);
    if (x < lookup.origin) return 0;
    if (x >= lookup.top) return interior;
    const int bins = static_cast<int>(lookup.start.size());
    int b = static_cast<int>((x - lookup.origin) * lookup.scale);
    b = b < 0 ? 0 : (b >= bins ? bins - 1 : b);
    int k = lookup.start[static_cast<std::size_t>(b)];
    for (int steps = 0; k < interior && !(xa[1 + k] > x); ++k)
        if (++steps > 8)
            return k + spline_detail::count_leading(xa + 1 + k, interior - k, [x](double knot) { return !(knot > x); });
    return k;
}

inline void splint_in_interval(const double* xa, const double* ya, const double* y2a, int klo, double x, double& y,
                               double& dy)
{
    constexpr double sixth = 1.0 / 6.0;
    const int khi = klo + 1;
    const double h = xa[khi] - xa[klo];
    const double rh = 1.0 / h;
    const double B = (x - xa[klo]) * rh;  // 0 exactly on the interval's first knot
    const double A = 1.0 - B;
    const double h6 = h * sixth;
    y = A * ya[klo] + B * ya[khi] + ((A * A * A - A) * y2a[klo] + (B * B * B - B) * y2a[khi]) * (h * h6);
    dy = ((3.0 * B * B - 1.0) * y2a[khi] - (3.0 * A * A - 1.0) * y2a[klo]) * h6 + (ya[khi] - ya[klo]) * rh;
}

}  // namespace vantor::spline_inline
