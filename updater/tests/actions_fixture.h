/*
 * Gives each updater test its own pair of directories and an UpdateState that points at them, then
 * lets the test build an archive, run actions and inspect what remains. SetUp makes apply_ the
 * current directory, so a relative path given to Write, Read or Exists names an entry of the
 * installation, while the archive, log and scratch patches are reached through update_.
 * OpenArchive fills run_.archive from items built in memory. Tree, Log and Leftovers then show the
 * outcome. The current directory, the umask and the ApplyLog instance belong to the whole process,
 * so two of these fixtures cannot be live at once in one process.
 */
#pragma once

// A scratch update: an update directory holding the archive and an apply-to
// directory that is the current directory, as during a real run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "action_queue.h"
#include "actions.h"
#include "archive/update_archive.h"
#include "log.h"
#include "manifest.h"
#include "patch/patch.h"
#include "progress_ui.h"
#include "run_journal.h"
#include "test_support/scratch_dir.h"
#include "test_support/tree_snapshot.h"
#include "test_support/upk_bytes.h"
#include "update_state.h"

namespace actions_test
{

namespace fs = std::filesystem;

class UpdateRun : public testing::Test
{
  protected:
    void SetUp() override
    {
        root_ = scratch_.path();
        update_ = (root_ / "update").string();
        apply_ = (root_ / "apply").string();
        fs::create_directories(update_);
        fs::create_directories(apply_);
        oldCwd_ = fs::current_path();
        ASSERT_EQ(chdir(apply_.c_str()), 0);
        // Fixes the mode bits of newly created files and directories, so snapshots don't depend on
        // the environment the tests start in.
        umask(022);
        std::snprintf(run_.updateDir, sizeof run_.updateDir, "%s", update_.c_str());
        run_.nextPatchNumber = 0;
        run_.updateSucceeded = false;
        SetProgressPercent(&run_.progress, 0);
        ApplyLog::Instance().Open(update_.c_str(), "update.log", nullptr, false);
    }

    void TearDown() override
    {
        JournalEnd(&run_.journal);
        run_.archive.Close();
        ApplyLog::Instance().Close();
        // The next test's SetUp records the current directory again, so it must not still be this
        // test's apply_.
        ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    }

    std::string Log()
    {
        // Lines still buffered would otherwise be missing from the text read back.
        ApplyLog::Instance().Flush();
        return test_support::read_file(update_ + "/update.log");
    }

    static void Write(const std::string &path, const std::string &content, mode_t mode = 0644)
    {
        test_support::make_file(path, content, mode);
    }
    static std::string Read(const std::string &path) { return test_support::read_file(path); }
    static bool Exists(const std::string &path)
    {
        // lstat looks at the entry itself, so a dangling symbolic link counts as existing.
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    static upk_bytes::Item Item(const std::string &name, const std::string &content,
                                uint32_t mode = 0644)
    {
        return {name, upk_bytes::bzip2(content), mode, {}, {}};
    }
    static upk_bytes::Item Manifest(const std::string &text)
    {
        return Item("updatev2.manifest", text);
    }

    // A patch turning `from` into `to`: diff bytes over the common length,
    // the rest of `to` from the extra block.
    static std::string MakePatch(const std::string &from, const std::string &to)
    {
        // From "abc" to "abXYZ", common is 3, the diff bytes are 0, 0 and 'X' - 'c' (-11), extra
        // is "YZ" and the single triple is {3, 2, 0}. When `to` is the shorter one, extra is empty
        // and the triple's second number is 0.
        upk_bytes::Patch p;
        size_t common = std::min(from.size(), to.size());
        p.source_length = static_cast<uint32_t>(from.size());
        p.source_crc32 =
            crc32_bzip2(reinterpret_cast<const unsigned char *>(from.data()), from.size());
        p.dest_length = static_cast<uint32_t>(to.size());
        for (size_t i = 0; i < common; ++i) {
            p.diff.push_back(
                static_cast<char>(static_cast<uint8_t>(to[i]) - static_cast<uint8_t>(from[i])));
        }
        p.extra = to.substr(common);
        p.triples.push_back(
            {static_cast<uint32_t>(common), static_cast<uint32_t>(to.size() - common), 0});
        return upk_bytes::build_patch(p);
    }

    void OpenArchive(const std::vector<upk_bytes::Item> &items)
    {
        upk_bytes::write_file(update_ + "/update.upk", upk_bytes::build_archive(items));
        // A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_EQ(run_.archive.Open((update_ + "/update.upk").c_str()), 0);
    }

    static test_support::tree_snapshot Tree(const std::string &dir)
    {
        return test_support::snapshot_tree(dir);
    }

    // Backups in the apply-to directory, scratch patches and their private
    // directory in the update directory: none may outlive a run.
    std::vector<std::string> Leftovers()
    {
        std::vector<std::string> found;
        for (const std::string &dir : {apply_, update_}) {
            // The iterator doesn't descend into symbolic links to directories, so nothing behind a
            // link is reported.
            for (const auto &entry : fs::recursive_directory_iterator(dir)) {
                std::string name = entry.path().filename().string();
                // A .patch file counts only under update_; in the apply-to directory it may be
                // ordinary content.
                if (name.ends_with(".oxa-backup") ||
                    (dir == update_ &&
                     (name.ends_with(".patch") || name.starts_with(kPatchScratchPrefix)))) {
                    found.push_back(entry.path().lexically_relative(dir).string());
                }
            }
        }
        return found;
    }

    // The private directory of the run's scratch patches, or "".
    std::string ScratchDir()
    {
        for (const auto &entry : fs::directory_iterator(update_)) {
            if (entry.path().filename().string().starts_with(kPatchScratchPrefix)) {
                return entry.path().string();
            }
        }
        return "";
    }

    // Declared before run_, hence destroyed after it.
    test_support::scratch_dir scratch_{"updater-actions"};
    fs::path root_;
    std::string update_;
    std::string apply_;
    fs::path oldCwd_;
    // The state of the run the test plays, as main would hand it down.
    UpdateState run_;
};

} // namespace actions_test
