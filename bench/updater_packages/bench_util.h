#pragma once

// The package benchmarks share the updater benchmarks' timing, scratch
// directories and child processes.

#include <cstdint>
#include <filesystem>
#include <string>

#include "../updater_core/bench_common.h"

namespace bench
{

inline uint64_t file_size(const std::string &path)
{
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : uint64_t(size);
}

} // namespace bench
