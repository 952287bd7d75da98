#include "make_patch.h"

#include "byte_order.h"
#include "patch/patch.h"

#include <bzlib.h>
#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace
{

constexpr uint64_t kFormatLimit = uint64_t(1) << 32;

// Length of the common prefix of a[0..an) and b[0..bn).
size_t common_prefix(const uint8_t *a, size_t an, const uint8_t *b, size_t bn)
{
    size_t n = std::min(an, bn), i = 0;
    while (i + 8 <= n) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return i + size_t(__builtin_ctzll(x ^ y) / 8);
        i += 8;
    }
    while (i < n && a[i] == b[i])
        i++;
    return i;
}

// Short matches are often ambiguous; among the suffixes that match as far,
// the one nearest the current alignment is taken, looking this far along
// the suffix array on each side.
constexpr int64_t kAmbiguousMatch = 64;
constexpr int64_t kNeighbourWindow = 16;

// Finds the suffix of old with the longest common prefix with t[0..tn),
// preferring a short match that starts near `preferred`. Binary search over
// the suffix array; the prefix shared with both bounds is skipped in every
// comparison, so a long match is compared about once.
template <typename Idx>
int64_t longest_match(const Idx *sa, const uint8_t *old, int64_t n, const uint8_t *t, int64_t tn,
                      int64_t *pos, int64_t preferred)
{
    if (n == 0 || tn == 0) {
        *pos = 0;
        return 0;
    }
    int64_t lo = 0, hi = n - 1;
    int64_t llcp = int64_t(common_prefix(old + sa[lo], size_t(n - sa[lo]), t, size_t(tn)));
    int64_t rlcp = int64_t(common_prefix(old + sa[hi], size_t(n - sa[hi]), t, size_t(tn)));
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        int64_t k = std::min(llcp, rlcp);
        int64_t s = int64_t(sa[mid]);
        int64_t l =
            k + int64_t(common_prefix(old + s + k, size_t(n - s - k), t + k, size_t(tn - k)));
        if (l == tn) {
            *pos = s;
            return l;
        }
        if (s + l < n && old[s + l] > t[l]) {
            hi = mid;
            rlcp = l;
        } else {
            lo = mid;
            llcp = l;
        }
    }
    int64_t idx = llcp > rlcp ? lo : hi;
    int64_t len = std::max(llcp, rlcp);
    *pos = int64_t(sa[idx]);
    if (len > 0 && len < kAmbiguousMatch) {
        auto distance = [preferred](int64_t p) {
            return p < preferred ? preferred - p : p - preferred;
        };
        int64_t best = distance(*pos);
        for (int64_t step = -1; step <= 1; step += 2) {
            for (int64_t j = idx + step, k = 0; j >= 0 && j < n && k < kNeighbourWindow;
                 j += step, k++) {
                int64_t s = int64_t(sa[j]);
                if (n - s < len || std::memcmp(old + s, t, size_t(len)) != 0)
                    break;
                if (distance(s) < best) {
                    best = distance(s);
                    *pos = s;
                }
            }
        }
    }
    return len;
}

struct Triple {
    uint32_t x, y;
    int32_t z;
};

struct Blocks {
    std::vector<Triple> control;
    std::vector<uint8_t> diff;
    std::vector<uint8_t> extra;
};

// Appends one control entry; a source move beyond the signed 32-bit range
// is carried by further entries that only move.
void add_triple(Blocks &b, int64_t x, int64_t y, int64_t z)
{
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    int64_t step = std::clamp(z, lo, hi);
    b.control.push_back({uint32_t(x), uint32_t(y), int32_t(step)});
    z -= step;
    while (z != 0) {
        step = std::clamp(z, lo, hi);
        b.control.push_back({0, 0, int32_t(step)});
        z -= step;
    }
}

template <typename Idx>
void scan_differences(const Idx *sa, const uint8_t *old, int64_t oldsize, const uint8_t *nw,
                      int64_t newsize, Blocks &b)
{
    int64_t scan = 0, len = 0, pos = 0;
    int64_t lastscan = 0, lastpos = 0, lastoffset = 0;
    auto matches_at_offset = [&](int64_t i) {
        int64_t j = i + lastoffset;
        return j >= 0 && j < oldsize && old[j] == nw[i];
    };

    while (scan < newsize) {
        int64_t oldscore = 0;
        int64_t scsc = scan += len;
        // Advance until a match is found that is clearly better than simply
        // continuing with the previous alignment.
        for (; scan < newsize; scan++) {
            len =
                longest_match(sa, old, oldsize, nw + scan, newsize - scan, &pos, scan + lastoffset);
            for (; scsc < scan + len; scsc++)
                if (matches_at_offset(scsc))
                    oldscore++;
            if ((len == oldscore && len != 0) || len > oldscore + 8)
                break;
            if (matches_at_offset(scan))
                oldscore--;
        }
        if (len == oldscore && scan != newsize)
            continue;

        // Extend the previous match forward while at least half the bytes agree.
        int64_t lenf = 0;
        {
            int64_t s = 0, best = 0;
            for (int64_t i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
                if (old[lastpos + i] == nw[lastscan + i])
                    s++;
                i++;
                if (s * 2 - i > best * 2 - lenf) {
                    best = s;
                    lenf = i;
                }
            }
        }
        // Extend the new match backward the same way.
        int64_t lenb = 0;
        if (scan < newsize) {
            int64_t s = 0, best = 0;
            for (int64_t i = 1; scan >= lastscan + i && pos >= i; i++) {
                if (old[pos - i] == nw[scan - i])
                    s++;
                if (s * 2 - i > best * 2 - lenb) {
                    best = s;
                    lenb = i;
                }
            }
        }
        // Split an overlap of the two extensions where it loses least.
        if (lastscan + lenf > scan - lenb) {
            int64_t overlap = (lastscan + lenf) - (scan - lenb);
            int64_t s = 0, best = 0, lens = 0;
            for (int64_t i = 0; i < overlap; i++) {
                if (nw[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i])
                    s++;
                if (nw[scan - lenb + i] == old[pos - lenb + i])
                    s--;
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }

        for (int64_t i = 0; i < lenf; i++)
            b.diff.push_back(uint8_t(nw[lastscan + i] - old[lastpos + i]));
        int64_t extra = (scan - lenb) - (lastscan + lenf);
        b.extra.insert(b.extra.end(), nw + lastscan + lenf, nw + lastscan + lenf + extra);
        add_triple(b, lenf, extra, (pos - lenb) - (lastpos + lenf));

        lastscan = scan - lenb;
        lastpos = pos - lenb;
        lastoffset = pos - scan;
    }
}

template <typename Idx, typename Sort>
bool build_blocks(const uint8_t *old, int64_t oldsize, const uint8_t *nw, int64_t newsize,
                  Blocks &b, Sort sort)
{
    // Left uninitialised: the sort fills every entry.
    std::unique_ptr<Idx[]> sa(new Idx[size_t(oldsize) + 1]);
    if (oldsize > 0 && sort(old, sa.get(), Idx(oldsize)) != 0)
        return false;
    b.diff.reserve(size_t(newsize));
    scan_differences(sa.get(), old, oldsize, nw, newsize, b);
    return true;
}

} // namespace

int make_patch(const uint8_t *old_data, size_t old_size, const uint8_t *new_data, size_t new_size,
               std::vector<uint8_t> &patch)
{
    patch.clear();
    if (uint64_t(old_size) >= kFormatLimit || uint64_t(new_size) >= kFormatLimit)
        return -1;
    try {
        Blocks b;
        bool ok;
        if (old_size < size_t(std::numeric_limits<saidx_t>::max()))
            ok = build_blocks<saidx_t>(old_data, int64_t(old_size), new_data, int64_t(new_size), b,
                                       divsufsort);
        else
            ok = build_blocks<saidx64_t>(old_data, int64_t(old_size), new_data, int64_t(new_size),
                                         b, divsufsort64);
        if (!ok)
            return -1;

        uint64_t lc = uint64_t(b.control.size()) * kPatchTripleSize;
        uint64_t total = kPatchHeaderSize + lc + b.diff.size() + b.extra.size();
        if (total >= kFormatLimit)
            return -1;
        patch.resize(size_t(total));
        uint8_t *p = patch.data();
        std::memcpy(p, kPatchMagic, sizeof kPatchMagic);
        write_be32(p + 8, uint32_t(old_size));
        write_be32(p + 12, crc32_bzip2(old_data, old_size));
        write_be32(p + 16, uint32_t(new_size));
        write_be32(p + 20, uint32_t(lc));
        write_be32(p + 24, uint32_t(b.diff.size()));
        write_be32(p + 28, uint32_t(b.extra.size()));
        p += kPatchHeaderSize;
        for (const Triple &t : b.control) {
            write_be32(p, t.x);
            write_be32(p + 4, t.y);
            write_be32(p + 8, uint32_t(t.z));
            p += kPatchTripleSize;
        }
        b.control = {};
        if (!b.diff.empty())
            std::memcpy(p, b.diff.data(), b.diff.size());
        p += b.diff.size();
        b.diff = {};
        if (!b.extra.empty())
            std::memcpy(p, b.extra.data(), b.extra.size());
        return 0;
    } catch (const std::bad_alloc &) {
        patch = {};
        return -1;
    }
}

int compress_patch(const std::vector<uint8_t> &patch, std::vector<uint8_t> &compressed)
{
    compressed.clear();
    if (patch.size() < kPatchHeaderSize)
        return -1;
    uint64_t lc = read_be32(patch.data() + 20), ld = read_be32(patch.data() + 24);
    uint64_t cuts[] = {kPatchHeaderSize + lc, kPatchHeaderSize + lc + ld, patch.size()};
    if (cuts[1] > patch.size())
        return -1;

    bz_stream strm{};
    if (BZ2_bzCompressInit(&strm, 9, 0, 0) != BZ_OK)
        return -1;
    int rv = 0;
    try {
        compressed.resize(patch.size() / 8 + 4096);
        size_t produced = 0;
        uint64_t position = 0;
        for (int section = 0; section < 3 && rv == 0; section++) {
            int action = section == 2 ? BZ_FINISH : BZ_FLUSH;
            if (action == BZ_FLUSH && cuts[section] == position)
                continue;
            for (;;) {
                // Hand over the section's bytes (in pieces that fit the
                // stream's 32-bit counters), then finish the block.
                uint64_t left = cuts[section] - position;
                unsigned chunk = unsigned(std::min<uint64_t>(left, 1u << 30));
                strm.next_in =
                    reinterpret_cast<char *>(const_cast<uint8_t *>(patch.data())) + position;
                strm.avail_in = chunk;
                if (compressed.size() - produced < 65536)
                    compressed.resize(compressed.size() * 2);
                strm.next_out = reinterpret_cast<char *>(compressed.data()) + produced;
                strm.avail_out = unsigned(std::min<size_t>(compressed.size() - produced, 1u << 30));
                unsigned out_before = strm.avail_out;
                int step = BZ2_bzCompress(&strm, chunk == left ? action : BZ_RUN);
                position += chunk - strm.avail_in;
                produced += out_before - strm.avail_out;
                if (step == BZ_STREAM_END || (chunk == left && step == BZ_RUN_OK &&
                                              strm.avail_in == 0 && action == BZ_FLUSH))
                    break;
                if (step != BZ_RUN_OK && step != BZ_FLUSH_OK && step != BZ_FINISH_OK) {
                    rv = -1;
                    break;
                }
            }
        }
        compressed.resize(produced);
    } catch (const std::bad_alloc &) {
        rv = -1;
    }
    BZ2_bzCompressEnd(&strm);
    if (rv != 0)
        compressed = {};
    return rv;
}
