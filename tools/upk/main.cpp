#include "commands.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace
{

constexpr char kUsage[] =
    "Usage: upk COMMAND [ARGUMENTS]\n"
    "\n"
    "Archives:\n"
    "  upk create OUT --channel ID --version V [-C DIR] FILE...\n"
    "  upk list ARCHIVE\n"
    "  upk info ARCHIVE\n"
    "  upk extract ARCHIVE [DIR] [--decompress]\n"
    "  upk refresh ARCHIVE --channel ID --version V\n"
    "  upk check ARCHIVE --channels LIST --installed V\n"
    "Signatures:\n"
    "  upk keygen SECRET PUBLIC\n"
    "  upk sign --key SECRET [--key SECRET...] IN OUT\n"
    "  upk verify --keys PUBLIC_KEYS [--keys PUBLIC_KEYS...] ARCHIVE\n"
    "Patches and updates:\n"
    "  upk diff OLD NEW PATCH\n"
    "  upk make-update --from OLD_DIR --to NEW_DIR --out UPDATE.upk [--complete]\n"
    "                  [--channel ID --version V] [--key SECRET...]\n";

struct Command {
    const char *name;
    int (*run)(const CommandLine &);
    // Options taking a value, and flags.
    std::set<std::string> options;
    std::set<std::string> flags;
    size_t min_positional, max_positional;
};

const Command kCommands[] = {
    {"create", run_create, {"--channel", "--version", "-C"}, {}, 2, SIZE_MAX},
    {"list", run_list, {}, {}, 1, 1},
    {"info", run_info, {}, {}, 1, 1},
    {"extract", run_extract, {}, {"--decompress"}, 1, 2},
    {"refresh", run_refresh, {"--channel", "--version"}, {}, 1, 1},
    {"check", run_check, {"--channels", "--installed"}, {}, 1, 1},
    {"keygen", run_keygen, {}, {}, 2, 2},
    {"sign", run_sign, {"--key"}, {}, 2, 2},
    {"verify", run_verify, {"--keys"}, {}, 1, 1},
    {"diff", run_diff, {}, {}, 3, 3},
    {"make-update",
     run_make_update,
     {"--from", "--to", "--out", "--channel", "--version", "--key"},
     {"--complete"},
     0,
     0},
};

int usage_error(const std::string &message)
{
    fprintf(stderr, "upk: %s\n%s", message.c_str(), kUsage);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage_error("no command given");
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        fputs(kUsage, stdout);
        return 0;
    }
    const Command *command = nullptr;
    for (const Command &c : kCommands)
        if (name == c.name)
            command = &c;
    if (!command)
        return usage_error("unknown command: " + name);

    CommandLine cl;
    bool options_done = false;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            std::string option = arg, inline_value;
            bool has_inline = false;
            size_t eq = arg.find('=');
            if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
                option = arg.substr(0, eq);
                inline_value = arg.substr(eq + 1);
                has_inline = true;
            }
            if (command->flags.count(option) && !has_inline) {
                cl.flags.push_back(option);
            } else if (command->options.count(option)) {
                if (!has_inline && i + 1 >= argc)
                    return usage_error(option + " needs a value");
                cl.values[option].push_back(has_inline ? inline_value : argv[++i]);
            } else {
                return usage_error("unknown option for " + name + ": " + arg);
            }
        } else {
            cl.positional.push_back(arg);
        }
    }
    if (cl.positional.size() < command->min_positional ||
        cl.positional.size() > command->max_positional)
        return usage_error("wrong number of arguments for " + name);
    return command->run(cl);
}
