// The transcoder plug-ins: an image file scaled in memory (transcode).
#include "command_support.h"
#include "commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Larger inputs are refused rather than read whole into memory.
constexpr long long max_input_bytes = 1LL << 30;

// The whole file in a block from malloc, or null with the error printed.
unsigned char *read_whole_file(const char *path, size_t &size)
{
    FILE *in = fopen(path, "rb");
    struct stat st;
    if (!in || fstat(fileno(in), &st) != 0) {
        // Printed before fclose, which may change errno.
        host_error("cannot open %s: %s", path, strerror(errno));
        if (in) {
            fclose(in);
        }
        return nullptr;
    }
    // Only for a regular file does st_size tell how much there is to read. A file of exactly 1 GiB
    // still passes.
    if (!S_ISREG(st.st_mode) || st.st_size > max_input_bytes) {
        host_error("%s is not a regular file of at most %lld bytes", path, max_input_bytes);
        fclose(in);
        return nullptr;
    }
    size = static_cast<size_t>(st.st_size);
    // malloc(0) may give null, which would be taken for lack of memory, so an empty file gets a
    // block of one byte and size 0.
    auto *bytes = static_cast<unsigned char *>(malloc(size ? size : 1));
    if (!bytes) {
        host_error("out of memory for %s", path);
    } else if (fread(bytes, 1, size, in) != size) {
        // A short read without a stream error means the file ended before the size fstat gave, so
        // errno has no reason to offer.
        host_error("cannot read %s: %s", path, ferror(in) ? strerror(errno) : "it shrank");
        free(bytes);
        bytes = nullptr;
    }
    fclose(in);
    return bytes;
}

// Runs one image through the plug-in and writes the result to standard output. Both blocks are
// freed here on each path once the input is read.
int transcode_file(const loaded_plugin &plugin, const char *file, int32_t width, int32_t height)
{
    decltype(&sorbo_transcoder_transcode_image_mem) transcode = nullptr;
    if (!RESOLVE(plugin, sorbo_transcoder_transcode_image_mem, transcode)) {
        return exit_failure;
    }
    size_t in_size = 0;
    unsigned char *input = read_whole_file(file, in_size);
    if (!input) {
        return exit_failure;
    }

    unsigned char *output = nullptr; // the host's block; the plug-in sizes it
    size_t out_size = 0;
    int32_t done;
    {
        // The guard covers the plug-in's call alone: its scope ends before the image goes to
        // standard output.
        plugin_prints_to_stderr guard;
        done = transcode(plugin.info, &input, in_size, &output, &out_size, width, height);
    }
    int status = 0;
    // A zero result is not enough; without a block and a size there is no image to write.
    if (done != 0 || !output || out_size == 0) {
        host_error("%s cannot transcode %s to %dx%d", plugin.info->plugin_name, file, width,
                   height);
        status = exit_failure;
    } else {
        fprintf(stderr, "transcoded: %zu bytes to %zu bytes\n", in_size, out_size);
        if (!write_stdout(output, out_size) || !finish_stdout()) {
            status = exit_failure;
        }
    }
    free(output);
    free(input);
    return status;
}

} // namespace

int command_transcode(command_args args)
{
    const char *plugin_name, *file;
    long long width = -1, height = -1;
    if (!parse_file_and_size(args, 1, plugin_name, file, width, height)) {
        return exit_usage;
    }
    // Negative sizes, the initial -1 among them, are a usage error; 0 passes on to the plug-in.
    if (!file || width < 0 || height < 0) {
        host_error("usage: transcode PLUGIN FILE --width W --height H > image");
        return exit_usage;
    }
    // Asked before the plug-in is loaded, so a refusal leaves nothing to unload.
    if (!stdout_takes_binary()) {
        return exit_usage;
    }
    loaded_plugin plugin;
    if (!load_typed(plugin_name, PT_TRANSCODER, plugin)) {
        return exit_failure;
    }
    int status =
        transcode_file(plugin, file, static_cast<int32_t>(width), static_cast<int32_t>(height));
    // transcode_file has freed the image blocks by now, and its status outlives the plug-in.
    unload_plugin(plugin);
    return status;
}
