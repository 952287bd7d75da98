#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// bzip2 (level 9) of a file or of a buffer into a new file; false with a
// message in `error`.
bool bzip2_file(const std::string &in, const std::string &out, std::string *error);
bool bzip2_buffer(const uint8_t *data, size_t size, const std::string &out, std::string *error);
