// Module errortrap: warnings and errors in one fixed layout.
//   empty line / "WARNING: " or "ERROR: " + message / empty line, on standard output.
// abortwitherror and error raise vantor::Error in the trap layout instead of
// ending the process; the embedding boundary prints it and exits non-zero.
#pragma once

#include <atomic>
#include <string>

namespace vantor {

// Counts setuperrortrapmodule calls less disposeerrortrapmodule calls (never
// below 0); every message operation sets it up first when it is 0.
extern std::atomic<int> errortrapmodulesetupflag;

void setuperrortrapmodule();
void disposeerrortrapmodule();
void showwarning(const std::string& message);
void warn(bool condition, const std::string& message);
void showerror(const std::string& message);
[[noreturn]] void abortwitherror(const std::string& message);
void error(bool condition, const std::string& message);

}  // namespace vantor
