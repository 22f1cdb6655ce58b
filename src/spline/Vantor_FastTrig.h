// Sine and cosine for the evaluations of the PES objects, the batch kernels,
// the C interface and the trajectory engine (records in TrigMode::fast).
//
// sin x and cos x together, inline and without branches for |x| <=
// fast_trig_limit: the argument is reduced by pi/2 (Cody-Waite, pi/2 in three
// parts: two of 33 bits, whose products with the quadrant count are exact, and
// a full double; the reduced argument is kept as a sum hi + lo), the minimax
// polynomials of degree 13 (sine) and 14 (cosine) on [-pi/4, pi/4] evaluate the
// reduced argument with its tail, and the quadrant count selects and signs the
// two results.  Within 1 ulp of the exact values for every such argument (the
// tests check this against long double, with the multiples of pi/2 and the
// neighbours of odd multiples of pi/4); the arguments of the evaluations are
// phases 2 pi x / a of coordinates reduced to the cell, in [0, 2 pi].  Larger
// and non-finite arguments go to the C library, lane by lane.
//
// The kernel is one template for a double and for a lane vector of the
// compiler's vector extension: every lane performs the scalar operations in the
// same order (the core is compiled without contraction), so fast_sincos,
// fast_sincos2 and fast_sincos4 give the same bits for the same argument.
#pragma once

#include <cmath>
#include <cstdint>

// (the kernel's vectors never cross a call: everything here is inlined)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vantor::simd {

// Arguments up to this magnitude take the inline kernel (quadrant counts below
// 2^11; the products with the 33-bit parts of pi/2 are exact below 2^20).
inline constexpr double fast_trig_limit = 2048.0;

namespace trig_detail {

typedef double d2 __attribute__((vector_size(16)));
typedef std::uint64_t u2 __attribute__((vector_size(16)));
typedef double d4 __attribute__((vector_size(32)));
typedef std::uint64_t u4 __attribute__((vector_size(32)));

template <class T, class U>
inline __attribute__((always_inline)) U bits_of(T x)
{
    return __builtin_bit_cast(U, x);
}
template <class T, class U>
inline __attribute__((always_inline)) T from_bits(U b)
{
    return __builtin_bit_cast(T, b);
}

// The constants of the kernel, each twice (a lane pair).
enum TrigConstant : int {
    k_invpio2, k_pio2_1, k_pio2_2, k_pio2_2t, k_shifter, k_half, k_one,
    k_s1, k_s2, k_s3, k_s4, k_s5, k_s6, k_c1, k_c2, k_c3, k_c4, k_c5, k_c6,
    num_trig_constants
};
#define VANTOR_PAIR(v) {v, v}
alignas(16) inline constexpr double trig_constants[num_trig_constants][2] = {
    VANTOR_PAIR(0x1.45f306dc9c883p-1),   // 2/pi
    VANTOR_PAIR(0x1.921fb544p+0),        // pi/2, first 33 bits
    VANTOR_PAIR(0x1.0b4611a6p-34),       // the next 33 bits
    VANTOR_PAIR(0x1.3198a2e037073p-69),  // pi/2 - pio2_1 - pio2_2
    VANTOR_PAIR(0x1.8p52),               // adding it rounds to an integer
    VANTOR_PAIR(0.5),
    VANTOR_PAIR(1.0),
    // Minimax coefficients of sin and of cos on [-pi/4, pi/4].
    VANTOR_PAIR(-0x1.5555555555549p-3), VANTOR_PAIR(0x1.111111110f8a6p-7), VANTOR_PAIR(-0x1.a01a019c161d5p-13),
    VANTOR_PAIR(0x1.71de357b1fe7dp-19), VANTOR_PAIR(-0x1.ae5e68a2b9cebp-26), VANTOR_PAIR(0x1.5d93a5acfd57cp-33),
    VANTOR_PAIR(0x1.555555555554cp-5), VANTOR_PAIR(-0x1.6c16c16c15177p-10), VANTOR_PAIR(0x1.a01a019cb1590p-16),
    VANTOR_PAIR(-0x1.27e4f809c52adp-22), VANTOR_PAIR(0x1.1ee9ebdb4b1c4p-29), VANTOR_PAIR(-0x1.8fae9be8838d4p-37),
};
#undef VANTOR_PAIR
// The same constants, each four times (a lane quadruple: a whole AVX register,
// or two SSE2 registers, as one operand from memory).
struct TrigQuads {
    alignas(32) double v[num_trig_constants][4];
};
constexpr TrigQuads quadruple_trig_constants()
{
    TrigQuads q{};
    for (int i = 0; i < num_trig_constants; ++i)
        for (int l = 0; l < 4; ++l) q.v[i][l] = trig_constants[i][0];
    return q;
}
inline constexpr TrigQuads trig_constants4 = quadruple_trig_constants();

// Constant i of the table: a number for T = double; for d2 (d4) a load of its
// pair (quadruple) through a pointer the compiler cannot follow, so that every
// vector constant is one load or memory operand (SSE2 has no broadcast from
// memory).
template <class T>
struct TrigConstants {
    const double (*table)[2] = trig_constants;
    const double (*table4)[4] = trig_constants4.v;
    TrigConstants()
    {
        if constexpr (sizeof(T) == sizeof(d2)) asm("" : "+r"(table));
        if constexpr (sizeof(T) == sizeof(d4)) asm("" : "+r"(table4));
    }
    T operator[](int i) const
    {
        if constexpr (sizeof(T) == sizeof(double)) {
            return trig_constants[i][0];
        } else {
            T v;
            __builtin_memcpy(&v, sizeof(T) == sizeof(d4) ? static_cast<const void*>(table4[i])
                                                          : static_cast<const void*>(table[i]),
                             sizeof v);
            return v;
        }
    }
};

// s = sin x, c = cos x for |x| <= fast_trig_limit; T is double (U = uint64_t)
// or d2 (U = u2) or d4 (U = u4).
template <class T, class U>
inline __attribute__((always_inline)) void sincos_kernel(T x, T& s, T& c)
{
    const TrigConstants<T> k;
    const T invpio2 = k[k_invpio2], pio2_1 = k[k_pio2_1], pio2_2 = k[k_pio2_2], pio2_2t = k[k_pio2_2t];
    const T shifter = k[k_shifter], half = k[k_half], one = k[k_one];
    const T S1 = k[k_s1], S2 = k[k_s2], S3 = k[k_s3], S4 = k[k_s4], S5 = k[k_s5], S6 = k[k_s6];
    const T C1 = k[k_c1], C2 = k[k_c2], C3 = k[k_c3], C4 = k[k_c4], C5 = k[k_c5], C6 = k[k_c6];

    // Quadrant count n = the nearest integer to x 2/pi: the shifted sum has
    // the unit in its last place, its low bits are those of 2^51 + n.
    const T shifted = x * invpio2 + shifter;
    const U n = bits_of<T, U>(shifted);
    const T fn = shifted - shifter;
    // x - fn pi/2 as hi + lo.  fn pio2_1, x - fn pio2_1 and fn pio2_2 are
    // exact; the rounding error of the second subtraction joins the tail.
    const T t = x - fn * pio2_1;
    const T w1 = fn * pio2_2;
    const T r = t - w1;
    const T w = fn * pio2_2t - ((t - r) - w1);
    const T hi = r - w;
    const T lo = (r - hi) - w;

    const T z = hi * hi;
    const T z2 = z * z;
    // sin(hi + lo) = hi + hi^3 (S1 + z P(z)) + lo (1 - z/2), to first order in lo.
    const T v = z * hi;
    const T ps = S2 + z * (S3 + z * S4) + z * z2 * (S5 + z * S6);
    const T sn = hi - ((z * (half * lo - v * ps) - lo) - v * S1);
    // cos(hi + lo) = 1 - z/2 + z^2 Q(z) - hi lo, 1 - z/2 with its rounding error.
    const T pc = z * (C1 + z * (C2 + z * C3)) + z2 * z2 * (C4 + z * (C5 + z * C6));
    const T hz = half * z;
    const T one_hz = one - hz;
    const T cs = one_hz + (((one - one_hz) - hz) + (z * pc - hi * lo));

    // Quadrant n mod 4: (sin, cos) = (sn, cs), (cs, -sn), (-sn, -cs), (-cs, sn).
    const U odd = -(n & 1u);  // all ones for odd n
    const U sn_bits = bits_of<T, U>(sn), cs_bits = bits_of<T, U>(cs);
    const U s_sign = (n & 2u) << 62;
    const U c_sign = ((n + 1u) & 2u) << 62;
    s = from_bits<T, U>(((cs_bits & odd) | (sn_bits & ~odd)) ^ s_sign);
    c = from_bits<T, U>(((sn_bits & odd) | (cs_bits & ~odd)) ^ c_sign);
}

}  // namespace trig_detail

// s = sin x, c = cos x: the inline kernel for |x| <= fast_trig_limit, else the
// C library (which also gives NaN for infinities and NaN).
inline void fast_sincos(double x, double& s, double& c)
{
    if (__builtin_expect(std::fabs(x) <= fast_trig_limit, 1)) {
        trig_detail::sincos_kernel<double, std::uint64_t>(x, s, c);
        return;
    }
    s = std::sin(x);
    c = std::cos(x);
}

// Two arguments at once, lane by lane the bits of fast_sincos.
inline void fast_sincos2(double x0, double x1, double& s0, double& c0, double& s1, double& c1)
{
    const trig_detail::d2 x = {x0, x1};
    trig_detail::d2 s, c;
    trig_detail::sincos_kernel<trig_detail::d2, trig_detail::u2>(x, s, c);
    s0 = s[0];
    c0 = c[0];
    s1 = s[1];
    c1 = c[1];
    if (__builtin_expect(!(std::fabs(x0) <= fast_trig_limit && std::fabs(x1) <= fast_trig_limit), 0)) {
        if (!(std::fabs(x0) <= fast_trig_limit)) {
            s0 = std::sin(x0);
            c0 = std::cos(x0);
        }
        if (!(std::fabs(x1) <= fast_trig_limit)) {
            s1 = std::sin(x1);
            c1 = std::cos(x1);
        }
    }
}

// Four arguments at once, lane by lane the bits of fast_sincos.
inline __attribute__((always_inline)) void fast_sincos4(trig_detail::d4 x, trig_detail::d4& s, trig_detail::d4& c)
{
    using trig_detail::u4;
    trig_detail::sincos_kernel<trig_detail::d4, u4>(x, s, c);
    // Lanes of magnitude above the limit (or not a number) have the top bit of
    // limit - |x| set, as integers (both below 2^63): one test for all four.
    constexpr std::uint64_t limit_bits = __builtin_bit_cast(std::uint64_t, fast_trig_limit);
    const u4 over = limit_bits - (trig_detail::bits_of<trig_detail::d4, u4>(x) & 0x7fffffffffffffffu);
    const trig_detail::u2 either = __builtin_shufflevector(over, over, 0, 1) | __builtin_shufflevector(over, over, 2, 3);
    if (__builtin_expect((either[0] | either[1]) >> 63, 0)) {
        for (int l = 0; l < 4; ++l)
            if (!(std::fabs(x[l]) <= fast_trig_limit)) {
                s[l] = std::sin(x[l]);
                c[l] = std::cos(x[l]);
            }
    }
}

}  // namespace vantor::simd

#pragma GCC diagnostic pop
