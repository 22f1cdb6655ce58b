// Placeholder until the C6v molecule-surface PES is built.
#include "Vantor_C6v_MoleculeSurface.h"

#include "../foundations/Vantor_Error.h"

namespace vantor {

void initialize_vantor_c6v_moleculesurface_module() {}
void initialize_vantor_c6v_moleculesurface_pes(Vantor_moleculesurface_pes&)
{
    fail("The C6v molecule-surface PES is not yet available in this build");
}
void calculate_vantor_c6v_moleculesurface_pes_array(const Vantor_moleculesurface_pes&, const double*, double&,
                                                     double*, const Units&, int*)
{
    fail("The C6v molecule-surface PES is not yet available in this build");
}
void calculate_vantor_c6v_moleculesurface_pes_scalar(const Vantor_moleculesurface_pes&, double&, double&, double&,
                                                      double&, double&, double&, double&, double&, double&,
                                                      double&, double&, double&, double&, const Units&, int*)
{
    fail("The C6v molecule-surface PES is not yet available in this build");
}

}  // namespace vantor
