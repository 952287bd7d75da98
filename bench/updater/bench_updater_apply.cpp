// The updater program on a tree of real files taken from this machine
// (libraries, documentation, data files, and one library of more than 50 MB),
// against what a user would run otherwise: a complete update into an empty
// directory against `tar -I lbzip2 -xf` and `tar -xjf`, also held to one
// core; making that update against `tar -I lbzip2 -cf`; a partial update
// with patches against `bspatch` of the same changes plus copying the rest,
// and making it against `bsdiff` plus `lbzip2` of the rest (where this
// machine has bsdiff and bspatch; our figures alone where not); the staging copy
// of a background update against `cp -a`; and the time of the signature
// check, which runs beside the decompression. Each figure is the median of
// three runs, each ratio printed beside its goal, with the peak memory and the
// CPU time of each side.
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/signature.h"
#include "bench_harness.h"
#include "file_tree.h"
#include "log.h"
#include "test_support/upk_bytes.h"

namespace fs = std::filesystem;

namespace
{

void must(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "bench_updater_apply: %s failed\n", what);
        exit(1);
    }
}

void must_run(const std::vector<std::string> &argv, const char *what)
{
    must(bench::run(argv, "/dev/null").status == 0, what);
}

bool usable(const fs::directory_entry &e, uint64_t max_size)
{
    std::error_code ec;
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) {
        return false;
    }
    std::string path = e.path().string();
    uint64_t size = e.file_size(ec);
    return !ec && size > 0 && size <= max_size && path.find('"') == std::string::npos &&
           path.find('\n') == std::string::npos && access(path.c_str(), R_OK) == 0;
}

// Regular files from the machine's own libraries and data, up to `limit`
// bytes, led by the smallest library of more than 50 MB (up to 128 MiB) there is.
std::vector<std::string> real_files(uint64_t limit)
{
    std::vector<std::string> files;
    uint64_t total = 0;
    const char *libraries = "/usr/lib/x86_64-linux-gnu";
    std::error_code ec;
    std::string large;
    uint64_t large_size = UINT64_MAX;
    for (const auto &e : fs::directory_iterator(libraries, ec)) {
        std::error_code size_ec;
        uint64_t size = usable(e, 128u << 20) ? e.file_size(size_ec) : 0;
        if (size > 50000000 && size < large_size) {
            large = e.path().string();
            large_size = size;
        }
    }
    if (!large.empty()) {
        files.push_back(large);
        total += large_size;
    }
    for (const char *root : {libraries, "/usr/share"}) {
        for (auto it = fs::recursive_directory_iterator(
                 root, fs::directory_options::skip_permission_denied, ec);
             it != fs::end(it) && total < limit; it.increment(ec)) {
            if (ec) {
                break;
            }
            if (!usable(*it, 64u << 20) || it->path() == large) {
                continue;
            }
            files.push_back(it->path().string());
            total += it->file_size(ec);
        }
    }
    return files;
}

void copy_tree(const std::vector<std::string> &files, const std::string &to)
{
    for (const std::string &f : files) {
        fs::path dest = fs::path(to) / fs::path(f).relative_path();
        fs::create_directories(dest.parent_path());
        fs::copy_file(f, dest);
        chmod(dest.c_str(), 0644);
    }
}

struct Figure {
    double seconds = 0;
    double cpu_seconds = 0; // of the median run
    long rss_kib = 0;       // the largest peak of the runs
};

// The median of three runs of a measured program (see bench::run_measured);
// `before` prepares each run, untimed.
Figure median_of_3(const std::vector<std::string> &argv, const std::string &result,
                   const std::function<void()> &before = {}, const char *what = "a run")
{
    std::vector<std::pair<double, double>> times;
    Figure f;
    for (int i = 0; i < 3; i++) {
        if (before) {
            before();
        }
        bench::ChildResult r = bench::run_measured(argv, result, "/dev/null");
        must(r.status == 0, what);
        times.emplace_back(r.seconds, r.cpu_seconds);
        f.rss_kib = std::max(f.rss_kib, r.max_rss_kib);
    }
    std::sort(times.begin(), times.end());
    f.seconds = times[1].first;
    f.cpu_seconds = times[1].second;
    return f;
}

double median_time_3(const std::function<double()> &one)
{
    std::vector<double> times;
    for (int i = 0; i < 3; i++) {
        times.push_back(one());
    }
    std::sort(times.begin(), times.end());
    return times[1];
}

// With the CPU time of each side: their ratio is how far the wall-clock
// ratio could come down with every core busy on both sides.
void print_ratio(const char *what, const char *ours_name, const Figure &ours, const char *peer,
                 const Figure &theirs, const char *goal)
{
    printf("%-44s %-8s %7.2f s %5ld MiB %6.2f s CPU   %-24s %7.2f s %5ld MiB %6.2f s CPU   "
           "ratio %5.2f (CPU %4.2f)   goal %s\n",
           what, ours_name, ours.seconds, ours.rss_kib / 1024, ours.cpu_seconds, peer,
           theirs.seconds, theirs.rss_kib / 1024, theirs.cpu_seconds, ours.seconds / theirs.seconds,
           ours.cpu_seconds / theirs.cpu_seconds, goal);
}

void print_ratio(const char *what, const char *ours_name, double ours, const char *peer,
                 double theirs, const char *goal)
{
    printf("%-44s %-8s %7.2f s             %-24s %7.2f s             ratio %5.2f   goal %s\n", what,
           ours_name, ours, peer, theirs, ours / theirs, goal);
}

// A figure whose peer this machine does not have.
void print_alone(const char *what, const char *ours_name, double ours)
{
    printf("%-44s %-8s %7.2f s             (bsdiff and bspatch not installed: no peer)\n", what,
           ours_name, ours);
}

} // namespace

int main(int argc, char **argv)
{
    if (bench::is_measure_call(argc, argv)) {
        return bench::measure_main(argc, argv);
    }
    const uint64_t mib = bench::env_size("BENCH_TREE_MIB", 200);
    bench::ScratchDir dir;
    const std::string tree = dir / "tree", changed = dir / "changed", empty = dir / "empty";
    const std::string tool = dir / "tool", result = dir / "result";
    std::vector<std::string> files = real_files(mib << 20);
    copy_tree(files, tree);
    fs::create_directories(empty);
    fs::create_directories(tool);
    const std::string updater = tool + "/updater";
    fs::copy_file(UPDATER, updater);
    chmod(updater.c_str(), 0755);
    must_run({UPK, "keygen", dir / "k.sec", tool + "/updater.keys"}, "keygen");

    uint64_t bytes = 0, largest = 0;
    for (const auto &e : fs::recursive_directory_iterator(tree)) {
        uint64_t size = e.is_regular_file() ? e.file_size() : 0;
        bytes += size;
        largest = std::max(largest, size);
    }
    printf("updater apply: %zu real files, %.1f MiB, the largest %.1f MiB, %u cores\n",
           files.size(), static_cast<double>(bytes) / (1 << 20),
           static_cast<double>(largest) / (1 << 20),
           static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));

    // Making the complete update against tar with lbzip2 (and with bzip2).
    const std::string full = dir / "full";
    fs::create_directories(full);
    const std::string key = dir / "k.sec";
    Figure make = median_of_3(
        {UPK, "make-update", "--complete", "--from", empty, "--to", tree, "--out",
         full + "/update.upk", "--key", key},
        result, [&] { fs::remove(full + "/update.upk"); }, "make-update --complete");
    Figure lbzip2_c = median_of_3(
        {"tar", "-I", "lbzip2", "-cf", dir / "tree.tar.lbz2", "-C", tree, "."}, result,
        [&] { fs::remove(dir / "tree.tar.lbz2"); }, "tar -I lbzip2 -cf");
    bench::ChildResult bzip2_c = bench::run_measured(
        {"tar", "-cjf", dir / "tree.tar.bz2", "-C", tree, "."}, result, "/dev/null");
    must(bzip2_c.status == 0, "tar -cjf");
    print_ratio("making the complete update", "upk", make, "tar -I lbzip2 -cf", lbzip2_c,
                "<= 1.20");
    printf("%-44s %7.2f s (tar -cjf); sizes: update %.1f MiB, lbzip2 %.1f MiB, bzip2 %.1f MiB\n",
           "", bzip2_c.seconds,
           static_cast<double>(bench::file_size(full + "/update.upk")) / (1 << 20),
           static_cast<double>(bench::file_size(dir / "tree.tar.lbz2")) / (1 << 20),
           static_cast<double>(bench::file_size(dir / "tree.tar.bz2")) / (1 << 20));

    // The complete update into an empty directory.
    auto clear = [&](const std::string &path, bool create) {
        return [path, create] {
            fs::remove_all(path);
            if (create) {
                fs::create_directories(path);
            }
        };
    };
    Figure ours = median_of_3({updater, full, dir / "install"}, result,
                              clear(dir / "install", false), "updater");
    Figure lbzip2_x =
        median_of_3({"tar", "-I", "lbzip2", "-xf", dir / "tree.tar.lbz2", "-C", dir / "untar"},
                    result, clear(dir / "untar", true), "tar -I lbzip2 -xf");
    Figure tar = median_of_3({"tar", "-xjf", dir / "tree.tar.bz2", "-C", dir / "untar"}, result,
                             clear(dir / "untar", true), "tar -xjf");
    print_ratio("complete update into an empty directory", "updater", ours, "tar -I lbzip2 -xf",
                lbzip2_x, "<= 1.20");
    print_ratio("the same", "updater", ours, "tar -xjf", tar, "(for reference)");
    // Held to one core, where nothing is decompressed ahead of its turn.
    Figure serial = median_of_3({"taskset", "-c", "0", updater, full, dir / "install"}, result,
                                clear(dir / "install", false), "updater on one core");
    Figure tar_serial = median_of_3(
        {"taskset", "-c", "0", "tar", "-xjf", dir / "tree.tar.bz2", "-C", dir / "untar"}, result,
        clear(dir / "untar", true), "tar -xjf on one core");
    print_ratio("the same, the updater held to one core", "updater", serial, "tar -xjf", tar,
                "<= 1.00");
    print_ratio("the same, both held to one core", "updater", serial, "taskset tar -xjf",
                tar_serial, "(for reference)");

    // Share of the signature check in that update.
    std::vector<PublicKey> keys;
    std::string reason;
    must(load_public_keys((tool + "/updater.keys").c_str(), &keys, &reason) == 0, "load keys");
    double check = median_time_3([&] {
        int fd = open((full + "/update.upk").c_str(), O_RDONLY);
        double t = bench::time_it([&] {
            must(archive_verify_signatures_fd(fd, keys.data(), keys.size()) == 0, "verify");
        });
        close(fd);
        return t;
    });
    printf("%-44s %7.2f s, beside the decompression, of %.2f s\n", "the signature check alone",
           check, ours.seconds);

    // Partial update: every tenth file changed in a few places, and a few
    // new files.
    fs::copy(tree, changed, fs::copy_options::recursive);
    std::vector<std::pair<std::string, std::string>> patched;
    int n = 0;
    for (const auto &e : fs::recursive_directory_iterator(changed)) {
        if (!e.is_regular_file() || n++ % 10 != 0 || e.file_size() < 64) {
            continue;
        }
        std::string content = upk_bytes::read_file(e.path().string());
        for (size_t at = 0; at < content.size(); at += 4099) {
            content[at] = static_cast<char>(content[at] + 1);
        }
        upk_bytes::write_file(e.path().string(), content);
        patched.emplace_back(fs::relative(e.path(), changed).string(), "");
    }
    std::vector<std::string> added;
    fs::create_directories(changed + "/added");
    for (size_t i = 0; i < files.size() && added.size() < 20; i += files.size() / 20 + 1) {
        std::string name = "added/" + std::to_string(i);
        fs::copy_file(files[i], changed + "/" + name);
        added.push_back(name);
    }
    const std::string partial = dir / "partial";
    fs::create_directories(partial);
    Figure make_partial = median_of_3(
        {UPK, "make-update", "--from", tree, "--to", changed, "--out", partial + "/update.upk",
         "--key", key},
        result, [&] { fs::remove(partial + "/update.upk"); }, "make-update");
    const bool delta_peers = *BSDIFF != '\0' && *BSPATCH != '\0';
    if (delta_peers) {
        fs::create_directories(dir / "bsdiff");
        for (size_t i = 0; i < patched.size(); i++) {
            patched[i].second = dir / ("bsdiff/" + std::to_string(i));
        }
        // bsdiff of each changed file, then the patches and the new files packed with lbzip2.
        double peer_make = median_time_3([&] {
            return bench::time_it([&] {
                for (const auto &[name, patch] : patched) {
                    must_run({BSDIFF, tree + "/" + name, changed + "/" + name, patch}, "bsdiff");
                }
                std::vector<std::string> pack = {
                    "tar", "-I",           "lbzip2", "-cf", dir / "partial.tar.lbz2",
                    "-C",  dir / "bsdiff", ".",      "-C",  changed};
                pack.insert(pack.end(), added.begin(), added.end());
                must_run(pack, "tar -I lbzip2 -cf");
            });
        });
        print_ratio("making the partial update", "upk", make_partial.seconds,
                    "bsdiff + lbzip2 the rest", peer_make, "<= 1.00");
    } else {
        print_alone("making the partial update", "upk", make_partial.seconds);
    }

    ours.seconds = median_time_3([&] {
        fs::remove_all(dir / "install");
        fs::copy(tree, dir / "install", fs::copy_options::recursive);
        return bench::run({updater, partial, dir / "install"}, "/dev/null").seconds;
    });
    printf("partial update: %zu of %d files patched, %zu added\n", patched.size(), n, added.size());
    if (delta_peers) {
        double peer = median_time_3([&] {
            fs::remove_all(dir / "peer");
            return bench::time_it([&] {
                must_run({"cp", "-a", tree, dir / "peer"}, "cp -a");
                for (const auto &[name, patch] : patched) {
                    std::string target = dir / ("peer/" + name);
                    must_run({BSPATCH, tree + "/" + name, target, patch}, "bspatch");
                }
            });
        });
        print_ratio("partial update with patches", "updater", ours.seconds, "cp -a + bspatch", peer,
                    "(for reference)");
    } else {
        print_alone("partial update with patches", "updater", ours.seconds);
    }

    // The staging copy of a background update.
    ApplyLog::Instance().Open(dir.operator/("").c_str(), "copy.log", nullptr, false);
    char skip[2][kPathSize] = {"", ""};
    double staging = median_time_3([&] {
        fs::remove_all(dir / "staging");
        return bench::time_it([&] {
            must(ensure_copy_recursive(tree.c_str(), (dir / "staging").c_str(), skip) == 0,
                 "staging copy");
        });
    });
    double cp = median_time_3([&] {
        fs::remove_all(dir / "cp");
        return bench::run({"cp", "-a", tree, dir / "cp"}, "/dev/null").seconds;
    });
    print_ratio("staging copy of the installation", "updater", staging, "cp -a", cp,
                "(for reference)");
    return 0;
}
