// Module potentialdata: the ordered search path of folders that may hold
// potential data.  At most 10 entries of 200 characters (blank padded).
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace vantor {

inline constexpr int potential_data_capacity = 10;
inline constexpr std::size_t potential_data_width = 200;

// Appends folder (its first 200 characters).  Throws (trap layout)
// "Could not add location of potential data, array is full." past 10 entries.
void add_potential_data_folder(const std::string& folder);
// Appends $PESDATA, ".", $HOME/Kelvon, $HOME/.Kelvon, $HOME/PESDATA, $HOME/.PESDATA.
void standard_potential_data_folders();
// The 200-character entry of the first folder that holds filename.
std::string test_potential_data(const std::string& filename);

// The six standard entries, as standard_potential_data_folders appends them,
// read from the environment now (without trailing blanks).
std::array<std::string, 6> standard_potential_data_entries();

// The folder of the dataset named name, for the PES objects: name itself when
// it holds a file VantorData; otherwise, for a relative name that is not a file,
// the first of entry + "/" + name over the standard entries (an empty entry, an
// unset PESDATA, is skipped) that holds one.  Touches no search path list.  When
// none does, throws vantor::Error "ERROR: Dataset <name> does not exist?"
// followed, on the same line, by what name is as given (missing, a file, a
// folder without VantorData, with its absolute path) and every place searched.
std::string locate_dataset_folder(const std::string& name);

// Inspection for callers and tests: entries 1..currentlocation-1 (blank padded)
// and the index of the next free entry.
std::array<std::string, potential_data_capacity> potential_data_locations();
int potential_data_currentlocation();
// Empties the search path (a fresh process state); for embedding programs and tests.
void reset_potential_data_folders();

}  // namespace vantor
