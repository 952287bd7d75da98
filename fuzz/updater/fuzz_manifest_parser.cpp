// Parses arbitrary manifest text into actions inside an empty scratch
// directory, then throws the queue away. Nothing is prepared or executed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "action_queue.h"
#include "manifest.h"
#include "update_state.h"

namespace
{

// An empty directory as the apply-to directory, so that "precomplete" and
// "rmrfdir" see nothing of the machine they run on. Parsing creates nothing
// in it, so it can go again at exit.
struct ScratchDirectory {
    char path[32] = "/tmp/fuzz-manifest-XXXXXX";
    bool entered = mkdtemp(path) && chdir(path) == 0;
    ~ScratchDirectory()
    {
        if (entered && chdir("/") == 0) {
            rmdir(path);
        }
    }
};

bool enter_scratch_directory()
{
    static ScratchDirectory scratch;
    return scratch.entered;
}

// An "rmrfdir" with an absolute or parent root would walk the machine's own
// files (each such walk stops at its first entry, but may be slow to get there).
bool walks_outside(const uint8_t *data, size_t size)
{
    if (!memmem(data, size, "rmrfdir", 7)) {
        return false;
    }
    if (memmem(data, size, "..", 2)) {
        return true;
    }
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '/' && (data[i - 1] == '"' || data[i - 1] == ' ' || data[i - 1] == '\t')) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!enter_scratch_directory()) {
        return 0;
    }
    if (walks_outside(data, size)) {
        return 0;
    }
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (!text) {
        return 0;
    }
    std::memcpy(text, data, size);
    text[size] = '\0';
    {
        UpdateState run;
        ActionQueue queue(&run);
        ParseManifest(text, &queue);
    }
    std::free(text);
    return 0;
}
