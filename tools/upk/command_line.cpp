/*
 * Answers questions about a parsed command line and prints the tool's messages. The lookups only
 * read the CommandLine, and the two failure printers return the exit status, so a command can end
 * with `return fail(...)`.
 */
#include "command_line.h"

#include "archive/product_info.h"

#include <cstdio>

bool CommandLine::has_flag(const std::string &name) const
{
    for (const std::string &f : flags) {
        if (f == name) {
            return true;
        }
    }
    return false;
}

const std::string *CommandLine::value(const std::string &name) const
{
    auto it = values.find(name);
    // The second test keeps back() off an empty list. With `--channel a --channel b` the result is
    // b.
    if (it == values.end() || it->second.empty()) {
        return nullptr;
    }
    return &it->second.back();
}

bool product_info_options(const CommandLine &cl, std::string *channel, std::string *version,
                          bool required, std::string *error)
{
    const std::string *c = cl.value("--channel");
    const std::string *v = cl.value("--version");
    if (!c || !v) {
        // One option without the other is an error even when neither is required.
        if (required || c || v) {
            *error = "--channel and --version are both needed";
            return false;
        }
        channel->clear();
        version->clear();
        return true;
    }
    // Sizes count bytes, and a value exactly at the limit passes. The results are set only after
    // both checks.
    if (c->size() > static_cast<size_t>(kMaxChannelIdLength)) {
        *error = "the channel is longer than 63 characters";
        return false;
    }
    if (v->size() > static_cast<size_t>(kMaxProductVersionLength)) {
        *error = "the version is longer than 31 characters";
        return false;
    }
    *channel = *c;
    *version = *v;
    return true;
}

int fail(const std::string &message)
{
    fprintf(stderr, "upk: %s\n", message.c_str());
    return 1;
}

int usage_fail(const std::string &message)
{
    fprintf(stderr, "upk: %s\n", message.c_str());
    return kUsageStatus;
}

// Returns no status, because the command goes on.
void warn(const std::string &message)
{
    fprintf(stderr, "upk: warning: %s\n", message.c_str());
}
