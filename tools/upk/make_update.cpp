/*
 * Builds an update archive from two directory trees. Both are scanned and compared path by path
 * into a Plan, and the costly work starts only when the plan holds no problem. Patches and
 * compressed whole files are then made in a scratch directory, one of the two is kept for each
 * changed file, and a manifest records the removals before the additions. The staged files bear
 * their item names, because the archive writer stores paths as given. The archive is created,
 * signed when keys were given, and moved into place last, so a failure before that leaves the
 * output path untouched.
 */
#include "bzip2_files.h"
#include "commands.h"
#include "file_io.h"
#include "item_paths.h"
#include "keys.h"
#include "patch_pool.h"
#include "progress.h"
#include "tree_scan.h"

#include "archive/product_info.h"
#include "archive/reader.h"
#include "archive/writer.h"
#include "bzip2/block_decompress.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Item name of the manifest; a new tree with an entry of this name is refused.
constexpr char kManifestName[] = "updatev2.manifest";
constexpr char kPrecompleteName[] = "precomplete";
// Scratch names that no item can have: an item name never holds "..".
constexpr char kPatchesDir[] = "..patches";
constexpr char kUnsignedName[] = "..unsigned.upk";
constexpr char kSignedName[] = "..signed.upk";
// The updater composes paths (with a ".oxa-backup" suffix) in 1024-byte buffers.
constexpr size_t kMaxPathLength = 1000;
// Above either, progress is shown.
constexpr size_t kProgressFiles = 100;
// 32u << 20 is 33554432 bytes, or 32 MiB.
constexpr uint64_t kProgressBytes = 32u << 20;
// The bits an item's mode carries; the others are the special bits.
constexpr mode_t kPermissionBits = 0777;
// 04000 set-user-ID, 02000 set-group-ID and 01000 sticky.
constexpr mode_t kSpecialBits = 07000;
// The archive header with its product information block, and one
// signature entry.
constexpr uint64_t kArchiveHeaderSize = 128;
// 72 bytes for each key, used to estimate the archive's size before it is written.
constexpr uint64_t kSignatureEntrySize = 8 + 64;

// The return value tells whether both files could be read; *same is the answer and counts only
// when that is true. The files are compared in blocks of 1 MiB up to the first difference, and a
// shorter block on one side is a difference too.
bool same_content(const std::string &a, const std::string &b, bool *same, std::string *error)
{
    FILE *fa = fopen(a.c_str(), "rb");
    FILE *fb = fopen(b.c_str(), "rb");
    bool ok = fa && fb;
    if (!ok) {
        *error = (fa ? b : a) + ": " + strerror(errno);
    }
    *same = true;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (ok && *same) {
        size_t na = fread(ba.data(), 1, ba.size(), fa);
        size_t nb = fread(bb.data(), 1, bb.size(), fb);
        if (ferror(fa) || ferror(fb)) {
            *error = a + ": read failed";
            ok = false;
        } else if (na != nb || memcmp(ba.data(), bb.data(), na) != 0) {
            *same = false;
        } else if (na == 0) {
            // Both files ended together with no difference found, so *same stays true.
            break;
        }
    }
    if (fa) {
        fclose(fa);
    }
    if (fb) {
        fclose(fb);
    }
    return ok;
}

// The updater can replace or remove a link only through the file it reaches.
bool resolves_to_file(const std::string &path)
{
    // stat follows links, so a dangling link fails here and a link to a directory is turned down
    // by the type test.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The paths inside the tree that a link passes through on its way to what
// it leads to, in order, the final one included; a hop outside the tree ends
// the list.
std::vector<std::string> link_hops(const std::string &root, const std::string &path)
{
    std::vector<std::string> hops;
    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    if (ec) {
        return hops;
    }
    // The walk starts below the canonical root because each step resolves the directory it arrives
    // in, and lexically_relative compares nothing but the text of the two paths.
    fs::path current = real_root / path;
    // The kernel's own limit on links followed in one lookup.
    for (int i = 0; i < 40 && fs::is_symlink(fs::symlink_status(current, ec)); i++) {
        fs::path target = fs::read_symlink(current, ec);
        if (ec) {
            break;
        }
        // For a link a/l with the target ../b/f this gives b/f below the root. An absolute target
        // replaces the left side altogether, as operator/ of std::filesystem defines it.
        fs::path next = (current.parent_path() / target).lexically_normal();
        // Resolve the directories on the way, keep the last component as named.
        fs::path dir = fs::weakly_canonical(next.parent_path(), ec);
        if (ec) {
            break;
        }
        current = dir / next.filename();
        fs::path relative = current.lexically_relative(real_root);
        // A place outside the root comes out with ".." in front, such as "../other/f".
        if (relative.empty() || *relative.begin() == "..") {
            break;
        }
        hops.push_back(relative.string());
    }
    return hops;
}

// Adds the manifest's own limits to those of an item path. The manifest has one instruction to a
// line and its paths in double quotes, so a quote or a line break in a name would end the field or
// the line early.
std::string manifest_problem(const std::string &path)
{
    std::string problem = item_path_problem(path);
    if (!problem.empty()) {
        return problem;
    }
    if (path.find_first_of("\"\r\n") != std::string::npos) {
        return "the name holds a double quote or a line break, which a manifest cannot carry";
    }
    if (path.size() > kMaxPathLength) {
        return "the path is longer than " + std::to_string(kMaxPathLength) + " bytes";
    }
    return {};
}

// Nothing is escaped here, which is why manifest_problem refuses a path with a double quote in it.
std::string quote_field(const std::string &path)
{
    return "\"" + path + "\"";
}

// At least four octal digits, so that special bits show: 04755 gives "4755" and 0644 gives "0644".
std::string mode_text(mode_t mode)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// At least one of the three bits must be set, since names[0] is read without a test; the callers
// make sure of it. 01000 gives "the sticky bit", 06000 "the set-user-ID and set-group-ID bits",
// and 07000 puts a comma after the first name.
std::string special_bits_text(mode_t bits)
{
    std::vector<std::string> names;
    if (bits & S_ISUID) {
        names.push_back("set-user-ID");
    }
    if (bits & S_ISGID) {
        names.push_back("set-group-ID");
    }
    if (bits & S_ISVTX) {
        names.push_back("sticky");
    }
    std::string text = "the " + names[0];
    for (size_t i = 1; i < names.size(); i++) {
        text += (i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text + (names.size() > 1 ? " bits" : " bit");
}

// Why --dereference cannot take the link as a file, or "" when it can.
std::string dereference_problem(const std::string &root, const std::string &path)
{
    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    fs::path target = fs::canonical(fs::path(root) / path, ec);
    // canonical needs every part of the path to exist, so a dangling link or a loop of links ends
    // here.
    if (ec) {
        return "it leads nowhere";
    }
    // Only the final target is judged: a link that passes outside the tree on its way and ends
    // inside it is accepted.
    fs::path relative = target.lexically_relative(real_root);
    if (relative.empty() || *relative.begin() == "..") {
        return "it leads outside the tree";
    }
    struct stat st;
    if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return "it does not lead to a regular file";
    }
    return {};
}

// With --dereference, each link of the new tree that the update would
// have to create or change, and that leads to a file inside the tree,
// becomes that file.
void dereference_links(const std::string &to, const Tree &old_tree, Tree *new_tree)
{
    // Entries are changed in place and keep their keys, so the iteration is not disturbed.
    for (auto &[path, entry] : *new_tree) {
        if (entry.kind != Kind::Link) {
            continue;
        }
        auto o = old_tree.find(path);
        if (o != old_tree.end() && o->second.kind == Kind::Link &&
            o->second.target == entry.target) {
            // The update has nothing to do for a link that is the same in both trees, so it stays
            // a link.
            continue;
        }
        struct stat st;
        // A link that cannot be taken as a file stays a link, and plan_update then refuses it with
        // the reason. stat follows the link, so the values copied below are those of the target.
        if (!dereference_problem(to, path).empty() || stat((to + "/" + path).c_str(), &st) != 0) {
            continue;
        }
        entry.kind = Kind::File;
        // The target's special bits are kept here, so that plan_special_bits treats this entry
        // like any other regular file.
        entry.mode = st.st_mode & 07777;
        entry.size = static_cast<uint64_t>(st.st_size);
        entry.device = st.st_dev;
        entry.inode = st.st_ino;
        entry.links = st.st_nlink;
        // The entry now has the device and inode of its target; this mark keeps warn_hard_links
        // from reporting the two as hard links.
        entry.dereferenced = true;
    }
}

// What plan_update decides and the later steps carry out, with paths relative to the trees. A
// complete update puts each file it ships into added and leaves changed empty. no_patch and
// keep_by_patch hold only paths that are also in changed, and no path is in both.
struct Plan {
    // Links go first: a link whose target is removed later still resolves.
    std::vector<std::string> removed_links;
    std::vector<std::string> removed_files;
    // In path order, a parent before its children; whoever prints or writes the removals walks it
    // backwards.
    std::vector<std::string> removed_dirs;
    std::vector<std::string> added;   // new content, as a whole file
    std::vector<std::string> changed; // a patch is tried first
    // Changed files shipped whole: a patch would keep special bits of the
    // old file that the new one lacks.
    std::set<std::string> no_patch;
    // Changed files patched whatever the size: only a patch keeps their
    // special bits, which an added file loses.
    std::set<std::string> keep_by_patch;
    std::vector<std::string> warnings;
    // One entry here is enough for plan_update to return false and stop the run.
    std::vector<std::string> problems; // what the update cannot carry
    // Set when a new or changed link is among the problems, so that the failure message can point
    // to --dereference.
    bool link_problems = false;
    // The uncompressed new sizes of the files shipped, which decide together with their number
    // whether progress is shown.
    uint64_t bytes = 0;
};

// How a regular file of the new tree fares with special bits, which an
// added file loses and a patched file keeps from the installed one.
void plan_special_bits(const std::string &path, const Entry *oe, const Entry &ne, bool complete,
                       bool same, Plan *plan)
{
    mode_t wanted = ne.mode & kSpecialBits;
    bool old_file = oe && oe->kind == Kind::File;
    // 0 without an old regular file, as there are then no installed bits to keep or lose.
    mode_t had = old_file ? oe->mode & kSpecialBits : 0;
    bool perms_same = old_file && (oe->mode & kPermissionBits) == (ne.mode & kPermissionBits);
    // The file is added whole, so only its permission bits arrive: a wanted 04755 is installed as
    // 0755 and gets a warning. A file without special bits needs nothing here.
    if (complete || !old_file) {
        if (wanted) {
            plan->warnings.push_back(path + ": mode " + mode_text(ne.mode) +
                                     ": an update cannot carry " + special_bits_text(wanted) +
                                     "; the file is installed with mode " +
                                     mode_text(ne.mode & kPermissionBits));
        }
        return;
    }
    // Content and permissions agree, so special bits are all that can differ. The caller does not
    // ship such a file, so this branch has to put it into changed itself when a bit must go.
    if (same && perms_same) {
        if (wanted == had) {
            return;
        }
        // From 02755 to 04755, had & ~wanted is 02000 and the file is shipped whole to lose it;
        // wanted & ~had is 04000, which the warning below reports. From 0755 to 04755 there is
        // only the warning.
        if (had & ~wanted) {
            // Added anew, the file loses the bits it should no longer have.
            plan->changed.push_back(path);
            plan->no_patch.insert(path);
            plan->bytes += ne.size;
        }
        if (wanted & ~had) {
            plan->warnings.push_back(path + ": mode " + mode_text(ne.mode) + " (was " +
                                     mode_text(oe->mode) + "): an update cannot set " +
                                     special_bits_text(wanted & ~had) +
                                     (had & ~wanted ? "" : "; nothing is shipped for this change"));
        }
        return;
    }
    // Content or permissions differ, so the caller ships the file in any case and just the way is
    // chosen here. From 06755 to 04755 the 02000 has to go, which rules out a patch; with 04755 on
    // both sides a patch is required.
    if (had & ~wanted) {
        plan->no_patch.insert(path);
    } else if (wanted && perms_same) {
        plan->keep_by_patch.insert(path);
    }
    // The special bits the installed file will have afterwards: none when it is added anew,
    // otherwise those it had. From 04755 to 06755 kept is 04000, so the warning names 02000 and
    // gives the final mode as 4755.
    mode_t kept = (had & ~wanted) || !perms_same ? 0 : had;
    if (wanted & ~kept) {
        plan->warnings.push_back(path + ": mode " + mode_text(ne.mode) +
                                 ": an update cannot carry " + special_bits_text(wanted & ~kept) +
                                 "; the file is installed with mode " +
                                 mode_text((ne.mode & kPermissionBits) | kept));
    }
}

// Sorts each path of either tree into the plan: refused, left alone, removed, added or changed. A
// refusal goes on to the next path, so that one run lists all problems. When this returns false
// the messages to show are in plan->problems; *error serves the checks made on the way.
bool plan_update(const std::string &from, const std::string &to, const Tree &old_tree,
                 const Tree &new_tree, bool complete, bool dereference, Plan *plan,
                 std::string *error)
{
    auto refuse = [&](const std::string &path, const std::string &why) {
        plan->problems.push_back(path + ": " + why);
    };
    // The union of both trees in sorted order, so that a directory comes before what it holds.
    // removed_dirs relies on this.
    std::set<std::string> paths;
    for (const auto &[p, e] : old_tree) {
        paths.insert(p);
    }
    for (const auto &[p, e] : new_tree) {
        paths.insert(p);
    }

    std::vector<std::string> replaced_links;
    for (const std::string &path : paths) {
        auto o = old_tree.find(path);
        auto n = new_tree.find(path);
        const Entry *oe = o == old_tree.end() ? nullptr : &o->second;
        const Entry *ne = n == new_tree.end() ? nullptr : &n->second;
        if (complete && path == kPrecompleteName && ne && ne->kind == Kind::File) {
            continue; // replaced by the one this update writes
        }
        if (path == kManifestName && ne) {
            refuse(path, "the update's own manifest has this name");
            continue;
        }
        if (oe && oe->kind == Kind::Other) {
            refuse(from + "/" + path, "special files cannot be updated");
            continue;
        }
        if (ne && ne->kind == Kind::Other) {
            refuse(to + "/" + path, "special files cannot be updated");
            continue;
        }

        // Links of the new tree are settled completely in this branch; below it, ne is null, a
        // directory or a regular file.
        if (ne && ne->kind == Kind::Link) {
            if (oe && oe->kind == Kind::Link && oe->target == ne->target) {
                continue;
            }
            std::string why = "an update cannot create or change a symbolic link";
            if (dereference) {
                why += ", and --dereference cannot take this one as a file: " +
                       dereference_problem(to, path);
            }
            refuse(to + "/" + path, why);
            plan->link_problems = true;
            continue;
        }
        if (complete && oe && oe->kind == Kind::Link) {
            refuse(from + "/" + path,
                   "a complete update leaves symbolic links alone (it may remove their "
                   "targets first); this change needs a partial update");
            continue;
        }
        if (oe && oe->kind == Kind::Link && !resolves_to_file(from + "/" + path)) {
            refuse(from + "/" + path,
                   "an update can remove or replace only a symbolic link that leads to "
                   "a regular file");
            continue;
        }

        // Each path comes from at least one tree, so oe is not null when ne is.
        if (!ne) {
            std::string problem = manifest_problem(path);
            if (!problem.empty()) {
                refuse(from + "/" + path, problem);
                continue;
            }
            if (oe->kind == Kind::Directory) {
                plan->removed_dirs.push_back(path);
            } else if (oe->kind == Kind::Link) {
                plan->removed_links.push_back(path);
            } else {
                plan->removed_files.push_back(path);
            }
            continue;
        }

        std::string problem = manifest_problem(path);
        if (ne->kind == Kind::Directory) {
            // The old file or link stands where the directory has to be, so it is removed
            // explicitly; the manifest lists removals before additions.
            if (oe && (oe->kind == Kind::File || oe->kind == Kind::Link)) {
                if (!problem.empty()) {
                    refuse(from + "/" + path, problem);
                    continue;
                }
                (oe->kind == Kind::Link ? plan->removed_links : plan->removed_files)
                    .push_back(path);
            }
            if (oe && oe->kind == Kind::Directory) {
                if (oe->mode != ne->mode) {
                    plan->warnings.push_back(path + "/: directory permissions are not updated");
                }
                continue;
            }
            // A new directory appears with the files added inside it; one
            // that holds only empty directories does not appear either.
            bool has_files = false;
            std::string prefix = path + "/";
            // The slash in the prefix keeps siblings out: for "lib" the walk covers "lib/a" and
            // stops before "lib2". It relies on the tree being ordered by path, which puts
            // everything below one directory side by side.
            for (auto it = new_tree.lower_bound(prefix);
                 !has_files && it != new_tree.end() && it->first.rfind(prefix, 0) == 0; ++it) {
                has_files = it->second.kind == Kind::File;
            }
            if (!has_files) {
                plan->warnings.push_back(path + "/: a directory without files cannot be created "
                                                "by an update; left out");
            } else if (ne->mode != 0755) {
                plan->warnings.push_back(path + "/: new directories are created with mode 0755");
            }
            continue;
        }

        // A regular file in the new tree.
        if (!problem.empty()) {
            refuse(to + "/" + path, problem);
            continue;
        }
        if (oe && oe->kind == Kind::Directory) {
            refuse(path, "a directory that becomes a file cannot be updated in one step");
            continue;
        }
        if (!oe) {
            plan_special_bits(path, oe, *ne, complete, false, plan);
            plan->bytes += ne->size;
            plan->added.push_back(path);
            continue;
        }
        if (oe->kind == Kind::Link) {
            // Whether this link still resolves when the file is written depends on all the
            // removals, which are known only after the loop.
            replaced_links.push_back(path);
        }
        bool same = false;
        // The contents are read only when kind, permissions and size agree. A difference in any of
        // these already means that the file is shipped, and same stays false.
        if (oe->kind == Kind::File &&
            (oe->mode & kPermissionBits) == (ne->mode & kPermissionBits) && oe->size == ne->size &&
            !same_content(from + "/" + path, to + "/" + path, &same, error)) {
            plan->problems.push_back(*error);
            continue;
        }
        plan_special_bits(path, oe, *ne, complete, same, plan);
        // A complete update adds even unchanged files; a partial one skips a file when same is
        // true, apart from what plan_special_bits has put into changed.
        if (complete) {
            plan->bytes += ne->size;
            plan->added.push_back(path);
        } else if (!same) {
            plan->bytes += ne->size;
            plan->changed.push_back(path);
        }
    }
    std::sort(plan->changed.begin(), plan->changed.end());

    // The file that replaces a link is written where the link stands only
    // while the link still leads somewhere; not when its target, or a link
    // on the way to it, goes first.
    std::set<std::string> removed(plan->removed_files.begin(), plan->removed_files.end());
    std::set<std::string> removed_links(plan->removed_links.begin(), plan->removed_links.end());
    removed.insert(removed_links.begin(), removed_links.end());
    for (const std::string &path : replaced_links) {
        for (const std::string &hop : link_hops(from, path)) {
            if (removed.count(hop)) {
                refuse(from + "/" + path,
                       "the symbolic link's target " + hop + " is removed by the same update");
                break;
            }
        }
    }
    // A removed link must still lead to its file when its turn comes, so it
    // goes before every removed link that it passes through.
    std::map<std::string, size_t> removed_on_the_way;
    // Say a leads to b, b to the file f, and all three are removed. The hops of a are b and f, of
    // which b is a removed link, so a counts 1; the only hop of b is f, so b counts 0. The higher
    // count goes first: a, then b.
    for (const std::string &path : plan->removed_links) {
        size_t n = 0;
        for (const std::string &hop : link_hops(from, path)) {
            n += removed_links.count(hop);
        }
        removed_on_the_way[path] = n;
    }
    std::stable_sort(plan->removed_links.begin(), plan->removed_links.end(),
                     [&](const std::string &a, const std::string &b) {
                         // operator[] inserts nothing during the sort, since the loop above has
                         // made an entry for each of these links. Links with equal counts stay in
                         // path order.
                         return removed_on_the_way[a] > removed_on_the_way[b];
                     });

    // Whatever the build reads must be readable now, not after the work.
    for (const std::vector<std::string> *list : {&plan->added, &plan->changed}) {
        for (const std::string &path : *list) {
            if (!check_readable(to + "/" + path, error)) {
                plan->problems.push_back(*error);
            }
            const Entry *oe = old_tree.count(path) ? &old_tree.at(path) : nullptr;
            // The old file matters only as the base of a patch, so neither an added file nor one
            // that replaces a link needs it to be readable.
            if (list == &plan->changed && oe && oe->kind == Kind::File &&
                !check_readable(from + "/" + path, error)) {
                plan->problems.push_back(*error);
            }
        }
    }
    return plan->problems.empty();
}

// Names of one file under several paths of the new tree, when the update
// ships any of them: it installs them as separate files.
void warn_hard_links(const Tree &new_tree, const Plan &plan)
{
    std::set<std::string> shipped(plan.added.begin(), plan.added.end());
    shipped.insert(plan.changed.begin(), plan.changed.end());
    // An inode number is unique only within one file system, so the device is part of the key.
    std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> groups;
    for (const auto &[path, entry] : new_tree) {
        if (entry.kind == Kind::File && !entry.dereferenced && entry.links > 1) {
            groups[{entry.device, entry.inode}].push_back(path);
        }
    }
    for (const auto &[id, names] : groups) {
        // A group can have a single name although its link count is above 1, when the other names
        // lie outside the tree or were left out of the scan. Groups of which nothing is shipped
        // stay as they are installed and need no warning.
        if (names.size() < 2 || std::none_of(names.begin(), names.end(), [&](const std::string &n) {
                return shipped.count(n) > 0;
            })) {
            continue;
        }
        std::string list = names[0];
        for (size_t i = 1; i < names.size(); i++) {
            list += ", " + names[i];
        }
        warn(list + ": hard links to one file; the update installs them as separate files");
    }
}

// Item names in use, with every directory prefix, so that a patch item's
// file does not collide with a file or a directory of the staging tree.
class ItemNames
{
  public:
    // "a/b/c" reserves "a/b/c", "a" and "a/b".
    void add(const std::string &name)
    {
        names_.insert(name);
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            names_.insert(name.substr(0, slash));
        }
    }
    // With "f.patch" and "f.patch.1" in use this gives "f.patch.2". The result is reserved at
    // once, so a later call cannot return it again. Names that must stay free have to be added
    // before the first call.
    std::string unique(const std::string &base)
    {
        std::string name = base;
        for (int i = 1; names_.count(name); i++) {
            name = base + "." + std::to_string(i);
        }
        add(name);
        return name;
    }

  private:
    std::set<std::string> names_;
};

// Creates the directories of an item below the scratch directory, never the
// scratch directory itself: once a signal has removed it, nothing comes back.
bool make_item_parent(const std::string &root, const std::string &item)
{
    // Parents come first: "a/b/f" makes "a", then "a/b". EEXIST is no failure, because items share
    // directories.
    for (size_t slash = item.find('/'); slash != std::string::npos;
         slash = item.find('/', slash + 1)) {
        std::string dir = root + "/" + item.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// A file that cannot be measured gets the largest size, so a patch whose size is unknown loses
// against the whole file.
uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

struct Options {
    std::string from, to, out;
    bool complete = false, plan_only = false, dereference = false;
    std::vector<std::string> excludes, key_files;
    // 0 means that --threads was not given; bzip2_thread_count() then decides.
    unsigned threads = 0;
    std::string channel, version;
};

// The options, or a usage error (kUsageStatus) with its message printed.
int read_options(const CommandLine &cl, Options *o)
{
    const std::string *from = cl.value("--from");
    const std::string *to = cl.value("--to");
    const std::string *out = cl.value("--out");
    o->plan_only = cl.has_flag("--plan");
    // --out may be left out only with --plan, which writes no archive.
    if (!from || !to || (!out && !o->plan_only)) {
        return usage_fail("make-update needs --from OLD_DIR, --to NEW_DIR and --out UPDATE.upk");
    }
    o->from = *from;
    o->to = *to;
    o->out = out ? *out : "";
    o->complete = cl.has_flag("--complete");
    o->dereference = cl.has_flag("--dereference");
    std::string error;
    if (!product_info_options(cl, &o->channel, &o->version, false, &error)) {
        return usage_fail(error);
    }
    if (auto it = cl.values.find("--key"); it != cl.values.end()) {
        o->key_files = it->second;
    }
    if (auto it = cl.values.find("--exclude"); it != cl.values.end()) {
        for (std::string pattern : it->second) {
            // Patterns are brought to the form of paths in the tree: "./share/doc/" becomes
            // "share/doc". A lone "/" is kept by the size test, while "./" ends up empty and is
            // refused.
            while (pattern.rfind("./", 0) == 0) {
                pattern.erase(0, 2);
            }
            while (pattern.size() > 1 && pattern.back() == '/') {
                pattern.pop_back();
            }
            if (pattern.empty()) {
                return usage_fail("--exclude needs a pattern");
            }
            o->excludes.push_back(pattern);
        }
    }
    if (const std::string *threads = cl.value("--threads")) {
        char *end = nullptr;
        unsigned long n = strtoul(threads->c_str(), &end, 10);
        // *end refuses trailing text such as "4x". strtoul turns "-1" and a number that is too
        // large into ULONG_MAX, which the upper limit refuses.
        if (threads->empty() || *end || n < 1 || n > 1024) {
            return usage_fail("--threads takes a number from 1 to 1024");
        }
        o->threads = static_cast<unsigned>(n);
    }
    return 0;
}

// The output can be written: not a directory, in a directory that takes a
// new file. False with the name given and the system's reason.
bool check_output(const std::string &out, std::string *error)
{
    struct stat st;
    // A missing output is fine, and an existing regular file may be replaced later.
    if (stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = out + ": " + strerror(EISDIR);
        return false;
    }
    // A plain file name has no parent part; its directory is the current one.
    std::string dir = fs::path(out).parent_path().string();
    if (dir.empty()) {
        dir = ".";
    }
    // An unnamed file leaves nothing behind, even when the run is killed.
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    // These two are the answers of a file system or kernel without unnamed files, and only they
    // lead to the named probe below. Any other reason, such as EACCES, would stop the real output
    // as well.
    if (errno != EOPNOTSUPP && errno != EISDIR) {
        *error = out + ": cannot be written: " + strerror(errno);
        return false;
    }
    std::string probe = dir + "/.upk-XXXXXX";
    // mkstemp replaces the XXXXXX in the string itself, so probe then holds the name to unlink.
    fd = mkstemp(probe.data());
    if (fd < 0) {
        *error = out + ": cannot be written: " + strerror(errno);
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

// Compares text only, so both paths should be resolved beforehand. For the directory /t, /t/a
// gives "a" and is inside, /u gives "../u" and is not; /t itself gives "." and counts as inside.
bool is_inside(const fs::path &path, const fs::path &dir)
{
    fs::path relative = path.lexically_relative(dir);
    return !relative.empty() && *relative.begin() != "..";
}

// Where the scratch directory goes: beside the output, but never inside a
// tree being read, so that a run killed outright leaves nothing a later run
// would pack; then the temporary directory.
std::vector<std::string> scratch_places(const Options &o)
{
    std::error_code ec;
    std::vector<fs::path> trees;
    for (const std::string &t : {o.from, o.to}) {
        // A tree that cannot be resolved is passed over here; the scan has already read both by
        // this point.
        fs::path real = fs::canonical(t, ec);
        if (!ec) {
            trees.push_back(real);
        }
    }
    // Climbs out of whichever tree holds the place. With the trees /a/new/old and /a/new, the
    // place /a/new/old moves to /a/new and then to /a. Each move goes upwards, so the loop ends. A
    // tree that is the root directory is ignored, because nothing lies outside it.
    auto outside_trees = [&](fs::path place) {
        for (bool moved = true; moved;) {
            moved = false;
            for (const fs::path &tree : trees) {
                if (is_inside(place, tree) && tree.has_parent_path() && tree != tree.root_path()) {
                    place = tree.parent_path();
                    moved = true;
                }
            }
        }
        return place.string();
    };
    std::vector<std::string> places = {outside_trees(resolved_path(o.out).parent_path())};
    // An empty TMPDIR counts as unset.
    const char *tmp = getenv("TMPDIR");
    std::string temp = outside_trees(fs::path(tmp && *tmp ? tmp : "/tmp"));
    // The same place is not tried twice.
    if (temp != places[0]) {
        places.push_back(temp);
    }
    return places;
}

// What the library writers print goes here instead of to standard error,
// since it names scratch files.
class StderrCapture
{
  public:
    StderrCapture()
    {
        // Text still in the buffer belongs to the old target, so it is flushed before the
        // descriptor is switched. The descriptor belongs to the whole process: what other threads
        // print while this object lives is diverted too.
        fflush(stderr);
        memory_ = memfd_create("upk-messages", MFD_CLOEXEC);
        saved_ = dup(STDERR_FILENO);
        // Without a saved copy standard error could not be put back, so it is redirected only when
        // both descriptors exist.
        if (memory_ >= 0 && saved_ >= 0) {
            dup2(memory_, STDERR_FILENO);
        }
    }
    ~StderrCapture()
    {
        // Flushed first, so that buffered text goes into the memory file and not to the restored
        // standard error.
        fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
        // Closing the last descriptor discards the text; nobody reads it.
        if (memory_ >= 0) {
            close(memory_);
        }
    }
    // A copy would restore and close the same descriptors a second time.
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

  private:
    int memory_ = -1, saved_ = -1;
};

// A failed compression job, told without its scratch path: the reason is
// the one the job gives, about its source file, its output in the scratch
// directory, or neither (the compressor itself).
std::string compress_failure(const CompressJob &job, const std::string &what,
                             const std::string &scratch_parent)
{
    // An error about a file starts with its path. The + 2 skips the ": " after it, and std::min
    // keeps substr within the string when nothing follows, since a start beyond the end throws.
    if (job.error.rfind(job.out, 0) == 0) {
        return what + ": cannot be compressed into the scratch directory in " + scratch_parent +
               ": " + job.error.substr(std::min(job.error.size(), job.out.size() + 2));
    }
    // Every string starts with an empty one, so a job with data from memory must be kept out of
    // this test; its error would otherwise lose the name in `what`.
    if (!job.source.empty() && job.error.rfind(job.source, 0) == 0) {
        return job.error;
    }
    return what + ": " + job.error;
}

// Prints what the build would do, in the manifest's order for the removals. The sizes are
// uncompressed: whether a patch is smaller than the compressed file is known only after both have
// been made.
void print_plan(const Options &o, const Tree &old_tree, const Tree &new_tree, const Plan &plan)
{
    std::set<std::string> touched(plan.added.begin(), plan.added.end());
    touched.insert(plan.changed.begin(), plan.changed.end());
    printf("%s update from %s to %s\n", o.complete ? "complete" : "partial", o.from.c_str(),
           o.to.c_str());
    uint64_t add_bytes = 0, change_bytes = 0;
    size_t adds = 0, changes = 0;
    for (const std::string &path : touched) {
        const Entry &ne = new_tree.at(path);
        auto o_it = old_tree.find(path);
        // The same conditions by which run_make_update chooses the files to patch; the two must be
        // changed together, or the printed plan no longer matches the build.
        bool patchable = !o.complete && o_it != old_tree.end() && o_it->second.kind == Kind::File &&
                         (o_it->second.mode & kPermissionBits) == (ne.mode & kPermissionBits) &&
                         !plan.no_patch.count(path);
        if (patchable) {
            printf("change %12llu -> %llu  %s\n",
                   static_cast<unsigned long long>(o_it->second.size),
                   static_cast<unsigned long long>(ne.size), path.c_str());
            change_bytes += ne.size;
            changes++;
        } else {
            printf("add    %12llu  %s\n", static_cast<unsigned long long>(ne.size), path.c_str());
            add_bytes += ne.size;
            adds++;
        }
    }
    for (const std::vector<std::string> *list : {&plan.removed_links, &plan.removed_files}) {
        for (const std::string &path : *list) {
            const Entry &oe = old_tree.at(path);
            if (oe.kind == Kind::Link) {
                printf("remove %12s  %s -> %s\n", "link", path.c_str(), oe.target.c_str());
            } else {
                printf("remove %12llu  %s\n", static_cast<unsigned long long>(oe.size),
                       path.c_str());
            }
        }
    }
    // Backwards through path order, so that "a/b" is printed before "a".
    for (auto it = plan.removed_dirs.rbegin(); it != plan.removed_dirs.rend(); ++it) {
        printf("rmdir  %12s  %s/\n", "", it->c_str());
    }
    printf("%zu to add (%llu bytes), %zu to change (%llu bytes, patched where the patch is "
           "smaller), %zu to remove%s\n",
           adds, static_cast<unsigned long long>(add_bytes), changes,
           static_cast<unsigned long long>(change_bytes),
           plan.removed_links.size() + plan.removed_files.size() + plan.removed_dirs.size(),
           o.complete ? ", and the precomplete file" : "");
}

} // namespace

// Runs from the options to the finished archive and returns the exit status. Keys, output and
// trees are checked before anything is staged, and --plan leaves before the scratch directory
// exists. From there on each early return removes the scratch directory through its destructor.
int run_make_update(const CommandLine &cl)
{
    Options o;
    if (int rv = read_options(cl, &o)) {
        return rv;
    }
    std::string error;
    SigningKeys keys;
    if (!keys.Load(o.key_files, &error)) {
        return fail(error);
    }
    if (!o.plan_only && !check_output(o.out, &error)) {
        return fail(error);
    }

    Tree old_tree, new_tree;
    ScanOptions scan;
    scan.excludes = o.excludes;
    // The resolved form lets the scan recognise the output inside one of the trees, however its
    // path was written.
    if (!o.out.empty()) {
        scan.skip = resolved_path(o.out).string();
    }
    std::vector<std::string> leftovers;
    if (!scan_tree(o.from, scan, &old_tree, &leftovers, &error) ||
        !scan_tree(o.to, scan, &new_tree, &leftovers, &error)) {
        return fail(error);
    }
    for (const std::string &l : leftovers) {
        warn(l + ": left by an interrupted upk run; not packed (remove it)");
    }
    // Has to happen before planning, so that plan_update already sees these links as regular
    // files.
    if (o.dereference) {
        dereference_links(o.to, old_tree, &new_tree);
    }
    Plan plan;
    if (!plan_update(o.from, o.to, old_tree, new_tree, o.complete, o.dereference, &plan, &error)) {
        for (const std::string &p : plan.problems) {
            fprintf(stderr, "upk: %s\n", p.c_str());
        }
        return fail(std::to_string(plan.problems.size()) +
                    (plan.problems.size() == 1 ? " entry" : " entries") +
                    " cannot be carried by an update; nothing is written" +
                    (plan.link_problems ? " (--dereference ships a link to a file inside the "
                                          "tree as that file; --exclude PATTERN leaves paths out)"
                                        : ""));
    }
    for (const std::string &w : plan.warnings) {
        warn(w);
    }
    warn_hard_links(new_tree, plan);
    // Only a partial update can be empty; a complete one has at least its precomplete file to add.
    if (!o.complete && plan.added.empty() && plan.changed.empty() && plan.removed_links.empty() &&
        plan.removed_files.empty() && plan.removed_dirs.empty()) {
        return fail("the trees hold the same files; there is nothing to update");
    }
    if (o.plan_only) {
        print_plan(o, old_tree, new_tree, plan);
        return 0;
    }
    if (o.channel.empty()) {
        warn(o.out + " carries no product information (no --channel and --version): `upk check` "
                     "and a product information check refuse it");
    }

    // Comes before the patch and compression work, whose threads must inherit the blocked signals,
    // and before the first scratch directory that a signal would have to remove.
    remove_on_signal();
    std::vector<std::string> places = scratch_places(o);
    std::unique_ptr<ScratchDir> staging;
    // places has at least one entry, so staging is set after the loop. Assigning the next
    // ScratchDir destroys the failed one before it.
    for (const std::string &place : places) {
        staging = std::make_unique<ScratchDir>(place);
        if (staging->ok()) {
            break;
        }
    }
    if (!staging->ok()) {
        return fail("cannot create a scratch directory in " + places[0] + ": " +
                    strerror(staging->error()));
    }
    // Messages name this parent, because the scratch directory itself is gone by the time they are
    // read.
    const std::string scratch_parent = fs::path(staging->path()).parent_path().string();
    auto staged = [&](const std::string &item) { return staging->path() + "/" + item; };

    // All planned names are reserved before the first patch name is chosen: if "f.patch" is itself
    // shipped, the patch for "f" becomes "f.patch.1".
    ItemNames names;
    names.add(kManifestName);
    if (o.complete) {
        names.add(kPrecompleteName);
    }
    for (const std::string &p : plan.added) {
        names.add(p);
    }
    for (const std::string &p : plan.changed) {
        names.add(p);
    }
    // Added and changed files together in path order, which is also their order in the manifest
    // and the archive.
    std::set<std::string> touched(plan.added.begin(), plan.added.end());
    touched.insert(plan.changed.begin(), plan.changed.end());

    // Patches of every changed file whose mode a patch keeps.
    std::vector<PatchTask> tasks;
    std::map<std::string, size_t> task_of;
    uint64_t patch_bytes = 0, compress_bytes = 0;
    for (const std::string &path : plan.changed) {
        // at() finds both entries, since plan_update puts a path into changed only when both trees
        // have it.
        const Entry &ne = new_tree.at(path);
        const Entry &oe = old_tree.at(path);
        if (oe.kind != Kind::File || (oe.mode & kPermissionBits) != (ne.mode & kPermissionBits) ||
            plan.no_patch.count(path)) {
            continue;
        }
        // The index also names the patch file, such as "..patches/0", so no directories are needed
        // there and no two patches collide. An index stays valid while the vector grows, which a
        // pointer would not.
        task_of[path] = tasks.size();
        PatchTask task;
        task.old_path = o.from + "/" + path;
        task.new_path = o.to + "/" + path;
        task.out = staged(std::string(kPatchesDir) + "/" + std::to_string(tasks.size()));
        task.old_size = oe.size;
        task.new_size = ne.size;
        // Progress counts bytes of input. A file that goes from 10 to 12 bytes counts 22 for its
        // patch and another 12 for compressing it whole, 34 together.
        patch_bytes += oe.size + ne.size;
        tasks.push_back(task);
    }
    for (const std::string &path : touched) {
        compress_bytes += new_tree.at(path).size;
    }
    Progress progress(patch_bytes + compress_bytes,
                      touched.size() > kProgressFiles || plan.bytes > kProgressBytes);

    if (!tasks.empty()) {
        if (mkdir(staged(kPatchesDir).c_str(), 0700) != 0) {
            return fail("cannot write in the scratch directory in " + scratch_parent + ": " +
                        strerror(errno));
        }
        progress.SetPhase("making patches");
        unsigned threads = o.threads ? o.threads : bzip2_thread_count();
        // The memory budget limits the patches made at once in addition to the thread count.
        if (!make_patches(tasks, threads, patch_memory_budget(),
                          [&](uint64_t bytes) { progress.Add(bytes); })) {
            for (const PatchTask &t : tasks) {
                if (t.error.empty()) {
                    continue;
                }
                // An error about the scratch file is retold with the name of the file being
                // patched; the + 2 skips the ": " after the path.
                if (t.error.rfind(t.out, 0) == 0) {
                    return fail(t.new_path +
                                ": cannot write its patch into the scratch directory in " +
                                scratch_parent + ": " + t.error.substr(t.out.size() + 2));
                }
                return fail(t.error);
            }
        }
    }

    std::string precomplete;
    if (o.complete) {
        // What the next complete update removes before it adds its files.
        std::vector<std::string> dirs;
        for (const auto &[path, entry] : new_tree) {
            // The precomplete file does not list itself.
            if (path == kPrecompleteName) {
                continue;
            }
            // Links are left out, as a complete update leaves them alone. Unchanged files are
            // listed too, since the list describes the whole new tree.
            if (entry.kind == Kind::File) {
                precomplete += "remove " + quote_field(path) + "\n";
            } else if (entry.kind == Kind::Directory) {
                dirs.push_back(path);
            }
        }
        // Backwards through path order, so a directory comes after its subdirectories.
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
            precomplete += "rmdir " + quote_field(*it + "/") + "\n";
        }
    }

    // Every item in one batch: each changed file is compressed whole too, to
    // be weighed against its patch.
    std::vector<CompressJob> jobs;
    std::vector<std::string> job_names;
    for (const std::string &path : touched) {
        // The staged file lies under the item's full path, so its directories must exist before
        // the compressor opens it.
        if (!make_item_parent(staging->path(), path)) {
            return fail("cannot write in the scratch directory in " + scratch_parent + ": " +
                        strerror(errno));
        }
        CompressJob job;
        job.source = o.to + "/" + path;
        job.out = staged(path);
        jobs.push_back(job);
        job_names.push_back(o.to + "/" + path);
    }
    if (o.complete) {
        CompressJob job;
        // The job points into precomplete, so that string must not change before bzip2_jobs
        // returns.
        job.data = reinterpret_cast<const uint8_t *>(precomplete.data());
        job.size = precomplete.size();
        job.out = staged(kPrecompleteName);
        jobs.push_back(job);
        job_names.push_back(kPrecompleteName);
    }
    progress.SetPhase("compressing");
    bool compressed = bzip2_jobs(jobs, [&](uint64_t bytes) { progress.Add(bytes); });
    if (!compressed) {
        // The first job with an error gives the message; the general one below is for a failure
        // that no job explains.
        for (size_t i = 0; i < jobs.size(); i++) {
            if (!jobs[i].error.empty()) {
                return fail(compress_failure(jobs[i], job_names[i], scratch_parent));
            }
        }
        return fail("compression failed");
    }

    // Removals come before additions, and links before the files they may lead to, because a link
    // can be removed only while it still resolves.
    std::string manifest =
        std::string("type ") + quote_field(o.complete ? "complete" : "partial") + "\n";
    for (const std::string &p : plan.removed_links) {
        manifest += "remove " + quote_field(p) + "\n";
    }
    for (const std::string &p : plan.removed_files) {
        manifest += "remove " + quote_field(p) + "\n";
    }
    // Deepest first: a directory goes after everything inside it.
    for (auto it = plan.removed_dirs.rbegin(); it != plan.removed_dirs.rend(); ++it) {
        manifest += "rmdir " + quote_field(*it + "/") + "\n";
    }

    // The manifest is the first item although its text is finished last, when it is known which
    // files became patches.
    std::vector<std::string> items = {kManifestName};
    size_t patched = 0;
    for (const std::string &path : touched) {
        mode_t mode = new_tree.at(path).mode & kPermissionBits;
        bool use_patch = false;
        std::string patch_item;
        auto task = task_of.find(path);
        // A task can end without a patch and without an error. The compressed whole file then
        // serves instead, with a warning when special bits depended on the patch.
        if (task != task_of.end() && tasks[task->second].made) {
            const std::string &patch_file = tasks[task->second].out;
            patch_item = names.unique(path + ".patch");
            // Both files are measured as they would be stored: a patch of 900 bytes beats a
            // compressed file of 1000, and on a tie the whole file is used. A path in
            // keep_by_patch takes the patch whatever its size.
            use_patch =
                plan.keep_by_patch.count(path) || file_size(patch_file) < file_size(staged(path));
            if (use_patch) {
                // The rename gives the patch its item name, because the writer takes the name from
                // the path.
                if (!make_item_parent(staging->path(), patch_item) ||
                    rename(patch_file.c_str(), staged(patch_item).c_str()) != 0) {
                    return fail("cannot write in the scratch directory in " + scratch_parent +
                                ": " + strerror(errno));
                }
                // Whichever of the two is not used is deleted at once, which frees room for the
                // archive.
                unlink(staged(path).c_str());
            } else {
                unlink(patch_file.c_str());
            }
        } else if (plan.keep_by_patch.count(path)) {
            warn(path + ": no patch can be made for it; added whole, the file loses its "
                        "special mode bits");
        }
        if (use_patch) {
            manifest += "patch " + quote_field(patch_item) + " " + quote_field(path) + "\n";
            items.push_back(patch_item);
            patched++;
        } else {
            // The item carries the mode of the staged file.
            chmod(staged(path).c_str(), mode);
            manifest += "add " + quote_field(path) + "\n";
            items.push_back(path);
        }
    }
    if (o.complete) {
        chmod(staged(kPrecompleteName).c_str(), 0644);
        manifest += std::string("add ") + quote_field(kPrecompleteName) + "\n";
        items.push_back(kPrecompleteName);
    }
    // The manifest needs a batch of its own, since its text depends on the sizes that the first
    // batch produced.
    std::vector<CompressJob> manifest_job(1);
    manifest_job[0].data = reinterpret_cast<const uint8_t *>(manifest.data());
    manifest_job[0].size = manifest.size();
    manifest_job[0].out = staged(kManifestName);
    if (!bzip2_jobs(manifest_job)) {
        return fail(compress_failure(manifest_job[0], "the manifest", scratch_parent));
    }
    // Sets the mode of the manifest item explicitly, whatever the umask gave the staged file.
    chmod(staged(kManifestName).c_str(), 0644);

    // Worked out before writing, so that an update that is too large stops with its size in the
    // message. Two keys add 2 * 72 = 144 bytes; an item "a/b" adds its stored file,
    // kIndexEntryFixedSize and 4 bytes for the name.
    uint64_t archive_size = kArchiveHeaderSize + 4 + keys.size() * kSignatureEntrySize;
    for (const std::string &i : items) {
        archive_size += file_size(staged(i)) + kIndexEntryFixedSize + i.size() + 1;
    }
    if (archive_size > kMaxArchiveSize) {
        return fail(o.out + ": the update would take " + std::to_string(archive_size) +
                    " bytes; an archive holds at most " + std::to_string(kMaxArchiveSize) +
                    " bytes (500 MiB)");
    }

    // The writer stores the paths as given, so it runs inside the staging tree.
    progress.Note("writing " + o.out + " (" + std::to_string(items.size()) + " items, " +
                  std::to_string(archive_size) + " bytes)");
    std::string unsigned_path = staged(kUnsignedName);
    // The output path may be relative to the current directory, so the way back is kept as an open
    // descriptor. The working directory belongs to the whole process: nothing else may use a
    // relative path until fchdir.
    int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd < 0 || chdir(staging->path().c_str()) != 0) {
        return fail("cannot enter the scratch directory in " + scratch_parent + ": " +
                    strerror(errno));
    }
    // These pointers lead into the strings of items, which must stay unchanged until
    // archive_create returns.
    std::vector<const char *> item_names;
    for (const std::string &i : items) {
        item_names.push_back(i.c_str());
    }
    ProductInfo info{o.channel.data(), o.version.data()};
    int rv;
    {
        // The inner block ends the diversion before any message below is printed.
        StderrCapture quiet;
        rv = archive_create(unsigned_path.c_str(), item_names.data(),
                            static_cast<int>(item_names.size()), &info);
    }
    // A failed return counts as a failed write, because a relative output path would from then on
    // point into the scratch directory.
    if (fchdir(cwd) != 0) {
        rv = -1;
    }
    close(cwd);
    if (rv != 0) {
        // The writer's own messages were discarded, so the reason is worked out from the state of
        // the file system.
        return fail("cannot write " + o.out + " in the scratch directory in " + scratch_parent +
                    ": " + write_failure_reason(scratch_parent));
    }
    // The items are in the archive now; their room goes to the signed copy.
    for (const std::string &i : items) {
        unlink(staged(i).c_str());
    }

    std::string final_path = unsigned_path;
    if (keys.size() > 0) {
        progress.Note("signing " + o.out + " with " + std::to_string(keys.size()) +
                      (keys.size() == 1 ? " key" : " keys"));
        std::string reason;
        final_path = staged(kSignedName);
        if (archive_sign(unsigned_path.c_str(), final_path.c_str(), keys.data(), keys.size(),
                         &reason) != 0) {
            // A reason that names a scratch file would show the user a path that is about to
            // vanish, so a general one takes its place.
            if (reason.find(staging->path()) != std::string::npos) {
                reason = write_failure_reason(scratch_parent);
            }
            return fail("cannot sign " + o.out + ": " + reason);
        }
        // Only the signed copy is needed from here on.
        unlink(unsigned_path.c_str());
    }
    // The first step that changes the output path itself; everything before it worked on scratch
    // files.
    if (!move_into_place(final_path, o.out, &error)) {
        return fail(error);
    }

    if (keys.size() == 0) {
        warn(o.out + " is not signed; the updater applies only signed updates (upk sign)");
    }
    // touched holds every file shipped from the new tree, so subtracting the patched ones leaves
    // those added whole: 10 touched with 4 patched prints 6 added. The precomplete file is not
    // counted.
    printf("%s: %s update, %zu added, %zu patched, %zu removed\n", o.out.c_str(),
           o.complete ? "complete" : "partial", touched.size() - patched, patched,
           plan.removed_links.size() + plan.removed_files.size() + plan.removed_dirs.size());
    return 0;
}
