/*
 * Converts lengths, energies, masses, times and forces between units whose factors stand in one
 * table, indexed by unit code. The conversions that take codes and those that take Units all end
 * in convert, which passes through the internal unit by way of the two table factors.
 * unit_factors_for_caller hands out ready factors for a caller's length and energy units, computed
 * by these same conversions.
 */
#include "vantor/Vantor_UnitConversion.h"

#include "vantor/Vantor_Error.h"

namespace vantor {

void initialize_unitconversion_module() {}

namespace {

constexpr double output_factor(int code) { return unit_table[code].outputfactor; }
constexpr bool codes_index_the_table()
{
    int k = 0;
    // Codes must run 0, 1, 2 and so on: with codes 0, 1, 3 the third row fails, since k is 2
    // there.
    for (const UnitFacts& row : unit_table)
        if (row.code != k++) return false;
    return true;
}
static_assert(codes_index_the_table(), "row k of unit_table holds code k");
static_assert(unit_code_of("length", "bohr") == internalunits.length && unit_code_of("energy", "hartree") ==
                  internalunits.energy, "the internal units are the table's factor-1 rows");

double input_factor(int code) { return 1.0 / output_factor(code); }

// value in unit `from` as a value in unit `to`, both units of quantity (the
// codes are checked against the table, input first).
double convert(double value, int from, int to, std::string_view quantity)
{
    // Gives the value back bit for bit, where a factor times its rounded reciprocal might miss 1.
    if (from == to) return value;
    if (!is_unit_of(from, quantity)) fail("Unknown input units");
    if (!is_unit_of(to, quantity)) fail("Unknown output units");
    // Both lookups index the table unchecked, so the tests above must come first. With output
    // factors 0.5 (from) and 4 (to), the factor is 2 * 4 = 8 and a value of 3 becomes 24.
    const double factor = input_factor(from) * output_factor(to);
    return value * factor;
}

}  // namespace

double unit_output_factor(int code)
{
    if (code < 0 || code >= unit_count) fail("Unknown output units");
    return output_factor(code);
}

double convert_length_units_int(double value, int from, int to) { return convert(value, from, to, "length"); }
double convert_energy_units_int(double value, int from, int to) { return convert(value, from, to, "energy"); }
double convert_mass_units_int(double value, int from, int to) { return convert(value, from, to, "mass"); }
double convert_time_units_int(double value, int from, int to) { return convert(value, from, to, "time"); }

double convert_length_units_type(double value, const Units& from, const Units& to)
{
    return convert_length_units_int(value, from.length, to.length);
}
double convert_energy_units_type(double value, const Units& from, const Units& to)
{
    return convert_energy_units_int(value, from.energy, to.energy);
}
double convert_mass_units_type(double value, const Units& from, const Units& to)
{
    return convert_mass_units_int(value, from.mass, to.mass);
}
double convert_time_units_type(double value, const Units& from, const Units& to)
{
    return convert_time_units_int(value, from.time, to.time);
}

double convert_force_units(double value, const Units& from, const Units& to)
{
    // A force is energy per length, so the length factor divides: with e = 2 and l = 4, a force of
    // 10 becomes 5.
    const double e = convert_energy_units_type(1.0, from, to);
    const double l = convert_length_units_type(1.0, from, to);
    return value * e / l;
}

namespace {

UnitFactors compute_unit_factors(const Units& caller)
{
    const Units internal = internal_units_value;
    UnitFactors u;
    u.length_identity = caller.length == internal.length;
    u.energy_identity = caller.energy == internal.energy;
    u.length_in = convert_length_units_type(1.0, caller, internal);
    u.energy_out = convert_energy_units_type(1.0, internal, caller);
    // The force factor stays split in two, to be applied as in convert_force_units: times energy,
    // then divided by length.
    u.force_out_e = u.energy_out;
    u.force_out_l = convert_length_units_type(1.0, internal, caller);
    return u;
}

// The factors of every valid pair of codes (a length and an energy of the
// table), computed once by the conversions themselves; indexed by the codes.
struct UnitFactorTable {
    // Length code first, energy code second; other pairs are not computed, and the lookup must not
    // reach them.
    UnitFactors row[unit_count][unit_count];
    UnitFactorTable()
    {
        for (int l = 0; l < unit_count; ++l)
            for (int e = 0; e < unit_count; ++e)
                if (is_unit_of(l, "length") && is_unit_of(e, "energy")) row[l][e] = compute_unit_factors(Units{l, e, 7, 12});
    }
};

}  // namespace

UnitFactors unit_factors_for_caller(const Units& caller)
{
    // Refused as the conversions refuse them: the length code first.
    if (!is_unit_of(caller.length, "length") || !is_unit_of(caller.energy, "energy"))
        return compute_unit_factors(caller);
    // Built on the first call with valid codes; C++ makes this initialization happen once even
    // with several threads.
    static const UnitFactorTable table;
    return table.row[caller.length][caller.energy];
}

}  // namespace vantor
