// Whole files in and out, for fixtures and the files a test gives a program.
#ifndef TEST_SUPPORT_FILES_H
#define TEST_SUPPORT_FILES_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace test_support
{

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string &path);
// Creates or truncates the file and writes bytes. A regular file gets mode
// whatever the umask says; without one, a new file gets 0644 and a file that
// is there keeps its own, as a program writing into it would leave it.
// Throws std::runtime_error when it cannot.
void write_file(const std::string &path, const std::string &bytes,
                std::optional<mode_t> mode = std::nullopt);
// The same, after making the directories above path that are missing.
void make_file(const std::string &path, const std::string &bytes,
               std::optional<mode_t> mode = std::nullopt);
// The same, written aside and renamed into place, so that a program reading
// the file meanwhile never sees half of it.
void replace_file(const std::string &path, const std::string &bytes, mode_t mode = 0644);
// Appends bytes, creating the file when it is missing. Throws when it cannot.
void append_file(const std::string &path, const std::string &bytes);
// The lines of text, without their line feeds.
std::vector<std::string> lines_of(const std::string &text);
// size bytes that look random but are the same for the same seed, for
// content that neither compresses nor repeats.
std::string random_bytes(size_t size, unsigned seed);

} // namespace test_support

#endif
