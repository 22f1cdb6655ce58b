#include "foundations/Vantor_Error.h"
#include "foundations/Vantor_UnitConversion.h"

#include <gtest/gtest.h>

using namespace vantor;

TEST(UnitConversion, ExactFactorsOfEveryCode)
{
    initialize_unitconversion_module();
    struct Case {
        double (*convert)(double, int, int);
        int from, to;
        double expected;
    };
    const Case cases[] = {
        {convert_length_units_int, 0, 1, 0.529177249},
        {convert_length_units_int, 1, 0, 1.8897259885789233},
        {convert_energy_units_int, 2, 3, 27.2113961},
        {convert_energy_units_int, 3, 2, 0.03674930886769165},
        {convert_energy_units_int, 4, 2, 0.0015936012193981555},
        {convert_energy_units_int, 5, 2, 0.0003808798325521404},
        {convert_energy_units_int, 6, 2, 2.293712479479932e+17},
        {convert_energy_units_int, 2, 4, 627.50956},
        {convert_energy_units_int, 2, 5, 2625.49999904},
        {convert_energy_units_int, 2, 6, 4.35974434e-18},
        {convert_energy_units_int, 3, 4, (1.0 / 27.2113961) * 627.50956},
        {convert_mass_units_int, 8, 7, 1836.1529999999998},
        {convert_mass_units_int, 9, 7, 1822.88839},
        {convert_mass_units_int, 10, 7, 1.0977692011412001e+30},
        {convert_mass_units_int, 7, 8, 0.0005446169246244731},
        {convert_mass_units_int, 7, 9, 0.0005485799380180374},
        {convert_time_units_int, 12, 11, 41341.37891688894},
        {convert_time_units_int, 13, 11, 41.34137891688895},
        {convert_time_units_int, 11, 12, 2.418884e-05},
        {convert_length_units_int, 7, 7, 1.0},  // equal codes pass unvalidated
    };
    for (const Case& c : cases) EXPECT_EQ(c.convert(1.0, c.from, c.to), c.expected) << c.from << "->" << c.to;
}
