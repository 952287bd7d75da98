// The metadata plug-ins: their fields (metadata) and their image (image).
#include "command_support.h"
#include "commands.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The calls that read_metadata() makes, in the order open, read, close. make_image() fills just
// open and close and resolves its own read function, so a plug-in without sorbo_metadata_read can
// still make images.
struct metadata_entry_points {
    decltype(&sorbo_metadata_file_open) open;
    decltype(&sorbo_metadata_read) read;
    decltype(&sorbo_metadata_file_close) close;
};

// The && stops at the first missing name, so one error is printed; fn is then only partly filled
// and must not be used.
bool resolve_metadata(const loaded_plugin &plugin, metadata_entry_points &fn)
{
    return RESOLVE(plugin, sorbo_metadata_file_open, fn.open) &&
           RESOLVE(plugin, sorbo_metadata_read, fn.read) &&
           RESOLVE(plugin, sorbo_metadata_file_close, fn.close);
}

enum class field_kind { text, u32, i32, off };

// Offset and kind let one loop handle members of different types. The kind has to match the
// member's real type, since the number copies below take their size from it.
struct field {
    const char *name;
    field_kind kind;
    size_t offset;
};

#define FIELD(name, kind)                                                                          \
    {                                                                                              \
#name, field_kind::kind, offsetof(metadata_t, name)                                        \
    }
// In the record's order; type is shown on its own, first.
const field fields[] = {
    FIELD(title, text),
    FIELD(publisher, text),
    FIELD(date, text),
    FIELD(description, text),
    FIELD(long_description, text),
    FIELD(genre, text),
    FIELD(language, text),
    FIELD(artist, text),
    FIELD(album, text),
    FIELD(track_number, u32),
    FIELD(contributor, text),
    FIELD(producer, text),
    FIELD(actors, text),
    FIELD(director, text),
    FIELD(series_title, text),
    FIELD(program_title, text),
    FIELD(episode_nr, u32),
    FIELD(episode_count, u32),
    FIELD(size, off),
    FIELD(duration_ms, u32),
    FIELD(nr_audio_channels, u32),
    FIELD(audio_bitrate, u32),
    FIELD(audio_bits_per_sample, u32),
    FIELD(audio_sample_frequency, u32),
    FIELD(video_bitrate, u32),
    FIELD(width, u32),
    FIELD(height, u32),
    FIELD(color_depth, u32),
    FIELD(year, u32),
    FIELD(composer, text),
    FIELD(audio_codec, text),
    FIELD(video_codec, text),
    FIELD(has_image, i32),
    FIELD(image_mime_type, text),
    FIELD(image_width, i32),
    FIELD(image_height, i32),
};
#undef FIELD

// What the host puts in each field before the read, to tell the fields a plug-in set
// from those it left: a one-character text and values no real file gives. The kind
// starts as MD_NONE, as a plug-in may only set it when nothing else did.
constexpr char unset_text = '\x01';
// Zero is not used as the mark because it is a value a plug-in may store: a year set to 0 is still
// printed as "year: 0".
constexpr uint32_t unset_u32 = UINT32_MAX;
constexpr int32_t unset_i32 = INT32_MIN;
constexpr sorbo_off_t unset_off = INT64_MIN;

void fill_unset(metadata_t &metadata)
{
    // The zeroing has to come first. The text mark below writes a single byte and relies on the
    // next one being NUL, which is what field_value() checks for.
    memset(&metadata, 0, sizeof metadata);
    metadata.type = MD_NONE;
    auto *base = reinterpret_cast<unsigned char *>(&metadata);
    for (const field &f : fields) {
        unsigned char *at = base + f.offset;
        switch (f.kind) {
        case field_kind::text:
            at[0] = unset_text;
            break;
        case field_kind::u32:
            memcpy(at, &unset_u32, sizeof unset_u32);
            break;
        case field_kind::i32:
            memcpy(at, &unset_i32, sizeof unset_i32);
            break;
        case field_kind::off:
            memcpy(at, &unset_off, sizeof unset_off);
            break;
        }
    }
}

const char *metadata_type_name(METADATA_TYPE type)
{
    switch (type) {
    case MD_NONE:
        return "MD_NONE";
    case MD_AUDIO:
        return "MD_AUDIO";
    case MD_VIDEO:
        return "MD_VIDEO";
    case MD_IMAGE:
        return "MD_IMAGE";
    }
    return "unknown";
}

// A field's value as text, or false when the plug-in left it as the host set it.
// Text fields are read only up to their size, whatever the plug-in did to the NUL.
bool field_value(const metadata_t &metadata, const field &f, std::string &value, bool &is_text)
{
    const auto *at = reinterpret_cast<const unsigned char *>(&metadata) + f.offset;
    is_text = f.kind == field_kind::text;
    switch (f.kind) {
    case field_kind::text: {
        // The field table holds no sizes, so the three shorter texts are picked out by offset.
        // These limits have to agree with the arrays in metadata_t: a new text field of another
        // size needs its own case here, or strnlen could run past its end.
        const size_t capacity = f.offset == offsetof(metadata_t, audio_codec) ||
                                        f.offset == offsetof(metadata_t, video_codec) ||
                                        f.offset == offsetof(metadata_t, image_mime_type)
                                    ? 100
                                    : 1000;
        const char *text = reinterpret_cast<const char *>(at);
        // Both bytes are compared, so a text that merely begins with \x01 still counts as set. So
        // does an empty text, which is shown with an empty value.
        if (text[0] == unset_text && text[1] == '\0') {
            return false;
        }
        value.assign(text, strnlen(text, capacity));
        return true;
    }
    case field_kind::u32: {
        uint32_t v;
        memcpy(&v, at, sizeof v);
        value = std::to_string(v);
        // The number is in value even when this returns false, so a caller must look at the result
        // before using it.
        return v != unset_u32;
    }
    case field_kind::i32: {
        int32_t v;
        memcpy(&v, at, sizeof v);
        value = std::to_string(v);
        return v != unset_i32;
    }
    case field_kind::off: {
        sorbo_off_t v;
        memcpy(&v, at, sizeof v);
        value = std::to_string(v);
        return v != unset_off;
    }
    }
    return false;
}

// Control characters shown as \xNN, so every field stays on its line.
std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        // c is unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 text
        // passes through unchanged. A newline in a title becomes the four characters \x0a instead
        // of starting a line that looks like another field.
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Length of the valid UTF-8 sequence at text[i], or 0.
size_t utf8_sequence(const std::string &text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t length;
    uint32_t code;
    // The first byte gives the length and the top bits of the code point. 0x80 to 0xbf can only
    // continue a sequence, 0xc0 and 0xc1 could only spell ASCII in two bytes, and anything above
    // 0xf4 lies beyond U+10FFFF, so all of these end in the last branch.
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2, code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3, code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4, code = c & 0x07;
    } else {
        return 0;
    }
    // A text cut off at its field's capacity can end inside a character; this test keeps the loop
    // below from reading past the string.
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) {
            return 0;
        }
        // Each further byte adds six bits: e2 82 ac starts with 0x2, becomes 0x82 and then 0x20ac,
        // the euro sign.
        code = code << 6 | (byte(i + k) & 0x3f);
    }
    // Indexed by length, the smallest code point that needs that many bytes. e0 80 80 decodes to
    // 0, below 0x800, and is refused as overlong; ed a0 80 decodes to 0xd800, a surrogate, which
    // UTF-8 does not allow.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return 0;
    }
    return length;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD.
std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (size_t length = utf8_sequence(text, i)) {
            // The whole sequence is copied at once, and the continue skips the ++i below, which
            // would otherwise drop the byte after it.
            out.append(text, i, length);
            i += length;
            continue;
        } else {
            out += "\\ufffd";
        }
        ++i;
    }
    return out + "\"";
}

// Both forms leave out the fields for which field_value() returns false. The type is printed in
// any case, which also means that in JSON every later field can start with a comma.
void print_fields(const metadata_t &metadata, bool json)
{
    std::string value;
    bool is_text = false;
    if (json) {
        printf("{\"type\": \"%s\"", metadata_type_name(metadata.type));
        for (const field &f : fields) {
            if (field_value(metadata, f, value, is_text)) {
                // Numbers go out bare and texts quoted. The temporary string from json_string()
                // lives until printf returns, so its c_str() is valid for the call.
                printf(", \"%s\": %s", f.name,
                       is_text ? json_string(value).c_str() : value.c_str());
            }
        }
        printf("}\n");
        return;
    }
    printf("type: %s\n", metadata_type_name(metadata.type));
    for (const field &f : fields) {
        if (field_value(metadata, f, value, is_text)) {
            printf("%s: %s\n", f.name, printable(value).c_str());
        }
    }
}

// Why a plug-in failed on a file: the file's own error when there is one.
void report_failure(const loaded_plugin &plugin, const char *what, const char *file)
{
    // The plug-in's call may have left any value in errno, so the file is tested afresh and errno
    // is read straight after a failing access(). A readable file means that the plug-in itself
    // refused the content.
    if (access(file, R_OK) != 0) {
        host_error("cannot open %s: %s", file, strerror(errno));
    } else {
        host_error("%s %s %s", plugin.info->plugin_name, what, file);
    }
}

int read_metadata(const loaded_plugin &plugin, const metadata_entry_points &fn, const char *file,
                  bool json)
{
    plugin_info *info = plugin.info;
    metadata_t metadata;
    fill_unset(metadata);
    int32_t read;
    {
        // The guard covers the plug-in's calls and ends with this block, before print_fields()
        // runs; inside it the fields would go to standard error too. The early return also
        // restores standard output, through the destructor.
        plugin_prints_to_stderr guard;
        if (fn.open(info, file) != 0) {
            report_failure(plugin, "does not handle", file);
            return exit_failure;
        }
        read = fn.read(info, &metadata);
        // The file is closed whether or not the read worked, but not after a failed open, which
        // returns above.
        fn.close(info);
    }
    if (read != 0) {
        report_failure(plugin, "reads no metadata from", file);
        return exit_failure;
    }
    print_fields(metadata, json);
    return finish_stdout() ? 0 : exit_failure;
}

// A width or height of 0 means that the user gave none; it is passed on as it is, and the plug-in
// decides the size.
int make_image(const loaded_plugin &plugin, const char *file, int32_t width, int32_t height)
{
    metadata_entry_points fn{};
    decltype(&sorbo_metadata_read_image) read_image = nullptr;
    if (!RESOLVE(plugin, sorbo_metadata_file_open, fn.open) ||
        !RESOLVE(plugin, sorbo_metadata_read_image, read_image) ||
        !RESOLVE(plugin, sorbo_metadata_file_close, fn.close)) {
        return exit_failure;
    }

    plugin_info *info = plugin.info;
    char *mime_type = nullptr;
    unsigned char *image = nullptr; // the host's block; the plug-in sizes it
    size_t size = 0;
    int32_t made;
    {
        plugin_prints_to_stderr guard;
        if (fn.open(info, file) != 0) {
            report_failure(plugin, "does not handle", file);
            return exit_failure;
        }
        made = read_image(info, &mime_type, &image, &size, width, height);
        fn.close(info);
    }
    int status = 0;
    // Success alone is not enough: a plug-in that returns 0 but leaves the pointer null or the
    // size 0 has made nothing to write, and the command fails.
    if (made != 0 || !image || size == 0) {
        report_failure(plugin, "makes no image of", file);
        status = exit_failure;
    } else {
        // This line goes to standard error because standard output carries the image bytes. The
        // MIME type is optional and is left out with its comma when null.
        fprintf(stderr, "image: %zu bytes%s%s\n", size, mime_type ? ", " : "",
                mime_type ? mime_type : "");
        if (!write_stdout(image, size) || !finish_stdout()) {
            status = exit_failure;
        }
    }
    // The block is released with free(), so the plug-in must get it from malloc or a relative. It
    // is reached after a failed write as well, and a null pointer is fine.
    free(image);
    return status;
}

} // namespace

int command_metadata(command_args args)
{
    std::vector<const char *> positional;
    bool json = false, options = true;
    for (const char *arg : args) {
        if (ends_options(arg, options)) {
            continue;
        }
        // Once "--" has cleared options, "--json" is a file name like any other. Any other word is
        // taken as a name, so a mistyped option beside both names makes three and ends in the
        // usage error.
        if (options && strcmp(arg, "--json") == 0) {
            json = true;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        host_error("usage: metadata PLUGIN FILE [--json]");
        return exit_usage;
    }
    loaded_plugin plugin;
    if (!load_typed(positional[0], PT_METADATA, plugin)) {
        return exit_failure;
    }
    metadata_entry_points fn{};
    int status = resolve_metadata(plugin, fn) ? read_metadata(plugin, fn, positional[1], json)
                                              : exit_failure;
    // load_typed() has already unloaded the plug-in when it fails, so just the paths after a
    // successful load come here, including the one where an entry point is missing.
    unload_plugin(plugin);
    return status;
}

int command_image(command_args args)
{
    const char *plugin_name, *file;
    long long width = 0, height = 0;
    if (!parse_file_and_size(args, 0, plugin_name, file, width, height)) {
        return exit_usage;
    }
    // A failed parse has printed its own message, whereas a missing word is reported only by a
    // null name, so the usage line is printed here.
    if (!file) {
        host_error("usage: image PLUGIN FILE [--width N] [--height N] > image");
        return exit_usage;
    }
    // Checked before the plug-in is loaded, so no image is made that could not be written.
    if (!stdout_takes_binary()) {
        return exit_usage;
    }
    loaded_plugin plugin;
    if (!load_typed(plugin_name, PT_METADATA, plugin)) {
        return exit_failure;
    }
    int status =
        make_image(plugin, file, static_cast<int32_t>(width), static_cast<int32_t>(height));
    unload_plugin(plugin);
    return status;
}
