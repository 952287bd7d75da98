// What the plug-in tests share beyond the test-support library: media fixtures made by
// real encoders, plug-ins loaded in process with a host that records log messages, and
// the plug-in host program run bounded in time and memory.
#pragma once

#include "sorbo_plugin.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/scratch_dir.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The plug-in tests name the library's helpers unqualified.
using test_support::read_file;
using test_support::scratch_dir;
using test_support::write_file;

// Whether this build runs under AddressSanitizer, which makes every process far larger.
constexpr bool under_asan =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// A run bounded in time and memory, so that a hang or a decompression bomb fails its
// test instead of stalling the whole run: the program is killed after 30 s (timed_out);
// its memory is capped as address space, or, under ASan (which reserves terabytes of
// address space), as resident size through ASan's own limit.
test_support::options bounded_run(size_t memory_mib = 1024);

// sorbo-plugin-host (the path `host`) with the arguments, bounded to 30 s and 1 GiB:
// far more than any fixture needs, far less than a decompression bomb takes. Standard
// output is captured, or written to stdout_file.
test_support::result run_host_bounded(const std::string &host, const std::vector<std::string> &args,
                                      const std::string &stdout_file = "");

// A Musepack file of a sine tone made with sox and mpcenc; empty on failure.
std::string make_musepack(const scratch_dir &dir, const std::string &name, int channels,
                          double seconds);

// The two-second stereo tone with 2000 bytes in its middle zeroed: the stream header
// is intact, a frame in the middle is not. Empty on failure.
std::string make_damaged_musepack(const scratch_dir &dir);

std::vector<int16_t> le16_samples(const std::string &bytes);

// What the code prints to standard output (fd 1) while it runs.
std::string capture_stdout(const std::function<void()> &code);

// A media file made by ffmpeg from the given arguments (inputs, codecs, tags), written
// to dir/name; empty on failure.
std::string make_media(const scratch_dir &dir, const std::string &name,
                       const std::vector<std::string> &ffmpeg_args);

// An image made by convert-im6.q16 from the given arguments, written to dir/name.
std::string make_image(const scratch_dir &dir, const std::string &name,
                       const std::vector<std::string> &convert_args);

// Writes EXIF tags with exiftool ("-Tag#=value": written as given, unchecked).
bool set_exif(const std::string &file, const std::vector<std::string> &assignments);

// What identify-im6.q16 says of the first image of a file.
struct image_facts {
    int width = -1;
    int height = -1;
    std::string format; // "JPEG", "PNG", "GIF"
};
image_facts identify(const std::string &file);

// ffprobe -show_format -show_streams: the sections' key=value lines, tags as "TAG:key".
struct probe_facts {
    std::map<std::string, std::string> format;
    std::vector<std::pair<std::string, std::string>> format_tags; // in the file's order
    std::vector<std::map<std::string, std::string>> streams;
};
probe_facts ffprobe(const std::string &file);

// A TCP port listening on 127.0.0.1 that only records whether anything connected.
struct loopback_listener {
    loopback_listener();
    ~loopback_listener();
    loopback_listener(const loopback_listener &) = delete;
    loopback_listener &operator=(const loopback_listener &) = delete;
    bool contacted() const;
    int port = -1;
    int socket_fd = -1;
};

// An HLS playlist whose one segment lies at http://127.0.0.1:port/.
std::string make_remote_playlist(const scratch_dir &dir, const std::string &name, int port);

// The bytes of a file cut to its first half.
std::string make_half_copy(const scratch_dir &dir, const std::string &file,
                           const std::string &name);

// The first `length` bytes of a file; empty when it is shorter.
std::string make_cut_copy(const scratch_dir &dir, const std::string &file, const std::string &name,
                          size_t length);

// Where the JPEG segment with the given marker (0xc0: frame header, 0xda: scan) begins,
// or npos.
size_t jpeg_segment_offset(const std::string &bytes, unsigned char marker);

// A copy of a JPEG, GIF, TIFF, TGA or SGI image whose header claims width x height (a
// GIF's logical screen); empty for other files.
std::string make_claiming_copy(const scratch_dir &dir, const std::string &file,
                               const std::string &name, uint32_t width, uint32_t height);

// A real PNG whose header is rewritten to claim width x height, with a valid CRC.
std::string make_png_claiming(const scratch_dir &dir, const std::string &name, uint32_t width,
                              uint32_t height);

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

// A metadata plug-in as the host drives it.
struct metadata_plugin {
    explicit metadata_plugin(const char *path) : plugin(path) {}
    int32_t open(const std::string &file)
    {
        return ENTRY(plugin, sorbo_metadata_file_open)(&plugin.info, file.c_str());
    }
    int32_t read(metadata_t &metadata)
    {
        return ENTRY(plugin, sorbo_metadata_read)(&plugin.info, &metadata);
    }
    void close() { ENTRY(plugin, sorbo_metadata_file_close)(&plugin.info); }
    test_plugin plugin;
};

// Messages logged by any test_plugin, formatted, with the level, file and line.
struct logged_message {
    int32_t level;
    std::string file;
    int32_t line;
    std::string text;
};
extern std::vector<logged_message> logged_messages;
