/*
 * Implements the info, decode and encode commands for audio plugins. Each command checks its
 * arguments first, then loads the plugin, resolves the entry points it needs, runs and unloads.
 * Decoding pulls 16-bit PCM out of the plugin buffer by buffer, and encoding feeds it standard
 * input in chunks; both send the result to standard output, so sample counts and errors have to go
 * elsewhere. Numbers the plugin reports are checked before they are used as sizes. A failure
 * inside the loops sets a status and leaves the loop, so that the plugin's closing call and the
 * final flush still run.
 */
#include "command_support.h"
#include "commands.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The types are taken from the plugin interface's own declarations, so a changed signature there
// shows up at compile time in the calls below.
struct decoder_entry_points {
    decltype(&sorbo_decoder_file_open) open;
    decltype(&sorbo_decoder_set_out_endianess) set_out_endianess;
    decltype(&sorbo_decoder_get_out_buffer_size) get_out_buffer_size;
    decltype(&sorbo_decoder_total_samples) total_samples;
    decltype(&sorbo_decoder_decode_interleaved) decode_interleaved;
    decltype(&sorbo_decoder_file_close) close;
};

// Stops at the first entry point that cannot be resolved and leaves the later ones null, so fn may
// be called through only if this returned true.
bool resolve_decoder(const loaded_plugin &plugin, decoder_entry_points &fn)
{
    return RESOLVE(plugin, sorbo_decoder_file_open, fn.open) &&
           RESOLVE(plugin, sorbo_decoder_set_out_endianess, fn.set_out_endianess) &&
           RESOLVE(plugin, sorbo_decoder_get_out_buffer_size, fn.get_out_buffer_size) &&
           RESOLVE(plugin, sorbo_decoder_total_samples, fn.total_samples) &&
           RESOLVE(plugin, sorbo_decoder_decode_interleaved, fn.decode_interleaved) &&
           RESOLVE(plugin, sorbo_decoder_file_close, fn.close);
}

struct encoder_entry_points {
    decltype(&sorbo_plugin_init_instance) init_instance;
    decltype(&sorbo_plugin_uninit_instance) uninit_instance;
    decltype(&sorbo_encoder_set_audio_settings) set_audio_settings;
    decltype(&sorbo_encoder_encode_interleaved) encode_interleaved;
    decltype(&sorbo_encoder_get_buffer) get_buffer;
    decltype(&sorbo_encoder_guess_content_length) guess_content_length;
};

bool resolve_encoder(const loaded_plugin &plugin, encoder_entry_points &fn)
{
    return RESOLVE(plugin, sorbo_plugin_init_instance, fn.init_instance) &&
           RESOLVE(plugin, sorbo_plugin_uninit_instance, fn.uninit_instance) &&
           RESOLVE(plugin, sorbo_encoder_set_audio_settings, fn.set_audio_settings) &&
           RESOLVE(plugin, sorbo_encoder_encode_interleaved, fn.encode_interleaved) &&
           RESOLVE(plugin, sorbo_encoder_get_buffer, fn.get_buffer) &&
           RESOLVE(plugin, sorbo_encoder_guess_content_length, fn.guess_content_length);
}

// The largest output buffer a decoder may ask for.
constexpr int32_t max_decoder_buffer = 64 << 20;
// Bytes of PCM handed to an encoder per call.
constexpr size_t encoder_chunk = 64 << 10;

// Decodes the whole file to standard output and returns 0 or exit_failure. Once open has succeeded
// every path reaches close; when open fails, close is not called.
int decode_file(const loaded_plugin &plugin, const decoder_entry_points &fn, const char *file,
                bool big_endian)
{
    plugin_info *info = plugin.info;
    if (fn.open(info, file) != 0) {
        // The plugin gives no reason for refusing a file. If the system denies reading it too,
        // errno holds one worth showing; otherwise the file is readable and the plugin just did
        // not accept it.
        if (access(file, R_OK) != 0) {
            host_error("cannot decode %s: %s", file, strerror(errno));
        } else {
            host_error("cannot decode %s", file);
        }
        return exit_failure;
    }
    fn.set_out_endianess(info, big_endian ? 1 : 0);
    const int32_t size = fn.get_out_buffer_size(info);
    const int64_t total = fn.total_samples(info);
    // Goes to stderr because stdout carries the PCM data.
    fprintf(stderr, "total samples: %lld\n", static_cast<long long>(total));

    int status = 0;
    // The size comes from the plugin and decides an allocation, so zero, negative and huge values
    // are refused. The loop is then skipped, but the file is still closed.
    if (size <= 0 || size > max_decoder_buffer) {
        host_error("the decoder asks for an output buffer of %d bytes", size);
        status = exit_failure;
    }
    // A refused size must not reach the cast: a negative one would become an enormous size_t.
    std::vector<unsigned char> buffer(status == 0 ? static_cast<size_t>(size) : 0);
    // Read after opening, so that messages logged up to here do not count as a decoding failure.
    const unsigned logged_before = plugin_messages_logged();
    long long decoded = 0;
    while (status == 0) {
        int32_t count = 0;
        // The return value is added to the sample total, while count is the number of 16-bit
        // values placed in the buffer. Only a negative return ends the stream; zero samples lead
        // to another call.
        int32_t samples = fn.decode_interleaved(info, buffer.data(), size, &count);
        if (samples < 0) {
            break;
        }
        // Each value takes two bytes, so a buffer of 8192 bytes holds at most 4096. A larger count
        // would make the write below read past the buffer.
        if (count < 0 || count > size / 2) {
            host_error("the decoder reported %d values for a buffer of %d bytes", count, size);
            status = exit_failure;
            break;
        }
        decoded += samples;
        // A failed write ends the loop through its condition.
        if (!write_stdout(buffer.data(), 2 * static_cast<size_t>(count))) {
            status = exit_failure;
        }
    }
    fn.close(info);
    // The end of the stream and a failure both end the loop; only a failure is logged.
    if (status == 0 && plugin_messages_logged() != logged_before) {
        host_error("decoding %s failed after %lld samples", file, decoded);
        status = exit_failure;
    }
    // Runs after a failure as well, so that what was decoded before it is still flushed. A flush
    // error turns success into failure.
    if (!finish_stdout()) {
        status = exit_failure;
    }
    if (status == 0) {
        fprintf(stderr, "decoded samples: %lld\n", decoded);
    }
    return status;
}

// Encodes standard input to its end. The settings are passed after init_instance and before the
// first chunk, and uninit_instance is reached however the loop ends.
int encode_stream(const loaded_plugin &plugin, const encoder_entry_points &fn,
                  const audio_settings_t &settings)
{
    plugin_info *info = plugin.info;
    fn.init_instance(info, nullptr);
    fn.set_audio_settings(info, &settings);

    std::vector<unsigned char> chunk(encoder_chunk);
    int status = 0;
    bool encoded_any = false;
    for (;;) {
        // fread returns less than a full chunk only at the end of the input or on an error. 100000
        // bytes arrive as 65536 and 34464.
        size_t got = fread(chunk.data(), 1, chunk.size(), stdin);
        // Bytes read before an error are encoded first. The error flag stays set, so the error is
        // reported once a read brings nothing.
        if (got == 0 && ferror(stdin)) {
            host_error("cannot read the input: %s", strerror(errno));
            status = exit_failure;
            break;
        }
        // An empty stream still gets one call, so that a header is produced.
        if (got == 0 && encoded_any) {
            // Reached when the input is an exact multiple of the chunk size: the last full read
            // does not yet see the end, and the next one returns nothing.
            break;
        }
        encoded_any = true;
        const auto length = static_cast<int32_t>(got);
        int32_t produced = fn.encode_interleaved(info, chunk.data(), 0, length);
        const unsigned char *output = fn.get_buffer(info);
        // Producing nothing is no error, as an encoder may hold data back, and then the buffer may
        // be null. A null buffer with a positive size is a failure.
        if (produced < 0 || (produced > 0 && !output)) {
            host_error("the encoder failed on a chunk of %d bytes", length);
            status = exit_failure;
            break;
        }
        if (!write_stdout(output, static_cast<size_t>(produced))) {
            status = exit_failure;
            break;
        }
        // The end is already known, so no further read is needed. This also ends an empty input
        // after its single call with length 0.
        if (got < chunk.size() && feof(stdin)) {
            break;
        }
    }
    fn.uninit_instance(info, nullptr);
    if (!finish_stdout()) {
        status = exit_failure;
    }
    return status;
}

} // namespace

int command_info(command_args args)
{
    bool options = true;
    // A leading "--" is dropped, so that the name after it may begin with a dash.
    if (!args.empty() && ends_options(args[0], options)) {
        args = args.subspan(1);
    }
    if (args.size() != 1) {
        host_error("usage: info PLUGIN");
        return exit_usage;
    }
    loaded_plugin plugin;
    if (!load_plugin(args[0], plugin)) {
        return exit_failure;
    }
    printf("name: %s\nauthor: %s\ntype: %s\n", plugin.info->plugin_name, plugin.info->plugin_author,
           plugin_type_name(plugin.info->plugin_type));
    unload_plugin(plugin);
    return finish_stdout() ? 0 : exit_failure;
}

// The option may stand before, between or after the two names. After "--" even "--big-endian"
// counts as a name. An unknown option is counted as a name too, so next to a plugin and a file it
// makes three and brings up the usage message.
int command_decode(command_args args)
{
    std::vector<const char *> positional;
    bool big_endian = false, options = true;
    for (const char *arg : args) {
        if (ends_options(arg, options)) {
            continue;
        }
        if (options && strcmp(arg, "--big-endian") == 0) {
            big_endian = true;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        host_error("usage: decode PLUGIN FILE [--big-endian]");
        return exit_usage;
    }
    const char *plugin_name = positional[0];
    const char *file = positional[1];
    loaded_plugin plugin;
    // Nothing to unload on failure: load_typed has already released a plugin of the wrong type.
    if (!load_typed(plugin_name, PT_AUDIO_DECODER, plugin)) {
        return exit_failure;
    }
    decoder_entry_points fn{};
    int status =
        resolve_decoder(plugin, fn) ? decode_file(plugin, fn, file, big_endian) : exit_failure;
    unload_plugin(plugin);
    return status;
}

int command_encode(command_args args)
{
    static const char usage[] = "usage: encode PLUGIN --rate R --channels C [--samples N]";
    const char *plugin_name = nullptr;
    // -1 marks a required option as not given, which works because parse_number accepts nothing
    // below 1 for these two. The sample count is optional and stays 0.
    long long rate = -1, channels = -1, samples = 0;
    bool options = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const char *arg = args[i];
        // Null for the last argument; parse_number reports that as a missing number.
        const char *value = i + 1 < args.size() ? args[i + 1] : nullptr;
        bool ok = true;
        if (ends_options(arg, options)) {
            continue;
        }
        if (options && strcmp(arg, "--rate") == 0) {
            // The assignment binds tighter than the comma, so ok gets the result and i then steps
            // over the value.
            ok = parse_number(arg, value, 1, INT32_MAX, rate), ++i;
        } else if (options && strcmp(arg, "--channels") == 0) {
            ok = parse_number(arg, value, 1, UINT16_MAX, channels), ++i;
        } else if (options && strcmp(arg, "--samples") == 0) {
            ok = parse_number(arg, value, 0, UINT32_MAX, samples), ++i;
        } else if (!plugin_name && (!options || arg[0] != '-')) {
            // Before "--" a name may not begin with a dash, so a mistyped option is reported
            // instead of being taken for the plugin.
            plugin_name = arg;
        } else {
            ok = false, host_error("unexpected argument \"%s\"", arg);
        }
        if (!ok) {
            return exit_usage;
        }
    }
    if (!plugin_name || rate < 0 || channels < 0) {
        host_error("%s", usage);
        return exit_usage;
    }
    loaded_plugin plugin;
    if (!load_typed(plugin_name, PT_AUDIO_ENCODER, plugin)) {
        return exit_failure;
    }
    encoder_entry_points fn{};
    audio_settings_t settings{};
    settings.channels = static_cast<int32_t>(channels);
    settings.sample_rate = static_cast<int32_t>(rate);
    // Counts up to 4294967295 are accepted but the field is signed, so the 32 bits are carried
    // over as they are: 3000000000 is stored as -1294967296.
    settings.num_samples = static_cast<int32_t>(static_cast<uint32_t>(samples));
    int status = resolve_encoder(plugin, fn) ? encode_stream(plugin, fn, settings) : exit_failure;
    unload_plugin(plugin);
    return status;
}
