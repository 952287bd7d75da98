#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Builds an UPDIFF10 patch that turns old_data into new_data when applied
// with apply_patch. The matching is a suffix-array search over the old bytes
// with approximate extension of every match, so a small code change that
// shifts addresses still yields mostly-zero diff bytes that compress well.
// Among equally long candidates the one whose following bytes agree most is
// taken, and runs that would cost more as diff bytes and a control triple
// than as extra bytes are folded into the extra block.
// Returns 0, or -1 when an input or the patch exceeds the format's 32-bit
// limits or memory runs out; on -1 `patch` is left empty.
int make_patch(const uint8_t *old_data, size_t old_size, const uint8_t *new_data, size_t new_size,
               std::vector<uint8_t> &patch);

// bzip2 (level 9) of a patch as an update stores it: one stream whose blocks
// end at the boundaries of the header and control block, the diff block and
// the extra block, and, when that comes out smaller, also every few hundred
// kilobytes within the diff and extra blocks, so each block gets coding
// tables fitted to its own bytes. 0 or -1.
int compress_patch(const std::vector<uint8_t> &patch, std::vector<uint8_t> &compressed);
