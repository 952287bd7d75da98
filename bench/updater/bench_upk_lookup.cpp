// Looking up every item of an archive of 100,000 items, per lookup, against
// a std::unordered_map holding the same names.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/reader.h"
#include "bench_harness.h"
#include "test_support/upk_bytes.h"

// Builds an archive from generated names, then looks up each name in the archive and in a hash
// map, in the same shuffled order. Both sides keep their fastest of five rounds.
int main()
{
    const size_t count = bench::env_size("BENCH_LOOKUP_ITEMS", 100000);
    bench::ScratchDir dir;
    std::vector<std::string> names;
    std::vector<upk_bytes::Item> items;
    for (size_t i = 0; i < count; i++) {
        char name[96];
        // The running index makes every name unique, which the final count relies on. Item 40
        // becomes "lib/component03/resources/file000040.dat", since 40 % 37 is 3.
        snprintf(name, sizeof(name), "lib/component%02zu/resources/file%06zu.dat", i % 37, i);
        names.push_back(name);
        items.push_back({name, "x", 0644});
    }
    std::string path = dir / "many.upk";
    upk_bytes::write_file(path, upk_bytes::build_archive(items));
    items.clear();

    ArchiveFile *archive = nullptr;
    double open_time = bench::time_it([&] { archive = archive_open(path.c_str()); });
    if (!archive) {
        fprintf(stderr, "cannot open the archive\n");
        return 1;
    }
    // The shuffle keeps lookups from following the order in which items were added; the fixed seed
    // repeats the same order on every run.
    std::shuffle(names.begin(), names.end(), std::mt19937(42));

    const int rounds = 5;
    size_t found = 0;
    double ours = 1e30;
    for (int r = 0; r < rounds; r++) {
        ours = std::min(ours, bench::time_it([&] {
                            for (const std::string &n : names) {
                                // Adding up the hits uses each result, so the lookups cannot be
                                // optimised away, and it feeds the check after both loops.
                                found += archive_find_item(archive, n.c_str()) != nullptr;
                            }
                        }));
    }
    archive_close(archive);

    std::unordered_map<std::string, int> map;
    for (size_t i = 0; i < names.size(); i++) {
        map.emplace(names[i], static_cast<int>(i));
    }
    double reference = 1e30;
    for (int r = 0; r < rounds; r++) {
        reference = std::min(reference, bench::time_it([&] {
                                 for (const std::string &n : names) {
                                     found += map.count(n);
                                 }
                             }));
    }
    // Both sides must find every name in every round: with 100,000 items that is 2 * 5 * 100,000 =
    // 1,000,000 hits.
    if (found != 2 * rounds * count) {
        fprintf(stderr, "lookups missed items\n");
        return 1;
    }

    // Seconds of the best round become nanoseconds per lookup: 0.02 s over 100,000 items is 200
    // ns.
    double per_ours = ours / static_cast<double>(count) * 1e9,
           per_ref = reference / static_cast<double>(count) * 1e9;
    printf("lookup: %zu items, open %.1f ms, archive_find_item %.0f ns per lookup, "
           "unordered_map %.0f ns, ratio %.1f\n",
           count, open_time * 1e3, per_ours, per_ref, per_ours / per_ref);
    return 0;
}
