#pragma once

#include "archive/reader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Whole-file helpers; false with a message in `error`.
bool read_whole_file(const std::string &path, std::vector<uint8_t> *data, std::string *error);
// Writes the file under a temporary name beside it, then renames it into place.
bool write_file_atomically(const std::string &path, const uint8_t *data, size_t size,
                           std::string *error);
// Creates (or truncates) the file and writes the bytes; for scratch files.
bool write_file(const std::string &path, const uint8_t *data, size_t size, std::string *error);

// The file can be opened for reading (a directory cannot); false with the
// path and the system's reason in `error`.
bool check_readable(const std::string &path, std::string *error);

// Opens an archive, saying why not: the system's reason when the file
// cannot be opened, "not a readable UPK archive" when it is no archive.
ArchiveFile *open_archive(const std::string &path, std::string *error);

// Decompresses the item's bzip2 stream into the sink, which gives 0 to go
// on; 0, the sink's non-zero result, or the updater's status of a failure.
int decompress_archive_item(ArchiveFile *archive, const ArchiveItem *item,
                            const std::function<int(const char *, size_t)> &sink);

// Renames `from` (a complete file) to `to`; across file systems it is copied
// beside `to` first, so that `to` never holds a partial file. False with the
// reason (the system's) in `error`.
bool move_into_place(const std::string &from, const std::string &to, std::string *error);

// Why a write into the directory failed when the writer gave no reason: a
// full file system, or else a write failure.
std::string write_failure_reason(const std::string &dir);

// The names upk gives its scratch directories and temporary files; a run
// killed outright leaves them behind.
bool is_scratch_name(const std::string &name);

// A private scratch directory inside `parent`, removed with everything in
// it, also when SIGINT, SIGTERM or SIGHUP ends the process (see
// remove_on_signal).
class ScratchDir
{
  public:
    explicit ScratchDir(const std::string &parent);
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // The errno of a failed creation.
    int error() const { return error_; }

  private:
    std::string path_;
    // The directory it is in, open, and its name there.
    int parent_ = -1;
    std::string name_;
    int error_ = 0;
};

// From here on SIGINT, SIGTERM and SIGHUP stop every other thread, remove the
// scratch directories and the file being moved into place, then end the
// process as the signal would. Call before any thread is started: the
// threads inherit the blocked signals and one thread of its own waits for
// them; SIGRTMIN is taken for stopping the others.
void remove_on_signal();
