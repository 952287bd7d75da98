#include "test_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

std::vector<logged_message> logged_messages;

namespace
{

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

scratch_dir::scratch_dir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/plugins-test-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

scratch_dir::~scratch_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

run_result run_program(const std::vector<std::string> &argv, const std::string &stdin_file,
                       const std::string &stdout_file)
{
    scratch_dir capture;
    const std::string out = stdout_file.empty() ? capture.file("out") : stdout_file;
    const std::string err = capture.file("err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(
        &actions, 0, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    run_result result;
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        result.err = "cannot start " + argv[0];
    }
    posix_spawn_file_actions_destroy(&actions);
    if (stdout_file.empty())
        result.out = read_file(out);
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
    if (bytes.size() < 6000)
        return "";
    bytes.replace(bytes.size() / 2, 2000, 2000, '\0');
    write_file(dir.file("damaged.mpc"), bytes);
    return dir.file("damaged.mpc");
}

std::vector<int16_t> le16_samples(const std::string &bytes)
{
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return samples;
}

test_plugin::test_plugin(const char *path)
{
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    info.cb.log = record_log;
    logged_messages.clear();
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
