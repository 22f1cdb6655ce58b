// Module unitconversion: unit codes, the Units record and scalar conversions.
//
// Codes (unit_table below): 0 bohr, 1 angstrom; 2 hartree, 3 eV, 4 kcal/mol,
// 5 kJ/mol, 6 joule; 7 electron mass, 8 proton mass, 9 unified atomic mass
// unit, 10 kilogram; 11 atomic unit of time, 12 picosecond, 13 femtosecond.
// Internal units are (0, 2, 7, 11): everything inside the records is atomic units.
#pragma once

#include <string_view>

namespace vantor {

struct Units {
    int length = 0;
    int energy = 0;
    int mass = 0;
    int time = 0;
};

inline bool operator==(const Units& a, const Units& b)
{
    return a.length == b.length && a.energy == b.energy && a.mass == b.mass && a.time == b.time;
}

// Every unit code, in one place: its quantity, its name (the one the Python
// layer accepts) and its output factor F, the number of that unit in one
// internal unit; the input factor is 1/F computed in double precision.  Row k
// holds code k.  The conversions below and the Python layer (through the table
// the extension module exports) read this table.
struct UnitFacts {
    int code;
    const char* quantity;  // "length", "energy", "mass", "time"
    const char* name;
    double outputfactor;
};
inline constexpr UnitFacts unit_table[] = {
    {0, "length", "bohr", 1.0},
    {1, "length", "angstrom", 0.529177249},
    {2, "energy", "hartree", 1.0},
    {3, "energy", "eV", 27.2113961},
    {4, "energy", "kcal/mol", 627.50956},
    {5, "energy", "kJ/mol", 2625.49999904},
    {6, "energy", "J", 4.35974434e-18},
    {7, "mass", "electron mass", 1.0},
    {8, "mass", "proton mass", 1.0 / 1836.153},
    {9, "mass", "u", 1.0 / 1822.88839},
    {10, "mass", "kg", 9.10938291e-31},
    {11, "time", "atomic time", 1.0},
    {12, "time", "ps", 2.418884e-05},
    {13, "time", "fs", 0.02418884},
};

// Everything below learns the codes from this table: a new unit is one row (at
// the end, code = its row) and nothing else.
inline constexpr int unit_count = static_cast<int>(sizeof(unit_table) / sizeof(unit_table[0]));

// Whether code is a unit of quantity ("length", "energy", "mass", "time").
constexpr bool is_unit_of(int code, std::string_view quantity)
{
    return code >= 0 && code < unit_count && unit_table[code].quantity == quantity;
}

// The code of the unit of quantity with exactly this name, or -1.
constexpr int unit_code_of(std::string_view quantity, std::string_view name)
{
    for (const UnitFacts& row : unit_table)
        if (row.quantity == quantity && row.name == name) return row.code;
    return -1;
}

// The internal units (0, 2, 7, 11): bohr, hartree, electron mass, atomic time.
// A constant, valid from the start of the process.
inline constexpr Units internalunits{0, 2, 7, 11};
// The same constant under the name the rest of the core uses.
inline constexpr Units internal_units_value = internalunits;
// The caller-facing units of the Python layer: angstrom, eV, electron mass, picosecond.
inline constexpr Units friendly_units_value{1, 3, 7, 12};

// Nothing to do: every table of this module is a constant.  Kept for callers
// that initialise the modules one by one.
void initialize_unitconversion_module();

// Output factor F of a code: the number of that unit in one internal unit.
// Throws Error("Unknown output units") for a code outside the table.
double unit_output_factor(int code);

double convert_length_units_int(double value, int from, int to);
double convert_energy_units_int(double value, int from, int to);
double convert_mass_units_int(double value, int from, int to);
double convert_time_units_int(double value, int from, int to);

double convert_length_units_type(double value, const Units& from, const Units& to);
double convert_energy_units_type(double value, const Units& from, const Units& to);
double convert_mass_units_type(double value, const Units& from, const Units& to);
double convert_time_units_type(double value, const Units& from, const Units& to);

// value * E / L: converts an energy gradient (energy per length).
double convert_force_units(double value, const Units& from, const Units& to);

// Factors that the hot paths apply: the same numbers the conversions above
// multiply by, computed once.  Multiplying by them gives bit-identical results.
struct UnitFactors {
    double length_in = 1.0;   // caller length -> bohr
    double energy_out = 1.0;  // hartree -> caller energy
    double force_out_e = 1.0; // E of convert_force_units (hartree -> caller energy)
    double force_out_l = 1.0; // L of convert_force_units (bohr -> caller length)
    bool length_identity = true;
    bool energy_identity = true;
};
// Validates the caller's length and energy codes as the conversions would
// (throws "Unknown input units" / "Unknown output units").
UnitFactors unit_factors_for_caller(const Units& caller);

inline double apply_force(double value, const UnitFactors& u) { return value * u.force_out_e / u.force_out_l; }

}  // namespace vantor
