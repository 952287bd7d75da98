// Helpers for the plug-in tests: scratch directories, running tools, media fixtures
// made by real encoders, and an in-process host that records log messages.
#pragma once

#include "sorbo_plugin.h"

#include <cstdint>
#include <string>
#include <vector>

struct scratch_dir {
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

struct run_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program (looked up in PATH) without a shell. Standard input comes from
// stdin_file (or /dev/null); standard output is kept, or written to stdout_file.
run_result run_program(const std::vector<std::string> &argv, const std::string &stdin_file = "",
                       const std::string &stdout_file = "");

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// A Musepack file of a sine tone made with sox and mpcenc; empty on failure.
std::string make_musepack(const scratch_dir &dir, const std::string &name, int channels,
                          double seconds);

// The two-second stereo tone with 2000 bytes in its middle zeroed: the stream header
// is intact, a frame in the middle is not. Empty on failure.
std::string make_damaged_musepack(const scratch_dir &dir);

std::vector<int16_t> le16_samples(const std::string &bytes);

// A plug-in loaded with dlopen and registered, with a log callback that records.
struct test_plugin {
    explicit test_plugin(const char *path);
    ~test_plugin();
    test_plugin(const test_plugin &) = delete;
    test_plugin &operator=(const test_plugin &) = delete;

    void *symbol(const char *name) const;
    template <class F> F entry(const char *name) const { return reinterpret_cast<F>(symbol(name)); }

    void *handle = nullptr;
    plugin_info info{};
};
#define ENTRY(plugin, name) (plugin).entry<decltype(&name)>(#name)

// Messages logged by any test_plugin, formatted, with the level, file and line.
struct logged_message {
    int32_t level;
    std::string file;
    int32_t line;
    std::string text;
};
extern std::vector<logged_message> logged_messages;
