#include "foundations/Vantor_ErrorTrap.h"

#include "vantor/Vantor_Error.h"
#include "foundations/Vantor_Reader.h"

#include <cstdio>

namespace vantor {

int errortrapmodulesetupflag = 0;

void setuperrortrapmodule() { ++errortrapmodulesetupflag; }

void disposeerrortrapmodule()
{
    if (errortrapmodulesetupflag > 0) --errortrapmodulesetupflag;
}

namespace {
void ensure_setup()
{
    if (errortrapmodulesetupflag < 1) setuperrortrapmodule();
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
