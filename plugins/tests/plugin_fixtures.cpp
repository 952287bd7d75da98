/*
 * Builds the media, image and playlist files the plug-in tests use, loads plug-ins into the test
 * process and runs programs under limits. Tools such as sox, ffmpeg and convert write the real
 * files through test_support::run; the damaged, cut or falsely sized ones are made by editing
 * bytes afterwards. When a tool fails or the input does not fit, the maker returns an empty string
 * instead of a path, so a test has to check for that first. Plug-ins and tests share
 * logged_messages, which the log callback fills and the construction of a test_plugin clears.
 */
#include "plugin_fixtures.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

// Not cleared when a test_plugin is destroyed, so messages logged while unregistering can still be
// read after the object is gone.
std::vector<logged_message> logged_messages;

namespace
{

// A message longer than 4095 characters is stored cut to that length, and a null file name is
// stored as an empty string.
void record_log(void *, int32_t level, const char *file, int32_t line, const char *format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logged_messages.push_back({level, file ? file : "", line, text});
}

} // namespace

test_support::options bounded_run(size_t memory_mib)
{
    test_support::options o;
    o.timeout_seconds = 30;
    // ImageMagick's OpenMP and libav start a thread per core, each with its
    // stack reserved: on a machine of many cores that alone would fill the
    // address space the limit gives.
    o.env.push_back("OMP_NUM_THREADS=2");
    o.env.push_back("MAGICK_THREAD_LIMIT=2");
    if (under_asan) {
        const char *asan = getenv("ASAN_OPTIONS");
        // Options already in the environment are carried over in front of the limit: with "a=1"
        // set and 1024 MiB the entry reads "ASAN_OPTIONS=a=1:hard_rss_limit_mb=1024".
        o.env.push_back(
            "ASAN_OPTIONS=" + std::string(asan && *asan ? asan + std::string(":") : "") +
            "hard_rss_limit_mb=" + std::to_string(memory_mib));
    } else {
        // MiB to bytes: 1024 << 20 is 1073741824. The lambda copies the value because it is called
        // after this function has returned.
        const rlim_t bytes = static_cast<rlim_t>(memory_mib) << 20;
        o.before_exec = [bytes] {
            // Soft and hard limit are both set, so an unprivileged program cannot raise its own
            // cap again.
            const rlimit address_space = {bytes, bytes};
            return setrlimit(RLIMIT_AS, &address_space) == 0 ? 0 : 126;
        };
    }
    return o;
}

test_support::result run_host_bounded(const std::string &host, const std::vector<std::string> &args,
                                      const std::string &stdout_file)
{
    std::vector<std::string> argv = {host};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::options o = bounded_run();
    if (!stdout_file.empty()) {
        o.out = test_support::stream::file(stdout_file);
    }
    return test_support::run(argv, o);
}

std::string make_musepack(const scratch_dir &dir, const std::string &name, int channels,
                          double seconds)
{
    const std::string wav = dir.file(name + ".wav");
    const std::string mpc = dir.file(name + ".mpc");
    std::vector<std::string> sox = {"sox",
                                    "-n",
                                    "-r",
                                    "44100",
                                    "-c",
                                    std::to_string(channels),
                                    "-b",
                                    "16",
                                    wav,
                                    "synth",
                                    std::to_string(seconds),
                                    "sine",
                                    "440"};
    // With two channels the second gets its own 660 Hz tone, so left and right differ.
    if (channels == 2) {
        sox.insert(sox.end(), {"sine", "660"});
    }
    sox.insert(sox.end(), {"vol", "0.5"});
    if (test_support::run(sox).status != 0) {
        return "";
    }
    if (test_support::run({"mpcenc", "--silent", wav, mpc}).status != 0) {
        return "";
    }
    return mpc;
}

std::string make_damaged_musepack(const scratch_dir &dir)
{
    const std::string mpc = make_musepack(dir, "tone", 2, 2.0);
    std::string bytes = mpc.empty() ? "" : read_file(mpc);
    // From 6000 bytes up, the zeroed range starts at 3000 or later and leaves at least 1000 bytes
    // after it. The replacement has the same length, so nothing behind it moves.
    if (bytes.size() < 6000) {
        return "";
    }
    bytes.replace(bytes.size() / 2, 2000, 2000, '\0');
    write_file(dir.file("damaged.mpc"), bytes);
    return dir.file("damaged.mpc");
}

std::vector<int16_t> le16_samples(const std::string &bytes)
{
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The casts to unsigned char stop a byte of 0x80 or more from being sign-extended over the
        // other half. Bytes 34 12 give 0x1234 and ff ff give -1; an odd last byte is dropped.
        samples[i] = static_cast<int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

test_plugin::test_plugin(const char *path)
{
    // RTLD_NOW makes an unresolved function fail here rather than in the middle of a test.
    // RTLD_NODELETE keeps the library mapped after dlclose, so its static data survives into a
    // later load in the same process.
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
    // The callback is in place and the old messages are gone before registration, so whatever the
    // plug-in logs while registering is recorded and kept.
    info.cb.log = record_log;
    logged_messages.clear();
    ENTRY(*this, register_sorbo_plugin)(&info);
}

test_plugin::~test_plugin()
{
    // Must come before dlclose, since the entry point is looked up through the handle.
    ENTRY(*this, unregister_sorbo_plugin)(&info);
    dlclose(handle);
}

// Throws instead of returning null, so entry() and the ENTRY macro can call the result without a
// check.
void *test_plugin::symbol(const char *name) const
{
    void *s = dlsym(handle, name);
    if (!s) {
        throw std::runtime_error(std::string("missing entry point ") + name);
    }
    return s;
}

std::string capture_stdout(const std::function<void()> &code)
{
    scratch_dir dir;
    const std::string path = dir.file("stdout");
    // Text still buffered from before would otherwise be written into the capture file at the next
    // flush.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, STDOUT_FILENO);
    close(file);
    code();
    // Pushes out what the code left in the stdio buffer while fd 1 still points at the file; after
    // the dup2 below it would go to the real output.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return read_file(path);
}

std::string make_media(const scratch_dir &dir, const std::string &name,
                       const std::vector<std::string> &ffmpeg_args)
{
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
    // The output path comes last because ffmpeg applies the options before it to that file; its
    // extension chooses the container unless the arguments name one.
    argv.push_back(dir.file(name));
    return test_support::run(argv).status == 0 ? dir.file(name) : "";
}

std::string make_image(const scratch_dir &dir, const std::string &name,
                       const std::vector<std::string> &convert_args)
{
    std::vector<std::string> argv = {"convert-im6.q16"};
    argv.insert(argv.end(), convert_args.begin(), convert_args.end());
    argv.push_back(dir.file(name));
    return test_support::run(argv).status == 0 ? dir.file(name) : "";
}

bool set_exif(const std::string &file, const std::vector<std::string> &assignments)
{
    // With -overwrite_original exiftool leaves no backup copy beside the edited file.
    std::vector<std::string> argv = {"exiftool", "-q", "-overwrite_original"};
    argv.insert(argv.end(), assignments.begin(), assignments.end());
    argv.push_back(file);
    return test_support::run(argv).status == 0;
}

image_facts identify(const std::string &file)
{
    image_facts facts;
    // The "[0]" selects the first frame. Without it an animated GIF would print its facts once per
    // frame, run together because the format has no newline. On failure the facts keep -1, -1 and
    // an empty format.
    test_support::result r =
        test_support::run({"identify-im6.q16", "-format", "%w %h %m", file + "[0]"});
    if (r.status == 0) {
        std::istringstream words(r.out);
        words >> facts.width >> facts.height >> facts.format;
    }
    return facts;
}

probe_facts ffprobe(const std::string &file)
{
    probe_facts facts;
    test_support::result r =
        test_support::run({"ffprobe", "-v", "error", "-show_format", "-show_streams", file});
    std::istringstream lines(r.out);
    // Points at the map that receives the key=value lines, or is null between sections. Growing
    // the streams vector can move its maps, but the pointer is set anew at that same moment, so it
    // is not left dangling.
    std::map<std::string, std::string> *section = nullptr;
    for (std::string line; std::getline(lines, line);) {
        if (line == "[STREAM]") {
            section = &facts.streams.emplace_back();
        } else if (line == "[FORMAT]") {
            section = &facts.format;
        } else if (line.starts_with("[/")) {
            section = nullptr;
        } else if (size_t eq = line.find('='); section && eq != std::string::npos) {
            (*section)[line.substr(0, eq)] = line.substr(eq + 1);
            // The list keeps order and repeated keys, which the map cannot. For "TAG:title=A=B"
            // the first '=' is at 9, so the key is the 5 characters "title" and the value "A=B".
            if (section == &facts.format && line.starts_with("TAG:")) {
                facts.format_tags.emplace_back(line.substr(4, eq - 4), line.substr(eq + 1));
            }
        }
    }
    return facts;
}

// An odd size is rounded down: 101 bytes give a copy of 50.
std::string make_half_copy(const scratch_dir &dir, const std::string &file, const std::string &name)
{
    return make_cut_copy(dir, file, name, read_file(file).size() / 2);
}

std::string make_cut_copy(const scratch_dir &dir, const std::string &file, const std::string &name,
                          size_t length)
{
    const std::string bytes = read_file(file);
    // Checked because substr would quietly give a shorter copy; a length equal to the file size is
    // accepted.
    if (bytes.size() < length) {
        return "";
    }
    write_file(dir.file(name), bytes.substr(0, length));
    return dir.file(name);
}

size_t jpeg_segment_offset(const std::string &bytes, unsigned char marker)
{
    // Starts at 2 to step over the start-of-image marker, which has no length field. The bound
    // keeps the marker and both length bytes readable.
    for (size_t at = 2; at + 4 <= bytes.size();) {
        if (static_cast<unsigned char>(bytes[at]) != 0xff) {
            return std::string::npos;
        }
        if (static_cast<unsigned char>(bytes[at + 1]) == marker) {
            return at;
        }
        // The stored length counts its own two bytes but not the marker, hence the extra 2: a
        // segment at 2 with length 00 10 is 16 long and the next begins at 20.
        at += 2 + (static_cast<unsigned char>(bytes[at + 2]) << 8 |
                   static_cast<unsigned char>(bytes[at + 3]));
    }
    return std::string::npos;
}

namespace
{

// The CRC-32 that PNG uses, computed bit by bit with the reflected polynomial, starting from all
// ones and inverted at the end.
uint32_t crc32_of(const unsigned char *data, size_t size)
{
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = crc & 1 ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
        }
    }
    return ~crc;
}

void put_be32(std::string &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
    }
}

} // namespace

namespace
{

// Only the low 16 bits are stored, here and in put_le16: 70000 is written as 4464.
void put_be16(std::string &bytes, size_t at, uint32_t value)
{
    bytes[at] = static_cast<char>(value >> 8);
    bytes[at + 1] = static_cast<char>(value);
}

void put_le16(std::string &bytes, size_t at, uint32_t value)
{
    bytes[at] = static_cast<char>(value);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// Goes from the last byte to the first, so the most significant one is shifted up furthest: 2c 01
// gives 300.
uint32_t le_at(const std::string &bytes, size_t at, int length)
{
    uint32_t value = 0;
    for (int i = length - 1; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// The header of a JPEG, GIF, little-endian TIFF, TGA or SGI image rewritten to claim
// width x height; false for anything else.
bool patch_claimed_size(std::string &bytes, const std::string &name, uint32_t width,
                        uint32_t height)
{
    if (bytes.starts_with("\xff\xd8")) {
        // Looks for a baseline frame header first, then for a progressive one; both lay out the
        // size alike.
        size_t frame = jpeg_segment_offset(bytes, 0xc0);
        if (frame == std::string::npos) {
            frame = jpeg_segment_offset(bytes, 0xc2);
        }
        if (frame == std::string::npos) {
            return false;
        }
        // Behind the marker (2), the length (2) and the sample precision (1) the height comes
        // first, then the width.
        put_be16(bytes, frame + 5, height);
        put_be16(bytes, frame + 7, width);
        return true;
    }
    if (bytes.starts_with("GIF8")) {
        put_le16(bytes, 6, width);
        put_le16(bytes, 8, height);
        return true;
    }
    if (bytes.starts_with(std::string("II*\0", 4))) {
        // Bytes 4 to 7 hold the offset of the first directory: a 2-byte entry count, then 12-byte
        // entries of tag, type, count and value.
        const size_t directory = le_at(bytes, 4, 4);
        bool patched = false;
        for (uint32_t i = 0; i < le_at(bytes, directory, 2); ++i) {
            const size_t entry = directory + 2 + 12 * i;
            const uint32_t tag = le_at(bytes, entry, 2), type = le_at(bytes, entry + 2, 2);
            if ((tag == 256 || tag == 257) && (type == 3 || type == 4)) {
                const uint32_t value = tag == 256 ? width : height;
                for (int k = 0; k < 4; ++k) {
                    // A SHORT (type 3) fills just the first two value bytes and the rest are
                    // zeroed; a LONG (type 4) uses all four. A SHORT of 300 becomes 2c 01 00 00.
                    bytes[entry + 8 + k] =
                        type == 3 && k >= 2 ? 0 : static_cast<char>(value >> 8 * k);
                }
                patched = true;
            }
        }
        return patched;
    }
    if (static_cast<unsigned char>(bytes[0]) == 0x01 &&
        static_cast<unsigned char>(bytes[1]) == 0xda) {
        put_be16(bytes, 6, width);
        put_be16(bytes, 8, height);
        return true;
    }
    // TGA has no signature at its start, so the extension of the new file's name decides, after
    // the formats that can be told by their bytes.
    if (name.ends_with(".tga")) {
        put_le16(bytes, 12, width);
        put_le16(bytes, 14, height);
        return true;
    }
    return false;
}

} // namespace

std::string make_claiming_copy(const scratch_dir &dir, const std::string &file,
                               const std::string &name, uint32_t width, uint32_t height)
{
    std::string bytes = read_file(file);
    // 18 bytes is the length of a TGA header and covers the fixed offsets patched for GIF and SGI
    // too. The size is tested first because the patching reads the leading bytes.
    if (bytes.size() < 18 || !patch_claimed_size(bytes, name, width, height)) {
        return "";
    }
    write_file(dir.file(name), bytes);
    return dir.file(name);
}

std::string make_png_claiming(const scratch_dir &dir, const std::string &name, uint32_t width,
                              uint32_t height)
{
    const std::string real = make_image(dir, "real-" + name, {"-size", "16x16", "xc:blue"});
    std::string bytes = real.empty() ? "" : read_file(real);
    // Signature (8), IHDR length (4), "IHDR" (4), width, height, 5 more bytes, CRC.
    if (bytes.size() < 33 || bytes.compare(12, 4, "IHDR") != 0) {
        return "";
    }
    put_be32(bytes, 16, width);
    put_be32(bytes, 20, height);
    // A PNG chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset
    // 12. It has to be computed after both sizes are written.
    put_be32(bytes, 29, crc32_of(reinterpret_cast<const unsigned char *>(bytes.data()) + 12, 17));
    write_file(dir.file(name), bytes);
    return dir.file(name);
}

loopback_listener::loopback_listener()
{
    socket_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is zero, so bind picks a free one, and getsockname then reads back
    // which it was.
    if (socket_fd < 0 || bind(socket_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(socket_fd, 4) != 0 ||
        getsockname(socket_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
}

loopback_listener::~loopback_listener()
{
    close(socket_fd);
}

// Does not wait, as the socket is non-blocking. Each call takes one connection off the queue, so a
// second call returns false unless another client has connected.
bool loopback_listener::contacted() const
{
    const int connection = accept(socket_fd, nullptr, nullptr);
    if (connection < 0) {
        return false;
    }
    close(connection);
    return true;
}

// The end tag marks the list as complete, so a player has no reason to reload it for more
// segments.
std::string make_remote_playlist(const scratch_dir &dir, const std::string &name, int port)
{
    write_file(dir.file(name), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:" +
                                   std::to_string(port) + "/x.ts\n#EXT-X-ENDLIST\n");
    return dir.file(name);
}
