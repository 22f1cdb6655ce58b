/*
 * Keeps one process-wide molecule-surface record, so setup, evaluation, query and release all act
 * on the same pes, and converts between its atomic units and friendlyunits. initialize has to run
 * before the other routines, because until then friendlyunits holds code 0 throughout, which is a
 * length code even in the energy field.
 */
#include "Vantor_Python_Wrapper.h"

#include "vantor/Vantor_PotentialData.h"
#include "vantor/Vantor_Wrapper.h"

namespace vantor::python_wrapper {

Vantor_moleculesurface_pes pes;
int modulesetup = 0;
Units friendlyunits{0, 0, 0, 0};

void initialize()
{
    initialize_vantor_wrapper_module();
    if (modulesetup <= 0) {  // the interpreter lock orders every call
        standard_potential_data_folders();
        modulesetup += 1;
    }
    friendlyunits = friendly_units_value;
}

void setup_vantor_potential(std::string_view dataset) { setup_vantor_moleculesurface_pes(dataset, pes); }

void calculate_vantor_potential(const double r[6], double& v, double f[6])
{
    calculate_vantor_moleculesurface_pes(pes, r, v, f, friendlyunits);
}

void destroy_vantor_potential() { destroy_vantor_moleculesurface_pes(pes); }

void get_potential_info(double& latticeconstantx, double& latticeconstanty, double& skewingangle)
{
    if (!pes.is_set_up()) return;
    // A stored 10 bohr comes out as 5.29177249 angstrom.
    const double a = convert_length_units_type(pes.slab.latticeconstant, internalunits, friendlyunits);
    latticeconstantx = a;
    latticeconstanty = a;
    skewingangle = symmetry_facts(static_cast<Symmetry>(pes.symmetry)).skewingangle;
}

}  // namespace vantor::python_wrapper
