/*
 * Finds data in two independent ways. One is a process-wide search list of fixed-width folder
 * entries, filled by the add functions and walked in order by test_potential_data; a mutex guards
 * it, and looking up a file before anything was added is an error. The other,
 * locate_dataset_folder, leaves that list alone: it tries the name as given, then the standard
 * places afresh, and builds a failure message naming what it tried.
 */
#include "vantor/Vantor_PotentialData.h"

#include "foundations/Vantor_ErrorTrap.h"
#include "foundations/Vantor_Reader.h"
#include "vantor/Vantor_Error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace vantor {

namespace {

// Guards locations and currentlocation together. It is not recursive, so code already holding it
// must call add_locked, not add_potential_data_folder.
std::mutex path_mutex;
std::array<std::string, potential_data_capacity> locations = [] {
    std::array<std::string, potential_data_capacity> blank;
    blank.fill(std::string(potential_data_width, ' '));
    return blank;
}();
// One-based number of the next free entry: 1 means an empty list, potential_data_capacity + 1 a
// full one.
int currentlocation = 1;

// The caller must hold path_mutex.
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

// What a dataset name finds on its own.
enum class Place { dataset, missing, not_a_folder, no_descriptor };

// The descriptor alone decides success; stat only sorts the failures for the message. Since stat
// follows symbolic links, a link to a folder counts as a folder.
Place place_of(const std::string& folder)
{
    if (file_exists(folder + "/VantorData")) return Place::dataset;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return Place::missing;
    return S_ISDIR(info.st_mode) ? Place::no_descriptor : Place::not_a_folder;
}

std::string working_directory()
{
    std::vector<char> buffer(4096);
    return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string(".");
}

// The absolute, lexically normal form of a path, for messages and to tell places apart.
std::string absolute_form(const std::string& path, const std::string& cwd)
{
    const std::filesystem::path p(path);
    // Works on the text alone: with cwd /work, both ./Pt and a/../Pt become /work/Pt, and symbolic
    // links are not resolved.
    return (p.is_absolute() ? p : std::filesystem::path(cwd) / p).lexically_normal().string();
}

}  // namespace

// The order is the precedence of the search. The first entry is empty when PESDATA is unset or
// blank, which locate_dataset_folder tests for.
std::array<std::string, 6> standard_potential_data_entries()
{
    const std::string home = environment("HOME");
    return {environment("PESDATA"), ".", home + "/Kelvon", home + "/.Kelvon", home + "/PESDATA", home + "/.PESDATA"};
}

std::string locate_dataset_folder(const std::string& name)
{
    const Place given = place_of(name);
    if (given == Place::dataset) return name;
    const std::string cwd = working_directory();
    const std::string shown = absolute_form(name, cwd);
    const bool absolute = std::filesystem::path(name).is_absolute();
    std::string text = "ERROR: Dataset " + name + " does not exist? " + shown + " (the path as given" +
                       (absolute ? "; an absolute path is looked for nowhere else)" : ")");
    if (given == Place::not_a_folder) fail(text + " is a file, not a dataset folder (the folder that holds VantorData)");
    text += given == Place::no_descriptor ? " is a folder without the descriptor VantorData" : " does not exist";
    if (absolute) fail(text);
    // Starting with the path as given keeps the entry "." from listing the same place twice for a
    // relative name.
    std::vector<std::string> searched{shown};
    bool pesdata = true;
    for (const std::string& entry : standard_potential_data_entries()) {
        if (entry.empty()) {  // PESDATA is not set
            pesdata = false;
            continue;
        }
        const std::string candidate = entry + "/" + name;
        if (place_of(candidate) == Place::dataset) return candidate;
        const std::string where = absolute_form(candidate, cwd);
        bool seen = false;
        for (const std::string& s : searched) seen = seen || s == where;
        if (!seen) searched.push_back(where);
    }
    // Starts at 1 because the text already names the first place.
    for (std::size_t k = 1; k < searched.size(); ++k) text += (k == 1 ? "; searched also " : ", ") + searched[k];
    if (!pesdata) text += " (PESDATA is not set)";
    fail(text);
}

void add_potential_data_folder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(path_mutex);
    add_locked(folder);
}

void standard_potential_data_folders()
{
    // Each entry is appended, an empty one included, and a second call appends all six again.
    const std::array<std::string, 6> entries = standard_potential_data_entries();
    std::lock_guard<std::mutex> lock(path_mutex);
    for (const std::string& entry : entries) add_locked(entry);
}

// The earliest added folder holding the file wins. The entry comes back with its padding, so a
// caller must trim it before building a path.
std::string test_potential_data(const std::string& filename)
{
    std::lock_guard<std::mutex> lock(path_mutex);
    if (currentlocation == 1) abortwitherror("The potential data search path was not set up.");
    for (int i = 1; i < currentlocation; ++i) {
        const std::string& entry = locations[static_cast<std::size_t>(i - 1)];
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
    // Blanks the entries too, since potential_data_locations hands out the whole array, not just
    // the used part.
    locations.fill(std::string(potential_data_width, ' '));
    currentlocation = 1;
}

}  // namespace vantor
