// The updater program on a tree of real files taken from this machine
// (libraries, documentation, data files), against what a user would run
// otherwise: a complete update against `tar -xjf` of a bzip2 tarball into an
// empty directory, a partial update with patches against `bspatch` of the
// same changes plus copying the rest, the staging copy of a background
// update against `cp -a`, and the signature check's share of an update. The
// complete update is also run on one core, where no item is decompressed
// ahead of its turn.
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
#include "file_helpers.h"
#include "log.h"
#include "upk_bytes.h"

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

// Regular files from the machine's own libraries and data, up to `limit` bytes.
std::vector<std::string> real_files(uint64_t limit)
{
    std::vector<std::string> files;
    uint64_t total = 0;
    for (const char *root : {"/usr/lib/x86_64-linux-gnu", "/usr/share"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(
                 root, fs::directory_options::skip_permission_denied, ec);
             it != fs::end(it) && total < limit; it.increment(ec)) {
            if (ec) {
                break;
            }
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) {
                continue;
            }
            std::string path = it->path().string();
            if (path.find('"') != std::string::npos || path.find('\n') != std::string::npos ||
                access(path.c_str(), R_OK) != 0) {
                continue;
            }
            uint64_t size = it->file_size(ec);
            if (ec || size == 0 || size > (64u << 20)) {
                continue;
            }
            files.push_back(path);
            total += size;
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

double best_of(int rounds, const std::function<double()> &one)
{
    double best = 1e30;
    for (int i = 0; i < rounds; i++) {
        best = std::min(best, one());
    }
    return best;
}

void print_ratio(const char *what, double ours, const char *peer, double theirs)
{
    printf("%-40s updater %7.2f s   %-24s %7.2f s   ratio %.2f\n", what, ours, peer, theirs,
           ours / theirs);
}

} // namespace

int main()
{
    const uint64_t mib = bench::env_size("BENCH_TREE_MIB", 200);
    bench::ScratchDir dir;
    const std::string tree = dir / "tree", changed = dir / "changed", empty = dir / "empty";
    const std::string tool = dir / "tool";
    std::vector<std::string> files = real_files(mib << 20);
    copy_tree(files, tree);
    fs::create_directories(empty);
    fs::create_directories(tool);
    const std::string updater = tool + "/updater";
    fs::copy_file(UPDATER, updater);
    chmod(updater.c_str(), 0755);
    must_run({UPK, "keygen", dir / "k.sec", tool + "/updater.keys"}, "keygen");

    uint64_t bytes = 0;
    for (const auto &e : fs::recursive_directory_iterator(tree)) {
        bytes += e.is_regular_file() ? e.file_size() : 0;
    }
    printf("updater apply: %zu real files, %.1f MiB\n", files.size(), double(bytes) / (1 << 20));

    // Complete update into an empty directory against tar -xjf.
    const std::string full = dir / "full";
    fs::create_directories(full);
    must_run({UPK, "make-update", "--complete", "--from", empty, "--to", tree, "--out",
              full + "/update.upk", "--key", dir / "k.sec"},
             "make-update --complete");
    must_run({"tar", "-cjf", dir / "tree.tar.bz2", "-C", tree, "."}, "tar -cjf");
    long rss = 0, serial_rss = 0;
    double ours = best_of(3, [&] {
        fs::remove_all(dir / "install");
        bench::ChildResult r = bench::run({updater, full, dir / "install"}, "/dev/null");
        rss = std::max(rss, r.max_rss_kib);
        return r.seconds;
    });
    double tar = best_of(3, [&] {
        fs::remove_all(dir / "untar");
        fs::create_directories(dir / "untar");
        return bench::run({"tar", "-xjf", dir / "tree.tar.bz2", "-C", dir / "untar"}, "/dev/null")
            .seconds;
    });
    print_ratio("complete update into an empty directory", ours, "tar -xjf", tar);
    // On one core nothing is decompressed ahead of the actions.
    double serial = best_of(3, [&] {
        fs::remove_all(dir / "install");
        bench::ChildResult r =
            bench::run({"taskset", "-c", "0", updater, full, dir / "install"}, "/dev/null");
        serial_rss = std::max(serial_rss, r.max_rss_kib);
        return r.seconds;
    });
    print_ratio("the same on one core", serial, "tar -xjf", tar);
    printf("%-40s %ld MiB on all cores, %ld MiB on one\n", "updater peak memory", rss / 1024,
           serial_rss / 1024);

    // Share of the signature check in that update.
    std::vector<PublicKey> keys;
    std::string reason;
    must(load_public_keys((tool + "/updater.keys").c_str(), &keys, &reason) == 0, "load keys");
    double check = best_of(3, [&] {
        int fd = open((full + "/update.upk").c_str(), O_RDONLY);
        double t = bench::time_it([&] {
            must(archive_verify_signatures_fd(fd, keys.data(), keys.size()) == 0, "verify");
        });
        close(fd);
        return t;
    });
    printf("%-40s %7.2f s of %.2f s: %.1f %%\n", "signature check's share", check, ours,
           100 * check / ours);

    // Partial update: every tenth file changed in a few places.
    fs::copy(tree, changed, fs::copy_options::recursive);
    std::vector<std::pair<std::string, std::string>> patched;
    int n = 0;
    for (const auto &e : fs::recursive_directory_iterator(changed)) {
        if (!e.is_regular_file() || n++ % 10 != 0 || e.file_size() < 64) {
            continue;
        }
        std::string content = upk_bytes::read_file(e.path().string());
        for (size_t at = 0; at < content.size(); at += 4099) {
            content[at] = char(content[at] + 1);
        }
        upk_bytes::write_file(e.path().string(), content);
        patched.emplace_back(fs::relative(e.path(), changed).string(), "");
    }
    const std::string partial = dir / "partial";
    fs::create_directories(partial);
    must_run({UPK, "make-update", "--from", tree, "--to", changed, "--out", partial + "/update.upk",
              "--key", dir / "k.sec"},
             "make-update");
    fs::create_directories(dir / "bsdiff");
    for (size_t i = 0; i < patched.size(); i++) {
        patched[i].second = dir / ("bsdiff/" + std::to_string(i));
        must_run({"bsdiff", tree + "/" + patched[i].first, changed + "/" + patched[i].first,
                  patched[i].second},
                 "bsdiff");
    }
    ours = best_of(3, [&] {
        fs::remove_all(dir / "install");
        fs::copy(tree, dir / "install", fs::copy_options::recursive);
        return bench::run({updater, partial, dir / "install"}, "/dev/null").seconds;
    });
    double peer = best_of(3, [&] {
        fs::remove_all(dir / "peer");
        return bench::time_it([&] {
            must_run({"cp", "-a", tree, dir / "peer"}, "cp -a");
            for (const auto &[name, patch] : patched) {
                std::string target = dir / ("peer/" + name);
                must_run({"bspatch", tree + "/" + name, target, patch}, "bspatch");
            }
        });
    });
    printf("partial update: %zu of %d files patched\n", patched.size(), n);
    print_ratio("partial update with patches", ours, "cp -a + bspatch", peer);

    // The staging copy of a background update.
    ApplyLog::Instance().Open(dir.operator/("").c_str(), "copy.log", nullptr, false);
    char skip[2][kPathSize] = {"", ""};
    ours = best_of(3, [&] {
        fs::remove_all(dir / "staging");
        return bench::time_it([&] {
            must(ensure_copy_recursive(tree.c_str(), (dir / "staging").c_str(), skip) == 0,
                 "staging copy");
        });
    });
    double cp = best_of(3, [&] {
        fs::remove_all(dir / "cp");
        return bench::run({"cp", "-a", tree, dir / "cp"}, "/dev/null").seconds;
    });
    print_ratio("staging copy of the installation", ours, "cp -a", cp);
    return 0;
}
