// Angular interpolation of the molecule-surface PES at one surface site.
//
// At a site the dataset holds a few cuts, each for one orientation (theta, phi)
// of the bond.  For the current (r, Z) every cut gives a triple (e, eZ, er): the
// value of its bicubic spline and its derivatives along Z and r, in exactly the
// order evaluate_spline2d_alt writes them.  A site routine interpolates these
// over the orientation with a small symmetry-adapted trigonometric expansion that
// reproduces cut k exactly at its node (theta_k, phi_k), and returns five numbers
//   out[0] E, out[1] dE/dZ, out[2] dE/dr, out[3] dE/dphi, out[4] dE/dtheta.
// E, EZ and Er are the same (linear) formula applied to e, eZ and er; the angle
// derivatives are the exact analytic derivatives of E.  Angles are in radians;
// phi is the azimuth in the site's own frame.
//
// Every routine exists in two forms: the named form (theta, phi, cuts, out),
// and a core form on precomputed sines and cosines that the evaluations use so
// that one evaluation costs one sine/cosine pair for theta and one for phi,
// whatever the number of sites (the azimuth of a site is the molecule's azimuth
// turned by a constant, which is a rotation of (cos phi, sin phi)).
#pragma once

namespace vantor::angular {

// cos and sin of 2 theta and 4 theta.
struct ThetaTrig {
    double c2, s2, c4, s4;
};

// cos and sin of the multiples 1, 2, 3, 4, 6 of one azimuth.
struct PhiTrig {
    double c1, s1, c2, s2, c3, s3, c4, s4, c6, s6;
};

ThetaTrig theta_trig(double theta);
PhiTrig phi_trig(double phi);
// The multiples from cos and sin of 2 theta.
inline ThetaTrig theta_trig(double c2, double s2)
{
    ThetaTrig t;
    t.c2 = c2;
    t.s2 = s2;
    t.c4 = c2 * c2 - s2 * s2;
    t.s4 = 2.0 * s2 * c2;
    return t;
}
// The multiples from cos and sin of the azimuth itself.
inline PhiTrig phi_trig(double c1, double s1)
{
    PhiTrig t;
    t.c1 = c1;
    t.s1 = s1;
    t.c2 = c1 * c1 - s1 * s1;
    t.s2 = 2.0 * s1 * c1;
    t.c3 = t.c2 * c1 - t.s2 * s1;
    t.s3 = t.s2 * c1 + t.c2 * s1;
    t.c4 = t.c2 * t.c2 - t.s2 * t.s2;
    t.s4 = 2.0 * t.s2 * t.c2;
    t.c6 = t.c3 * t.c3 - t.s3 * t.s3;
    t.s6 = 2.0 * t.s3 * t.c3;
    return t;
}
// The azimuth turned by delta, given cos delta and sin delta.
inline PhiTrig rotated(const PhiTrig& t, double cd, double sd)
{
    return phi_trig(t.c1 * cd - t.s1 * sd, t.s1 * cd + t.c1 * sd);
}

// Cores.  cuts: n consecutive triples (e, eZ, er); out: five numbers as above.
// Hexagonal surfaces (C3v, C6v):
void hex_top(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5]);     // 3 cuts
void hex_bridge(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5]);  // 4 cuts
void hex_hollow(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5]);  // 5 cuts
void c3v_t2h(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5]);     // 6 cuts
void c3v_t2f(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5]);     // 6 cuts
void c6v_t2f(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5]);     // 6 cuts
// Square surface (C4v):
void square_top(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5]);     // 3 cuts
void square_bridge(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5]);  // 4 cuts
void square_t2h(const ThetaTrig& th, const PhiTrig& ph, const double* cuts, double out[5]);     // 6 cuts

// Every cell point of a symmetry at once, from the triples of all its cuts
// (cuts 1..29, 1..18 or 1..16), followed by one more number that is read but
// not used (so that each triple is read as four numbers; set it, to 0 say),
// and the molecule's azimuth p0: the same numbers
// as the site routines above called point by point on the turned azimuths, in
// one call (one choice of code path, and the turned azimuths and the cut sums
// shared by several points computed once).
// C3v: point 1 top, 2/5/6 bridges, 3 hcp, 4/7/8 t2h, 9 fcc, 10/11/12 t2f.
void c3v_cell_points(const ThetaTrig& th, const PhiTrig& p0, const double* cuts, double points[12][5]);
// C6v: point 1 top, 2/5/6 bridges, 3/9 hollows, 4/7/8/10/11/12 top-to-hollow.
void c6v_cell_points(const ThetaTrig& th, const PhiTrig& p0, const double* cuts, double points[12][5]);
// C4v: point 1 top, 2/5 bridges, 3 hollow, 4/6/7/8 top-to-hollow.
void c4v_cell_points(const ThetaTrig& th, const PhiTrig& p0, const double* cuts, double points[8][5]);

}  // namespace vantor::angular

// The named site routines of each symmetry module.  Nodes (theta, phi) in
// degrees of cuts 1..n:
namespace vantor::c3v {
// top site: (0, any), (90, 0), (90, 30)
void interpolateontopsite(double theta, double phi, const double* cuts, double out[5]);
// (0, any), (90, 0), (90, 60), (90, 90)
void interpolateonbridge(double theta, double phi, const double* cuts, double out[5]);
// (0, any), (90, 0), (90, 30), (45, 30), (45, 90)
void interpolateonhcp(double theta, double phi, const double* cuts, double out[5]);
// (0, any), (90, 30), (90, 120), (45, 30), (45, 120), (45, 210)
void interpolateont2h(double theta, double phi, const double* cuts, double out[5]);
// (0, any), (90, 60), (90, 330), (45, 150), (45, 60), (45, 330)
void interpolateont2f(double theta, double phi, const double* cuts, double out[5]);
}  // namespace vantor::c3v

namespace vantor::c6v {
// The top and bridge sites have the cuts of C3v's, (0, any), (90, 0), (90, 30) and
// (0, any), (90, 0), (90, 60), (90, 90), and its routines.
using c3v::interpolateonbridge;
using c3v::interpolateontopsite;
// (0, any), (90, 0), (90, 30), (45, 30), (45, 90)
void interpolateonfcc(double theta, double phi, const double* cuts, double out[5]);
// (0, any), (90, 30), (90, 120), (45, 30), (45, 210), (45, 120)
void interpolateont2f(double theta, double phi, const double* cuts, double out[5]);
}  // namespace vantor::c6v

namespace vantor::c4v {
// (0, any), (90, 0), (90, 45); the same routine serves the top and the hollow site.
void interpolateontop(double theta, double phi, const double* cuts, double out[5]);
void interpolateonhollow(double theta, double phi, const double* cuts, double out[5]);
// (0, any), (90, 0), (90, 45), (90, 90)
void interpolateonbridge(double theta, double phi, const double* cuts, double out[5]);
// (0, any), (45, 225), (45, 45), (90, 45), (90, 135), (45, 135)
void interpolateont2h(double theta, double phi, const double* cuts, double out[5]);
}  // namespace vantor::c4v
