/*
 * Turns the argument vector into a call of one command. A static table gives each verb its
 * handler, its options and flags, and the number of arguments it takes. main finds the row,
 * answers requests for help, sorts the remaining arguments into a CommandLine by that row and
 * returns what the handler returns. A handler therefore sees only option names from its own row
 * and an argument count within its limits; checking the values themselves is left to it.
 */
#include "commands.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace
{

constexpr char kVersion[] = "upk 1.1 (UPK1 archives, UPDIFF10 patches, Ed25519ph signatures)";

// One verb. The lookup, the usage text, the help and the parser all read this row, so a new verb
// needs nothing else in main. The rows are initialised by position, so the order of the fields
// must match them.
struct Command {
    const char *name;
    int (*run)(const CommandLine &);
    // Options taking a value, and flags.
    std::set<std::string> options;
    // A name listed here is accepted only without a value: "--plan" passes, "--plan=1" is an
    // unknown option.
    std::set<std::string> flags;
    // Both limits are inclusive; SIZE_MAX as the maximum means that there is no upper limit.
    size_t min_positional, max_positional;
    const char *synopsis; // after "upk "
    const char *help;     // what `upk VERB --help` adds
};

// The usage text lists the commands in this order. Names must be distinct, because the lookup runs
// to the end and would keep the last of two equal ones. Options are written with their dashes,
// since the parser looks them up as typed.
const Command kCommands[] = {
    {"create",
     run_create,
     {"--channel", "--version", "-C"},
     {},
     2,
     SIZE_MAX,
     "create OUT --channel ID --version V [-C DIR] FILE...",
     "Stores the files (directories recursively, sorted) as items of a new archive,\n"
     "each unchanged under its path as given (relative to DIR with -C), with the\n"
     "product information block (channel up to 63, version up to 31 characters).\n"
     "The archive is unsigned; see upk sign.\n"},
    {"list",
     run_list,
     {},
     {},
     1,
     1,
     "list ARCHIVE",
     "Prints the mode, the stored length and the name of every item, in file order.\n"},
    {"info",
     run_info,
     {},
     {},
     1,
     1,
     "info ARCHIVE",
     "Prints the layout, whether and by how many keys the archive is signed, the\n"
     "additional blocks, the product information and the number of items.\n"},
    {"manifest",
     run_manifest,
     {},
     {},
     1,
     1,
     "manifest ARCHIVE",
     "Prints the update's manifest (the item \"updatev2.manifest\", or \"update.manifest\"),\n"
     "decompressed.\n"},
    {"extract",
     run_extract,
     {},
     {"--decompress"},
     1,
     2,
     "extract ARCHIVE [DIR] [--decompress]",
     "Writes every item under its name below DIR (default: the current directory),\n"
     "raw as stored, or bzip2-decompressed with --decompress. An entry already at an\n"
     "item's name is replaced, never followed: a symbolic link there is removed, and\n"
     "a link in the way of an item's directory stops the extraction.\n"},
    {"refresh",
     run_refresh,
     {"--channel", "--version"},
     {},
     1,
     1,
     "refresh ARCHIVE --channel ID --version V",
     "Replaces the product information of an unsigned archive in place.\n"},
    {"check",
     run_check,
     {"--channels", "--installed"},
     {},
     1,
     1,
     "check ARCHIVE --channels LIST --installed V",
     "The product information check: prints its code and meaning. Exit status 0 when\n"
     "the archive is accepted (code 0), 1 otherwise. LIST is a comma-separated list of\n"
     "accepted channels (none: any channel).\n"},
    {"check-tree",
     run_check_tree,
     {},
     {},
     2,
     2,
     "check-tree ARCHIVE DIR",
     "Tells whether the update applies to the installation in DIR: every file a patch\n"
     "changes is there with the size and CRC the patch expects, and nothing stands in\n"
     "the way of what it adds or removes. Exit status 0 when it applies, 1 otherwise.\n"},
    {"keygen",
     run_keygen,
     {},
     {},
     2,
     2,
     "keygen SECRET PUBLIC",
     "Makes a new Ed25519 key pair: the secret key file (mode 0600) and the public key\n"
     "file, neither of which may exist yet. Prints the public key and its fingerprint.\n"},
    {"sign",
     run_sign,
     {"--key"},
     {},
     2,
     2,
     "sign --key SECRET [--key SECRET...] IN OUT",
     "Writes a copy of the unsigned archive IN to OUT with one signature entry per key\n"
     "(at most 8 different keys). Warns about a secret key file other users can read.\n"},
    {"verify",
     run_verify,
     {"--keys"},
     {},
     1,
     1,
     "verify --keys PUBLIC_KEYS [--keys PUBLIC_KEYS...] ARCHIVE",
     "Succeeds when one signature verifies against one of the public keys, and names\n"
     "that key by its fingerprint and file.\n"},
    {"diff",
     run_diff,
     {},
     {},
     3,
     3,
     "diff OLD NEW PATCH",
     "Writes an UPDIFF10 binary patch that turns OLD into NEW (uncompressed).\n"},
    {"patch",
     run_patch,
     {},
     {},
     3,
     3,
     "patch OLD PATCH NEW",
     "Applies an UPDIFF10 patch (as upk diff writes it) to OLD, after checking OLD's\n"
     "size and CRC against the patch, and writes NEW with OLD's mode.\n"},
    {"make-update",
     run_make_update,
     {"--from", "--to", "--out", "--channel", "--version", "--key", "--exclude", "--threads"},
     {"--complete", "--plan", "--dereference"},
     0,
     0,
     "make-update --from OLD_DIR --to NEW_DIR --out UPDATE.upk [--complete]\n"
     "                  [--channel ID --version V] [--key SECRET...] [--exclude PATTERN...]\n"
     "                  [--dereference] [--threads N] [--plan]",
     "Builds the update that turns the installation OLD_DIR into NEW_DIR: a patch for\n"
     "each changed file where it is smaller than the compressed file, the file whole\n"
     "otherwise, removals of what is gone. --complete adds every file whole and writes\n"
     "the precomplete file. Everything is checked before the work starts, and every\n"
     "entry the update cannot carry is listed at once.\n"
     "\n"
     "  --channel ID --version V  the product information (without them the archive\n"
     "                            carries none, and a product check refuses it)\n"
     "  --key SECRET              sign with this key (repeatable, up to 8)\n"
     "  --exclude PATTERN         leave out what matches, in both trees (repeatable);\n"
     "                            a glob without '/' matches any entry's name ('*.pyc'),\n"
     "                            one with '/' its path below the tree ('share/doc/*');\n"
     "                            a directory goes with everything in it\n"
     "  --dereference             ship a symbolic link that the update would have to\n"
     "                            create or change, and that leads to a regular file\n"
     "                            inside NEW_DIR, as a copy of that file\n"
     "  --threads N               make at most N patches at a time (default: the cores\n"
     "                            this process may use); compression always uses those\n"
     "                            cores, so taskset bounds the whole run\n"
     "  --plan                    print what would be added, changed and removed, with\n"
     "                            sizes, and stop (--out is not needed)\n"},
};

// The caller picks the stream: standard output when help was asked for, standard error after a
// mistake.
void print_usage(FILE *out)
{
    fputs("Usage: upk COMMAND [ARGUMENTS]\n\n", out);
    for (const Command &c : kCommands) {
        fprintf(out, "  upk %s\n", c.synopsis);
    }
    fputs("\n  upk COMMAND --help   what a command does, and its options\n"
          "  upk --version\n"
          "\nExit status: 0 on success, 1 on a failure, 2 on a usage error.\n",
          out);
}

// With a known command only its synopsis is shown, with a null one the whole command list. Returns
// kUsageStatus, so that main can end with the call itself.
int usage_error(const Command *command, const std::string &message)
{
    fprintf(stderr, "upk: %s\n", message.c_str());
    if (command) {
        fprintf(stderr, "Usage: upk %s\nRun 'upk %s --help' for more.\n", command->synopsis,
                command->name);
    } else {
        print_usage(stderr);
    }
    return kUsageStatus;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        return usage_error(nullptr, "no command given");
    }
    std::string name = argv[1];
    // "upk help sign" takes the verb from the next argument, so the lookup finds "sign" and the
    // help loop prints its text. Without a verb the general usage is a success, status 0.
    if (name == "--help" || name == "-h" || name == "help") {
        if (argc > 2) {
            name = argv[2];
        } else {
            print_usage(stdout);
            return 0;
        }
    } else if (name == "--version") {
        printf("%s\n", kVersion);
        return 0;
    }
    const Command *command = nullptr;
    for (const Command &c : kCommands) {
        if (name == c.name) {
            command = &c;
        }
    }
    if (!command) {
        return usage_error(nullptr, "unknown command: " + name);
    }
    // Help is looked for before any parsing, so "upk sign --help" works without the arguments that
    // sign requires. The scan starts at 1 to catch "help" in front of the verb and stops at "--",
    // after which "--help" is an ordinary argument.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0 ||
            (i == 1 && strcmp(argv[i], "help") == 0)) {
            printf("Usage: upk %s\n\n%s", command->synopsis, command->help);
            return 0;
        }
    }

    CommandLine cl;
    bool options_done = false;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        // The first "--" is dropped and ends the options; a later one is kept as a positional
        // argument. A lone "-" is positional too, because an option needs more than one character.
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            std::string option = arg, inline_value;
            bool has_inline = false;
            // Only the long form takes an inline value, split at the first '=': "--key=a=b" gives
            // the option "--key" and the value "a=b". "-C=dir" is not split and so ends up as an
            // unknown option.
            size_t eq = arg.find('=');
            if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
                option = arg.substr(0, eq);
                inline_value = arg.substr(eq + 1);
                has_inline = true;
            }
            if (command->flags.count(option) && !has_inline) {
                cl.flags.push_back(option);
            } else if (command->options.count(option)) {
                // The next argument is the value whatever it looks like, even when it starts with
                // a dash. This test keeps the ++i below within argv.
                if (!has_inline && i + 1 >= argc) {
                    return usage_error(command, option + " needs a value");
                }
                // Values are collected in the order given, so "--key a --key b" keeps both.
                cl.values[option].push_back(has_inline ? inline_value : argv[++i]);
            } else {
                return usage_error(command, "unknown option for " + name + ": " + arg);
            }
        } else {
            cl.positional.push_back(arg);
        }
    }
    // Counted once the options and their values are out of the way: "extract A --decompress" has
    // one positional argument.
    if (cl.positional.size() < command->min_positional ||
        cl.positional.size() > command->max_positional) {
        return usage_error(command, "wrong number of arguments for " + name);
    }
    return command->run(cl);
}
