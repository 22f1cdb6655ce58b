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
//
// How a kernel is written (the one way; every kernel of the core follows it):
//
//   - The body once, as an always-inlined function template on the code path,
//     Path = Baseline or Avx2 (empty tags; Path::avx2 tells them apart where
//     the body differs, by `if constexpr`).  A body that is the same on both
//     paths needs no template parameter.
//   - Its two forms and their dispatch from Forms<&kernel<Baseline>,
//     &kernel<Avx2>> (or Forms<&kernel> for a body without the parameter):
//     Forms::run(args) runs the form of the active path; Forms::on(path, args)
//     the form of a path already chosen.  The AVX2 form is compiled with
//     VANTOR_TARGET_AVX2; the baseline form is inlined where the compiler
//     finds it worth it, or kept out of line with OutlinedForms (a large body
//     whose inlining would crowd its caller's registers).
//   - The path is tested in one place only, on_path(f): f(Avx2{}) where the
//     AVX2 forms run, f(Baseline{}) elsewhere.  A function that runs several
//     kernels on one path (the two atoms of a molecule) is itself a template
//     on Path that calls Forms::on(path, ...); one on_path picks its path, and
//     the kernels inside test nothing.  A kernel with an AVX2 form only (where
//     the baseline's scalar loop is cheaper than SSE2 lanes) returns "not
//     done" on the baseline path, from `if constexpr (!Path::avx2)`; where
//     its AVX2 form lives in another file (or is written with intrinsics,
//     under #pragma GCC target("avx2")), the two forms are overloads on the
//     tag, the Baseline one an inline "not done", and on_path chooses
//     (atomsurface::hexagonal_sums, add_binned_pair_terms).
//   - A kernel passed by pointer into another (the basis functions of a
//     symmetry) is passed as Forms::pointers(), both forms, and its caller
//     takes the one of its own path (FormPointers::of(path)).
//
// A worked example, the weighted sum of four columns of a table (rows of
// four numbers), whose body takes a different loop on each path:
//
//   template <class Path>
//   VANTOR_INLINE void row_sum_kernel(const double* table, int rows, const double* w, double* out)
//   {
//       v4 sum = splat(0.0);
//       if constexpr (Path::avx2) {
//           for (int k = 0; k < rows; ++k) sum += load(table + 4 * k) * splat(w[k]);
//       } else {
//   #pragma GCC unroll 4
//           for (int k = 0; k < rows; ++k) sum += load(table + 4 * k) * splat(w[k]);
//       }
//       store(out, sum);
//   }
//   using RowSum = simd::Forms<&row_sum_kernel<simd::Baseline>, &row_sum_kernel<simd::Avx2>>;
//
//   void row_sum(const double* table, int rows, const double* w, double* out)
//   {
//       RowSum::run(table, rows, w, out);  // the AVX2 form where it runs
//   }
//
// (with one body for both paths: no template, and simd::Forms<&row_sum_kernel>)
// and a function of several kernels on one path, one test for both sums:
//
//   simd::on_path([&](auto path) VANTOR_LAMBDA_INLINE {
//       RowSum::on(path, table, rows, wa, a);
//       RowSum::on(path, table, rows, wb, b);
//   });
#pragma once

#include <atomic>
#include <type_traits>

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
#define VANTOR_LAMBDA_INLINE __attribute__((always_inline))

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

// The code paths, as the tags that a kernel template and its forms take.
struct Baseline {
    static constexpr bool avx2 = false;
};
struct Avx2 {
    static constexpr bool avx2 = true;
};

// f(Avx2{}) where the AVX2 forms run (avx2_active()), f(Baseline{}) elsewhere:
// the one test of the code path.
template <class F>
VANTOR_INLINE decltype(auto) on_path(F&& f)
{
#ifdef VANTOR_HAVE_AVX2_PATH
    if (avx2_active()) return f(Avx2{});
#endif
    return f(Baseline{});
}

// The two forms of a kernel as pointers, for a kernel that another one calls
// through a pointer: of(path) is the form of that path.
template <class Fn>
struct FormPointers {
    Fn baseline, avx2;
    constexpr Fn of(Baseline) const { return baseline; }
    constexpr Fn of(Avx2) const { return avx2; }
};

namespace detail {
template <auto BaseKernel, auto Avx2Kernel, bool Outlined, class = decltype(BaseKernel)>
struct Forms;
template <auto BaseKernel, auto Avx2Kernel, bool Outlined, class R, class... A>
struct Forms<BaseKernel, Avx2Kernel, Outlined, R (*)(A...)> {
    static_assert(std::is_same_v<decltype(BaseKernel), decltype(Avx2Kernel)>, "both forms of one signature");
    __attribute__((noinline)) static R baseline_outlined(A... a) { return BaseKernel(a...); }
    // The baseline form.
    static R baseline(A... a)
    {
        if constexpr (Outlined) {
            return baseline_outlined(a...);
        } else {
            return BaseKernel(a...);
        }
    }
    // The AVX2 form (the baseline one where the build has no AVX2 path).
#ifdef VANTOR_HAVE_AVX2_PATH
    VANTOR_TARGET_AVX2 static R avx2(A... a) { return Avx2Kernel(a...); }
#else
    static R avx2(A... a) { return baseline(a...); }
#endif
    VANTOR_INLINE static R on(Baseline, A... a) { return baseline(a...); }
    VANTOR_INLINE static R on(Avx2, A... a) { return avx2(a...); }
    // The form of the active path.
    VANTOR_INLINE static R run(A... a)
    {
        return on_path([&](auto path) VANTOR_LAMBDA_INLINE -> R { return on(path, a...); });
    }
    static constexpr FormPointers<R (*)(A...)> pointers() { return {&baseline, &avx2}; }
};
}  // namespace detail

// The forms of a kernel (see the top of this file): Forms<&kernel<Baseline>,
// &kernel<Avx2>>, or Forms<&kernel> for a body that is the same on both paths.
template <auto BaseKernel, auto Avx2Kernel = BaseKernel>
using Forms = detail::Forms<BaseKernel, Avx2Kernel, false>;
// The same with the baseline form kept out of line (never inlined into its caller).
template <auto BaseKernel, auto Avx2Kernel = BaseKernel>
using OutlinedForms = detail::Forms<BaseKernel, Avx2Kernel, true>;

}  // namespace vantor::simd
