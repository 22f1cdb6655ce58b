// Damaged datasets never break a setup.
//
// Small datasets of every kind (atom and molecule, C3v, C4v, C6v, in bohr and
// hartree or in angstrom and electronvolt) are written once; then, for a bounded
// time, one file of one of them is damaged at random (cut short, a word
// replaced by a huge count, an extreme or non-finite number or garbage, bytes
// overwritten or inserted, lines deleted, repeated or swapped, floods of blank
// lines), the dataset is set up, and the file is restored.  Every case must
// either set up (and then evaluate without crashing) or throw vantor::Error
// naming a file of the dataset; never another exception, a crash (the
// sanitizer build aborts on any memory or undefined-behaviour fault), a hang (a
// watchdog aborts a case that runs too long) or unbounded memory.
//
// Environment: VANTOR_FUZZ_SECONDS (the time budget; default 20 s in the
// sanitizer build, 3 s otherwise), VANTOR_FUZZ_SEED (default fixed), and
// VANTOR_FUZZ_CASE to replay one case of a seed.  tools/fuzz_datasets.sh runs
// it for longer.
#include "dataset_writer.h"
#include "test_molecule_writer.h"
#include "test_support.h"

#include "vantor/Vantor_Error.h"
#include "vantor/Vantor_General.h"
#include "vantor/Vantor_Wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr double default_seconds = 20.0;
#else
constexpr double default_seconds = 3.0;
#endif
constexpr double case_limit_seconds = 30.0;     // a single setup never takes this long
// The LL suffix makes the shift 64 bits wide: 3 * 2^30 = 3221225472 does not fit a 32-bit int.
constexpr long long memory_limit = 3LL << 30;   // resident bytes

// An unset and an empty variable both give the fallback; text that is not a number gives 0. Seeds
// and case numbers pass through here as double, which holds whole numbers exactly up to 2^53.
double env_number(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atof(text) : fallback;
}

// The second number in statm is the resident size in pages, counted here as 4096 bytes each.
// Without a readable /proc the result is 0.
long long resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

// Binary mode keeps every byte, including carriage returns and zero bytes, so that writing the
// text back restores the file exactly.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text)
{
    // The stream is closed, and so flushed, when the function returns; the setup that follows
    // reads the complete text.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

struct Dataset {
    std::string folder;
    // Decides which of the two setups and evaluations run_case uses.
    bool molecule;
    std::vector<std::string> files;  // every data file, full paths
};

// Aborts the process when one case runs longer than the limit, naming it.
class Watchdog {
public:
    Watchdog()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!stop_) {
                  // Waiting releases the mutex, so begin and end can get in. The thread wakes at
                  // least about every 200 ms, which means a hang is noticed slightly after the
                  // limit, and a missed notification only delays the end of the thread.
                  cv_.wait_for(lock, std::chrono::milliseconds(200));
                  if (running_ && std::chrono::steady_clock::now() - start_ > std::chrono::duration<double>(case_limit_seconds)) {
                      std::fprintf(stderr, "fuzz case hangs (over %.0f s): %s\n", case_limit_seconds, label_.c_str());
                      // A case stuck in its own thread cannot be interrupted from here, so the
                      // whole process ends, after the label needed to replay the case has been
                      // printed.
                      std::abort();
                  }
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            // The lock must be released before the join: the thread needs the mutex to return from
            // its wait and see stop_.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void begin(const std::string& label)
    {
        // Label, start time and running_ change under one lock, so the watchdog cannot measure a
        // new case against the start time of the previous one.
        std::lock_guard<std::mutex> lock(mutex_);
        label_ = label;
        start_ = std::chrono::steady_clock::now();
        running_ = true;
    }
    // Until the next begin no time is counted, so restoring and damaging files does not use up the
    // limit of a case.
    void end()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string label_;
    std::chrono::steady_clock::time_point start_;
    bool running_ = false;
    bool stop_ = false;
    // Declared last, because members are constructed in this order and the thread uses all the
    // others as soon as it starts.
    std::thread thread_;
};

// ---- mutations ------------------------------------------------------------------

struct Span {
    // A half-open range of bytes, end not included, so end - begin is the length.
    std::size_t begin, end;
};

// Splits at blanks, tabs, newlines and commas. For "3, 0.5\n" the spans are {0, 1} and {3, 6}. A
// carriage return is not a separator and stays part of its word.
std::vector<Span> words(const std::string& text)
{
    std::vector<Span> out;
    std::size_t k = 0;
    while (k < text.size()) {
        while (k < text.size() && (text[k] == ' ' || text[k] == '\n' || text[k] == '\t' || text[k] == ',')) ++k;
        const std::size_t start = k;
        while (k < text.size() && !(text[k] == ' ' || text[k] == '\n' || text[k] == '\t' || text[k] == ',')) ++k;
        // Separators at the end of the text leave start at its end; without this test an empty
        // span would be added.
        if (k > start) out.push_back({start, k});
    }
    return out;
}

// Each span includes its newline, so the spans joined give the text again. "a\nb" yields {0, 2}
// and {2, 3}; only the last line can lack a newline.
std::vector<Span> lines(const std::string& text)
{
    std::vector<Span> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find('\n', start);
        stop = stop == std::string::npos ? text.size() : stop + 1;
        out.push_back({start, stop});
        start = stop;
    }
    return out;
}

const char* const replacements[] = {
    "0", "1", "-1", "2", "3", "999", "1000", "2147483647", "-2147483648", "2147483648", "99999999999999999999",
    "100000000", "1e308", "-1e308", "1.7976931348623157e308", "1e309", "1e-320", "4.9e-324", "-0", "0.0",
    "nan", "NaN", "inf", "-inf", "1.0D+400", "1.0d-400", "1e30", "-1e30", "1e-30", "3.5", "-3.5", "T", "F",
    ".TRUE.", "x", "abc", "'", "''", "'a b'", "\"", "/", ",", ",,", "+", "-", ".", "e5", "1e", "0x10", "1/2",
    "C3v", "C4v", "C6v", "c3v", "../VantorData", "VantorData", "intrep.dat", "\xEF\xBB\xBF", "\xff\xfe",
    "\xc3\xa9", "1\t2", "7 7 7 7 7 7", ""};
// The elements are std::string because of the zero byte, which as a plain literal would end the
// text and become an empty string. Labels give the index of a piece, since several cannot be
// printed.
const std::string insertions[] = {"\n", "\n\n\n", " ", ",", "/", "'", "\"", "\r", "\r\n", "\t", "1e308 ",
                                  "nan ", "-", "\xEF\xBB\xBF", "\xff", std::string(1, '\0'), "0 ", "\n0\n"};
// The factors next to 1 change a number only in its late digits, while the largest can push it
// beyond the range of double, which is then written as inf.
const double factors[] = {-1.0, 0.0, 1.0 + 1e-12, 1.0 - 1e-12, 10.0, 0.1, 1e300, 1e-300, 1e10, -1e10, 2.0};

std::string number_text(double value)
{
    char buffer[40];
    // Seventeen significant digits bring back the same double when read. The longest result, such
    // as -1.7976931348623157e+308, has 24 characters and fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// One random damage of text; label says what was done.
std::string mutate(const std::string& text, std::mt19937_64& gen, std::string& label)
{
    // Gives an index from 0 to n - 1. For n = 0 it returns 0 without drawing, so callers must test
    // for an empty list before they index.
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(gen() % n); };
    const std::vector<Span> w = words(text);
    const std::vector<Span> l = lines(text);
    std::string out = text;
    // Ten equally likely values; two of them share the replacement of a word. A kind that finds
    // nothing to work on breaks out with an empty label and leaves the text as it was.
    switch (gen() % 10) {
    case 0: {
        const std::size_t at = pick(text.size() + 1);
        label = "cut short at byte " + std::to_string(at);
        out.resize(at);
        break;
    }
    case 1:
    case 2: {
        if (w.empty()) break;
        const Span s = w[pick(w.size())];
        const std::string by = replacements[pick(std::size(replacements))];
        label = "word at byte " + std::to_string(s.begin) + " replaced by '" + by + "'";
        out.replace(s.begin, s.end - s.begin, by);
        break;
    }
    case 3: {
        // A number scaled, or a count changed by a little or a lot.
        if (w.empty()) break;
        // The inner draw sets the bound for the outer one, which favours words near the start. Of
        // 100 words the first is chosen with a chance of about 5 %, against 1 % in an even draw,
        // and the last with 0.01 %.
        const Span s = w[pick(std::min<std::size_t>(w.size(), 1 + pick(w.size())))];
        const std::string old = text.substr(s.begin, s.end - s.begin);
        char* end = nullptr;
        const double v = std::strtod(old.c_str(), &end);
        std::string by;
        // A word without a point, e or n that starts with a number counts as whole: "12" can
        // become "13" or "2000000012". The bound of 1e15 keeps the sum within long long. Other
        // words are scaled; one that is no number reads as 0 and becomes "0" or "-0".
        if (old.find_first_of(".eEnN") == std::string::npos && end != old.c_str() && std::abs(v) < 1e15) {
            const long long deltas[] = {-1, 1, -2, 2, 1000, 1000000, -1000000000LL, 2000000000LL};
            by = std::to_string(std::strtoll(old.c_str(), nullptr, 10) + deltas[pick(std::size(deltas))]);
        } else {
            by = number_text(v * factors[pick(std::size(factors))]);
        }
        label = "number at byte " + std::to_string(s.begin) + " '" + old + "' made '" + by + "'";
        out.replace(s.begin, s.end - s.begin, by);
        break;
    }
    case 4: {
        const int n = 1 + static_cast<int>(pick(4));
        label = "bytes overwritten:";
        for (int k = 0; k < n && !out.empty(); ++k) {
            // The same position may be drawn twice, so up to four bytes change. The label gives
            // their values in decimal, because they may not be printable.
            const std::size_t at = pick(out.size());
            const char byte = static_cast<char>(gen() & 0xff);
            out[at] = byte;
            label += " " + std::to_string(at) + "=" + std::to_string(static_cast<unsigned char>(byte));
        }
        break;
    }
    case 5: {
        // The position may equal the size, which appends the piece at the end.
        const std::size_t at = pick(out.size() + 1);
        const std::size_t which = pick(std::size(insertions));
        label = "inserted piece " + std::to_string(which) + " at byte " + std::to_string(at);
        out.insert(at, insertions[which]);
        break;
    }
    case 6: {
        if (l.empty()) break;
        const Span s = l[pick(l.size())];
        label = "line at byte " + std::to_string(s.begin) + " deleted";
        out.erase(s.begin, s.end - s.begin);
        break;
    }
    case 7: {
        if (l.empty()) break;
        const Span s = l[pick(l.size())];
        const int times = 1 + static_cast<int>(pick(3));
        label = "line at byte " + std::to_string(s.begin) + " repeated " + std::to_string(times) + " times";
        std::string line = text.substr(s.begin, s.end - s.begin);
        // The last line may lack its newline; without one added here, the copy would run together
        // with the line it is put in front of.
        if (line.empty() || line.back() != '\n') line += '\n';
        for (int k = 0; k < times; ++k) out.insert(s.begin, line);
        break;
    }
    case 8: {
        if (l.size() < 2) break;
        const std::size_t a = pick(l.size()), b = pick(l.size());
        if (a == b) break;
        label = "lines " + std::to_string(a + 1) + " and " + std::to_string(b + 1) + " swapped";
        std::vector<std::string> parts;
        for (const Span& s : l) parts.push_back(text.substr(s.begin, s.end - s.begin));
        // Once swapped, the last line may stand in the middle, where a missing newline would join
        // it to the next one and change more than the order.
        if (!parts.back().empty() && parts.back().back() != '\n') parts.back() += '\n';
        std::swap(parts[a], parts[b]);
        out.clear();
        for (const std::string& p : parts) out += p;
        break;
    }
    default: {
        // The position is the start of a line, so the blank lines do not cut a line in two. An
        // empty text gets them at 0.
        const std::size_t at = l.empty() ? 0 : l[pick(l.size())].begin;
        const std::size_t count = std::size_t(1) << (4 + pick(14));  // 16 .. 128 Ki blank lines
        label = std::to_string(count) + " blank lines inserted at byte " + std::to_string(at);
        out.insert(at, std::string(count, '\n'));
        break;
    }
    }
    if (label.empty()) label = "unchanged";
    return out;
}

// ---- datasets -------------------------------------------------------------------

vantor_test::AtomDatasetModel small_atom(int symmetry, int length, int energy)
{
    vantor_test::AtomDatasetModel m = vantor_test::atom_model(symmetry, length, energy);
    m.pair_r.clear();
    // Nine distances from 1.0 to 7.0 here, and ten heights from 1.5 to 10.5 for every site below.
    // Small tables keep a setup short, so more cases fit into the time budget.
    for (int j = 0; j <= 8; ++j) m.pair_r.push_back(1.0 + 0.75 * j);
    std::vector<double> z;
    for (int j = 0; j <= 9; ++j) z.push_back(1.5 + 1.0 * j);
    m.cut_z.assign(m.sites.size(), z);
    if (symmetry == 6) m.displacement_line = "0.0 0.0";
    return m;
}

std::vector<Dataset> write_datasets(const vantor_test::TempDir& dir)
{
    std::vector<Dataset> sets;
    int name = 0;
    for (int symmetry : {3, 4, 6})
        for (bool molecule : {false, true}) {
            // name is even for the atom datasets and odd for the molecules, because the inner loop
            // takes false first. Atoms thus get units 0 and 2, molecules 1 and 3. It is read here
            // before id increments it.
            const int length = name % 2 == 0 ? 0 : 1;
            const int energy = name % 2 == 0 ? 2 : 3;
            const std::string id = "set" + std::to_string(name++);
            Dataset d;
            d.molecule = molecule;
            if (molecule) {
                vantor_test::MoleculeDatasetModel m = vantor_test::molecule_model(symmetry, length, energy);
                // The atom part is replaced by the small one in the same units, so the molecule
                // datasets stay small as well.
                m.atom = small_atom(symmetry, length, energy);
                std::vector<double> r = {1.0, 1.5, 2.0, 2.5}, z = {3.0, 4.0, 5.0, 6.0, 7.0};
                for (std::size_t k = 0; k < m.cuts.size(); ++k) {
                    m.r_grid[k] = r;
                    m.z_grid[k] = z;
                }
                m.far_z = {5.0, 6.0, 7.5, 9.0, 12.0};
                m.iso_r = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0};
                d.folder = vantor_test::write_molecule_dataset(dir, id, m);
            } else {
                d.folder = vantor_test::write_atom_dataset(dir, id, small_atom(symmetry, length, energy));
            }
            // Written before the folder is listed, so this file can be chosen for damage too.
            dir.write(id + "/VantorData.info", "a small dataset\nof the fuzz test\n");
            for (const auto& entry : std::filesystem::recursive_directory_iterator(d.folder))
                if (entry.is_regular_file()) d.files.push_back(entry.path().string());
            // The order of a directory listing is unspecified; sorted, the same draw picks the
            // same file in every run, which replaying a case depends on.
            std::sort(d.files.begin(), d.files.end());
            sets.push_back(std::move(d));
        }
    return sets;
}

// Sets up the dataset and evaluates a few geometries; returns "" for a clean
// outcome (set_up tells which), otherwise what went wrong.
std::string run_case(const Dataset& d, bool& set_up)
{
    set_up = false;
    const vantor::Units units{1, 3, 0, 0};
    try {
        if (d.molecule) {
            vantor::Vantor_moleculesurface_pes pes;
            vantor::setup_vantor_moleculesurface_pes(d.folder, pes);
            const double points[][6] = {{3.0, 0.3, 0.2, 3.8, 0.5, 0.4}, {2.0, 1.0, 1.0, 2.0, 1.7, 1.0},
                                        {6.0, 0.0, 0.0, 6.7, 0.1, 0.0}, {1.0, -7.0, 3.0, 1.0, -6.3, 3.0}};
            // Every geometry has its own try block, so a refused one does not keep the later ones
            // from being evaluated. The values are not examined; only the outcome of the calls
            // matters.
            for (const auto& p : points) {
                double v, f[6];
                int status = 0;
                try {
                    vantor::calculate_vantor_moleculesurface_pes(pes, p, v, f, units, 1, 1, &status);
                } catch (const vantor::Error&) {
                    // an evaluation may refuse a geometry: that is not a setup failure
                }
            }
        } else {
            vantor::Vantor_atomsurface_pes pes;
            vantor::setup_vantor_atomsurface_pes(d.folder, pes);
            const double points[][3] = {{0.3, 0.2, 2.0}, {1.1, -0.7, 3.5}, {0.0, 0.0, 9.0}, {2.2, 1.3, 0.9}};
            for (const auto& p : points) {
                double v, f[3];
                try {
                    vantor::calculate_vantor_atomsurface_pes(pes, p, v, f, units);
                } catch (const vantor::Error&) {
                }
            }
        }
        // Reached only when the setup returned without throwing; refused evaluations have been
        // caught before this point and still count as set up.
        set_up = true;
    } catch (const vantor::Error& error) {
        const std::string message = error.what();
        // With the slash the message must contain a path below the folder; naming the folder alone
        // is not enough.
        if (message.find(d.folder + "/") == std::string::npos)
            return "the error names no file of the dataset: " + message;
    } catch (const std::exception& error) {
        return std::string("an exception other than vantor::Error: ") + error.what();
    } catch (...) {
        // Something thrown that is not a std::exception has no text to report, but it must still
        // be returned as a fault, not end the program.
        return "an exception of an unknown type";
    }
    return "";
}

}  // namespace

TEST(DatasetFuzz, DamagedFilesGiveAnErrorNamingAFileOrASetup)
{
    vantor_test::TempDir dir;
    const std::vector<Dataset> sets = write_datasets(dir);
    // If an intact dataset were refused, the refusals of its damaged forms would prove nothing, so
    // the test stops here in that case.
    for (const Dataset& d : sets) {  // the undamaged datasets set up
        bool set_up = false;
        ASSERT_EQ(run_case(d, set_up), "") << d.folder;
        ASSERT_TRUE(set_up) << d.folder;
    }

    const double seconds = env_number("VANTOR_FUZZ_SECONDS", default_seconds);
    const unsigned long long seed = static_cast<unsigned long long>(env_number("VANTOR_FUZZ_SEED", 20261222));
    const long long only = static_cast<long long>(env_number("VANTOR_FUZZ_CASE", -1));
    const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Created after the intact datasets have been tried, so those are not timed. Its destructor
    // also stops and joins the thread when an ASSERT leaves the test early.
    Watchdog watchdog;
    long long cases = 0, accepted = 0;
    // In a replay the time budget is ignored and the loop counts up to the wanted case. Otherwise
    // the clock is read only between cases, so the last one may run past the budget.
    for (long long index = 0; only >= 0 ? index <= only : std::chrono::steady_clock::now() < stop; ++index) {
        // Each case draws from its own generator, so that one case can be replayed alone.
        std::mt19937_64 gen(seed * 1000003ULL + static_cast<unsigned long long>(index));
        // The order of the draws is part of what a case number means: dataset, file, damage, then
        // whether a second damage follows. A draw added or moved here makes old numbers stand for
        // other cases.
        const Dataset& d = sets[gen() % sets.size()];
        const std::string& file = d.files[gen() % d.files.size()];
        // Skipped before any file is touched, so in a replay only the wanted case damages a
        // dataset.
        if (only >= 0 && index != only) continue;
        const std::string original = read_file(file);
        std::string label;
        std::string damaged = mutate(original, gen, label);
        if (gen() % 4 == 0) {  // sometimes two damages at once
            std::string more;
            // The second damage works on the text already damaged, so its byte positions refer to
            // that text and not to the original file.
            damaged = mutate(damaged, gen, more);
            label += "; then " + more;
        }
        // Put together before the setup starts, because the watchdog needs it while the case is
        // still running.
        const std::string what = "seed " + std::to_string(seed) + " case " + std::to_string(index) + ": " + file +
                                 ": " + label;
        write_file(file, damaged);
        watchdog.begin(what);
        bool set_up = false;
        const std::string fault = run_case(d, set_up);
        watchdog.end();
        // Restored before the assertions, which may leave the test, so damages of different cases
        // do not pile up in a dataset.
        write_file(file, original);
        ++cases;
        accepted += set_up ? 1 : 0;
        ASSERT_EQ(fault, "") << what;
        // This is the size of the whole process, so memory kept from one case to the next adds up
        // and can also reach the limit.
        ASSERT_LT(resident_bytes(), memory_limit) << what;
    }
    if (only >= 0)
        std::printf("[ fuzz     ] seed %llu case %lld replayed: %s\n", seed, only, accepted ? "set up" : "refused");
    else
        std::printf("[ fuzz     ] %lld damaged datasets in %.0f s (seed %llu): %lld set up, the others refused\n",
                    cases, seconds, seed, accepted);
    // A budget of zero or less runs no case at all, and the test must not pass without having
    // tried one.
    EXPECT_GT(cases, 0);
}
