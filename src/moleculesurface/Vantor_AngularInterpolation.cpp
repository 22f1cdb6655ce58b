#include "moleculesurface/Vantor_AngularInterpolation.h"

#include "spline/Vantor_Simd.h"

#include <cmath>

// The site formulas are written once and compiled twice: for the baseline
// instruction set (SSE2 pairs on x86-64) and, where the processor has it, for
// AVX2, chosen at run time like the spline kernels (simd::OutlinedForms).  Both
// do the same IEEE operations in the same order, so they give the same bits.

namespace vantor::angular {

namespace {

// cos and sin of pi/6 and pi/4.
constexpr double cos30 = 0.8660254037844386;
constexpr double sin30 = 0.5;
constexpr double cos45 = 0.7071067811865476;

// Value of cut k (1-based) in component comp (0 e, 1 eZ, 2 er).
inline double cut(const double* cuts, int k, int comp) { return cuts[3 * (k - 1) + comp]; }

// The three components of a cut side by side in the lanes of one vector (the
// fourth lane is zero and unused).  Each component goes through the same
// operations in the same order as it would one at a time, so every lane holds
// the bits of the scalar formula; only the instructions are shared.
using simd::v4;
#pragma GCC diagnostic ignored "-Wpsabi"  // v4 never crosses a call: everything here is inlined
// Padded: the caller's array holds one more number after the last triple, so
// each cut is one load of four numbers (the fourth lane then holds the next
// cut's energy, unused as well).
template <bool Padded>
VANTOR_INLINE v4 cutv(const double* cuts, int k)
{
    const double* p = cuts + 3 * (k - 1);
    if constexpr (Padded) {
        return *reinterpret_cast<const simd::v4u*>(p);
    } else {
        return v4{p[0], p[1], p[2], 0.0};
    }
}
VANTOR_INLINE void put3(double* out, v4 v)
{
    out[0] = v[0];
    out[1] = v[1];
    out[2] = v[2];
}

// The shared form of the hexagonal sites between a top and a hollow:
//   E = 1/4 [2B + e1 + U + cos 4theta D] + 1/2 [2w sin 2theta + (e1 - U) cos 2theta],
//   D = U + e1 - 2B,
// with w, B, U functions of the azimuth; primes are their derivatives along phi.
template <class T>
struct T2Terms {
    T e1, w, b, u;
};
template <class T>
inline T t2_value(const ThetaTrig& th, const T2Terms<T>& t)
{
    const T d = t.u + t.e1 - 2.0 * t.b;
    return 0.25 * (2.0 * t.b + t.e1 + t.u + th.c4 * d) + 0.5 * (2.0 * t.w * th.s2 + (t.e1 - t.u) * th.c2);
}
// Lane 0 (the energy) of vector terms.
inline T2Terms<double> lane0(const T2Terms<v4>& t) { return T2Terms<double>{t.e1[0], t.w[0], t.b[0], t.u[0]}; }
// dE/dphi and dE/dtheta; T is double for one point, or v4 for several points
// side by side (one point per lane).
template <class T>
VANTOR_INLINE void t2_angles_of(const ThetaTrig& th, const T2Terms<T>& t, T wp, T bp, T up,
                                                        T& dphi, T& dtheta)
{
    const T d = t.u + t.e1 - 2.0 * t.b;
    const T dp = up - 2.0 * bp;
    dphi = 0.25 * (2.0 * bp + up + th.c4 * dp) + 0.5 * (2.0 * wp * th.s2 - up * th.c2);
    dtheta = -th.s4 * d + 2.0 * t.w * th.c2 - (t.e1 - t.u) * th.s2;
}
inline void t2_angles(const ThetaTrig& th, const T2Terms<double>& t, double wp, double bp, double up, double out[5])
{
    t2_angles_of(th, t, wp, bp, up, out[3], out[4]);
}

// The cut-only parts of w, B, U of a t2 form, from the cuts 2..6:
//   w = 1/2 wd cos psi,  B = 1/4 (bs + bd cos 2psi),  U = 1/2 (us + ud cos 2psi).
template <class E>
struct T2Parts {
    E wd, bs, bd, us, ud;
};
// Lane l of every part, in all lanes.
VANTOR_INLINE T2Parts<v4> lane_of(const T2Parts<v4>& c, int l)
{
    auto all = [l](v4 w) VANTOR_LAMBDA_INLINE { return v4{w[l], w[l], w[l], w[l]}; };
    return T2Parts<v4>{all(c.wd), all(c.bs), all(c.bd), all(c.us), all(c.ud)};
}
VANTOR_INLINE T2Parts<double> lane0(const T2Parts<v4>& c)
{
    return T2Parts<double>{c.wd[0], c.bs[0], c.bd[0], c.us[0], c.ud[0]};
}
// w, B, U and their derivatives along phi, from the parts and cos psi, cos 2psi
// (sin psi, sin 2psi).  Written for any mix of types: E is v4 (the components
// e, eZ, er of a cut in lanes) with A double (one point), or E double or a
// broadcast v4 (one component) with A v4 (the azimuths of several points in
// lanes); each lane does the scalar operations.
template <class E, class A>
VANTOR_INLINE T2Terms<v4> t2_terms(v4 e1, const T2Parts<E>& c, A cp, A c2p)
{
    return T2Terms<v4>{e1, 0.5 * c.wd * cp, 0.25 * (c.bs + c2p * c.bd), 0.5 * (c.us + c2p * c.ud)};
}
template <class E, class A>
VANTOR_INLINE void t2_primes(const T2Parts<E>& c, A sp, A s2p, A& wp, A& bp, A& up)
{
    wp = -0.5 * c.wd * sp;
    bp = -0.5 * s2p * c.bd;
    up = -s2p * c.ud;
}

// The three sites of this form (six cuts each).  psi: the azimuth in the
// site's frame, from cos and sin of phi; parts: the cut-only parts of w, B, U.
struct C3vT2h {  // psi = phi - pi/6
    template <class A>
    static VANTOR_INLINE void psi(A c1, A s1, A& cp, A& sp)
    {
        cp = c1 * cos30 + s1 * sin30;
        sp = s1 * cos30 - c1 * sin30;
    }
    template <class E>
    static VANTOR_INLINE T2Parts<E> parts(E e2, E e3, E e4, E e5, E e6)
    {
        return T2Parts<E>{e4 - e6, e4 + 2.0 * e5 + e6, e4 - 2.0 * e5 + e6, e2 + e3, e2 - e3};
    }
};
struct C3vT2f {  // psi = phi - 11 pi/6, the same as phi + pi/6
    template <class A>
    static VANTOR_INLINE void psi(A c1, A s1, A& cp, A& sp)
    {
        cp = c1 * cos30 - s1 * sin30;
        sp = s1 * cos30 + c1 * sin30;
    }
    template <class E>
    static VANTOR_INLINE T2Parts<E> parts(E e2, E e3, E e4, E e5, E e6)
    {
        return T2Parts<E>{e6 - e4, e4 + 2.0 * e5 + e6, e4 - 2.0 * e5 + e6, e2 + e3, e3 - e2};
    }
};
struct C6vT2f {  // psi = phi - pi/6; the C3v t2h form with the roles of cuts 5 and 6 exchanged
    template <class A>
    static VANTOR_INLINE void psi(A c1, A s1, A& cp, A& sp)
    {
        C3vT2h::psi(c1, s1, cp, sp);
    }
    template <class E>
    static VANTOR_INLINE T2Parts<E> parts(E e2, E e3, E e4, E e5, E e6)
    {
        return T2Parts<E>{e4 - e5, e4 + e5 + 2.0 * e6, e4 + e5 - 2.0 * e6, e2 + e3, e2 - e3};
    }
};

// One point of a t2 form; the angle derivatives take the energy's numbers
// from lane 0 of the vectors.
template <class Form, bool Padded>
VANTOR_INLINE void t2_point(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    double cp, sp;
    Form::psi(ph.c1, ph.s1, cp, sp);
    const double c2p = cp * cp - sp * sp, s2p = 2.0 * sp * cp;
    const T2Parts<v4> c = Form::parts(cutv<Padded>(cuts, 2), cutv<Padded>(cuts, 3), cutv<Padded>(cuts, 4),
                                      cutv<Padded>(cuts, 5), cutv<Padded>(cuts, 6));
    const T2Terms<v4> tv = t2_terms(cutv<Padded>(cuts, 1), c, cp, c2p);
    put3(out, t2_value(th, tv));
    double wp, bp, up;
    t2_primes(lane0(c), sp, s2p, wp, bp, up);
    t2_angles(th, lane0(tv), wp, bp, up, out);
}

// N <= 8 points of one t2 form on the same cuts (padded), at the azimuths ph[l],
// into out[point[l]]: the points side by side in the lanes of one or two
// vectors, component by component (e, eZ, er), the cut-only parts once for
// all three components and all points; the terms of the energy serve its
// angle derivatives too.
template <class Form, int N>
VANTOR_INLINE void t2_points(const ThetaTrig& th, const PhiTrig* const (&ph)[N], const double* cuts,
                             double (*out)[5], const int (&point)[N])
{
    static_assert(N >= 1 && N <= 8, "two vectors of points");
    const v4 e1 = cutv<true>(cuts, 1);
    const T2Parts<v4> c = Form::parts(cutv<true>(cuts, 2), cutv<true>(cuts, 3), cutv<true>(cuts, 4),
                                      cutv<true>(cuts, 5), cutv<true>(cuts, 6));
#pragma GCC unroll 2
    for (int base = 0; base < N; base += 4) {
        const int n = N - base < 4 ? N - base : 4;
        v4 c1, s1;
        for (int l = 0; l < 4; ++l) {  // unused lanes repeat the group's first point
            c1[l] = ph[base + (l < n ? l : 0)]->c1;
            s1[l] = ph[base + (l < n ? l : 0)]->s1;
        }
        v4 cp, sp;
        Form::psi(c1, s1, cp, sp);
        const v4 c2p = cp * cp - sp * sp, s2p = 2.0 * sp * cp;
        T2Terms<v4> t;
#pragma GCC unroll 3
        for (int m = 0; m < 3; ++m) {
            const T2Terms<v4> tm = t2_terms(v4{e1[m], e1[m], e1[m], e1[m]}, lane_of(c, m), cp, c2p);
            const v4 value = t2_value(th, tm);
            for (int l = 0; l < n; ++l) out[point[base + l]][m] = value[l];
            if (m == 0) t = tm;
        }
        v4 wp, bp, up, dphi, dtheta;
        t2_primes(lane0(c), sp, s2p, wp, bp, up);
        t2_angles_of(th, t, wp, bp, up, dphi, dtheta);
        for (int l = 0; l < n; ++l) {
            out[point[base + l]][3] = dphi[l];
            out[point[base + l]][4] = dtheta[l];
        }
    }
}

}  // namespace

ThetaTrig theta_trig(double theta) { return theta_trig(std::cos(2.0 * theta), std::sin(2.0 * theta)); }

PhiTrig phi_trig(double phi) { return phi_trig(std::cos(phi), std::sin(phi)); }

// The angle derivatives take the numbers of the energy from lane 0 of the
// vectors (the same operations, so the same doubles as computed alone).
template <bool Padded = false>
VANTOR_INLINE void hex_top_kernel(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    const v4 e1 = cutv<Padded>(cuts, 1), e2 = cutv<Padded>(cuts, 2), e3 = cutv<Padded>(cuts, 3);
    const v4 d23 = e2 - e3;
    const v4 t = 0.5 * ((e2 + e3) + ph.c6 * d23);
    const v4 e1mt = e1 - t;
    put3(out, 0.5 * ((e1 + t) + th.c2 * e1mt));
    out[3] = -1.5 * ph.s6 * d23[0] * (1.0 - th.c2);
    out[4] = -e1mt[0] * th.s2;
}

template <bool Padded = false>
VANTOR_INLINE void hex_bridge_kernel(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    const v4 e1 = cutv<Padded>(cuts, 1), e2 = cutv<Padded>(cuts, 2), e3 = cutv<Padded>(cuts, 3);
    const v4 e4 = cutv<Padded>(cuts, 4);
    const v4 d42 = e4 - e2, d32 = e3 - e2;
    const v4 p = (e2 + 2.0 * e3) / 3.0 - 0.5 * d42 * ph.c2 + (0.5 * d42 - (2.0 / 3.0) * d32) * ph.c4;
    put3(out, 0.5 * ((1.0 - th.c2) * p + (1.0 + th.c2) * e1));
    out[3] = 0.5 * (1.0 - th.c2) * (d42[0] * ph.s2 - (2.0 * d42[0] - (8.0 / 3.0) * d32[0]) * ph.s4);
    out[4] = (p[0] - e1[0]) * th.s2;
}

template <bool Padded = false>
VANTOR_INLINE void hex_hollow_kernel(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    const v4 e1v = cutv<Padded>(cuts, 1), e2v = cutv<Padded>(cuts, 2), e3v = cutv<Padded>(cuts, 3);
    const v4 e4v = cutv<Padded>(cuts, 4), e5v = cutv<Padded>(cuts, 5);
    const v4 s45 = e4v + e5v, d45 = e4v - e5v, d23 = e2v - e3v;
    const v4 av = 0.5 * (s45 + ph.s3 * d45);
    const v4 bv = 0.5 * (s45 - ph.s3 * d45);
    const v4 cv = 0.5 * ((e2v + e3v) + ph.c6 * d23);
    const v4 dv = cv + e1v - av - bv;
    put3(out, 0.5 * (th.s2 * (av - bv) + th.c2 * (e1v - cv)) + 0.25 * (av + bv + cv + e1v + th.c4 * dv));
    const double a = av[0], b = bv[0], c = cv[0], d = dv[0];
    out[3] = 1.5 * d45[0] * ph.c3 * th.s2 - 3.0 * d23[0] * ph.s6 * ((1.0 + th.c4) / 4.0 - th.c2 / 2.0);
    out[4] = th.c2 * (a - b) - th.s2 * (e1v[0] - c) - th.s4 * d;
}

template <bool Padded = false>
VANTOR_INLINE void c3v_t2h_kernel(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    t2_point<C3vT2h, Padded>(th, ph, cuts, out);
}

template <bool Padded = false>
VANTOR_INLINE void c3v_t2f_kernel(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    t2_point<C3vT2f, Padded>(th, ph, cuts, out);
}

template <bool Padded = false>
VANTOR_INLINE void c6v_t2f_kernel(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    t2_point<C6vT2f, Padded>(th, ph, cuts, out);
}

// The energy's angle derivatives take the numbers of the energy from lane 0 of
// the vectors (the same operations, so the same doubles as computed alone).
template <bool Padded = false>
VANTOR_INLINE void square_top_kernel(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    const v4 e1 = cutv<Padded>(cuts, 1), e2 = cutv<Padded>(cuts, 2), e3 = cutv<Padded>(cuts, 3);
    const v4 d23 = e2 - e3;
    const v4 t = 0.5 * ((e2 + e3) + ph.c4 * d23);
    const v4 e1mt = e1 - t;
    put3(out, 0.5 * (t + e1) + 0.5 * e1mt * th.c2);
    out[3] = -d23[0] * ph.s4 * (1.0 - th.c2);
    out[4] = -e1mt[0] * th.s2;
}

template <bool Padded = false>
VANTOR_INLINE void square_bridge_kernel(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    const v4 e1 = cutv<Padded>(cuts, 1), e2 = cutv<Padded>(cuts, 2), e3 = cutv<Padded>(cuts, 3);
    const v4 e4 = cutv<Padded>(cuts, 4);
    const v4 d24 = e2 - e4;
    const v4 p = (e2 / 4.0 + e3 / 2.0 + e4 / 4.0) + 0.5 * d24 * ph.c2 + (e2 / 4.0 - e3 / 2.0 + e4 / 4.0) * ph.c4;
    const v4 e1mp = e1 - p;
    put3(out, 0.5 * (p + e1) + 0.5 * e1mp * th.c2);
    const double pp = -d24[0] * ph.s2 - (e2[0] - 2.0 * e3[0] + e4[0]) * ph.s4;
    out[3] = 0.5 * (1.0 - th.c2) * pp;
    out[4] = -e1mp[0] * th.s2;
}

// The top-to-hollow site of the square surface, written like the t2 forms for
// one point (E v4, A double) or for points side by side (E double, A v4):
// psi = phi - pi/4 and chi = phi + 3 pi/4 = psi + pi: cos chi = -cos psi,
// sin chi = -sin psi, while the double angles agree.
struct SquareT2h {
    template <class T>
    struct Terms {
        T e1, p, q, r, f;
    };
    // The parts of the terms that depend on the cuts alone.
    template <class E>
    struct Parts {
        E k, v, m0, r0, r1;
    };
    template <class A>
    static VANTOR_INLINE void psi(A c1, A s1, A& cp, A& sp)
    {
        cp = (c1 + s1) * cos45;
        sp = (s1 - c1) * cos45;
    }
    template <class E>
    static VANTOR_INLINE Parts<E> parts(E e2, E e3, E e4, E e5, E e6)
    {
        return Parts<E>{(e2 + e3 - 2.0 * e6) / 4.0, (e3 - e2) / 2.0, (e2 + e3) / 2.0, 0.5 * (e4 + e5),
                        0.5 * (e4 - e5)};
    }
    template <class E, class A>
    static VANTOR_INLINE Terms<v4> terms(v4 e1, const Parts<E>& c, A cp, A c2p)
    {
        const auto m = c.m0 - c.k + c.k * c2p;
        Terms<v4> t;
        t.e1 = e1;
        t.p = c.v * cp + m;
        t.q = -c.v * cp + m;
        t.r = c.r0 + c.r1 * c2p;
        t.f = t.r + e1 - t.p - t.q;
        return t;
    }
    static VANTOR_INLINE v4 value(const ThetaTrig& th, const Terms<v4>& t)
    {
        return 0.25 * (t.p + t.q + t.e1 + t.r) + 0.5 * (t.e1 - t.r) * th.c2 + 0.5 * (t.p - t.q) * th.s2 +
               0.25 * t.f * th.c4;
    }
    // d45 = e4 - e5 of the energy, k and v its parts.
    template <class T>
    static VANTOR_INLINE void angles(const ThetaTrig& th, const Terms<T>& t, double k, double v, double d45, T sp,
                                     T s2p, T& dphi, T& dtheta)
    {
        const T pp = -v * sp - 2.0 * k * s2p;
        const T qp = v * sp - 2.0 * k * s2p;
        const T rp = -d45 * s2p;
        dphi = 0.25 * (pp + qp + rp) - 0.5 * rp * th.c2 + 0.5 * (pp - qp) * th.s2 + 0.25 * (rp - pp - qp) * th.c4;
        dtheta = -(t.e1 - t.r) * th.s2 + (t.p - t.q) * th.c2 - t.f * th.s4;
    }
};

template <bool Padded = false>
VANTOR_INLINE void square_t2h_kernel(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    double cp, sp;
    SquareT2h::psi(ph.c1, ph.s1, cp, sp);
    const double c2p = cp * cp - sp * sp, s2p = 2.0 * sp * cp;
    const v4 e4 = cutv<Padded>(cuts, 4), e5 = cutv<Padded>(cuts, 5);
    const SquareT2h::Parts<v4> c =
        SquareT2h::parts(cutv<Padded>(cuts, 2), cutv<Padded>(cuts, 3), e4, e5, cutv<Padded>(cuts, 6));
    const SquareT2h::Terms<v4> tv = SquareT2h::terms(cutv<Padded>(cuts, 1), c, cp, c2p);
    put3(out, SquareT2h::value(th, tv));
    const SquareT2h::Terms<double> t{tv.e1[0], tv.p[0], tv.q[0], tv.r[0], tv.f[0]};
    SquareT2h::angles(th, t, c.k[0], c.v[0], e4[0] - e5[0], sp, s2p, out[3], out[4]);
}

// The four top-to-hollow points of the square cell (padded cuts) at the
// azimuths ph[l], into out[point[l]]: the points side by side in the lanes,
// component by component (e, eZ, er); the terms of the energy serve its angle
// derivatives too.
VANTOR_INLINE void square_t2h_points(const ThetaTrig& th, const PhiTrig* const (&ph)[4], const double* cuts,
                                     double (*out)[5], const int (&point)[4])
{
    const v4 c1{ph[0]->c1, ph[1]->c1, ph[2]->c1, ph[3]->c1}, s1{ph[0]->s1, ph[1]->s1, ph[2]->s1, ph[3]->s1};
    v4 cp, sp;
    SquareT2h::psi(c1, s1, cp, sp);
    const v4 c2p = cp * cp - sp * sp, s2p = 2.0 * sp * cp;
    const v4 e1 = cutv<true>(cuts, 1), e4 = cutv<true>(cuts, 4), e5 = cutv<true>(cuts, 5);
    // The parts of the three components side by side, then each in all lanes.
    const SquareT2h::Parts<v4> c = SquareT2h::parts(cutv<true>(cuts, 2), cutv<true>(cuts, 3), e4, e5, cutv<true>(cuts, 6));
    auto all = [](v4 w, int l) VANTOR_LAMBDA_INLINE { return v4{w[l], w[l], w[l], w[l]}; };
    SquareT2h::Terms<v4> t;
#pragma GCC unroll 3
    for (int m = 0; m < 3; ++m) {
        const SquareT2h::Parts<v4> cm{all(c.k, m), all(c.v, m), all(c.m0, m), all(c.r0, m), all(c.r1, m)};
        const SquareT2h::Terms<v4> tm = SquareT2h::terms(all(e1, m), cm, cp, c2p);
        const v4 value = SquareT2h::value(th, tm);
        for (int l = 0; l < 4; ++l) out[point[l]][m] = value[l];
        if (m == 0) t = tm;
    }
    v4 dphi, dtheta;
    SquareT2h::angles(th, t, c.k[0], c.v[0], e4[0] - e5[0], sp, s2p, dphi, dtheta);
    for (int l = 0; l < 4; ++l) {
        out[point[l]][3] = dphi[l];
        out[point[l]][4] = dtheta[l];
    }
}


// The site formulas at one point, each a kernel of the same body on both paths.
#define VANTOR_SITE_FORM(name)                                                          \
    void name(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5]) \
    {                                                                                    \
        simd::OutlinedForms<&name##_kernel<>>::run(th, ph, cuts, out);                   \
    }
VANTOR_SITE_FORM(hex_top)
VANTOR_SITE_FORM(hex_bridge)
VANTOR_SITE_FORM(hex_hollow)
VANTOR_SITE_FORM(c3v_t2h)
VANTOR_SITE_FORM(c3v_t2f)
VANTOR_SITE_FORM(c6v_t2f)
VANTOR_SITE_FORM(square_top)
VANTOR_SITE_FORM(square_bridge)
VANTOR_SITE_FORM(square_t2h)
#undef VANTOR_SITE_FORM

namespace {

VANTOR_INLINE void c3v_cell_kernel(const ThetaTrig& th, const PhiTrig& p0, const double* __restrict cuts,
                                   double (*__restrict site)[5])
{
    const PhiTrig pp60 = rotated(p0, sin30, cos30);     // phi + pi/3
    const PhiTrig pm60 = rotated(p0, sin30, -cos30);    // phi - pi/3
    const PhiTrig pp120 = rotated(p0, -sin30, cos30);   // phi + 2pi/3
    const PhiTrig pm120 = rotated(p0, -sin30, -cos30);  // phi - 2pi/3
    hex_top_kernel<true>(th, p0, cuts, site[0]);            // point 1, cuts 1..3
    hex_bridge_kernel<true>(th, p0, cuts + 9, site[1]);     // point 2, cuts 4..7
    hex_bridge_kernel<true>(th, pm60, cuts + 9, site[5]);   // point 6
    hex_bridge_kernel<true>(th, pp60, cuts + 9, site[4]);   // point 5
    hex_hollow_kernel<true>(th, p0, cuts + 21, site[2]);    // point 3 (hcp), cuts 8..12
    t2_points<C3vT2h, 3>(th, {&p0, &pm120, &pp120}, cuts + 36, site, {3, 6, 7});  // points 4, 7, 8, cuts 13..18
    t2_points<C3vT2f, 3>(th, {&p0, &pp120, &pm120}, cuts + 54, site, {10, 9, 11});  // points 11, 10, 12, cuts 19..24
    hex_hollow_kernel<true>(th, p0, cuts + 72, site[8]);    // point 9 (fcc), cuts 25..29
}

VANTOR_INLINE void c6v_cell_kernel(const ThetaTrig& th, const PhiTrig& p0, const double* __restrict cuts,
                                   double (*__restrict site)[5])
{
    const PhiTrig pp60 = rotated(p0, sin30, cos30);     // phi + pi/3
    const PhiTrig pm60 = rotated(p0, sin30, -cos30);    // phi - pi/3
    const PhiTrig pp120 = rotated(p0, -sin30, cos30);   // phi + 2pi/3
    const PhiTrig pm120 = rotated(p0, -sin30, -cos30);  // phi - 2pi/3
    const PhiTrig p180 = rotated(p0, -1.0, 0.0);           // phi + pi
    hex_top_kernel<true>(th, p0, cuts, site[0]);            // point 1, cuts 1..3
    hex_bridge_kernel<true>(th, p0, cuts + 9, site[1]);     // point 2, cuts 4..7
    hex_bridge_kernel<true>(th, pp60, cuts + 9, site[4]);   // point 5
    hex_bridge_kernel<true>(th, pm60, cuts + 9, site[5]);   // point 6
    hex_hollow_kernel<true>(th, p0, cuts + 21, site[2]);    // point 3, cuts 8..12
    hex_hollow_kernel<true>(th, p180, cuts + 21, site[8]);  // point 9
    // points 4, 7, 8, 10, 11, 12 on cuts 13..18
    t2_points<C6vT2f, 6>(th, {&p0, &pm120, &pp120, &p180, &pp60, &pm60}, cuts + 36, site, {3, 6, 7, 9, 10, 11});
}

VANTOR_INLINE void c4v_cell_kernel(const ThetaTrig& th, const PhiTrig& p0, const double* __restrict cuts,
                                   double (*__restrict p)[5])
{
    const PhiTrig pp90 = rotated(p0, 0.0, 1.0);    // phi + pi/2
    const PhiTrig pm90 = rotated(p0, 0.0, -1.0);   // phi - pi/2
    const PhiTrig pm180 = rotated(p0, -1.0, 0.0);  // phi - pi
    square_top_kernel<true>(th, p0, cuts, p[0]);           // point 1 (top), cuts 1..3
    square_bridge_kernel<true>(th, p0, cuts + 9, p[1]);    // point 2, cuts 4..7
    square_bridge_kernel<true>(th, pp90, cuts + 9, p[4]);  // point 5
    square_top_kernel<true>(th, p0, cuts + 21, p[2]);      // point 3 (hollow), cuts 8..10
    square_t2h_points(th, {&p0, &pm90, &pm180, &pp90}, cuts + 30, p, {3, 5, 6, 7});  // points 4, 6, 7, 8, cuts 11..16
}

}  // namespace

#define VANTOR_CELL_FORM(name, points)                                                                     \
    void name##_points(const ThetaTrig& th, const PhiTrig& p0, const double* cuts, double out[points][5]) \
    {                                                                                                      \
        simd::OutlinedForms<&name##_kernel>::run(th, p0, cuts, out);                                       \
    }
VANTOR_CELL_FORM(c3v_cell, 12)
VANTOR_CELL_FORM(c6v_cell, 12)
VANTOR_CELL_FORM(c4v_cell, 8)
#undef VANTOR_CELL_FORM

}  // namespace vantor::angular

namespace vantor::c3v {
using namespace vantor::angular;
void interpolateontopsite(double theta, double phi, const double* cuts, double out[5])
{
    hex_top(theta_trig(theta), phi_trig(phi), cuts, out);
}
void interpolateonbridge(double theta, double phi, const double* cuts, double out[5])
{
    hex_bridge(theta_trig(theta), phi_trig(phi), cuts, out);
}
void interpolateonhcp(double theta, double phi, const double* cuts, double out[5])
{
    hex_hollow(theta_trig(theta), phi_trig(phi), cuts, out);
}
void interpolateont2h(double theta, double phi, const double* cuts, double out[5])
{
    c3v_t2h(theta_trig(theta), phi_trig(phi), cuts, out);
}
void interpolateont2f(double theta, double phi, const double* cuts, double out[5])
{
    c3v_t2f(theta_trig(theta), phi_trig(phi), cuts, out);
}
}  // namespace vantor::c3v

namespace vantor::c6v {
using namespace vantor::angular;
void interpolateonfcc(double theta, double phi, const double* cuts, double out[5])
{
    hex_hollow(theta_trig(theta), phi_trig(phi), cuts, out);
}
void interpolateont2f(double theta, double phi, const double* cuts, double out[5])
{
    c6v_t2f(theta_trig(theta), phi_trig(phi), cuts, out);
}
}  // namespace vantor::c6v

namespace vantor::c4v {
using namespace vantor::angular;
void interpolateontop(double theta, double phi, const double* cuts, double out[5])
{
    square_top(theta_trig(theta), phi_trig(phi), cuts, out);
}
void interpolateonhollow(double theta, double phi, const double* cuts, double out[5])
{
    square_top(theta_trig(theta), phi_trig(phi), cuts, out);
}
void interpolateonbridge(double theta, double phi, const double* cuts, double out[5])
{
    square_bridge(theta_trig(theta), phi_trig(phi), cuts, out);
}
void interpolateont2h(double theta, double phi, const double* cuts, double out[5])
{
    square_t2h(theta_trig(theta), phi_trig(phi), cuts, out);
}
}  // namespace vantor::c4v
