// What the host's commands share: output, number arguments, typed loading, and
// keeping a plug-in's own printing off the command's standard output.
#pragma once

#include "commands.h"
#include "plugin_loader.h"

#include <cstddef>

bool write_stdout(const void *data, size_t size);
bool finish_stdout(); // flushes; reports a write error

// Refuses to write binary data to a terminal.
bool stdout_takes_binary();

// "--" ends the options, as with other command-line tools: every word after it is a
// name, even one that begins with "-". True for that "--", which clears `options`.
bool ends_options(const char *arg, bool &options);

// Parses a whole decimal number within [low, high].
bool parse_number(const char *option, const char *text, long long low, long long high,
                  long long &value);

// Reads "PLUGIN FILE [--width N] [--height N]" in any order; the sizes must be at
// least `least` and keep their values when not given. False after printing what is
// wrong; null names when a word is missing.
bool parse_file_and_size(command_args args, long long least, const char *&plugin_name,
                         const char *&file, long long &width, long long &height);

// Loads the plug-in and checks its type; the plug-in is unloaded again on failure.
bool load_typed(const char *name, PLUGIN_TYPE type, loaded_plugin &plugin);

// While one lives, what the plug-in prints to standard output goes to standard error,
// so that the command's own output (fields, JSON, image bytes) stays clean.
struct plugin_prints_to_stderr {
    plugin_prints_to_stderr();
    ~plugin_prints_to_stderr();
    plugin_prints_to_stderr(const plugin_prints_to_stderr &) = delete;
    plugin_prints_to_stderr &operator=(const plugin_prints_to_stderr &) = delete;

  private:
    int saved_stdout;
};
