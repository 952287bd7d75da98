// Signature verification of a large signed archive against sha512sum of
// the same file: the verification is one streaming SHA-512 pass plus one
// Ed25519 check, so it should run within 10 % of sha512sum.

#include "bench_harness.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

int main()
{
    bench::ScratchDir dir;
    {
        // 400 MiB of incompressible-looking bytes, a 1 MiB block repeated.
        std::mt19937_64 rng(7);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); i += 8) {
            uint64_t v = rng();
            memcpy(&block[i], &v, 8);
        }
        std::ofstream out(dir / "payload", std::ios::binary);
        for (int i = 0; i < 400; i++) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    std::string archive = dir / "big.upk", signed_archive = dir / "big-signed.upk";
    if (bench::run({UPK, "create", archive, "--channel", "bench", "--version", "1", "-C", dir / "",
                    "payload"},
                   "/dev/null")
                .status != 0 ||
        bench::run({UPK, "keygen", dir / "k.sec", dir / "k.pub"}, "/dev/null").status != 0 ||
        bench::run({UPK, "sign", "--key", dir / "k.sec", archive, signed_archive}, "/dev/null")
                .status != 0) {
        fprintf(stderr, "cannot build the signed archive\n");
        return 1;
    }
    // Warm the page cache, then take the best of several runs of each.
    bench::run({"cat", signed_archive}, "/dev/null");
    double ours = 1e9, theirs = 1e9;
    for (int i = 0; i < 3; i++) {
        bench::ChildResult v =
            bench::run({UPK, "verify", "--keys", dir / "k.pub", signed_archive}, "/dev/null");
        bench::ChildResult s = bench::run({"sha512sum", signed_archive}, "/dev/null");
        if (v.status != 0 || s.status != 0) {
            fprintf(stderr, "upk verify exited %d, sha512sum %d\n", v.status, s.status);
            return 1;
        }
        ours = std::min(ours, v.seconds);
        theirs = std::min(theirs, s.seconds);
    }
    double mib = static_cast<double>(bench::file_size(signed_archive)) / (1 << 20);
    printf("signed archive of %.0f MiB\n", mib);
    printf("  upk verify: %.3f s (%.0f MiB/s); sha512sum: %.3f s (%.0f MiB/s); time ratio %.3f\n",
           ours, mib / ours, theirs, mib / theirs, ours / theirs);
    return 0;
}
