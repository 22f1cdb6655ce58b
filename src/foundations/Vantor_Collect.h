// The collecting mode of the data-file readers.
//
// The setup reads a dataset file by file and stops at the first problem.  A
// check wants every problem: while a ProblemCollector lives on a thread, each
// file is read as one step (read_file_step), a problem ends the reading of that
// file only and is recorded with its message (which names the file and the line),
// and the setup goes on with the next file.  Steps that need a file that failed
// are left out: the cut files of an unreadable site or cut list are not read,
// and without a pair potential (or an atom-surface PES) the cut energies are read
// but nothing is subtracted.  When anything was recorded the setup ends with
// CollectedProblems, so the record stays empty.  The refusals are the setup's
// own: there is one reader, stopping or collecting.
#pragma once

#include "vantor/Vantor_Error.h"

#include <string>
#include <vector>

namespace vantor {

class ProblemCollector {
public:
    ProblemCollector() noexcept;  // becomes the active collector of this thread
    ~ProblemCollector();
    ProblemCollector(const ProblemCollector&) = delete;
    ProblemCollector& operator=(const ProblemCollector&) = delete;

    // The collector of this thread, nullptr when the readers stop at the first problem.
    static ProblemCollector* active() noexcept;

    void add(std::string problem) { problems_.push_back(std::move(problem)); }
    const std::vector<std::string>& problems() const noexcept { return problems_; }

    // Set by the molecule setup when its atom-surface part did not read: the
    // molecule cut files are then read without the subtraction.
    bool atomsurface_failed = false;

private:
    std::vector<std::string> problems_;
    ProblemCollector* previous_;
};

// Ends a collecting setup whose problems are recorded already.
struct CollectedProblems : Error {
    CollectedProblems() : Error("the dataset has problems (collected)") {}
};

// Runs the reading of one file.  Without an active collector it just runs (a
// problem throws as always); with one, a problem is recorded and false returned.
template <class Step>
bool read_file_step(Step&& step)
{
    ProblemCollector* collector = ProblemCollector::active();
    if (collector == nullptr) {
        step();
        return true;
    }
    try {
        step();
        return true;
    } catch (const CollectedProblems&) {
        return false;  // recorded already
    } catch (const Error& e) {
        collector->add(e.what());
        return false;
    }
}

// In collecting mode with anything recorded: ends the setup (CollectedProblems).
inline void end_if_collected()
{
    ProblemCollector* collector = ProblemCollector::active();
    if (collector != nullptr && !collector->problems().empty()) throw CollectedProblems();
}

}  // namespace vantor
