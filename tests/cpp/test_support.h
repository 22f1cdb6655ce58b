// Small helpers shared by the C++ tests: a temporary folder that removes itself,
// and writing text files into it.
#pragma once

#include "vantor/Vantor_Error.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace vantor_test {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantor-test-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Writes text to path()/relative (creating folders) and returns the full path.
    std::string write(const std::string& relative, const std::string& text) const
    {
        const std::filesystem::path target = path_ / relative;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream out(target, std::ios::binary);
        out << text;
        return target.string();
    }

private:
    std::filesystem::path path_;
};

// The message of the vantor::Error that action throws, "(no error)" when it throws none.
inline std::string error_message(const std::function<void()>& action)
{
    try {
        action();
    } catch (const vantor::Error& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace vantor_test
