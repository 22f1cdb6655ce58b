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
    if (pack.xbins.count == 1 && pack.ybins.count == 1) {  // find_cell's cells from the bins
        if (!spline_detail::within(pack.xbins, x0) || !spline_detail::within(pack.ybins, y0)) return false;
        i = spline_detail::lane_cell<false>(pack.xbins, 0, x0);
        j = spline_detail::lane_cell<false>(pack.ybins, 0, y0);
    } else {
        if (!find_cell(pack.x.data(), pack.nx, x0, i)) return false;
        if (!find_cell(pack.y.data(), pack.ny, y0, j)) return false;
    }
    spline2d_weights_of_cell(pack.x.data(), pack.y.data(), i, j, x0, y0, w);
    return true;
}

// evaluate_spline2d_weighted on the tables of a grid nx nodes wide.
inline void spline2d_weighted_sums(std::size_t nx, const double* f, const double* fxx, const double* fyy,
                                   const double* fxxyy, const Spline2dWeights& w, double out[3])
{
    constexpr double sixth = 1.0 / 6.0;
    const std::size_t k00 = static_cast<std::size_t>(w.i) + static_cast<std::size_t>(w.j) * nx;
    const std::size_t k10 = k00 + 1, k01 = k00 + nx, k11 = k01 + 1;
    // along y at the two x nodes
    const double fy0 = w.ay * f[k00] + w.by * f[k01] + w.cy * fyy[k00] + w.dy * fyy[k01];
    const double fy1 = w.ay * f[k10] + w.by * f[k11] + w.cy * fyy[k10] + w.dy * fyy[k11];
    const double gy0 = w.ay * fxx[k00] + w.by * fxx[k01] + w.cy * fxxyy[k00] + w.dy * fxxyy[k01];
    const double gy1 = w.ay * fxx[k10] + w.by * fxx[k11] + w.cy * fxxyy[k10] + w.dy * fxxyy[k11];
    // along x at the two y nodes
    const double fx0 = w.ax * f[k00] + w.bx * f[k10] + w.cx * fxx[k00] + w.dx * fxx[k10];
    const double fx1 = w.ax * f[k01] + w.bx * f[k11] + w.cx * fxx[k01] + w.dx * fxx[k11];
    const double gx0 = w.ax * fyy[k00] + w.bx * fyy[k10] + w.cx * fxxyy[k00] + w.dx * fxxyy[k10];
    const double gx1 = w.ax * fyy[k01] + w.bx * fyy[k11] + w.cx * fxxyy[k01] + w.dx * fxxyy[k11];
    out[0] = w.ax * fy0 + w.bx * fy1 + w.cx * gy0 + w.dx * gy1;
    out[1] = (fx1 - fx0) * w.rhy +
             ((3.0 * w.by * w.by - 1.0) * gx1 - (3.0 * w.ay * w.ay - 1.0) * gx0) * (w.hy * sixth);
    out[2] = (fy1 - fy0) * w.rhx +
             ((3.0 * w.bx * w.bx - 1.0) * gy1 - (3.0 * w.ax * w.ax - 1.0) * gy0) * (w.hx * sixth);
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
