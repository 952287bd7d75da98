#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Whole-file helpers; false with a message in `error`.
bool read_whole_file(const std::string &path, std::vector<uint8_t> *data, std::string *error);
// Writes the file under a temporary name beside it, then renames it into place.
bool write_file_atomically(const std::string &path, const uint8_t *data, size_t size,
                           std::string *error);

// A private scratch directory, removed with everything in it.
class ScratchDir
{
  public:
    explicit ScratchDir(const std::string &near);
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};
