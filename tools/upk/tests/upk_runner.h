#pragma once

// Runs the built upk program, writes the trees it packs, and applies its
// updates with the updater's own code.

#include "archive/update_archive.h"
#include "manifest.h"
#include "status.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "update_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace upk_test
{

using Result = test_support::result;
using test_support::read_file;

// A file of a tree, with the directories above it, given exactly mode.
inline void write_text(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    test_support::make_file(path, text, mode);
}

// upk with the arguments; with a prefix, through that command (such as
// setpriv or taskset).
inline Result run_upk(const std::vector<std::string> &args,
                      const std::vector<std::string> &prefix = {})
{
    std::vector<std::string> argv = prefix;
    argv.push_back(UPK);
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run(argv);
}

// Applies the update with the updater's own manifest code to `target`,
// with `update_dir` as the update directory; the working directory is
// given back.
inline int apply_update(const std::string &update, const std::string &target,
                        const std::string &update_dir)
{
    std::filesystem::create_directories(update_dir);
    UpdateState run;
    snprintf(run.updateDir, sizeof run.updateDir, "%s", update_dir.c_str());
    if (run.archive.Open(update.c_str()) != OK) {
        return -1;
    }
    std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(target);
    int rv = ApplyManifest(&run);
    std::filesystem::current_path(cwd);
    run.archive.Close();
    return rv;
}

} // namespace upk_test
