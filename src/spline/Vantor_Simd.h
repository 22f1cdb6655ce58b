// Vector code paths of the evaluation kernels and the choice between them.
//
// Kernels that evaluate several numbers at once (the splines of a pack, the
// sums of a Fourier expansion) are written once on the four-double type v4 of
// the compiler's vector extension and compiled twice: for the x86-64 baseline,
// where v4 becomes pairs of SSE2 instructions (or plain scalar code on other
// processors), and for AVX2, where it is one instruction.  The AVX2 form runs
// when the processor has AVX2 (checked once, at run time); nothing else of the
// build assumes more than the baseline.  Both forms perform the same IEEE
// operations in the same order on every lane (no fused multiply-add: the core
// is compiled with -ffp-contract=off), so they give bit-identical results, and
// tests compare them.
#pragma once

#include <atomic>

// The build gives the core -fno-fast-math after any flags of the environment;
// a build that reaches the kernels with fast-math anyway would quietly lose
// their NaN tests.
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "the evaluation kernels need IEEE arithmetic: build them without -ffast-math or -ffinite-math-only"
#endif

namespace vantor::simd {

// True when the AVX2 forms run: the processor has AVX2 and they are enabled.
// One relaxed load once the choice is made (at the first call).
extern std::atomic<int> avx2_state;  // -1 not yet decided, 0 baseline, 1 AVX2
int decide_avx2();
inline bool avx2_active()
{
    const int state = avx2_state.load(std::memory_order_relaxed);
    return (state < 0 ? decide_avx2() : state) != 0;
}
// True when the processor (and the build) offers the AVX2 forms.
bool avx2_available();
// Enables or disables the AVX2 forms for the whole process (the baseline forms
// run while disabled).  For tests and comparisons; the environment variable
// VANTOR_SIMD=baseline disables them from the start.
void set_avx2_enabled(bool enabled);

// out[c] = sum over k = 0..rows-1, in that order and from 0, of
// table[k * ld + c] * weights[k], for c < cols: the weighted sum of the rows of
// a table (a matrix-vector product, column by column), several columns per step.
void weighted_row_sums(const double* table, int rows, int ld, int cols, const double* weights, double* out);
// Both weighted sums of one table at once; the same numbers as two calls of
// weighted_row_sums.  Tables whose rows are padded to a multiple of 4 (ld) are
// read four columns at a time throughout.
void weighted_row_sums2(const double* table, int rows, int ld, int cols, const double* w1, const double* w2,
                        double* out1, double* out2);

}  // namespace vantor::simd

#if defined(__x86_64__) && defined(__GNUC__)
#define VANTOR_HAVE_AVX2_PATH 1
#endif

// For the files that define kernels: the attribute of an AVX2 form, the one
// that inlines a helper into its kernel, the kernels' four-double vector and
// its loads.  The helpers are always inlined, so a vector never crosses a call
// (where its passing would depend on the code path); GCC's note about that ABI
// is silenced for them here, and each kernel file silences it for its own.
#ifdef VANTOR_HAVE_AVX2_PATH
#define VANTOR_TARGET_AVX2 __attribute__((target("avx2")))
#endif
#define VANTOR_INLINE inline __attribute__((always_inline))

namespace vantor::simd {

typedef double v4 __attribute__((vector_size(32)));
typedef double v2 __attribute__((vector_size(16)));  // a pair (of two points' numbers)
typedef double v4u __attribute__((vector_size(32), aligned(8)));  // unaligned access

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
VANTOR_INLINE v4 load(const double* p) { return *reinterpret_cast<const v4u*>(p); }
VANTOR_INLINE void store(double* p, v4 v) { *reinterpret_cast<v4u*>(p) = v; }
VANTOR_INLINE v4 splat(double a) { return v4{a, a, a, a}; }
#pragma GCC diagnostic pop

}  // namespace vantor::simd
