// pil-host: loads the plug-in module "test" from a directory (by default the
// one the test plug-in installs to) the way the plug-in interface library does
// and prints every call it sees.
#include "pil_host.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Printed for an option this program does not know, an option left without its value, or a second
// directory.
const char *const usage =
    "usage: pil-host [--user-ptr HEX] [--interface-result N] [--module NAME] [plugin dir]\n";

// Accepts a number only if strtol used the whole text. Empty text leaves end at text, "12x" leaves
// end at "x", and both return false. The value is written even on failure, so callers must stop on
// false.
bool parse_long(const char *text, int base, long *value)
{
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number fail.
    errno = 0;
    char *end = nullptr;
    *value = std::strtol(text, &end, base);
    return errno == 0 && end != text && *end == '\0';
}

// Prints the calls recorded since index from and returns the index to continue at, so passing the
// result back in prints each call once.
size_t print_calls(const pil_host::host &h, size_t from)
{
    for (; from < h.calls.size(); ++from) {
        std::printf("  %s\n", pil_host::describe(h.calls[from]).c_str());
    }
    return from;
}

const char *text_or_null(const char *text)
{
    return text ? text : "(null)";
}

} // namespace

int main(int argc, char **argv)
{
    long user_ptr = 0x1f;
    long interface_result = 0;
    std::string module = "test";
    const char *dir = DEFAULT_PLUGIN_DIR;
    bool dir_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--user-ptr" && has_value) {
            if (!parse_long(argv[++i], 16, &user_ptr)) {
                std::fprintf(stderr, "pil-host: --user-ptr wants a hexadecimal number\n");
                return 1;
            }
        } else if (arg == "--interface-result" && has_value) {
            // A long can be wider than an int, so the range is checked here, before the cast that
            // stores the number in the host.
            if (!parse_long(argv[++i], 10, &interface_result) || interface_result < INT_MIN ||
                interface_result > INT_MAX) {
                std::fprintf(stderr, "pil-host: --interface-result wants an integer\n");
                return 1;
            }
        } else if (arg == "--module" && has_value) {
            module = argv[++i];
        } else if (!dir_given && !arg.starts_with("-")) {
            dir = argv[i];
            dir_given = true;
        } else {
            std::fputs(usage, stderr);
            return 1;
        }
    }
    pil_host::host h;
    h.add_interface_result = static_cast<int>(interface_result);
    std::string error;
    if (!pil_host::load(h, dir, module, &error)) {
        std::fprintf(stderr, "pil-host: %s\n", error.c_str());
        return 1;
    }
    std::printf("loaded module \"%s\" from %s through libltdl; calling %s_pil_plugin_init\n",
                module.c_str(), dir, module.c_str());
    int result = pil_host::init(h, reinterpret_cast<void *>(user_ptr));
    size_t seen = print_calls(h, 0);
    std::printf("entry point returned %d\n", result);

    // Set only if the plug-in called add_plugin. The value returned by the entry point is not
    // consulted, so the ops are tried even after an error.
    if (h.ops) {
        const pil_host::plugin_ops *ops = h.ops;
        int before = ops->debug_level_get();
        ops->debug_level_set(7);
        std::printf(
            "plugin ops: version \"%s\", licence \"%s\" (%s), debug level %d, set 7 -> %d\n",
            text_or_null(ops->version_text()), text_or_null(ops->licence_name()),
            text_or_null(ops->licence_address()), before, ops->debug_level_get());
    }
    // The close callback comes from add_interface; a plug-in that registered no interface skips
    // this step.
    if (h.close) {
        std::printf("closing the interface\n");
        int closed = pil_host::close_interface(h);
        seen = print_calls(h, seen);
        std::printf("interface close returned %d\n", closed);
    }
    // Must come before unload, because the release entry is code inside the module.
    pil_host::release(h);
    seen = print_calls(h, seen);
    pil_host::unload(h);
    std::printf("released and unloaded\n");

    // Still valid after unload, which leaves the list of calls alone. Exit status 2 tells this
    // case from the 1 used for bad arguments and failed loads.
    int unused = pil_host::unused_calls(h);
    if (unused) {
        std::fprintf(stderr, "pil-host: the plug-in called %d slot(s) this host does not offer\n",
                     unused);
        return 2;
    }
    return 0;
}
