#include "moleculesurface/Vantor_AngularInterpolation.h"

#include <cmath>

namespace vantor::angular {

namespace {

// cos and sin of pi/6 and pi/4.
constexpr double cos30 = 0.8660254037844386;
constexpr double sin30 = 0.5;
constexpr double cos45 = 0.7071067811865476;

// Value of cut k (1-based) in component comp (0 e, 1 eZ, 2 er).
inline double cut(const double* cuts, int k, int comp) { return cuts[3 * (k - 1) + comp]; }

// The shared form of the hexagonal sites between a top and a hollow:
//   E = 1/4 [2B + e1 + U + cos 4theta D] + 1/2 [2w sin 2theta + (e1 - U) cos 2theta],
//   D = U + e1 - 2B,
// with w, B, U functions of the azimuth; primes are their derivatives along phi.
struct T2Terms {
    double e1, w, b, u;
};
inline double t2_value(const ThetaTrig& th, const T2Terms& t)
{
    const double d = t.u + t.e1 - 2.0 * t.b;
    return 0.25 * (2.0 * t.b + t.e1 + t.u + th.c4 * d) + 0.5 * (2.0 * t.w * th.s2 + (t.e1 - t.u) * th.c2);
}
inline void t2_angles(const ThetaTrig& th, const T2Terms& t, double wp, double bp, double up, double out[5])
{
    const double d = t.u + t.e1 - 2.0 * t.b;
    const double dp = up - 2.0 * bp;
    out[3] = 0.25 * (2.0 * bp + up + th.c4 * dp) + 0.5 * (2.0 * wp * th.s2 - up * th.c2);
    out[4] = -th.s4 * d + 2.0 * t.w * th.c2 - (t.e1 - t.u) * th.s2;
}

}  // namespace

ThetaTrig theta_trig(double theta)
{
    ThetaTrig t;
    t.c2 = std::cos(2.0 * theta);
    t.s2 = std::sin(2.0 * theta);
    t.c4 = t.c2 * t.c2 - t.s2 * t.s2;
    t.s4 = 2.0 * t.s2 * t.c2;
    return t;
}

PhiTrig phi_trig(double phi) { return phi_trig(std::cos(phi), std::sin(phi)); }

void hex_top(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    for (int comp = 0; comp < 3; ++comp) {
        const double e1 = cut(cuts, 1, comp), e2 = cut(cuts, 2, comp), e3 = cut(cuts, 3, comp);
        const double t = 0.5 * ((e2 + e3) + ph.c6 * (e2 - e3));
        out[comp] = 0.5 * ((e1 + t) + th.c2 * (e1 - t));
    }
    const double e1 = cut(cuts, 1, 0), e2 = cut(cuts, 2, 0), e3 = cut(cuts, 3, 0);
    const double t = 0.5 * ((e2 + e3) + ph.c6 * (e2 - e3));
    out[3] = -1.5 * ph.s6 * (e2 - e3) * (1.0 - th.c2);
    out[4] = -(e1 - t) * th.s2;
}

void hex_bridge(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    auto p_of = [&](double e2, double e3, double e4) {
        return (e2 + 2.0 * e3) / 3.0 - 0.5 * (e4 - e2) * ph.c2 + (0.5 * (e4 - e2) - (2.0 / 3.0) * (e3 - e2)) * ph.c4;
    };
    for (int comp = 0; comp < 3; ++comp) {
        const double e1 = cut(cuts, 1, comp);
        const double p = p_of(cut(cuts, 2, comp), cut(cuts, 3, comp), cut(cuts, 4, comp));
        out[comp] = 0.5 * ((1.0 - th.c2) * p + (1.0 + th.c2) * e1);
    }
    const double e1 = cut(cuts, 1, 0), e2 = cut(cuts, 2, 0), e3 = cut(cuts, 3, 0), e4 = cut(cuts, 4, 0);
    const double p = p_of(e2, e3, e4);
    out[3] = 0.5 * (1.0 - th.c2) * ((e4 - e2) * ph.s2 - (2.0 * (e4 - e2) - (8.0 / 3.0) * (e3 - e2)) * ph.s4);
    out[4] = (p - e1) * th.s2;
}

void hex_hollow(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    for (int comp = 0; comp < 3; ++comp) {
        const double e1 = cut(cuts, 1, comp), e2 = cut(cuts, 2, comp), e3 = cut(cuts, 3, comp);
        const double e4 = cut(cuts, 4, comp), e5 = cut(cuts, 5, comp);
        const double a = 0.5 * ((e4 + e5) + ph.s3 * (e4 - e5));
        const double b = 0.5 * ((e4 + e5) - ph.s3 * (e4 - e5));
        const double c = 0.5 * ((e2 + e3) + ph.c6 * (e2 - e3));
        const double d = c + e1 - a - b;
        out[comp] = 0.5 * (th.s2 * (a - b) + th.c2 * (e1 - c)) + 0.25 * (a + b + c + e1 + th.c4 * d);
    }
    const double e1 = cut(cuts, 1, 0), e2 = cut(cuts, 2, 0), e3 = cut(cuts, 3, 0);
    const double e4 = cut(cuts, 4, 0), e5 = cut(cuts, 5, 0);
    const double a = 0.5 * ((e4 + e5) + ph.s3 * (e4 - e5));
    const double b = 0.5 * ((e4 + e5) - ph.s3 * (e4 - e5));
    const double c = 0.5 * ((e2 + e3) + ph.c6 * (e2 - e3));
    const double d = c + e1 - a - b;
    out[3] = 1.5 * (e4 - e5) * ph.c3 * th.s2 - 3.0 * (e2 - e3) * ph.s6 * ((1.0 + th.c4) / 4.0 - th.c2 / 2.0);
    out[4] = th.c2 * (a - b) - th.s2 * (e1 - c) - th.s4 * d;
}

void c3v_t2h(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    // psi = phi - pi/6
    const double cp = ph.c1 * cos30 + ph.s1 * sin30;
    const double sp = ph.s1 * cos30 - ph.c1 * sin30;
    const double c2p = cp * cp - sp * sp, s2p = 2.0 * sp * cp;
    auto terms = [&](int comp) {
        const double e2 = cut(cuts, 2, comp), e3 = cut(cuts, 3, comp), e4 = cut(cuts, 4, comp);
        const double e5 = cut(cuts, 5, comp), e6 = cut(cuts, 6, comp);
        return T2Terms{cut(cuts, 1, comp), 0.5 * (e4 - e6) * cp,
                       0.25 * ((e4 + 2.0 * e5 + e6) + c2p * (e4 - 2.0 * e5 + e6)),
                       0.5 * ((e2 + e3) + c2p * (e2 - e3))};
    };
    for (int comp = 0; comp < 3; ++comp) out[comp] = t2_value(th, terms(comp));
    const double e2 = cut(cuts, 2, 0), e3 = cut(cuts, 3, 0), e4 = cut(cuts, 4, 0);
    const double e5 = cut(cuts, 5, 0), e6 = cut(cuts, 6, 0);
    t2_angles(th, terms(0), -0.5 * (e4 - e6) * sp, -0.5 * s2p * (e4 - 2.0 * e5 + e6), -s2p * (e2 - e3), out);
}

void c3v_t2f(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    // psi = phi - 11 pi/6, the same as phi + pi/6
    const double cp = ph.c1 * cos30 - ph.s1 * sin30;
    const double sp = ph.s1 * cos30 + ph.c1 * sin30;
    const double c2p = cp * cp - sp * sp, s2p = 2.0 * sp * cp;
    auto terms = [&](int comp) {
        const double e2 = cut(cuts, 2, comp), e3 = cut(cuts, 3, comp), e4 = cut(cuts, 4, comp);
        const double e5 = cut(cuts, 5, comp), e6 = cut(cuts, 6, comp);
        return T2Terms{cut(cuts, 1, comp), 0.5 * (e6 - e4) * cp,
                       0.25 * ((e4 + 2.0 * e5 + e6) + c2p * (e4 - 2.0 * e5 + e6)),
                       0.5 * ((e2 + e3) + c2p * (e3 - e2))};
    };
    for (int comp = 0; comp < 3; ++comp) out[comp] = t2_value(th, terms(comp));
    const double e2 = cut(cuts, 2, 0), e3 = cut(cuts, 3, 0), e4 = cut(cuts, 4, 0);
    const double e5 = cut(cuts, 5, 0), e6 = cut(cuts, 6, 0);
    t2_angles(th, terms(0), -0.5 * (e6 - e4) * sp, -0.5 * s2p * (e4 - 2.0 * e5 + e6), -s2p * (e3 - e2), out);
}

void c6v_t2f(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    // psi = phi - pi/6; the C3v t2h form with the roles of cuts 5 and 6 exchanged
    const double cp = ph.c1 * cos30 + ph.s1 * sin30;
    const double sp = ph.s1 * cos30 - ph.c1 * sin30;
    const double c2p = cp * cp - sp * sp, s2p = 2.0 * sp * cp;
    auto terms = [&](int comp) {
        const double e2 = cut(cuts, 2, comp), e3 = cut(cuts, 3, comp), e4 = cut(cuts, 4, comp);
        const double e5 = cut(cuts, 5, comp), e6 = cut(cuts, 6, comp);
        return T2Terms{cut(cuts, 1, comp), 0.5 * (e4 - e5) * cp,
                       0.25 * ((e4 + e5 + 2.0 * e6) + c2p * (e4 + e5 - 2.0 * e6)),
                       0.5 * ((e2 + e3) + c2p * (e2 - e3))};
    };
    for (int comp = 0; comp < 3; ++comp) out[comp] = t2_value(th, terms(comp));
    const double e2 = cut(cuts, 2, 0), e3 = cut(cuts, 3, 0), e4 = cut(cuts, 4, 0);
    const double e5 = cut(cuts, 5, 0), e6 = cut(cuts, 6, 0);
    t2_angles(th, terms(0), -0.5 * (e4 - e5) * sp, -0.5 * s2p * (e4 + e5 - 2.0 * e6), -s2p * (e2 - e3), out);
}

void square_top(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    for (int comp = 0; comp < 3; ++comp) {
        const double e1 = cut(cuts, 1, comp), e2 = cut(cuts, 2, comp), e3 = cut(cuts, 3, comp);
        const double t = 0.5 * ((e2 + e3) + ph.c4 * (e2 - e3));
        out[comp] = 0.5 * (t + e1) + 0.5 * (e1 - t) * th.c2;
    }
    const double e1 = cut(cuts, 1, 0), e2 = cut(cuts, 2, 0), e3 = cut(cuts, 3, 0);
    const double t = 0.5 * ((e2 + e3) + ph.c4 * (e2 - e3));
    out[3] = -(e2 - e3) * ph.s4 * (1.0 - th.c2);
    out[4] = -(e1 - t) * th.s2;
}

void square_bridge(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    auto p_of = [&](double e2, double e3, double e4) {
        return (e2 / 4.0 + e3 / 2.0 + e4 / 4.0) + 0.5 * (e2 - e4) * ph.c2 + (e2 / 4.0 - e3 / 2.0 + e4 / 4.0) * ph.c4;
    };
    for (int comp = 0; comp < 3; ++comp) {
        const double e1 = cut(cuts, 1, comp);
        const double p = p_of(cut(cuts, 2, comp), cut(cuts, 3, comp), cut(cuts, 4, comp));
        out[comp] = 0.5 * (p + e1) + 0.5 * (e1 - p) * th.c2;
    }
    const double e1 = cut(cuts, 1, 0), e2 = cut(cuts, 2, 0), e3 = cut(cuts, 3, 0), e4 = cut(cuts, 4, 0);
    const double p = p_of(e2, e3, e4);
    const double pp = -(e2 - e4) * ph.s2 - (e2 - 2.0 * e3 + e4) * ph.s4;
    out[3] = 0.5 * (1.0 - th.c2) * pp;
    out[4] = -(e1 - p) * th.s2;
}

void square_t2h(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5])
{
    // psi = phi - pi/4 and chi = phi + 3 pi/4 = psi + pi: cos chi = -cos psi,
    // sin chi = -sin psi, while the double angles agree.
    const double cp = (ph.c1 + ph.s1) * cos45;
    const double sp = (ph.s1 - ph.c1) * cos45;
    const double c2p = cp * cp - sp * sp, s2p = 2.0 * sp * cp;
    struct Terms {
        double e1, p, q, r, f;
    };
    auto terms = [&](int comp) {
        const double e1 = cut(cuts, 1, comp), e2 = cut(cuts, 2, comp), e3 = cut(cuts, 3, comp);
        const double e4 = cut(cuts, 4, comp), e5 = cut(cuts, 5, comp), e6 = cut(cuts, 6, comp);
        const double k = (e2 + e3 - 2.0 * e6) / 4.0;
        const double v = (e3 - e2) / 2.0;
        const double m = (e2 + e3) / 2.0 - k + k * c2p;
        Terms t;
        t.e1 = e1;
        t.p = v * cp + m;
        t.q = -v * cp + m;
        t.r = 0.5 * (e4 + e5) + 0.5 * (e4 - e5) * c2p;
        t.f = t.r + e1 - t.p - t.q;
        return t;
    };
    for (int comp = 0; comp < 3; ++comp) {
        const Terms t = terms(comp);
        out[comp] = 0.25 * (t.p + t.q + t.e1 + t.r) + 0.5 * (t.e1 - t.r) * th.c2 + 0.5 * (t.p - t.q) * th.s2 +
                    0.25 * t.f * th.c4;
    }
    const Terms t = terms(0);
    const double e2 = cut(cuts, 2, 0), e3 = cut(cuts, 3, 0), e4 = cut(cuts, 4, 0), e5 = cut(cuts, 5, 0),
                 e6 = cut(cuts, 6, 0);
    const double k = (e2 + e3 - 2.0 * e6) / 4.0;
    const double v = (e3 - e2) / 2.0;
    const double pp = -v * sp - 2.0 * k * s2p;
    const double qp = v * sp - 2.0 * k * s2p;
    const double rp = -(e4 - e5) * s2p;
    out[3] = 0.25 * (pp + qp + rp) - 0.5 * rp * th.c2 + 0.5 * (pp - qp) * th.s2 + 0.25 * (rp - pp - qp) * th.c4;
    out[4] = -(t.e1 - t.r) * th.s2 + (t.p - t.q) * th.c2 - t.f * th.s4;
}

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
void interpolateontopsite(double theta, double phi, const double* cuts, double out[5])
{
    hex_top(theta_trig(theta), phi_trig(phi), cuts, out);
}
void interpolateonbridge(double theta, double phi, const double* cuts, double out[5])
{
    hex_bridge(theta_trig(theta), phi_trig(phi), cuts, out);
}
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
