#pragma once

// How the updater's functions report, as an int:
//  - zero (OK) is success;
//  - a positive value is one of the status codes below. It travels unchanged
//    from the step that failed to the end of the run, into the log and into
//    the status file ("failed: N"), so the values never change;
//  - a negative value is -1, the raw result of a system call, given only by
//    the few helpers that say so (ensure_remove, ensure_remove_recursive,
//    the last chmod of ensure_copy: CHMOD_ERROR) and by the archive
//    library (reader, writer, signatures, product information), whose
//    callers turn it into a status code where it matters. A -1 that reaches
//    the end of a run is reported like any other status ("failed: -1").
// A function that gives a bool gives true for success; one that gives a
// pointer gives null for failure. Each failure is logged where it is found,
// saying what failed and why: in the update log, or, for the archive writer
// and the signature code, which also serve upk, on standard error or in the
// reason they hand back. Only the window's ini reader is silent: its failure
// means no more than no window.

// archive/FORMAT.md, section 5, lists the codes with the formats they guard.

// Success.
inline constexpr int OK = 0;
// The permission mode of a copied file could not be set at the end of the copy.
inline constexpr int CHMOD_ERROR = -1;
// The CRC of an installed file differs from the CRC that its patch expects.
inline constexpr int CRC_ERROR = 4;
// Manifest error: no keyword, unknown keyword, missing or invalid path field.
inline constexpr int PARSE_ERROR = 5;
// Read failure: archive or item unreadable, manifest not read, status not
// read, a file not opened or read, a symbolic link not read or created.
inline constexpr int READ_ERROR = 6;
// Write failure: a file or directory not created, written, moved or removed,
// a directory not writable, a backup not deleted.
inline constexpr int WRITE_ERROR = 7;
// Out of memory while reading the window's ini file.
inline constexpr int UI_MEMORY_ERROR = 10;
// Out of memory for the archive's buffers.
inline constexpr int ARCHIVE_MEMORY_ERROR = 11;
// Out of memory for a patch's blocks.
inline constexpr int PATCH_MEMORY_ERROR = 12;
// Out of memory for a copy buffer or an installed file's contents.
inline constexpr int FILE_MEMORY_ERROR = 13;
// Out of memory while quoting a path during an "rmrfdir" expansion.
inline constexpr int QUOTE_MEMORY_ERROR = 14;
// Product information check: no archive is open.
inline constexpr int NO_ARCHIVE_ERROR = 20;
// Product information check: no readable product information block.
inline constexpr int NO_PRODUCT_INFO_ERROR = 21;
// Product information check: the archive's channel is not accepted.
inline constexpr int CHANNEL_MISMATCH_ERROR = 22;
// Product information check: the archive's version is older than the installed one.
inline constexpr int VERSION_DOWNGRADE_ERROR = 23;
// The installation directory cannot be derived from the apply-to directory.
inline constexpr int INSTALL_DIR_ERROR = 34;
// Decompression failure.
inline constexpr int DECOMPRESS_ERROR = 39;
// Empty action list; archive item of length 0.
inline constexpr int EMPTY_ERROR = 40;
// Invalid patch file.
inline constexpr int INVALID_PATCH_ERROR = 41;
// Unexpected kind of file, an installed file of the wrong size for its patch,
// a failed directory walk.
inline constexpr int UNEXPECTED_FILE_ERROR = 42;
// Another updater holds the installation: this run changed nothing.
inline constexpr int INSTALLATION_BUSY_ERROR = 43;
// The staging directory holds no complete background update: nothing is swapped.
inline constexpr int STAGING_INCOMPLETE_ERROR = 44;
