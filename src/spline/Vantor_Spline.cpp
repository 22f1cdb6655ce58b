// Placeholder until the spline numerics are built.
#include "Vantor_Spline.h"

#include "../foundations/Vantor_Error.h"

namespace vantor {

void initialize_spline_module() {}
void allocate_spline1d(Spline1d& s, int n)
{
    s.isallocated = 1;
    s.n = n;
    const std::size_t k = n > 0 ? static_cast<std::size_t>(n) : 0;
    s.x.assign(k, 0.0);
    s.y.assign(k, 0.0);
    s.y2.assign(k, 0.0);
}
void deallocate_spline1d(Spline1d& s) { s = Spline1d(); }
void deallocate_spline2d(Spline2d& s) { s = Spline2d(); }
void deallocate_spline3dperiodic(Spline3dperiodic& s) { s = Spline3dperiodic(); }
void splint(const double*, const double*, const double*, int, double, double&, double&)
{
    fail("splines are not yet available in this build");
}

}  // namespace vantor
