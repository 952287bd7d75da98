/*
 * Runs external programs with their output captured, and builds on that to make test media,
 * inspect files and prepare broken or misleading ones. A scratch_dir owns a temporary directory
 * for its lifetime, so paths inside it are valid just as long as the object lives. The file makers
 * hand back a path, and those that depend on a tool give an empty string when it fails. A
 * test_plugin loads a library into this process and routes its log messages into the global
 * logged_messages, which starts empty for each new instance.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable; it passes the test's own environment on
// to the children.
extern char **environ;

// Filled by record_log and emptied when a test_plugin is constructed, so with two of them alive,
// creating the second drops what the first has logged.
std::vector<logged_message> logged_messages;

namespace
{

void record_log(void *, int32_t level, const char *file, int32_t line, const char *format, ...)
{
    // vsnprintf cuts the text to fit, terminator included, so a very long message loses its end
    // but cannot overrun the buffer.
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logged_messages.push_back({level, file ? file : "", line, text});
}

} // namespace

scratch_dir::scratch_dir()
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, which is why the
    // string must be writable and holds the real path afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/plugins-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

scratch_dir::~scratch_dir()
{
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    // The temporary stream is flushed and closed at the end of this statement, so a program
    // started next finds the complete file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Waits until the program ends, however long that takes. argv needs at least the program name,
// which is looked up in PATH when it contains no slash.
run_result run_program(const std::vector<std::string> &argv, const std::string &stdin_file,
                       const std::string &stdout_file)
{
    // Deleted with its files on return, so the captured output has to be read into the result
    // before that.
    scratch_dir capture;
    const std::string out = stdout_file.empty() ? capture.file("out") : stdout_file;
    const std::string err = capture.file("err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without an input file the child reads from /dev/null, so a program that asks for input sees
    // end of file instead of waiting on the terminal.
    posix_spawn_file_actions_addopen(
        &actions, 0, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // The argument array must end in a null pointer. The others point into the strings of argv,
    // which stay alive throughout the call.
    args.push_back(nullptr);

    run_result result;
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        // waitpid can return early when a signal arrives, so the call is repeated until it
        // delivers the status.
        while (waitpid(pid, &status, 0) < 0) {
        }
        // Follows the shell's convention: an exit code is passed on as it is, and death by signal
        // 11 becomes 139.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        result.err = "cannot start " + argv[0];
    }
    posix_spawn_file_actions_destroy(&actions);
    // Output sent to a file named by the caller stays there and result.out is left empty.
    if (stdout_file.empty())
        result.out = read_file(out);
    // Appended rather than assigned, so the "cannot start" message from above is kept.
    result.err += read_file(err);
    return result;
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
    // Gives the right channel a different pitch from the left; a mono file has the 440 Hz tone
    // alone.
    if (channels == 2)
        sox.insert(sox.end(), {"sine", "660"});
    sox.insert(sox.end(), {"vol", "0.5"});
    if (run_program(sox).status != 0)
        return "";
    if (run_program({"mpcenc", "--silent", wav, mpc}).status != 0)
        return "";
    return mpc;
}

std::string make_damaged_musepack(const scratch_dir &dir)
{
    const std::string mpc = make_musepack(dir, "tone", 2, 2.0);
    std::string bytes = mpc.empty() ? "" : read_file(mpc);
    // Also catches a failed encoding, which leaves the string empty. At 6000 bytes the zeros cover
    // 3000 to 4999, well away from both ends.
    if (bytes.size() < 6000)
        return "";
    bytes.replace(bytes.size() / 2, 2000, 2000, '\0');
    write_file(dir.file("damaged.mpc"), bytes);
    return dir.file("damaged.mpc");
}

std::vector<int16_t> le16_samples(const std::string &bytes)
{
    // Integer division ignores an odd trailing byte: 5 bytes give 2 samples.
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return samples;
}

test_plugin::test_plugin(const char *path)
{
    // RTLD_LOCAL keeps the plug-in's symbols from resolving references in libraries loaded later,
    // so plug-ins with equal entry point names do not mix.
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    info.cb.log = record_log;
    logged_messages.clear();
    // Called last, because registering may already log through the callback set above.
    ENTRY(*this, register_sorbo_plugin)(&info);
}

test_plugin::~test_plugin()
{
    ENTRY(*this, unregister_sorbo_plugin)(&info);
    dlclose(handle);
}

void *test_plugin::symbol(const char *name) const
{
    void *s = dlsym(handle, name);
    if (!s)
        throw std::runtime_error(std::string("missing entry point ") + name);
    return s;
}

std::string capture_stdout(const std::function<void()> &code)
{
    scratch_dir dir;
    const std::string path = dir.file("stdout");
    fflush(stdout);
    // The copy keeps the original output open while fd 1 points at the file, and is what restores
    // it afterwards.
    const int saved = dup(STDOUT_FILENO);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, STDOUT_FILENO);
    close(file);
    code();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return read_file(path);
}

std::string make_media(const scratch_dir &dir, const std::string &name,
                       const std::vector<std::string> &ffmpeg_args)
{
    // -nostdin keeps ffmpeg from reading commands from standard input, and -y lets it replace an
    // existing file without asking.
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
    argv.push_back(dir.file(name));
    return run_program(argv).status == 0 ? dir.file(name) : "";
}

std::string make_image(const scratch_dir &dir, const std::string &name,
                       const std::vector<std::string> &convert_args)
{
    std::vector<std::string> argv = {"convert-im6.q16"};
    argv.insert(argv.end(), convert_args.begin(), convert_args.end());
    argv.push_back(dir.file(name));
    return run_program(argv).status == 0 ? dir.file(name) : "";
}

bool set_exif(const std::string &file, const std::vector<std::string> &assignments)
{
    std::vector<std::string> argv = {"exiftool", "-q", "-overwrite_original"};
    argv.insert(argv.end(), assignments.begin(), assignments.end());
    argv.push_back(file);
    return run_program(argv).status == 0;
}

image_facts identify(const std::string &file)
{
    image_facts facts;
    // Width, height and format are separated by spaces so that the stream below can split them;
    // the "[0]" limits the answer to the first frame.
    run_result r = run_program({"identify-im6.q16", "-format", "%w %h %m", file + "[0]"});
    if (r.status == 0) {
        std::istringstream words(r.out);
        words >> facts.width >> facts.height >> facts.format;
    }
    return facts;
}

probe_facts ffprobe(const std::string &file)
{
    probe_facts facts;
    // The exit status is not consulted: whatever ffprobe printed is parsed, and no output leaves
    // the facts empty.
    run_result r = run_program({"ffprobe", "-v", "error", "-show_format", "-show_streams", file});
    std::istringstream lines(r.out);
    std::map<std::string, std::string> *section = nullptr;
    for (std::string line; std::getline(lines, line);) {
        if (line == "[STREAM]")
            section = &facts.streams.emplace_back();
        else if (line == "[FORMAT]")
            section = &facts.format;
        else if (line.starts_with("[/"))
            section = nullptr;
        else if (size_t eq = line.find('='); section && eq != std::string::npos) {
            (*section)[line.substr(0, eq)] = line.substr(eq + 1);
            // Skips the 4 characters of "TAG:" and takes the eq - 4 up to the '='. The map above
            // keeps the full "TAG:" key.
            if (section == &facts.format && line.starts_with("TAG:"))
                facts.format_tags.emplace_back(line.substr(4, eq - 4), line.substr(eq + 1));
        }
    }
    return facts;
}

std::string make_half_copy(const scratch_dir &dir, const std::string &file, const std::string &name)
{
    const std::string bytes = read_file(file);
    write_file(dir.file(name), bytes.substr(0, bytes.size() / 2));
    return dir.file(name);
}

namespace
{

// Each step shifts one bit out at the low end and applies the polynomial if that bit was set.
uint32_t crc32_of(const unsigned char *data, size_t size)
{
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

// Most significant byte first, as PNG stores its numbers: 300 becomes 00 00 01 2c.
void put_be32(std::string &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

} // namespace

std::string make_png_claiming(const scratch_dir &dir, const std::string &name, uint32_t width,
                              uint32_t height)
{
    const std::string real = make_image(dir, "real-" + name, {"-size", "16x16", "xc:blue"});
    std::string bytes = real.empty() ? "" : read_file(real);
    // Signature (8), IHDR length (4), "IHDR" (4), width, height, 5 more bytes, CRC.
    if (bytes.size() < 33 || bytes.compare(12, 4, "IHDR") != 0)
        return "";
    put_be32(bytes, 16, width);
    put_be32(bytes, 20, height);
    // Written last, since the checksum covers the new width and height; with the old one a decoder
    // could reject the header before looking at the size.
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
    if (socket_fd < 0 || bind(socket_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(socket_fd, 4) != 0 ||
        getsockname(socket_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    // The kernel returns the port in network byte order, so it is converted before being put into
    // a URL.
    port = ntohs(address.sin_port);
}

loopback_listener::~loopback_listener()
{
    close(socket_fd);
}

bool loopback_listener::contacted() const
{
    // A client that has already hung up can still be found here, because the kernel queues
    // finished connections until they are accepted.
    const int connection = accept(socket_fd, nullptr, nullptr);
    if (connection < 0)
        return false;
    close(connection);
    return true;
}

std::string make_remote_playlist(const scratch_dir &dir, const std::string &name, int port)
{
    write_file(dir.file(name), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:" +
                                   std::to_string(port) + "/x.ts\n#EXT-X-ENDLIST\n");
    return dir.file(name);
}
