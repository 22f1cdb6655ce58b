// The vector kernels of the spline module (see spline/Vantor_Simd.h) and the
// choice of their code path.
#include "spline/Vantor_Simd.h"
#include "vantor/Vantor_Spline.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vantor::simd {

namespace {

bool processor_has_avx2()
{
#ifdef VANTOR_HAVE_AVX2_PATH
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool enabled_from_environment()
{
    const char* choice = std::getenv("VANTOR_SIMD");
    return choice == nullptr || std::strcmp(choice, "baseline") != 0;
}

std::atomic<bool>& enabled()
{
    static std::atomic<bool> flag{enabled_from_environment()};
    return flag;
}

}  // namespace

bool avx2_available()
{
    static const bool available = processor_has_avx2();
    return available;
}

bool avx2_active() { return avx2_available() && enabled().load(std::memory_order_relaxed); }

void set_avx2_enabled(bool on) { enabled().store(on, std::memory_order_relaxed); }

}  // namespace vantor::simd

namespace vantor {

namespace {

using simd::load;
using simd::splat;
using simd::store;
using simd::v4;

constexpr double sixth = 1.0 / 6.0;

// evaluate_spline2d_weighted, four splines per step, with the very operations
// (and their order) of the scalar formula.
VANTOR_INLINE void pack_kernel(const Spline2dPack& p, const Spline2dWeights& w, double* e, double* ey, double* ex)
{
    const std::size_t s = static_cast<std::size_t>(p.stride);
    const std::size_t nx = static_cast<std::size_t>(p.nx);
    const std::size_t k00 = static_cast<std::size_t>(w.i) + static_cast<std::size_t>(w.j) * nx;
    const double* t = p.table.data();
    const double* n00 = t + 4 * k00 * s;
    const double* n10 = n00 + 4 * s;
    const double* n01 = t + 4 * (k00 + nx) * s;
    const double* n11 = n01 + 4 * s;
    const v4 ax = splat(w.ax), bx = splat(w.bx), cx = splat(w.cx), dx = splat(w.dx);
    const v4 ay = splat(w.ay), by = splat(w.by), cy = splat(w.cy), dy = splat(w.dy);
    const v4 rhx = splat(w.rhx), rhy = splat(w.rhy);
    const v4 qy1 = splat(3.0 * w.by * w.by - 1.0), qy0 = splat(3.0 * w.ay * w.ay - 1.0), hy6 = splat(w.hy * sixth);
    const v4 qx1 = splat(3.0 * w.bx * w.bx - 1.0), qx0 = splat(3.0 * w.ax * w.ax - 1.0), hx6 = splat(w.hx * sixth);
    for (std::size_t m = 0; m < s; m += 4) {
        const v4 f00 = load(n00 + m), xx00 = load(n00 + s + m), yy00 = load(n00 + 2 * s + m),
                 xy00 = load(n00 + 3 * s + m);
        const v4 f10 = load(n10 + m), xx10 = load(n10 + s + m), yy10 = load(n10 + 2 * s + m),
                 xy10 = load(n10 + 3 * s + m);
        const v4 f01 = load(n01 + m), xx01 = load(n01 + s + m), yy01 = load(n01 + 2 * s + m),
                 xy01 = load(n01 + 3 * s + m);
        const v4 f11 = load(n11 + m), xx11 = load(n11 + s + m), yy11 = load(n11 + 2 * s + m),
                 xy11 = load(n11 + 3 * s + m);
        const v4 fy0 = ay * f00 + by * f01 + cy * yy00 + dy * yy01;
        const v4 fy1 = ay * f10 + by * f11 + cy * yy10 + dy * yy11;
        const v4 gy0 = ay * xx00 + by * xx01 + cy * xy00 + dy * xy01;
        const v4 gy1 = ay * xx10 + by * xx11 + cy * xy10 + dy * xy11;
        const v4 fx0 = ax * f00 + bx * f10 + cx * xx00 + dx * xx10;
        const v4 fx1 = ax * f01 + bx * f11 + cx * xx01 + dx * xx11;
        const v4 gx0 = ax * yy00 + bx * yy10 + cx * xy00 + dx * xy10;
        const v4 gx1 = ax * yy01 + bx * yy11 + cx * xy01 + dx * xy11;
        store(e + m, ax * fy0 + bx * fy1 + cx * gy0 + dx * gy1);
        store(ey + m, (fx1 - fx0) * rhy + (qy1 * gx1 - qy0 * gx0) * hy6);
        store(ex + m, (fy1 - fy0) * rhx + (qx1 * gy1 - qx0 * gy0) * hx6);
    }
}

void pack_baseline(const Spline2dPack& p, const Spline2dWeights& w, double* e, double* ey, double* ex)
{
    pack_kernel(p, w, e, ey, ex);
}

#ifdef VANTOR_HAVE_AVX2_PATH
VANTOR_TARGET_AVX2 void pack_avx2(const Spline2dPack& p, const Spline2dWeights& w, double* e, double* ey,
                                  double* ex)
{
    pack_kernel(p, w, e, ey, ex);
}
#endif

}  // namespace

void evaluate_spline2d_pack(const Spline2dPack& pack, const Spline2dWeights& w, double* e, double* ey, double* ex)
{
#ifdef VANTOR_HAVE_AVX2_PATH
    if (simd::avx2_active()) {
        pack_avx2(pack, w, e, ey, ex);
        return;
    }
#endif
    pack_baseline(pack, w, e, ey, ex);
}

}  // namespace vantor
