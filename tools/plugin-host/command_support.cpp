/*
 * Shared pieces of the commands: checked output, argument parsing, loading a plugin of a given
 * type and keeping a plugin's own printing out of the data. Helpers that can fail return false,
 * mostly after reporting the reason themselves, so a caller only has to pick its exit status.
 * Output is buffered, so success is known only after finish_stdout.
 */
#include "command_support.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool write_stdout(const void *data, size_t size)
{
    // With size 0 data is not touched and may be null.
    if (size == 0 || fwrite(data, 1, size, stdout) == size) {
        return true;
    }
    host_error("cannot write the output: %s", strerror(errno));
    return false;
}

bool finish_stdout()
{
    // ferror also catches an earlier write that failed, even if this flush has nothing left to do.
    if (fflush(stdout) == 0 && !ferror(stdout)) {
        return true;
    }
    host_error("cannot write the output: %s", strerror(errno));
    return false;
}

bool stdout_takes_binary()
{
    if (!isatty(STDOUT_FILENO)) {
        return true;
    }
    host_error("standard output is a terminal; redirect it to a file");
    return false;
}

// Only the first "--" is consumed; a second one is an ordinary argument.
bool ends_options(const char *arg, bool &options)
{
    if (!options || strcmp(arg, "--") != 0) {
        return false;
    }
    options = false;
    return true;
}

bool parse_number(const char *option, const char *text, long long low, long long high,
                  long long &value)
{
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old value would look like an
    // error.
    errno = 0;
    value = text ? strtoll(text, &end, 10) : 0;
    // *end rejects trailing characters, as in "12x". On failure value may already have been
    // overwritten.
    if (!text || !*text || *end || errno || value < low || value > high) {
        host_error("%s needs a whole number from %lld to %lld, not \"%s\"", option, low, high,
                   text ? text : "");
        return false;
    }
    return true;
}

// Width and height are written only when their options appear, so the caller sets the defaults. A
// name not given stays null, and the result is still true.
bool parse_file_and_size(command_args args, long long least, const char *&plugin_name,
                         const char *&file, long long &width, long long &height)
{
    plugin_name = file = nullptr;
    bool options = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const char *arg = args[i];
        const char *value = i + 1 < args.size() ? args[i + 1] : nullptr;
        const bool name = !options || arg[0] != '-';
        bool ok = true;
        if (ends_options(arg, options)) {
            continue;
        }
        if (options && strcmp(arg, "--width") == 0) {
            ok = parse_number(arg, value, least, INT32_MAX, width), ++i;
        } else if (options && strcmp(arg, "--height") == 0) {
            ok = parse_number(arg, value, least, INT32_MAX, height), ++i;
        } else if (name && !plugin_name) {
            plugin_name = arg;
        } else if (name && !file) {
            file = arg;
        } else {
            ok = false, host_error("unexpected argument \"%s\"", arg);
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// After false no plugin is left loaded.
bool load_typed(const char *name, PLUGIN_TYPE type, loaded_plugin &plugin)
{
    if (!load_plugin(name, plugin)) {
        return false;
    }
    if (require_plugin_type(plugin, type)) {
        return true;
    }
    unload_plugin(plugin);
    return false;
}

plugin_prints_to_stderr::plugin_prints_to_stderr()
{
    // Text buffered so far belongs to the real output and must leave before the descriptor
    // changes.
    fflush(stdout);
    saved_stdout = dup(STDOUT_FILENO);
    if (saved_stdout >= 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
    }
}

plugin_prints_to_stderr::~plugin_prints_to_stderr()
{
    // Flushed while descriptor 1 still leads to stderr; after the restore this text would land in
    // the data.
    fflush(stdout);
    if (saved_stdout >= 0) {
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
    }
}
