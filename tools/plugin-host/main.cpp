// sorbo-plugin-host: drives the media-server plug-ins from the command line, calling
// their entry points in the order the media server does.
#include "commands.h"
#include "plugin_loader.h"

#include <cstdio>
#include <cstring>

namespace
{

struct command {
    const char *name;
    const char *arguments;
    const char *what;
    int (*run)(command_args);
};

// This table feeds both usage() and the dispatch in main(), so a new subcommand needs one row here
// and its function declared in commands.h.
const command commands[] = {
    {"info", "PLUGIN", "name, author and type of a plug-in", command_info},
    {"decode", "PLUGIN FILE [--big-endian]",
     "decode an audio file to raw 16-bit PCM on standard output", command_decode},
    {"encode", "PLUGIN --rate R --channels C [--samples N]",
     "encode 16-bit PCM from standard input to standard output", command_encode},
    {"metadata", "PLUGIN FILE [--json]",
     "every metadata field the plug-in fills for a media file, one per line", command_metadata},
    {"image", "PLUGIN FILE [--width N] [--height N] > image",
     "the image a metadata plug-in makes of a file (a video thumbnail)", command_image},
    {"transcode", "PLUGIN FILE --width W --height H > image",
     "an image scaled by a transcoder plug-in to fit within W x H", command_transcode},
};

// Help that was asked for goes to standard output with status 0, while a bad command line gets the
// same text on standard error with exit_usage. Handing the status back lets main() return this
// call directly.
int usage(FILE *to, int status)
{
    fputs("Usage: sorbo-plugin-host COMMAND PLUGIN [ARGS...]\n\n"
          "PLUGIN is a path, or the file name of an installed plug-in. After \"--\" every\n"
          "word is a name, also one that begins with \"-\".\n\nCommands:\n",
          to);
    for (const command &c : commands) {
        fprintf(to, "  %s %s\n      %s\n", c.name, c.arguments, c.what);
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        return usage(stderr, exit_usage);
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        return usage(stdout, 0);
    }
    for (const command &c : commands) {
        if (strcmp(argv[1], c.name) == 0) {
            // The program and the subcommand are the first two words, so "metadata P F --json" has
            // argc 5 and hands over 3 words. The test for argc < 2 above keeps this count from
            // going below zero; a subcommand alone gives an empty span.
            return c.run(command_args(argv + 2, static_cast<size_t>(argc - 2)));
        }
    }
    host_error("unknown command \"%s\"", argv[1]);
    return usage(stderr, exit_usage);
}
