#pragma once

class UpdateArchive;

// Opens the archive into `archive` only when it is in the signed layout and
// one of its signatures verifies against a key of the key file. The check
// and every later read go through the same open file, so the archive cannot
// be exchanged in between. OK, READ_ERROR (logged with the reason) or
// ARCHIVE_MEMORY_ERROR.
int OpenTrustedArchive(UpdateArchive *archive, const char *archive_path, const char *keys_path);
