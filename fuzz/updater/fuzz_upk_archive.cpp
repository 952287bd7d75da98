// Opens arbitrary bytes as an update archive, reads every item in pieces,
// decompresses each one, locates the sections and extracts everything raw
// into a scratch directory.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "archive/reader.h"
#include "archive/update_archive.h"
#include "memory_file.h"

namespace
{

// The raw extraction writes relative to the current directory: it runs in a
// scratch directory that is emptied after every input and removed at exit.
char g_scratch[] = "/tmp/fuzz-upk-archive-XXXXXX";

const char *scratch_dir()
{
    static bool made = [] {
        if (!mkdtemp(g_scratch))
            abort();
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_scratch, ec);
        });
        return true;
    }();
    (void)made;
    return g_scratch;
}

void extract_all_in_scratch(const char *archive_path)
{
    int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd < 0 || chdir(scratch_dir()) != 0)
        abort();
    archive_extract_all(archive_path);
    if (fchdir(cwd) != 0)
        abort();
    close(cwd);
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(scratch_dir(), ec))
        std::filesystem::remove_all(entry.path(), ec);
}

FILE *sink()
{
    static FILE *null_stream = fopen("/dev/null", "wb");
    return null_stream;
}

int read_in_pieces(ArchiveFile *archive, const ArchiveItem *item, void *)
{
    char buffer[97];
    uint32_t offset = 0;
    for (int rounds = 0; rounds < 64; rounds++) {
        int got = archive_read_item(archive, item, offset, buffer, sizeof(buffer));
        if (got <= 0)
            break;
        offset += uint32_t(got);
    }
    archive_read_item(archive, item, uint32_t(item->length) + 1, buffer, sizeof(buffer));
    return 0;
}

int decompress(ArchiveFile *, const ArchiveItem *item, void *context)
{
    auto *archive = static_cast<UpdateArchive *>(context);
    archive->ExtractToStream(item->name, sink());
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MemoryFile input(data, size);
    if (!input.ok())
        return 0;

    int has_signatures = 0, has_blocks = 0;
    uint32_t signature_count = 0, blocks_offset = 0, block_count = 0;
    archive_read_layout_file(input.path(), &has_signatures, &signature_count, &has_blocks,
                             &blocks_offset, &block_count);

    ArchiveFile *archive = archive_open(input.path());
    if (!archive)
        return 0;
    archive_for_each_item(archive, read_in_pieces, nullptr);
    archive_find_item(archive, "updatev2.manifest");
    archive_close(archive);

    UpdateArchive update;
    if (update.Open(input.path()) == 0) {
        archive_for_each_item(update.Archive(), decompress, &update);
        update.Close();
    }

    extract_all_in_scratch(input.path());
    return 0;
}
