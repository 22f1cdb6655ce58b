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

namespace vantor::simd {

typedef double v4 __attribute__((vector_size(32)));
typedef double v4u __attribute__((vector_size(32), aligned(8)));  // unaligned access

// Always inlined into the kernel that uses them, so v4 never crosses a call
// (where its passing would depend on the code path); the note about that ABI
// is therefore silenced for every file of kernels that includes this header.
#pragma GCC diagnostic ignored "-Wpsabi"
inline __attribute__((always_inline)) v4 load(const double* p) { return *reinterpret_cast<const v4u*>(p); }
inline __attribute__((always_inline)) void store(double* p, v4 v) { *reinterpret_cast<v4u*>(p) = v; }
inline __attribute__((always_inline)) v4 splat(double a) { return v4{a, a, a, a}; }

// True when the AVX2 forms run: the processor has AVX2 and they are enabled.
bool avx2_active();
// True when the processor (and the build) offers the AVX2 forms.
bool avx2_available();
// Enables or disables the AVX2 forms for the whole process (the baseline forms
// run while disabled).  For tests and comparisons; the environment variable
// VANTOR_SIMD=baseline disables them from the start.
void set_avx2_enabled(bool enabled);

}  // namespace vantor::simd

#if defined(__x86_64__) && defined(__GNUC__)
#define VANTOR_HAVE_AVX2_PATH 1
#define VANTOR_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define VANTOR_TARGET_AVX2
#endif
#define VANTOR_INLINE inline __attribute__((always_inline))
