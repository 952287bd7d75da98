// upk diff against bsdiff on the same pairs: a compiled program and its
// next version, and a 100 MiB file with scattered edits. Reports the patch
// size after bzip2 (as an update stores it) against bsdiff's patch, and the
// time and peak memory of making it, as ratios.

#include "bench_harness.h"

#include "patch/make_patch.h"
#include "patch/patch.h"
#include "status.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace
{

std::vector<char> read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string &path, const std::vector<char> &data)
{
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

constexpr int kFunctions = 12000;
constexpr int kParts = 4;

// One of the source files of a program of many small functions; the next
// version changes a few bodies and adds a function near the start, which
// shifts every later address.
std::string program_source(bool next, int part)
{
    std::string s = "#include <stdio.h>\n#include <string.h>\n";
    for (int i = 0; i < kFunctions; i++)
        s += "int f" + std::to_string(i) + "(int x);\n";
    if (next && part == 0)
        s += "int added_helper(int x) { return x * 7 + (int)strlen(\"new\"); }\n";
    for (int i = part * kFunctions / kParts; i < (part + 1) * kFunctions / kParts; i++) {
        int k = (next && i % 1500 == 700) ? i + 1 : i;
        s += "int f" + std::to_string(i) + "(int x) { if (x > " + std::to_string(k % 97) +
             ") return x * " + std::to_string(k + 3) + " - f" + std::to_string(i ? i - 1 : 0) +
             "(x - 1); printf(\"f" + std::to_string(i) + " %d\\n\", x); return x; }\n";
    }
    if (part == kParts - 1) {
        if (next)
            s += "int added_helper(int x);\n";
        s += "int main(int c, char **v) { (void)v; return f" + std::to_string(kFunctions - 1) +
             "(c)" + (next ? " + added_helper(c)" : "") + "; }\n";
    }
    return s;
}

// Compiles the parts side by side, then links them.
bool compile(const bench::ScratchDir &dir, const std::string &name, bool next)
{
    std::vector<pid_t> children;
    std::vector<std::string> objects;
    for (int part = 0; part < kParts; part++) {
        std::string src = dir / (name + std::to_string(part) + ".c");
        objects.push_back(src + ".o");
        std::ofstream(src) << program_source(next, part);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            execlp("cc", "cc", "-O1", "-g0", "-c", "-o", objects.back().c_str(), src.c_str(),
                   nullptr);
            _exit(127);
        }
        children.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::vector<std::string> link = {"cc", "-o", dir / name};
    link.insert(link.end(), objects.begin(), objects.end());
    return ok && bench::run(link, "/dev/null").status == 0;
}

void make_large_pair(const bench::ScratchDir &dir)
{
    std::mt19937_64 rng(2024);
    std::vector<char> data(100u << 20);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        uint64_t v = rng();
        memcpy(&data[i], &v, 8);
    }
    write_all(dir / "large.old", data);
    // 200 edits at sorted positions, applied in one pass: a changed byte, an
    // inserted run or a deleted run each.
    std::vector<size_t> at(200);
    for (size_t &p : at)
        p = rng() % (data.size() - 100);
    std::sort(at.begin(), at.end());
    std::vector<char> edited;
    edited.reserve(data.size() + 200 * 64);
    size_t from = 0;
    for (size_t p : at) {
        if (p < from)
            continue;
        edited.insert(edited.end(), data.begin() + long(from), data.begin() + long(p));
        from = p;
        switch (rng() % 3) {
        case 0:
            edited.push_back(char(data[from++] + 1));
            break;
        case 1:
            for (size_t n = 1 + rng() % 64; n > 0; n--)
                edited.push_back(char(rng()));
            break;
        default:
            from += 1 + rng() % 64;
        }
    }
    edited.insert(edited.end(), data.begin() + long(from), data.end());
    write_all(dir / "large.new", edited);
}

// The patch compressed as an update stores it; gives the compressed size and
// adds the time taken.
size_t stored_size(const std::string &path, double *seconds)
{
    auto start = std::chrono::steady_clock::now();
    std::vector<char> in = read_all(path);
    std::vector<uint8_t> patch(in.begin(), in.end()), out;
    if (compress_patch(patch, out) != 0)
        return 0;
    *seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out.size();
}

bool patch_applies(const std::string &old_path, const std::string &patch_path,
                   const std::string &new_path, const std::string &out_path)
{
    std::vector<char> old_data = read_all(old_path);
    FILE *patch = fopen(patch_path.c_str(), "rb");
    FILE *out = fopen(out_path.c_str(), "wb");
    PatchHeader header;
    bool ok =
        patch && out && read_patch_header(patch, &header) == OK &&
        apply_patch(&header, patch, reinterpret_cast<unsigned char *>(old_data.data()), out) == OK;
    if (patch)
        fclose(patch);
    if (out)
        fclose(out);
    return ok && read_all(out_path) == read_all(new_path);
}

bool compare(const bench::ScratchDir &dir, const std::string &name)
{
    std::string old_path = dir / (name + ".old"), new_path = dir / (name + ".new");
    // Measured from a fresh helper process, so that this program's own
    // memory does not count in the children's peaks.
    std::string result = dir / "measure";
    bench::ChildResult ours =
        bench::run_measured({UPK, "diff", old_path, new_path, dir / (name + ".updiff")}, result);
    bench::ChildResult theirs =
        bench::run_measured({BSDIFF, old_path, new_path, dir / (name + ".bsdiff")}, result);
    if (ours.status != 0 || theirs.status != 0) {
        fprintf(stderr, "%s: upk diff exited %d, bsdiff %d\n", name.c_str(), ours.status,
                theirs.status);
        return false;
    }
    if (!patch_applies(old_path, dir / (name + ".updiff"), new_path, dir / (name + ".out"))) {
        fprintf(stderr, "%s: the upk patch does not reproduce the new file\n", name.c_str());
        return false;
    }
    double compress_seconds = 0;
    size_t our_size = stored_size(dir / (name + ".updiff"), &compress_seconds);
    size_t their_size = bench::file_size(dir / (name + ".bsdiff"));
    double our_seconds = ours.seconds + compress_seconds;
    printf("%s (%llu -> %llu bytes)\n", name.c_str(),
           static_cast<unsigned long long>(bench::file_size(old_path)),
           static_cast<unsigned long long>(bench::file_size(new_path)));
    printf("  patch size: upk %zu bytes (bzip2), bsdiff %zu bytes, ratio %.3f\n", our_size,
           their_size, double(our_size) / double(their_size));
    printf("  time: upk %.2f s (%.2f s of it compressing), bsdiff %.2f s, ratio %.3f\n",
           our_seconds, compress_seconds, theirs.seconds, our_seconds / theirs.seconds);
    printf("  peak memory: upk %ld KiB, bsdiff %ld KiB, ratio %.3f\n", ours.max_rss_kib,
           theirs.max_rss_kib, double(ours.max_rss_kib) / double(theirs.max_rss_kib));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (bench::is_measure_call(argc, argv))
        return bench::measure_main(argc, argv);
    bench::ScratchDir dir;
    if (!compile(dir, "program.old", false) || !compile(dir, "program.new", true)) {
        fprintf(stderr, "cannot compile the test program\n");
        return 1;
    }
    make_large_pair(dir);
    bool ok = compare(dir, "program");
    ok = compare(dir, "large") && ok;
    return ok ? 0 : 1;
}
