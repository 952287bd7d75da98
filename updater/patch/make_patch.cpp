#include "make_patch.h"

#include "byte_order.h"
#include "patch/patch.h"

#include "bzip2/block_compress.h"
#include "bzip2/block_decompress.h"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace
{

constexpr uint64_t kFormatLimit = static_cast<uint64_t>(1) << 32;

// Length of the common prefix of a[0..an) and b[0..bn).
size_t common_prefix(const uint8_t *a, size_t an, const uint8_t *b, size_t bn)
{
    size_t n = std::min(an, bn), i = 0;
    while (i + 8 <= n) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
            return i + static_cast<size_t>(__builtin_ctzll(x ^ y) / 8);
        }
        i += 8;
    }
    while (i < n && a[i] == b[i]) {
        i++;
    }
    return i;
}

// Number of positions where a and b hold the same byte.
size_t equal_bytes(const uint8_t *a, const uint8_t *b, size_t n)
{
    size_t count = 0, i = 0;
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x ^= y;
        // High bit of each byte set where that byte of x is zero; the
        // multiply adds those eight bits up in the top byte (a plain x86-64
        // build has no popcount instruction, and libgcc's is a slow call on
        // the generator's hottest path).
        uint64_t zero = ~(((x & low7) + low7) | x | low7);
        count += static_cast<size_t>(((zero >> 7) * 0x0101010101010101ull) >> 56);
    }
    for (; i < n; i++) {
        count += a[i] == b[i];
    }
    return count;
}

// Short matches are often ambiguous; among the suffixes that match as far,
// the one nearest the current alignment is taken, looking this far along
// the suffix array on each side.
constexpr int64_t kAmbiguousMatch = 64;
constexpr int64_t kNeighbourWindow = 16;
// Of the candidates, the one whose next bytes agree most with the new file
// over this window wins: the true counterpart of moved code or data agrees
// beyond the exact run, a look-alike elsewhere does not. Matches shorter
// than kScoredMatch keep the cheap nearest-position choice: scoring them
// costs time and gained nothing on real programs.
constexpr int64_t kApproxWindow = 128;
constexpr int64_t kScoredMatch = 8;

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
    int64_t llcp = static_cast<int64_t>(
        common_prefix(old + sa[lo], static_cast<size_t>(n - sa[lo]), t, static_cast<size_t>(tn)));
    int64_t rlcp = static_cast<int64_t>(
        common_prefix(old + sa[hi], static_cast<size_t>(n - sa[hi]), t, static_cast<size_t>(tn)));
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        int64_t k = std::min(llcp, rlcp);
        int64_t s = static_cast<int64_t>(sa[mid]);
        int64_t l =
            k + static_cast<int64_t>(common_prefix(old + s + k, static_cast<size_t>(n - s - k),
                                                   t + k, static_cast<size_t>(tn - k)));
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
    *pos = static_cast<int64_t>(sa[idx]);
    if (len > 0 && len < kAmbiguousMatch) {
        auto distance = [preferred](int64_t p) {
            return p < preferred ? preferred - p : p - preferred;
        };
        auto approx = [&](int64_t s) {
            int64_t window = std::min({kApproxWindow, n - s - len, tn - len});
            return static_cast<int64_t>(
                equal_bytes(old + s + len, t + len, static_cast<size_t>(window)));
        };
        int64_t best = distance(*pos);
        const bool scored = len >= kScoredMatch;
        int64_t bestscore = scored ? approx(*pos) : 0;
        for (int64_t step = -1; step <= 1; step += 2) {
            for (int64_t j = idx + step, k = 0; j >= 0 && j < n && k < kNeighbourWindow;
                 j += step, k++) {
                int64_t s = static_cast<int64_t>(sa[j]);
                if (n - s < len || std::memcmp(old + s, t, static_cast<size_t>(len)) != 0) {
                    break;
                }
                int64_t sc = scored ? approx(s) : 0;
                if (sc > bestscore || (sc == bestscore && distance(s) < best)) {
                    best = distance(s);
                    bestscore = sc;
                    *pos = s;
                }
            }
        }
    }
    return len;
}

// A candidate alignment replaces the current one when, over the next
// kApproxSpan bytes, it agrees in more than kApproxMargin bytes beyond those
// the current one agrees in. The seed is the shortest exact run considered.
constexpr int64_t kApproxSeed = 6;
constexpr int64_t kApproxSpan = 128;
constexpr int64_t kApproxMargin = 32;

bool agrees_better(const uint8_t *old, int64_t oldsize, const uint8_t *t, int64_t tn,
                   int64_t candidate, int64_t current)
{
    int64_t span = std::min({kApproxSpan, tn, oldsize - candidate});
    int64_t with_candidate =
        static_cast<int64_t>(equal_bytes(old + candidate, t, static_cast<size_t>(span)));
    int64_t with_current = 0;
    if (current >= 0 && current < oldsize) {
        with_current = static_cast<int64_t>(
            equal_bytes(old + current, t, static_cast<size_t>(std::min(span, oldsize - current))));
    }
    return with_candidate > with_current + kApproxMargin;
}

// One control triple to be: x bytes of the new file from new_start made from
// the old bytes at old_start, then y extra bytes.
struct Segment {
    int64_t new_start, x, old_start, y;
};

// A run that reproduces few bytes costs a control triple (about five bytes
// once compressed) and breaks the runs of zeros around it; as extra bytes it
// usually costs less. Measured on releases of real programs: runs with under
// 16 equal bytes, or under 32 when at least a tenth of them differ, are
// cheaper as extra bytes; longer near-exact runs are not.
bool cheaper_as_extra(int64_t equal, int64_t length)
{
    return equal < 16 || (equal < 32 && equal * 10 < length * 9);
}

template <typename Idx>
void scan_differences(const Idx *sa, const uint8_t *old, int64_t oldsize, const uint8_t *nw,
                      int64_t newsize, std::vector<Segment> &segs)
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
        // continuing with the previous alignment: a longer exact run, or a
        // short one whose alignment agrees with the new bytes well beyond it
        // (moved code or data whose addresses and offsets changed here and
        // there has no long exact runs, but its true counterpart agrees in
        // most bytes).
        for (; scan < newsize; scan++) {
            len =
                longest_match(sa, old, oldsize, nw + scan, newsize - scan, &pos, scan + lastoffset);
            for (; scsc < scan + len; scsc++) {
                if (matches_at_offset(scsc)) {
                    oldscore++;
                }
            }
            if ((len == oldscore && len != 0) || len > oldscore + 8) {
                break;
            }
            if (len >= kApproxSeed && pos - scan != lastoffset &&
                agrees_better(old, oldsize, nw + scan, newsize - scan, pos, scan + lastoffset)) {
                break;
            }
            if (matches_at_offset(scan)) {
                oldscore--;
            }
        }
        if (len == oldscore && scan != newsize) {
            continue;
        }

        // Extend the previous match forward while at least half the bytes agree.
        int64_t lenf = 0;
        {
            int64_t s = 0, best = 0;
            for (int64_t i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
                if (old[lastpos + i] == nw[lastscan + i]) {
                    s++;
                }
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
                if (old[pos - i] == nw[scan - i]) {
                    s++;
                }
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
                if (nw[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i]) {
                    s++;
                }
                if (nw[scan - lenb + i] == old[pos - lenb + i]) {
                    s--;
                }
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }

        int64_t extra = (scan - lenb) - (lastscan + lenf);
        int64_t equal = static_cast<int64_t>(
            equal_bytes(nw + lastscan, old + lastpos, static_cast<size_t>(lenf)));
        if (!segs.empty() && cheaper_as_extra(equal, lenf)) {
            segs.back().y += lenf + extra;
        } else {
            segs.push_back({lastscan, lenf, lastpos, extra});
        }

        lastscan = scan - lenb;
        lastpos = pos - lenb;
        lastoffset = pos - scan;
    }
}

template <typename Idx, typename Sort>
bool find_segments(const uint8_t *old, int64_t oldsize, const uint8_t *nw, int64_t newsize,
                   std::vector<Segment> &segs, Sort sort)
{
    std::unique_ptr<Idx[]> sa(new Idx[static_cast<size_t>(oldsize) + 1]);
    if (oldsize > 0 && sort(old, sa.get(), static_cast<Idx>(oldsize)) != 0) {
        return false;
    }
    scan_differences(sa.get(), old, oldsize, nw, newsize, segs);
    return true;
}

} // namespace

int make_patch(const uint8_t *old_data, size_t old_size, const uint8_t *new_data, size_t new_size,
               std::vector<uint8_t> &patch)
{
    patch.clear();
    if (static_cast<uint64_t>(old_size) >= kFormatLimit ||
        static_cast<uint64_t>(new_size) >= kFormatLimit) {
        return -1;
    }
    try {
        std::vector<Segment> segs;
        bool ok;
        if (old_size < static_cast<size_t>(std::numeric_limits<saidx_t>::max())) {
            ok = find_segments<saidx_t>(old_data, static_cast<int64_t>(old_size), new_data,
                                        static_cast<int64_t>(new_size), segs, divsufsort);
        } else {
            ok = find_segments<saidx64_t>(old_data, static_cast<int64_t>(old_size), new_data,
                                          static_cast<int64_t>(new_size), segs, divsufsort64);
        }
        if (!ok) {
            return -1;
        }

        // Source moves beyond the signed 32-bit range take further triples
        // that only move.
        constexpr int64_t lo = std::numeric_limits<int32_t>::min();
        constexpr int64_t hi = std::numeric_limits<int32_t>::max();
        auto move_of = [&](size_t i) {
            return i + 1 < segs.size() ? segs[i + 1].old_start - (segs[i].old_start + segs[i].x)
                                       : 0;
        };
        uint64_t triples = 0, ld = 0, le = 0;
        for (size_t i = 0; i < segs.size(); i++) {
            int64_t z = move_of(i);
            for (triples++, z -= std::clamp(z, lo, hi); z != 0; z -= std::clamp(z, lo, hi)) {
                triples++;
            }
            ld += static_cast<uint64_t>(segs[i].x);
            le += static_cast<uint64_t>(segs[i].y);
        }
        uint64_t lc = triples * kPatchTripleSize;
        uint64_t total = kPatchHeaderSize + lc + ld + le;
        if (total >= kFormatLimit) {
            return -1;
        }
        patch.resize(static_cast<size_t>(total));
        uint8_t *p = patch.data();
        std::memcpy(p, kPatchMagic, sizeof kPatchMagic);
        write_be32(p + 8, static_cast<uint32_t>(old_size));
        write_be32(p + 12, crc32_bzip2(old_data, old_size));
        write_be32(p + 16, static_cast<uint32_t>(new_size));
        write_be32(p + 20, static_cast<uint32_t>(lc));
        write_be32(p + 24, static_cast<uint32_t>(ld));
        write_be32(p + 28, static_cast<uint32_t>(le));
        uint8_t *ctl = p + kPatchHeaderSize, *diff = ctl + lc, *extra = diff + ld;
        for (size_t i = 0; i < segs.size(); i++) {
            const Segment &s = segs[i];
            int64_t z = move_of(i);
            int64_t step = std::clamp(z, lo, hi);
            write_be32(ctl, static_cast<uint32_t>(s.x));
            write_be32(ctl + 4, static_cast<uint32_t>(s.y));
            write_be32(ctl + 8, static_cast<uint32_t>(static_cast<int32_t>(step)));
            ctl += kPatchTripleSize;
            for (z -= step; z != 0; z -= step) {
                step = std::clamp(z, lo, hi);
                write_be32(ctl, 0);
                write_be32(ctl + 4, 0);
                write_be32(ctl + 8, static_cast<uint32_t>(static_cast<int32_t>(step)));
                ctl += kPatchTripleSize;
            }
            const uint8_t *n = new_data + s.new_start, *o = old_data + s.old_start;
            for (int64_t k = 0; k < s.x; k++) {
                diff[k] = static_cast<uint8_t>(n[k] - o[k]);
            }
            diff += s.x;
            std::memcpy(extra, n + s.x, static_cast<size_t>(s.y));
            extra += s.y;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        patch = {};
        return -1;
    }
}

namespace
{

// The block boundaries of one compression: after the header and control
// block, within the diff and extra blocks whenever bzip2's own run-length
// stage would have produced `diff_piece` or `extra_piece` bytes since the
// last boundary, at the end of each block. Smaller blocks than bzip2's
// 900 kB keep its coding tables fitted to the code or data at hand; the
// run-length measure lets a block hold as many zeros as fit.
std::vector<uint64_t> block_cuts(const std::vector<uint8_t> &patch, uint64_t diff_start,
                                 uint64_t extra_start, uint64_t diff_piece, uint64_t extra_piece)
{
    std::vector<uint64_t> cuts;
    auto cut_block = [&](uint64_t from, uint64_t to, uint64_t piece) {
        const uint8_t *d = patch.data();
        uint64_t cost = 0;
        for (uint64_t i = from; i < to;) {
            uint64_t j = i + 1;
            while (j < to && d[j] == d[i] && j - i < 255) {
                j++;
            }
            cost += j - i < 4 ? j - i : 5;
            if (cost > piece && j < to) {
                cuts.push_back(j);
                cost = 0;
            }
            i = j;
        }
        if (to > from) {
            cuts.push_back(to);
        }
    };
    cut_block(0, diff_start, UINT64_MAX);
    cut_block(diff_start, extra_start, diff_piece);
    cut_block(extra_start, patch.size(), extra_piece);
    return cuts;
}

} // namespace

int compress_patch(const std::vector<uint8_t> &patch, std::vector<uint8_t> &compressed)
{
    compressed.clear();
    if (patch.size() < kPatchHeaderSize) {
        return -1;
    }
    uint64_t lc = read_be32(patch.data() + 20), ld = read_be32(patch.data() + 24);
    uint64_t diff_start = kPatchHeaderSize + lc, extra_start = diff_start + ld;
    if (extra_start > patch.size()) {
        return -1;
    }
    // Small blocks suit most patches; one block per section suits those whose
    // diff is nearly all zeros. Both are made, their blocks side by side on
    // every core, and the smaller kept.
    std::vector<uint8_t> other;
    try {
        std::vector<Bzip2CompressJob> jobs(2);
        jobs[0].block_ends = block_cuts(patch, diff_start, extra_start, 100000, 65536);
        jobs[1].block_ends = block_cuts(patch, diff_start, extra_start, UINT64_MAX, UINT64_MAX);
        std::vector<uint8_t> *outputs[2] = {&compressed, &other};
        for (int i = 0; i < 2; i++) {
            jobs[i].data = patch.data();
            jobs[i].size = patch.size();
            std::vector<uint8_t> *out = outputs[i];
            jobs[i].write = [out](const uint8_t *bytes, size_t count) {
                out->insert(out->end(), bytes, bytes + count);
                return true;
            };
        }
        if (!bzip2_compress_jobs(jobs, bzip2_thread_count())) {
            compressed = {};
            return -1;
        }
    } catch (const std::bad_alloc &) {
        compressed = {};
        return -1;
    }
    if (other.size() < compressed.size()) {
        compressed.swap(other);
    }
    return 0;
}
