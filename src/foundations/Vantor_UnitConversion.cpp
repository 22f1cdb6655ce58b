/*
 * Converts lengths, energies, masses and times between units named by integer codes, each quantity
 * owning its own code range. Energy, mass and time share one routine that goes through a common
 * reference unit using factors from unit_table, while length uses two direct constants. The Units
 * overloads pick the matching code and forward to the integer versions. Factors between a caller's
 * units and the internal ones are computed once for each valid length and energy pair, then looked
 * up.
 */
#include "vantor/Vantor_UnitConversion.h"

#include "vantor/Vantor_Error.h"

namespace vantor {

void initialize_unitconversion_module() {}

namespace {

constexpr double output_factor(int code) { return unit_table[code].outputfactor; }
// The factors are found by plain indexing, so a reordered, missing or extra row must stop the
// build instead of silently giving another unit's factor.
constexpr bool codes_index_the_table()
{
    int k = 0;
    for (const UnitFacts& row : unit_table)
        if (row.code != k++) return false;
    return k == 14;
}
static_assert(codes_index_the_table(), "row k of unit_table holds code k, for the codes 0..13");

double input_factor(int code) { return 1.0 / output_factor(code); }

// Equal codes return before the range checks, so even an unknown code passes when both match. The
// range keeps quantities apart: energy code 3 to mass code 8 is refused because 8 is outside 2..6.
double convert(double value, int from, int to, int first, int last)
{
    if (from == to) return value;
    if (from < first || from > last) fail("Unknown input units");
    if (to < first || to > last) fail("Unknown output units");
    // The factor is formed before value is applied, so converting 1.0 yields exactly the
    // multiplier used for any other value.
    const double factor = input_factor(from) * output_factor(to);
    return value * factor;
}

}  // namespace

double unit_output_factor(int code)
{
    if (code < 0 || code > 13) fail("Unknown output units");
    return output_factor(code);
}

double convert_length_units_int(double value, int from, int to)
{
    if (from == to) return value;
    if (from < 0 || from > 1) fail("Unknown input units");
    if (to < 0 || to > 1) fail("Unknown output units");
    // Looked up directly: bohr to angstrom and angstrom to bohr.
    return value * (from == 0 ? 0.529177249 : 1.8897259885789233);
}

double convert_energy_units_int(double value, int from, int to) { return convert(value, from, to, 2, 6); }
double convert_mass_units_int(double value, int from, int to) { return convert(value, from, to, 7, 10); }
double convert_time_units_int(double value, int from, int to) { return convert(value, from, to, 11, 13); }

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

// Force is energy per length, so the length factor divides. With equal energy codes and length 0
// to 1, 1.0 becomes 1 / 0.529177249, about 1.8897.
double convert_force_units(double value, const Units& from, const Units& to)
{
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
    u.force_out_e = u.energy_out;
    u.force_out_l = convert_length_units_type(1.0, internal, caller);
    return u;
}

// The factors of every valid pair of codes (length 0..1, energy 2..6), computed
// once by the conversions themselves.
struct UnitFactorTable {
    UnitFactors row[2][5];
    UnitFactorTable()
    {
        // Codes 7 and 12 merely fill the remaining fields; compute_unit_factors reads only length
        // and energy.
        for (int l = 0; l < 2; ++l)
            for (int e = 0; e < 5; ++e) row[l][e] = compute_unit_factors(Units{l, e + 2, 7, 12});
    }
};

}  // namespace

UnitFactors unit_factors_for_caller(const Units& caller)
{
    // Refused as the conversions refuse them: the length code first.
    if (caller.length < 0 || caller.length > 1 || caller.energy < 2 || caller.energy > 6)
        return compute_unit_factors(caller);
    // Built on the first call with valid codes; C++ makes this initialization thread-safe. Length
    // 1 with energy 4 reads row[1][2].
    static const UnitFactorTable table;
    return table.row[caller.length][caller.energy - 2];
}

}  // namespace vantor
