// The bicubic sums of evaluate_spline2d_weighted on four splines at once, and the
// store of their numbers as triples: the one body of the 2-D pack kernels, those
// of splines on one grid (weights the same on every lane) and those of splines
// on grids of their own (weights lane by lane).  For the kernel files of the
// spline module only (spline/Vantor_Simd.h: always inlined, so no vector crosses
// a call).
#pragma once

#include "spline/Vantor_Simd.h"

#include <cstddef>

namespace vantor::spline_kernels {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

using simd::v4;

// The weights of a cell, lane by lane: those of spline2d_weights_of_cell along x
// and y, and the factors of the derivatives, qx1 = 3 bx bx - 1, qx0 = 3 ax ax - 1,
// hx6 = hx / 6 (and along y), each computed as evaluate_spline2d_weighted does.
struct BicubicWeights {
    v4 ax, bx, cx, dx, rhx, qx0, qx1, hx6;
    v4 ay, by, cy, dy, rhy, qy0, qy1, hy6;
};
// The four tables at the cell's nodes 00, 10 (next along x), 01 (next along y), 11.
struct BicubicNodes {
    v4 f00, xx00, yy00, xy00, f10, xx10, yy10, xy10, f01, xx01, yy01, xy01, f11, xx11, yy11, xy11;
};

// evaluate_spline2d_weighted lane by lane, with its very operations in their order.
VANTOR_INLINE void bicubic_sums(const BicubicWeights& w, const BicubicNodes& n, v4& ve, v4& vey, v4& vex)
{
    const v4 fy0 = w.ay * n.f00 + w.by * n.f01 + w.cy * n.yy00 + w.dy * n.yy01;
    const v4 fy1 = w.ay * n.f10 + w.by * n.f11 + w.cy * n.yy10 + w.dy * n.yy11;
    const v4 gy0 = w.ay * n.xx00 + w.by * n.xx01 + w.cy * n.xy00 + w.dy * n.xy01;
    const v4 gy1 = w.ay * n.xx10 + w.by * n.xx11 + w.cy * n.xy10 + w.dy * n.xy11;
    const v4 fx0 = w.ax * n.f00 + w.bx * n.f10 + w.cx * n.xx00 + w.dx * n.xx10;
    const v4 fx1 = w.ax * n.f01 + w.bx * n.f11 + w.cx * n.xx01 + w.dx * n.xx11;
    const v4 gx0 = w.ax * n.yy00 + w.bx * n.yy10 + w.cx * n.xy00 + w.dx * n.xy10;
    const v4 gx1 = w.ax * n.yy01 + w.bx * n.yy11 + w.cx * n.xy01 + w.dx * n.xy11;
    ve = w.ax * fy0 + w.bx * fy1 + w.cx * gy0 + w.dx * gy1;
    vey = (fx1 - fx0) * w.rhy + (w.qy1 * gx1 - w.qy0 * gx0) * w.hy6;
    vex = (fy1 - fy0) * w.rhx + (w.qx1 * gy1 - w.qx0 * gy0) * w.hx6;
}

// The first three numbers of v.
VANTOR_INLINE void store3(double* p, v4 v)
{
    p[0] = v[0];
    p[1] = v[1];
    p[2] = v[2];
}

// Lanes m .. m + 3 of (e, ey, ex) into triples[3k], [3k+1], [3k+2] for k < count:
// lane l's three numbers as one store of four numbers at 3(m + l), in ascending
// order (each store's fourth number is overwritten by the next lane's e; the
// last lane of all, count - 1, writes its three only).
VANTOR_INLINE void store_triples(v4 ve, v4 vey, v4 vex, double* triples, std::size_t m, std::size_t count)
{
    const v4 lo = __builtin_shufflevector(ve, vey, 0, 4, 2, 6);   // e0 ey0 e2 ey2
    const v4 hi = __builtin_shufflevector(ve, vey, 1, 5, 3, 7);   // e1 ey1 e3 ey3
    const v4 xs = __builtin_shufflevector(vex, vex, 1, 0, 3, 2);  // ex1 ex0 ex3 ex2
    const v4 lanes[4] = {__builtin_shufflevector(lo, vex, 0, 1, 4, 5),  // e0 ey0 ex0 (ex1)
                         __builtin_shufflevector(hi, xs, 0, 1, 4, 5),   // e1 ey1 ex1 (ex0)
                         __builtin_shufflevector(lo, vex, 2, 3, 6, 7),  // e2 ey2 ex2 (ex3)
                         __builtin_shufflevector(hi, xs, 2, 3, 6, 7)};  // e3 ey3 ex3 (ex2)
    double* out = triples + 3 * m;
    if (m + 4 < count) {
        simd::store(out, lanes[0]);
        simd::store(out + 3, lanes[1]);
        simd::store(out + 6, lanes[2]);
        simd::store(out + 9, lanes[3]);
    } else if (m + 4 == count) {
        simd::store(out, lanes[0]);
        simd::store(out + 3, lanes[1]);
        simd::store(out + 6, lanes[2]);
        store3(out + 9, lanes[3]);
    } else if (m < count) {
        const std::size_t last = count - 1 - m;  // the last lane of all: 0, 1 or 2
        if (last == 0) {
            store3(out, lanes[0]);
        } else {
            simd::store(out, lanes[0]);
            if (last == 1) {
                store3(out + 3, lanes[1]);
            } else {
                simd::store(out + 3, lanes[1]);
                store3(out + 6, lanes[2]);
            }
        }
    }
}

#pragma GCC diagnostic pop

}  // namespace vantor::spline_kernels
