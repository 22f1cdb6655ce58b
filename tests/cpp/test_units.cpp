/*
 * Checks unit conversions by exact equality of doubles, so the order in which a factor is formed
 * and applied is part of what is tested. Fixed numbers pin down single conversions, and a walk
 * over unit_table then holds the four conversions by code and both lookups to the rows of that
 * table. The remaining tests cover conversions between Units records, the factors precomputed for
 * a caller, and which side a refusal names. Refusals are compared as text through
 * vantor_test::error_message. internalunits is read only after initialize_unitconversion_module()
 * has run.
 */
#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_UnitConversion.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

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


TEST(UnitConversion, ForceIsEnergyPerLength)
{
    initialize_unitconversion_module();
    const Units friendly{1, 3, 7, 12};
    // The energy factor multiplies and the length factor divides, about 51.42 here.
    EXPECT_EQ(convert_force_units(1.0, internalunits, friendly), 27.2113961 / 0.529177249);
    const double e = convert_energy_units_type(1.0, friendly, internalunits);
    const double l = convert_length_units_type(1.0, friendly, internalunits);
    // Compared as (2.5 * e) / l, in this order; 2.5 * (e / l) can round differently and fail the
    // exact comparison.
    EXPECT_EQ(convert_force_units(2.5, friendly, internalunits), 2.5 * e / l);
    // A record whose mass and time are 0 still converts lengths and energies.
    const Units partial{1, 3, 0, 0};
    EXPECT_EQ(convert_length_units_type(2.0, partial, internalunits), 2.0 * 1.8897259885789233);
    EXPECT_EQ(convert_energy_units_type(2.0, partial, internalunits), 2.0 * (1.0 / 27.2113961));
    // Code 0 is a length and no mass, so the record is refused only once a mass conversion reads
    // that field. partial is the source record, hence the input side is named.
    EXPECT_EQ(vantor_test::error_message([&] { convert_mass_units_type(1.0, partial, internalunits); }), "Unknown input units");
}

TEST(UnitConversion, InvalidCodesNameTheSide)
{
    struct Case {
        // Each lambda delays its call until error_message runs it; an error thrown while the array
        // is being built would end the test.
        std::function<void()> action;
        const char* expected;
    };
    const Case cases[] = {
        {[] { convert_length_units_int(1.0, 2, 0); }, "Unknown input units"},   // an energy code is no length
        {[] { convert_length_units_int(1.0, 0, 5); }, "Unknown output units"},
        {[] { convert_energy_units_int(1.0, 7, 9); }, "Unknown input units"},   // both invalid: input reported
        {[] { convert_energy_units_int(1.0, 3, 1); }, "Unknown output units"},
        {[] { convert_mass_units_int(1.0, 11, 7); }, "Unknown input units"},
        {[] { convert_time_units_int(1.0, 11, 14); }, "Unknown output units"},
    };
    for (const Case& c : cases) EXPECT_EQ(vantor_test::error_message(c.action), c.expected);
}

// The conversions know the codes only through unit_table: for every pair of
// codes (and one code past each end) a conversion of a quantity takes exactly
// the pairs of that quantity's rows, with their factors, and refuses the rest
// naming the side; so a new row is a new unit everywhere.
TEST(UnitConversion, EveryRowOfTheTableAndNoOtherCodeConverts)
{
    struct Quantity {
        const char* name;
        double (*convert)(double, int, int);
    };
    const Quantity quantities[] = {{"length", convert_length_units_int}, {"energy", convert_energy_units_int},
                                   {"mass", convert_mass_units_int}, {"time", convert_time_units_int}};
    int rows_seen = 0;
    for (const Quantity& q : quantities) {
        for (int from = -1; from <= unit_count; ++from)
            for (int to = -1; to <= unit_count; ++to) {
                // The range test stands first so that && stops before unit_table is indexed with
                // -1 or unit_count.
                const bool from_ok = from >= 0 && from < unit_count && std::string(unit_table[from].quantity) == q.name;
                const bool to_ok = to >= 0 && to < unit_count && std::string(unit_table[to].quantity) == q.name;
                const std::string message = vantor_test::error_message([&] { q.convert(2.5, from, to); });
                // Equal codes are sorted out before validity is considered: they return the value
                // untouched even for -1 to -1 or for a code of another quantity.
                if (from == to) {
                    EXPECT_EQ(q.convert(2.5, from, to), 2.5);
                } else if (from_ok && to_ok) {
                    const double factor = (1.0 / unit_table[from].outputfactor) * unit_table[to].outputfactor;
                    EXPECT_EQ(q.convert(2.5, from, to), 2.5 * factor) << q.name << " " << from << "->" << to;
                } else {
                    EXPECT_EQ(message, from_ok ? "Unknown output units" : "Unknown input units")
                        << q.name << " " << from << "->" << to;
                }
            }
        for (const UnitFacts& row : unit_table)
            if (std::string(row.quantity) == q.name) {
                ++rows_seen;
                // Looks the row up by quantity and name, then by code, so a row whose code
                // disagrees with either lookup fails here.
                EXPECT_EQ(unit_code_of(row.quantity, row.name), row.code);
                EXPECT_EQ(unit_output_factor(row.code), row.outputfactor);
            }
    }
    EXPECT_EQ(rows_seen, unit_count);  // every row is of one of the four quantities
    // A quantity and name that no row pairs up give -1 instead of an error.
    EXPECT_EQ(unit_code_of("time", "eV"), -1);
    EXPECT_EQ(vantor_test::error_message([] { unit_output_factor(unit_count); }), "Unknown output units");
    EXPECT_EQ(vantor_test::error_message([] { unit_output_factor(-1); }), "Unknown output units");
}

TEST(UnitConversion, CallerFactorsMatchTheConversions)
{
    initialize_unitconversion_module();
    for (int length = 0; length < unit_count; ++length)
        for (int energy = 0; energy < unit_count; ++energy) {
            // Filtering by quantity keeps just the pairs of a length and an energy, so a row added
            // to unit_table joins this test without an edit.
            if (!is_unit_of(length, "length") || !is_unit_of(energy, "energy")) continue;
            const Units caller{length, energy, 0, 0};
            const UnitFactors u = unit_factors_for_caller(caller);
            // A factor computed once must reproduce the conversion to the last bit, for a negative
            // value too; apply_force has to round in the order of convert_force_units.
            for (double x : {0.1, 1.0, 3.7, -12.25}) {
                EXPECT_EQ(x * u.length_in, convert_length_units_type(x, caller, internalunits));
                EXPECT_EQ(x * u.energy_out, convert_energy_units_type(x, internalunits, caller));
                EXPECT_EQ(apply_force(x, u), convert_force_units(x, internalunits, caller));
            }
        }
    // Code 0 is a valid length, so the energy code is what fails. Energies are converted towards
    // the caller, which makes it the output side.
    EXPECT_EQ(vantor_test::error_message([] { unit_factors_for_caller(Units{0, 0, 0, 0}); }), "Unknown output units");
}
