/*
 * Keeps one process-wide, ordered list of folders and looks for data files in it. Folders are
 * appended to a fixed array of fixed-width texts, and a search walks them in the order they were
 * added. At least one folder must be added before the first search. The public functions each take
 * the same mutex, so the array and its fill position change together.
 */
#include "vantor/Vantor_PotentialData.h"

#include "foundations/Vantor_ErrorTrap.h"
#include "foundations/Vantor_Reader.h"

#include <cstdlib>
#include <mutex>

namespace vantor {

namespace {

std::mutex path_mutex;
std::array<std::string, potential_data_capacity> locations = [] {
    std::array<std::string, potential_data_capacity> blank;
    blank.fill(std::string(potential_data_width, ' '));
    return blank;
}();
// One-based number of the next free slot: 1 means an empty list, and after three additions it is
// 4, with slots 1 to 3 in use.
int currentlocation = 1;

// The caller must already hold path_mutex; it is not recursive, so locking it again here would be
// an error.
void add_locked(const std::string& folder)
{
    if (currentlocation > potential_data_capacity)
        abortwitherror("Could not add location of potential data, array is full.");
    locations[static_cast<std::size_t>(currentlocation - 1)] = fixed_field(folder, potential_data_width);
    ++currentlocation;
}

// An environment value as a 200-character text, without trailing blanks.
std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr) return std::string();
    return trim_trailing(fixed_field(value, potential_data_width));
}

}  // namespace

void add_potential_data_folder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(path_mutex);
    add_locked(folder);
}

void standard_potential_data_folders()
{
    std::lock_guard<std::mutex> lock(path_mutex);
    const std::string home = environment("HOME");
    // The order sets the precedence: PESDATA is tried before the current folder, and that before
    // the folders under HOME. A second call appends all six again.
    add_locked(environment("PESDATA"));
    add_locked(".");
    add_locked(home + "/Kelvon");
    add_locked(home + "/.Kelvon");
    add_locked(home + "/PESDATA");
    add_locked(home + "/.PESDATA");
}

std::string test_potential_data(const std::string& filename)
{
    std::lock_guard<std::mutex> lock(path_mutex);
    if (currentlocation == 1) abortwitherror("The potential data search path was not set up.");
    for (int i = 1; i < currentlocation; ++i) {
        const std::string& entry = locations[static_cast<std::size_t>(i - 1)];
        // The first match wins. Blanks are trimmed only for the probe, while the entry is returned
        // as stored.
        if (file_exists(trim_trailing(entry) + "/" + trim_trailing(filename))) return entry;
    }
    abortwitherror("Could not find potential data " + filename + " in the potential data search path.");
}

std::array<std::string, potential_data_capacity> potential_data_locations()
{
    std::lock_guard<std::mutex> lock(path_mutex);
    return locations;
}

int potential_data_currentlocation()
{
    std::lock_guard<std::mutex> lock(path_mutex);
    return currentlocation;
}

void reset_potential_data_folders()
{
    std::lock_guard<std::mutex> lock(path_mutex);
    locations.fill(std::string(potential_data_width, ' '));
    currentlocation = 1;
}

}  // namespace vantor
