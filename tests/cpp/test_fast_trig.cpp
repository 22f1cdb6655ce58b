// The inline sine/cosine of the fast evaluations against long double: within
// one unit in the last place over the ranges that occur and beyond, at the
// multiples of pi/2 (largest cancellation in the reduction) and at the odd
// multiples of pi/4 (where the quadrant changes); the C library's bits for
// arguments beyond the kernel's range and for infinities and NaN; the same bits
// in one lane and in two.
#include "spline/Vantor_FastTrig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

using vantor::simd::fast_sincos;
using vantor::simd::fast_sincos2;
using vantor::simd::fast_trig_limit;

std::uint64_t bits(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// |value - exact| in units of the last place of the double nearest exact.
double ulp_error(double value, long double exact)
{
    const double nearest = static_cast<double>(exact);
    if (nearest == 0.0) return value == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    int e = 0;
    std::frexp(nearest, &e);
    const long double ulp = std::ldexp(1.0L, std::max(e - 53, -1074));
    return static_cast<double>(std::fabs(static_cast<long double>(value) - exact) / ulp);
}

struct Worst {
    double error = 0.0, at = 0.0;
    void check(double x)
    {
        double s, c;
        fast_sincos(x, s, c);
        const long double xl = x;
        const double es = ulp_error(s, std::sin(xl)), ec = ulp_error(c, std::cos(xl));
        if (es > error) error = es, at = x;
        if (ec > error) error = ec, at = x;
        // Two lanes: the bits of one lane, in either position.
        double s0, c0, s1, c1;
        fast_sincos2(x, 0.5, s0, c0, s1, c1);
        ASSERT_EQ(bits(s0), bits(s)) << x;
        ASSERT_EQ(bits(c0), bits(c)) << x;
        fast_sincos2(-1.25, x, s0, c0, s1, c1);
        ASSERT_EQ(bits(s1), bits(s)) << x;
        ASSERT_EQ(bits(c1), bits(c)) << x;
    }
};

// The doubles nearest k pi/4 for the even (multiples of pi/2) or the odd k with
// |k| <= kmax, and their neighbours.
void near_multiples(Worst& worst, bool odd, int kmax, int neighbours)
{
    const long double quarter_pi = 0.785398163397448309615660845819875721L;
    for (int k = -kmax; k <= kmax; ++k) {
        if (((k & 1) != 0) != odd) continue;
        double x = static_cast<double>(k * quarter_pi);
        if (std::fabs(x) > fast_trig_limit) continue;
        for (int i = 0; i < neighbours; ++i) x = std::nextafter(x, -INFINITY);
        for (int i = 0; i <= 2 * neighbours; ++i, x = std::nextafter(x, INFINITY)) {
            worst.check(x);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(FastTrig, WithinOneUlpOverTheRangesThatOccurAndBeyond)
{
    std::mt19937_64 rng(20261222);
    struct Range {
        double lo, hi;
    };
    // Phases of reduced coordinates, [0, 2 pi] and a margin; the whole kernel range.
    for (const Range range : {Range{-7.0, 7.0}, Range{-fast_trig_limit, fast_trig_limit}}) {
        std::uniform_real_distribution<double> uniform(range.lo, range.hi);
        Worst worst;
        for (int i = 0; i < 200000 && !HasFatalFailure(); ++i) worst.check(uniform(rng));
        EXPECT_LE(worst.error, 1.0) << "at " << worst.at << " in [" << range.lo << ", " << range.hi << "]";
    }
    // Small arguments down to subnormal numbers, both signs.
    Worst small;
    std::uniform_real_distribution<double> exponent(-1074.0, 0.0);
    for (int i = 0; i < 50000 && !HasFatalFailure(); ++i) {
        const double x = std::exp2(exponent(rng));
        small.check(x);
        small.check(-x);
    }
    EXPECT_LE(small.error, 1.0) << "at " << small.at;
}

TEST(FastTrig, WithinOneUlpAtMultiplesOfHalfPiAndAtTheQuadrantBoundaries)
{
    Worst half_pi, quarters;
    near_multiples(half_pi, false, 2700, 3);  // k pi/2 over the kernel's whole range
    near_multiples(half_pi, false, 40, 40);   // and many neighbours of the small ones
    near_multiples(quarters, true, 2700, 3);  // odd multiples of pi/4
    near_multiples(quarters, true, 40, 40);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_LE(half_pi.error, 1.0) << "at " << half_pi.at;
    EXPECT_LE(quarters.error, 1.0) << "at " << quarters.at;
}

TEST(FastTrig, SpecialValuesAndTheLibraryBeyondTheRange)
{
    double s, c;
    fast_sincos(0.0, s, c);
    EXPECT_EQ(bits(s), bits(0.0));
    EXPECT_EQ(c, 1.0);
    fast_sincos(-0.0, s, c);
    EXPECT_EQ(bits(s), bits(-0.0));
    EXPECT_EQ(c, 1.0);
    // Exact values the kernel must keep.
    fast_sincos(0x1p-30, s, c);
    EXPECT_EQ(s, 0x1p-30);
    EXPECT_EQ(c, 1.0);
    // Beyond the range, infinities and NaN: the C library, in either lane.
    const double inf = std::numeric_limits<double>::infinity();
    const double beyond[] = {std::nextafter(fast_trig_limit, inf), -4096.5, 1e6, 1e22, -1e300, 0x1p1023};
    for (const double x : beyond) {
        fast_sincos(x, s, c);
        EXPECT_EQ(bits(s), bits(std::sin(x))) << x;
        EXPECT_EQ(bits(c), bits(std::cos(x))) << x;
        double s0, c0, s1, c1;
        fast_sincos2(x, 1.0, s0, c0, s1, c1);
        EXPECT_EQ(bits(s0), bits(std::sin(x))) << x;
        EXPECT_EQ(bits(c0), bits(std::cos(x))) << x;
        double s1ref, c1ref;
        fast_sincos(1.0, s1ref, c1ref);
        EXPECT_EQ(bits(s1), bits(s1ref));  // the partner lane keeps the kernel's bits
        EXPECT_EQ(bits(c1), bits(c1ref));
    }
    // The largest argument of the kernel itself.
    fast_sincos(fast_trig_limit, s, c);
    EXPECT_LE(ulp_error(s, std::sin(static_cast<long double>(fast_trig_limit))), 1.0);
    EXPECT_LE(ulp_error(c, std::cos(static_cast<long double>(fast_trig_limit))), 1.0);
    for (const double x : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        fast_sincos(x, s, c);
        EXPECT_TRUE(std::isnan(s) && std::isnan(c)) << x;
        double s0, c0, s1, c1;
        fast_sincos2(0.25, x, s0, c0, s1, c1);
        EXPECT_TRUE(std::isnan(s1) && std::isnan(c1)) << x;
        EXPECT_TRUE(std::isfinite(s0) && std::isfinite(c0));
    }
}

}  // namespace
