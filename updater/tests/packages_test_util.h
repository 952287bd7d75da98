/*
 * Creates a uniquely named directory when a TempDir is built and removes it with its contents when
 * the object is destroyed, so a test's files live as long as the object.
 */
#pragma once

// Scratch directories and file helpers for the package tests.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace packages_test
{

class TempDir
{
  public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "upk-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir()
    {
        // The error_code overload reports a failed removal without throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace packages_test
