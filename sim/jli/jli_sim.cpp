// Stand-in for the Java runtime's libjli: records the JLI_Launch call and
// returns a scripted status instead of starting a virtual machine.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

// The launcher library's entry point; its only export.
extern "C" __attribute__((visibility("default"))) int
JLI_Launch(int argc, char **argv, int jargc, const char *const *jargv, int appclassc,
           const char *const *appclassv, const char *fullversion, const char *dotversion,
           const char *pname, const char *lname, int javaargs, int cpwildcard, int javaw,
           int ergo_class);

namespace
{

const char *const args_file_variable = "JLI_SIM_ARGS_FILE";
const char *const status_variable = "JLI_SIM_STATUS";
// Returned when the double itself cannot do its job, so a test notices.
const int sim_failure = 125;

// C-style quoting keeps spaces, empty strings, newlines and every other byte
// visible and unambiguous, one value per line.
std::string quoted(const char *text)
{
    // An unquoted NULL sets a null pointer apart from both an empty string, written as "", and the
    // text NULL, which gets quotes.
    if (text == nullptr) {
        return "NULL";
    }
    std::string out = "\"";
    // Bytes are read as unsigned so that those above 0x7f, such as UTF-8 sequences, do not turn
    // negative and fall under the control character test. They are copied unchanged, while byte
    // 0x1b becomes \x1b.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        switch (*p) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (*p < 0x20 || *p == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", *p);
                out += hex;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out + "\"";
}

// snprintf rather than std::to_string: the latter would add a unique symbol
// to the exports of a library that should only export JLI_Launch.
std::string number(long value)
{
    // The longest 64-bit value, -9223372036854775808, takes 20 characters and a terminator, so 24
    // is enough.
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    return text;
}

// The count alone bounds the loop, so the array needs no null terminator. A null array gives one
// NULL line, while a count of zero gives no line.
void put_vector(std::string &out, const char *name, int count, const char *const *values)
{
    if (values == nullptr) {
        out += std::string(name) + "=NULL\n";
        return;
    }
    for (int i = 0; i < count; ++i) {
        out += std::string(name) + "[" + number(i) + "]=" + quoted(values[i]) + "\n";
    }
}

void put(std::string &out, const char *name, const std::string &value)
{
    out += std::string(name) + "=" + value + "\n";
}

// Asks the dynamic linker which file contains JLI_Launch, then resolves symbolic links, so the
// record names the library file that was really loaded. If the path cannot be resolved, the
// linker's own name for it is used.
std::string loaded_from()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&JLI_Launch), &info) == 0 || info.dli_fname == nullptr) {
        return "NULL";
    }
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) {
        return quoted(info.dli_fname);
    }
    return quoted(resolved);
}

// Replaces the file's previous content, so after several launches it holds only the last record.
bool write_file(const char *path, const std::string &text)
{
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        std::fprintf(stderr, "libjli double: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Output is buffered, so a write error may only show when fclose flushes. The errno of fwrite
    // is kept here because fclose can change it before the message is printed.
    int saved = errno;
    if (std::fclose(f) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "libjli double: cannot write %s: %s\n", path, std::strerror(saved));
    }
    return ok;
}

// An unset or empty variable means status 0. Otherwise the whole text must be a decimal int: "12x"
// is refused.
bool scripted_status(int *status)
{
    const char *text = std::getenv(status_variable);
    if (text == nullptr || *text == '\0') {
        *status = 0;
        return true;
    }
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    // Without the range test, a value such as 4294967296 would be cut to 0 by the cast where long
    // has 64 bits.
    if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) {
        std::fprintf(stderr, "libjli double: %s is not an integer: %s\n", status_variable, text);
        return false;
    }
    *status = static_cast<int>(value);
    return true;
}

} // namespace

// Builds the whole record in memory, writes it once, and then returns the scripted status. A bad
// status variable ends the call before anything is recorded.
extern "C" int JLI_Launch(int argc, char **argv, int jargc, const char *const *jargv, int appclassc,
                          const char *const *appclassv, const char *fullversion,
                          const char *dotversion, const char *pname, const char *lname,
                          int javaargs, int cpwildcard, int javaw, int ergo_class)
{
    int status = 0;
    if (!scripted_status(&status)) {
        return sim_failure;
    }

    std::string out;
    put(out, "library", loaded_from());
    put(out, "argc", number(argc));
    put_vector(out, "argv", argc, argv);
    // Shows whether the vector ends in a null pointer. This reads one element past the count, so a
    // non-null argv must have argc + 1 entries; the other two vectors are not read that way.
    if (argv != nullptr) {
        put(out, "argv[argc]", argv[argc] == nullptr ? "NULL" : quoted(argv[argc]));
    }
    put(out, "jargc", number(jargc));
    put_vector(out, "jargv", jargc, jargv);
    put(out, "appclassc", number(appclassc));
    put_vector(out, "appclassv", appclassc, appclassv);
    put(out, "fullversion", quoted(fullversion));
    put(out, "dotversion", quoted(dotversion));
    put(out, "pname", quoted(pname));
    put(out, "lname", quoted(lname));
    put(out, "javaargs", number(javaargs));
    put(out, "cpwildcard", number(cpwildcard));
    put(out, "javaw", number(javaw));
    put(out, "ergo_class", number(ergo_class));

    const char *path = std::getenv(args_file_variable);
    // With no file named, the arguments are dropped and the scripted status still counts. A failed
    // write overrides that status with 125.
    if (path != nullptr && *path != '\0' && !write_file(path, out)) {
        return sim_failure;
    }
    return status;
}
