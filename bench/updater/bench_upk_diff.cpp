// upk diff against bsdiff, xdelta3 and zstd on real release pairs: this
// project's own programs and a shared library built at two commits (by
// make_release_pairs.sh, cached between runs), stripped and unstripped, and a
// large generated data file with edits. Per pair: the patch size after
// bzip2 as an update stores it, against each peer's patch file, and the
// time and peak memory of making it (upk's compression included, as the
// peers' own is); then geometric means over the pairs.

#include "bench_harness.h"

#include "patch/make_patch.h"
#include "patch/patch.h"
#include "status.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace
{

// Two versions a few releases apart, with real code changes between them.
constexpr const char *kOldCommit = "b8ce9365751a681271cd0740a2fcae47b4ed7c01";
constexpr const char *kNewCommit = "66e35a025390ddd320c1e78e7b2cfa6a3c749c20";

std::vector<char> read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Pair {
    std::string name, old_path, new_path;
    bool executable = true;
};

// A table of readings as a monitoring system exports it, about 16 MiB, and
// its next export: some values corrected, rows added and removed here and
// there, one device renamed throughout.
void make_text_pair(const bench::ScratchDir &dir, Pair *pair)
{
    uint64_t state = 17;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    static const char *metrics[] = {"battery.charge", "battery.runtime", "input.voltage",
                                    "output.voltage", "ups.load",        "ups.temperature"};
    std::vector<std::string> rows;
    for (int i = 0; i < 240000; i++) {
        char row[160];
        snprintf(row, sizeof row, "%d,2026-12-%02dT%02d:%02d:%02dZ,ups-%03d,%s,%llu.%llu,%s\n", i,
                 1 + i / 8640 % 28, i / 360 % 24, i / 6 % 60, i % 6 * 10,
                 static_cast<int>(next() % 40), metrics[next() % 6],
                 static_cast<unsigned long long>(next() % 250),
                 static_cast<unsigned long long>(next() % 10), next() % 50 ? "OK" : "ALARM");
        rows.push_back(row);
    }
    std::string old_text, new_text;
    for (const std::string &r : rows) {
        old_text += r;
    }
    for (size_t i = 0; i < rows.size(); i++) {
        uint64_t roll = next() % 1000;
        if (roll < 3) {
            continue;
        }
        std::string r = rows[i];
        if (roll < 15) {
            size_t comma = r.rfind(',');
            size_t dot = r.rfind('.', comma);
            r.replace(dot - 1, 1, std::to_string(next() % 10));
        }
        size_t at = r.find("ups-017");
        if (at != std::string::npos) {
            r.replace(at, 7, "ups-017b");
        }
        new_text += r;
        if (roll >= 995) {
            new_text += std::to_string(i) + ",2026-12-31T00:00:00Z,ups-" +
                        std::to_string(100 + next() % 900) + ",ups.beeper.status,0.0,OK\n";
        }
    }
    pair->name = "readings.csv";
    pair->old_path = dir / "readings.old";
    pair->new_path = dir / "readings.new";
    pair->executable = false;
    std::ofstream(pair->old_path, std::ios::binary) << old_text;
    std::ofstream(pair->new_path, std::ios::binary) << new_text;
}

// Builds (or finds in the cache) the release pairs.
bool release_pairs(const bench::ScratchDir &dir, std::vector<Pair> *pairs)
{
    const char *cache_env = getenv("UPK_BENCH_CACHE");
    std::string cache = cache_env && *cache_env ? cache_env : PROJECT_SOURCE "/build/bench-cache";
    std::string listing = dir / "pairs";
    bench::ChildResult r =
        bench::run({"bash", PROJECT_SOURCE "/bench/updater/make_release_pairs.sh", PROJECT_SOURCE,
                    cache, kOldCommit, kNewCommit},
                   listing.c_str());
    if (r.status != 0) {
        fprintf(stderr, "cannot build the release pairs (exit %d)\n", r.status);
        return false;
    }
    std::ifstream in(listing);
    Pair p;
    while (in >> p.name >> p.old_path >> p.new_path) {
        pairs->push_back(p);
    }
    return !pairs->empty();
}

bool patch_applies(const Pair &pair, const std::string &patch_path, const std::string &out_path)
{
    std::vector<char> old_data = read_all(pair.old_path);
    FILE *patch = fopen(patch_path.c_str(), "rb");
    FILE *out = fopen(out_path.c_str(), "wb");
    PatchHeader header;
    bool ok =
        patch && out && read_patch_header(patch, &header) == OK &&
        apply_patch(&header, patch, reinterpret_cast<unsigned char *>(old_data.data()), out) == OK;
    if (patch) {
        fclose(patch);
    }
    if (out) {
        fclose(out);
    }
    return ok && read_all(out_path) == read_all(pair.new_path);
}

struct Tool {
    const char *name;
    std::vector<std::string> (*argv)(const Pair &, const std::string &out);
};

const Tool kTools[] = {
    {"upk diff",
     [](const Pair &p, const std::string &out) {
         return std::vector<std::string>{UPK, "diff", p.old_path, p.new_path, out};
     }},
    {"bsdiff",
     [](const Pair &p, const std::string &out) {
         return std::vector<std::string>{BSDIFF, p.old_path, p.new_path, out};
     }},
    {"xdelta3 -9",
     [](const Pair &p, const std::string &out) {
         return std::vector<std::string>{XDELTA3, "-9",       "-e",       "-f",
                                         "-s",    p.old_path, p.new_path, out};
     }},
    {"zstd -19",
     [](const Pair &p, const std::string &out) {
         return std::vector<std::string>{ZSTD,       "-q",        "-f",
                                         "-19",      "--long=27", "--patch-from=" + p.old_path,
                                         p.new_path, "-o",        out};
     }},
};
constexpr size_t kToolCount = std::size(kTools);

struct Measured {
    double size = 0, seconds = 0, kib = 0;
};

// Started as "--compress PATCH OUT": compresses a patch as an update stores
// it, in a process of its own so that its time and peak can be measured.
int compress_main(const char *patch_path, const char *out_path)
{
    // Read straight into the buffer compressed, so the step's peak holds the
    // patch once.
    std::ifstream in(patch_path, std::ios::binary);
    std::vector<uint8_t> patch(std::istreambuf_iterator<char>(in), {}), compressed;
    if (!in.is_open() || compress_patch(patch, compressed) != 0) {
        return 1;
    }
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(compressed.data()),
              static_cast<std::streamsize>(compressed.size()));
    return out.flush() ? 0 : 1;
}

// Runs every tool on the pair; index 0 is upk, made in two steps as a user
// would: `upk diff`, then the compression. Its size is the compressed patch,
// its time the sum of the steps, its peak the larger of theirs.
bool measure_pair(const bench::ScratchDir &dir, const Pair &pair, Measured *m)
{
    for (size_t t = 0; t < kToolCount; t++) {
        std::string out = dir / ("patch" + std::to_string(t));
        bench::ChildResult r = bench::run_measured(kTools[t].argv(pair, out), dir / "measure");
        if (r.status != 0) {
            fprintf(stderr, "%s: %s exited %d\n", pair.name.c_str(), kTools[t].name, r.status);
            return false;
        }
        m[t] = {static_cast<double>(bench::file_size(out)), r.seconds,
                static_cast<double>(r.max_rss_kib)};
        if (t != 0) {
            continue;
        }
        if (!patch_applies(pair, out, dir / "applied")) {
            fprintf(stderr, "%s: the upk patch does not reproduce the new file\n",
                    pair.name.c_str());
            return false;
        }
        std::string compressed = dir / "patch0.bz2";
        bench::ChildResult c =
            bench::run_measured({std::filesystem::read_symlink("/proc/self/exe").string(),
                                 "--compress", out, compressed},
                                dir / "measure");
        if (c.status != 0) {
            fprintf(stderr, "%s: the upk patch cannot be compressed\n", pair.name.c_str());
            return false;
        }
        m[0].size = static_cast<double>(bench::file_size(compressed));
        m[0].seconds += c.seconds;
        m[0].kib = std::max(m[0].kib, static_cast<double>(c.max_rss_kib));
    }
    return true;
}

void print_pair(const Pair &pair, const Measured *m)
{
    printf("\n%s (%llu -> %llu bytes)\n", pair.name.c_str(),
           static_cast<unsigned long long>(bench::file_size(pair.old_path)),
           static_cast<unsigned long long>(bench::file_size(pair.new_path)));
    printf("  %-12s %12s %10s %9s %9s %10s %9s\n", "tool", "patch bytes", "upk/this", "time s",
           "upk/this", "peak KiB", "upk/this");
    for (size_t t = 0; t < kToolCount; t++) {
        printf("  %-12s %12.0f %10.3f %9.2f %9.3f %10.0f %9.3f\n", kTools[t].name, m[t].size,
               m[0].size / m[t].size, m[t].seconds, m[0].seconds / m[t].seconds, m[t].kib,
               m[0].kib / m[t].kib);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (bench::is_measure_call(argc, argv)) {
        return bench::measure_main(argc, argv);
    }
    if (argc == 4 && std::string(argv[1]) == "--compress") {
        return compress_main(argv[2], argv[3]);
    }
    bench::ScratchDir dir;
    std::vector<Pair> pairs;
    if (!release_pairs(dir, &pairs)) {
        return 1;
    }
    pairs.emplace_back();
    make_text_pair(dir, &pairs.back());

    printf("upk diff patches bzip2-compressed as an update stores them; peers' patch files as "
           "they write them. upk/this below 1 means upk is smaller, faster or leaner.\n");
    // The program's own start-up, which the peaks of small pairs mostly are.
    bench::ChildResult idle = bench::run_measured(
        {UPK, "diff", dir / "missing", dir / "missing", dir / "none"}, dir / "measure");
    printf("upk start-up alone (libraries, no patch made): %.3f s, peak %ld KiB\n", idle.seconds,
           idle.max_rss_kib);
    std::vector<std::vector<Measured>> all;
    for (const Pair &pair : pairs) {
        std::vector<Measured> m(kToolCount);
        if (!measure_pair(dir, pair, m.data())) {
            return 1;
        }
        print_pair(pair, m.data());
        all.push_back(m);
    }

    printf("\ngeometric mean of upk/this over the %zu pairs (worst pair in brackets)\n",
           pairs.size());
    printf("  %-12s %16s %16s %16s\n", "peer", "size", "time", "peak memory");
    for (size_t t = 1; t < kToolCount; t++) {
        double sums[3] = {}, worst[3] = {};
        for (const auto &m : all) {
            double ratios[3] = {m[0].size / m[t].size, m[0].seconds / m[t].seconds,
                                m[0].kib / m[t].kib};
            for (int k = 0; k < 3; k++) {
                sums[k] += std::log(ratios[k]);
                worst[k] = std::max(worst[k], ratios[k]);
            }
        }
        printf("  %-12s", kTools[t].name);
        for (int k = 0; k < 3; k++) {
            printf("   %6.3f (%6.3f)", std::exp(sums[k] / static_cast<double>(all.size())),
                   worst[k]);
        }
        printf("\n");
    }
    return 0;
}
