// Placeholder until the C6v atom-surface PES is built.
#include "Vantor_C6v_AtomSurface.h"

#include "../foundations/Vantor_Error.h"

namespace vantor {

void initialize_vantor_c6v_atomsurface_module() {}
void initialize_vantor_c6v_atomsurface_pes(Vantor_atomsurface_pes&)
{
    fail("The C6v atom-surface PES is not yet available in this build");
}
void calculate_vantor_c6v_atomsurface_pes_array(const Vantor_atomsurface_pes&, const double*, double&, double*,
                                                 const Units&)
{
    fail("The C6v atom-surface PES is not yet available in this build");
}
void calculate_vantor_c6v_atomsurface_pes_scalar(const Vantor_atomsurface_pes&, double, double, double, double&,
                                                  double&, double&, double&, const Units&)
{
    fail("The C6v atom-surface PES is not yet available in this build");
}

}  // namespace vantor
