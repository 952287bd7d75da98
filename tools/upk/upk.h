#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Command line of one upk sub-command: its positional arguments, the values
// of options that take one (in order, repeatable) and the flags given.
struct CommandLine {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::string> flags;

    bool has_flag(const std::string &name) const;
    // The last value of the option, or null.
    const std::string *value(const std::string &name) const;
};

// The --channel and --version options, checked against the product
// information block's limits; both or (unless required) neither. False with
// a message in `error`; when neither is given, both strings are empty.
bool product_info_options(const CommandLine &cl, std::string *channel, std::string *version,
                          bool required, std::string *error);

// Prints "upk: " and the message on standard error; gives 1, the exit status
// of a failed command.
int fail(const std::string &message);

// Whole-file helpers; false with a message in `error`.
bool read_whole_file(const std::string &path, std::vector<uint8_t> *data, std::string *error);
// Writes the file under a temporary name beside it, then renames it into place.
bool write_file_atomically(const std::string &path, const uint8_t *data, size_t size,
                           std::string *error);

// bzip2 (level 9) of a file or of a buffer into a new file.
bool bzip2_file(const std::string &in, const std::string &out, std::string *error);
bool bzip2_buffer(const uint8_t *data, size_t size, const std::string &out, std::string *error);

// A relative item path that every part of the updater accepts: no leading
// '/', no ".." anywhere, no empty component; "" when fine, else why not.
std::string item_path_problem(const std::string &path);

// The path with its directory resolved (the last component, which may be a
// link or missing, is kept), so that two names of one file compare equal.
std::filesystem::path resolved_path(const std::filesystem::path &path);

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

int run_create(const CommandLine &cl);
int run_list(const CommandLine &cl);
int run_info(const CommandLine &cl);
int run_extract(const CommandLine &cl);
int run_refresh(const CommandLine &cl);
int run_check(const CommandLine &cl);
int run_keygen(const CommandLine &cl);
int run_sign(const CommandLine &cl);
int run_verify(const CommandLine &cl);
int run_diff(const CommandLine &cl);
int run_make_update(const CommandLine &cl);

// Signs `in` into `out` with every secret key file given; 0 or 1.
int sign_with_key_files(const std::string &in, const std::string &out,
                        const std::vector<std::string> &key_files);
