#pragma once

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

// Exit status of a command line that cannot be run as given; 1 is for a
// command that ran and failed.
inline constexpr int kUsageStatus = 2;

// Prints "upk: " and the message on standard error; gives 1, the exit status
// of a failed command.
int fail(const std::string &message);
// The same for a usage error: gives kUsageStatus.
int usage_fail(const std::string &message);
// "upk: warning: " and the message on standard error.
void warn(const std::string &message);
