/*
 * Reads and writes whole files through POSIX descriptors, and adds helpers for splitting text and
 * making repeatable bytes. The writing functions all end in write_to: make_file and replace_file
 * get there through write_file, the first after creating directories, the second with a
 * neighbouring file that it then renames. Failures to write are thrown, while a file that cannot
 * be opened for reading gives an empty string.
 */
#include "test_support/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>

namespace test_support
{

namespace
{

// Writes bytes at the end of what flags leave of the file; a regular file
// gets mode when one is given.
void write_to(const std::string &path, int flags, const std::string &bytes,
              std::optional<mode_t> mode)
{
    // The umask narrows this mode, and it counts only when the file is created; the fchmod below
    // sets the exact mode.
    int fd = open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, mode.value_or(0644));
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    }
    struct stat st;
    // Without a mode, or for something like a device or pipe, the permissions are left alone.
    bool ok = fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || !mode || fchmod(fd, *mode) == 0);
    // write may take only part of the data: if it accepts 4 of 10 bytes, the next round starts at
    // offset 4 with 6 left.
    for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    if (!ok) {
        // Saved first because close may overwrite errno.
        std::string why = strerror(errno);
        close(fd);
        throw std::runtime_error("cannot write " + path + ": " + why);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (close(fd) != 0) {
        throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
    }
}

} // namespace

std::string read_file(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return text;
}

void write_file(const std::string &path, const std::string &bytes, std::optional<mode_t> mode)
{
    struct stat st;
    // An existing file leaves mode empty, which tells write_to to keep its permissions.
    if (!mode && stat(path.c_str(), &st) != 0) {
        mode = 0644;
    }
    write_to(path, O_TRUNC, bytes, mode);
}

void make_file(const std::string &path, const std::string &bytes, std::optional<mode_t> mode)
{
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, and there is nothing to create.
    if (!parent.empty()) {
        std::filesystem::create_directories(parent);
    }
    write_file(path, bytes, mode);
}

void replace_file(const std::string &path, const std::string &bytes, mode_t mode)
{
    // Staying in the same directory keeps both names on one file system, which rename needs to
    // replace the target in one step.
    std::string aside = path + ".new";
    write_file(aside, bytes, mode);
    if (rename(aside.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot rename " + aside + ": " + strerror(errno));
    }
}

void append_file(const std::string &path, const std::string &bytes)
{
    write_to(path, O_APPEND, bytes, std::nullopt);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A final line feed adds no empty line, but blank lines inside count: "a\n\nb\n" gives a, an
    // empty string and b.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        // Keeps the low eight bits of each number. The standard fixes the mt19937 sequence, so a
        // seed gives the same bytes on different platforms.
        c = static_cast<char>(generator());
    }
    return bytes;
}

} // namespace test_support
