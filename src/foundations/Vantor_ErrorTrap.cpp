/*
 * Prints messages to standard output as one block or throws them as Error, after raising the
 * module's setup count to at least 1. The count is atomic, so threads can set up, dispose and
 * report at the same time. Trailing spaces of a message are dropped.
 */
#include "foundations/Vantor_ErrorTrap.h"

#include "vantor/Vantor_Error.h"
#include "foundations/Vantor_Reader.h"

#include <atomic>
#include <cstdio>

namespace vantor {

std::atomic<int> errortrapmodulesetupflag{0};

void setuperrortrapmodule() { errortrapmodulesetupflag.fetch_add(1); }

void disposeerrortrapmodule()
{
    // A failed exchange reloads count, so the test for a positive value is repeated and concurrent
    // disposals cannot take it below 0.
    int count = errortrapmodulesetupflag.load();
    while (count > 0 && !errortrapmodulesetupflag.compare_exchange_weak(count, count - 1)) {
    }
}

namespace {
void ensure_setup()
{
    int count = errortrapmodulesetupflag.load();
    while (count < 1 && !errortrapmodulesetupflag.compare_exchange_weak(count, count + 1)) {
    }
}

void show(const char* label, const std::string& message)
{
    const std::string text = std::string("\n") + label + trim_trailing(message) + "\n\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
}  // namespace

void showwarning(const std::string& message)
{
    ensure_setup();
    show("WARNING: ", message);
}

void warn(bool condition, const std::string& message)
{
    // The setup happens even when the condition is false.
    ensure_setup();
    if (condition) show("WARNING: ", message);
}

void showerror(const std::string& message)
{
    ensure_setup();
    show("ERROR: ", message);
}

void abortwitherror(const std::string& message)
{
    ensure_setup();
    throw Error(trim_trailing(message), ErrorLayout::trap);
}

void error(bool condition, const std::string& message)
{
    ensure_setup();
    if (condition) abortwitherror(message);
}

}  // namespace vantor
