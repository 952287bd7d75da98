#include "bzip2_files.h"
#include "commands.h"
#include "file_io.h"
#include "item_paths.h"

#include "archive/product_info.h"
#include "archive/writer.h"
#include "patch/make_patch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

constexpr char kManifestName[] = "updatev2.manifest";
constexpr char kPrecompleteName[] = "precomplete";
// The updater composes paths (with a ".oxa-backup" suffix) in 1024-byte buffers.
constexpr size_t kMaxPathLength = 1000;
// Above either, progress is shown.
constexpr size_t kProgressFiles = 100;
constexpr uint64_t kProgressBytes = 32u << 20;

enum class Kind { File, Directory, Link, Other };

struct Entry {
    Kind kind;
    mode_t mode; // permission bits
    uint64_t size;
    std::string target; // of a link
};

using Tree = std::map<std::string, Entry>;

// Scans the tree below root into `tree`; the file `skip` (the update being
// written, which an earlier run may have left there) is left out.
bool scan_directory(const std::string &root, const std::string &relative, const fs::path &skip,
                    Tree *tree, std::string *error)
{
    std::string dir = relative.empty() ? root : root + "/" + relative;
    DIR *d = opendir(dir.c_str());
    if (!d) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string rel = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + rel;
        if (name == skip.filename() && resolved_path(full) == skip)
            continue;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) {
            *error = full + ": " + strerror(errno);
            return false;
        }
        Entry entry{Kind::Other, st.st_mode & 07777, uint64_t(st.st_size), {}};
        if (S_ISREG(st.st_mode)) {
            entry.kind = Kind::File;
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = Kind::Directory;
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = Kind::Link;
            std::vector<char> buffer(size_t(st.st_size) + 2);
            ssize_t n = readlink(full.c_str(), buffer.data(), buffer.size() - 1);
            if (n < 0) {
                *error = full + ": " + strerror(errno);
                return false;
            }
            entry.target.assign(buffer.data(), size_t(n));
        }
        (*tree)[rel] = entry;
        if (entry.kind == Kind::Directory && !scan_directory(root, rel, skip, tree, error))
            return false;
    }
    return true;
}

bool same_content(const std::string &a, const std::string &b, bool *same, std::string *error)
{
    FILE *fa = fopen(a.c_str(), "rb");
    FILE *fb = fopen(b.c_str(), "rb");
    bool ok = fa && fb;
    if (!ok)
        *error = (fa ? b : a) + ": " + strerror(errno);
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
            break;
        }
    }
    if (fa)
        fclose(fa);
    if (fb)
        fclose(fb);
    return ok;
}

// The updater can replace or remove a link only through the file it reaches.
bool resolves_to_file(const std::string &path)
{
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
    if (ec)
        return hops;
    fs::path current = real_root / path;
    // The kernel's own limit on links followed in one lookup.
    for (int i = 0; i < 40 && fs::is_symlink(fs::symlink_status(current, ec)); i++) {
        fs::path target = fs::read_symlink(current, ec);
        if (ec)
            break;
        fs::path next = (current.parent_path() / target).lexically_normal();
        // Resolve the directories on the way, keep the last component as named.
        fs::path dir = fs::weakly_canonical(next.parent_path(), ec);
        if (ec)
            break;
        current = dir / next.filename();
        fs::path relative = current.lexically_relative(real_root);
        if (relative.empty() || *relative.begin() == "..")
            break;
        hops.push_back(relative.string());
    }
    return hops;
}

std::string manifest_problem(const std::string &path)
{
    std::string problem = item_path_problem(path);
    if (!problem.empty())
        return problem;
    if (path.find_first_of("\"\r\n") != std::string::npos)
        return "the name holds a double quote or a line break, which a manifest cannot carry";
    if (path.size() > kMaxPathLength)
        return "the path is longer than " + std::to_string(kMaxPathLength) + " bytes";
    return {};
}

std::string quote_field(const std::string &path)
{
    return "\"" + path + "\"";
}

struct Plan {
    // Links go first: a link whose target is removed later still resolves.
    std::vector<std::string> removed_links;
    std::vector<std::string> removed_files;
    std::vector<std::string> removed_dirs;
    std::vector<std::string> added;   // new content, as a whole file
    std::vector<std::string> changed; // a patch is tried first
    std::vector<std::string> warnings;
    uint64_t bytes = 0;
};

bool plan_update(const std::string &from, const std::string &to, const Tree &old_tree,
                 const Tree &new_tree, bool complete, Plan *plan, std::string *error)
{
    auto refuse = [&](const std::string &path, const std::string &why) {
        *error = path + ": " + why;
        return false;
    };
    std::set<std::string> paths;
    for (const auto &[p, e] : old_tree)
        paths.insert(p);
    for (const auto &[p, e] : new_tree)
        paths.insert(p);

    std::vector<std::string> replaced_links;
    for (const std::string &path : paths) {
        auto o = old_tree.find(path);
        auto n = new_tree.find(path);
        const Entry *oe = o == old_tree.end() ? nullptr : &o->second;
        const Entry *ne = n == new_tree.end() ? nullptr : &n->second;
        if (complete && path == kPrecompleteName && ne && ne->kind == Kind::File)
            continue; // replaced by the one this update writes
        if (path == kManifestName && ne)
            return refuse(path, "the update's own manifest has this name");
        if (oe && oe->kind == Kind::Other)
            return refuse(from + "/" + path, "special files cannot be updated");
        if (ne && ne->kind == Kind::Other)
            return refuse(to + "/" + path, "special files cannot be updated");

        if (ne && ne->kind == Kind::Link) {
            if (oe && oe->kind == Kind::Link && oe->target == ne->target)
                continue;
            return refuse(to + "/" + path, "an update cannot create or change a symbolic link");
        }
        if (complete && oe && oe->kind == Kind::Link)
            return refuse(from + "/" + path,
                          "a complete update leaves symbolic links alone (it may remove their "
                          "targets first); this change needs a partial update");
        if (oe && oe->kind == Kind::Link && !resolves_to_file(from + "/" + path))
            return refuse(from + "/" + path,
                          "an update can remove or replace only a symbolic link that leads to "
                          "a regular file");

        if (!ne) {
            std::string problem = manifest_problem(path);
            if (!problem.empty())
                return refuse(from + "/" + path, problem);
            if (oe->kind == Kind::Directory)
                plan->removed_dirs.push_back(path);
            else if (oe->kind == Kind::Link)
                plan->removed_links.push_back(path);
            else
                plan->removed_files.push_back(path);
            continue;
        }

        std::string problem = manifest_problem(path);
        if (ne->kind == Kind::Directory) {
            if (oe && (oe->kind == Kind::File || oe->kind == Kind::Link)) {
                if (!problem.empty())
                    return refuse(from + "/" + path, problem);
                (oe->kind == Kind::Link ? plan->removed_links : plan->removed_files)
                    .push_back(path);
            }
            if (oe && oe->kind == Kind::Directory) {
                if (oe->mode != ne->mode)
                    plan->warnings.push_back(path + "/: directory permissions are not updated");
                continue;
            }
            // A new directory appears with the files added inside it; one
            // that holds only empty directories does not appear either.
            bool has_files = false;
            std::string prefix = path + "/";
            for (auto it = new_tree.lower_bound(prefix);
                 !has_files && it != new_tree.end() && it->first.rfind(prefix, 0) == 0; ++it)
                has_files = it->second.kind == Kind::File;
            if (!has_files)
                plan->warnings.push_back(path + "/: a directory without files cannot be created "
                                                "by an update; left out");
            else if (ne->mode != 0755)
                plan->warnings.push_back(path + "/: new directories are created with mode 0755");
            continue;
        }

        // A regular file in the new tree.
        if (!problem.empty())
            return refuse(to + "/" + path, problem);
        if (oe && oe->kind == Kind::Directory)
            return refuse(path, "a directory that becomes a file cannot be updated in one step");
        plan->bytes += ne->size;
        if (!oe) {
            plan->added.push_back(path);
            continue;
        }
        if (oe->kind == Kind::Link)
            replaced_links.push_back(path);
        bool same = false;
        if (oe->kind == Kind::File && oe->mode == ne->mode && oe->size == ne->size &&
            !same_content(from + "/" + path, to + "/" + path, &same, error))
            return false;
        if (complete)
            plan->added.push_back(path);
        else if (!same)
            plan->changed.push_back(path);
    }

    // The file that replaces a link is written where the link stands only
    // while the link still leads somewhere; not when its target, or a link
    // on the way to it, goes first.
    std::set<std::string> removed(plan->removed_files.begin(), plan->removed_files.end());
    std::set<std::string> removed_links(plan->removed_links.begin(), plan->removed_links.end());
    removed.insert(removed_links.begin(), removed_links.end());
    for (const std::string &path : replaced_links) {
        for (const std::string &hop : link_hops(from, path)) {
            if (removed.count(hop))
                return refuse(from + "/" + path, "the symbolic link's target " + hop +
                                                     " is removed by the same update");
        }
    }
    // A removed link must still lead to its file when its turn comes, so it
    // goes before every removed link that it passes through.
    std::map<std::string, size_t> removed_on_the_way;
    for (const std::string &path : plan->removed_links) {
        size_t n = 0;
        for (const std::string &hop : link_hops(from, path))
            n += removed_links.count(hop);
        removed_on_the_way[path] = n;
    }
    std::stable_sort(plan->removed_links.begin(), plan->removed_links.end(),
                     [&](const std::string &a, const std::string &b) {
                         return removed_on_the_way[a] > removed_on_the_way[b];
                     });
    return true;
}

class Progress
{
  public:
    Progress(size_t total, uint64_t bytes)
        : total_(total), shown_(total > kProgressFiles || bytes > kProgressBytes),
          tty_(isatty(STDERR_FILENO))
    {
    }
    void step(const std::string &path)
    {
        done_++;
        if (!shown_)
            return;
        int percent = total_ ? int(done_ * 100 / total_) : 100;
        if (tty_) {
            fprintf(stderr, "\rupk: make-update: %zu/%zu files (%d %%)", done_, total_, percent);
            if (done_ == total_)
                fputc('\n', stderr);
        } else if (percent / 10 != last_decile_ || done_ == total_) {
            last_decile_ = percent / 10;
            fprintf(stderr, "upk: make-update: %zu/%zu files (%d %%), at %s\n", done_, total_,
                    percent, path.c_str());
        }
    }

  private:
    size_t total_, done_ = 0;
    bool shown_, tty_;
    int last_decile_ = -1;
};

// Item names in use, with every directory prefix, so that a patch item's
// file does not collide with a file or a directory of the staging tree.
class ItemNames
{
  public:
    void add(const std::string &name)
    {
        names_.insert(name);
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            names_.insert(name.substr(0, slash));
    }
    std::string unique(const std::string &base)
    {
        std::string name = base;
        for (int i = 1; names_.count(name); i++)
            name = base + "." + std::to_string(i);
        add(name);
        return name;
    }

  private:
    std::set<std::string> names_;
};

bool make_parent(const std::string &path, std::string *error)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec)
        *error = path + ": " + ec.message();
    return !ec;
}

uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : UINT64_MAX;
}

} // namespace

int run_make_update(const CommandLine &cl)
{
    const std::string *from = cl.value("--from");
    const std::string *to = cl.value("--to");
    const std::string *out_option = cl.value("--out");
    if (!from || !to || !out_option)
        return fail("make-update needs --from OLD_DIR, --to NEW_DIR and --out UPDATE.upk");
    std::string channel_text, version_text, error;
    if (!product_info_options(cl, &channel_text, &version_text, false, &error))
        return fail(error);
    std::vector<std::string> keys;
    if (auto it = cl.values.find("--key"); it != cl.values.end())
        keys = it->second;
    bool complete = cl.has_flag("--complete");

    Tree old_tree, new_tree;
    fs::path out = resolved_path(*out_option);
    if (!scan_directory(*from, "", out, &old_tree, &error) ||
        !scan_directory(*to, "", out, &new_tree, &error))
        return fail(error);
    Plan plan;
    if (!plan_update(*from, *to, old_tree, new_tree, complete, &plan, &error))
        return fail(error);
    for (const std::string &w : plan.warnings)
        fprintf(stderr, "upk: warning: %s\n", w.c_str());
    if (!complete && plan.added.empty() && plan.changed.empty() && plan.removed_links.empty() &&
        plan.removed_files.empty() && plan.removed_dirs.empty())
        return fail("the trees hold the same files; there is nothing to update");

    ScratchDir staging(out.parent_path().string());
    if (!staging.ok())
        return fail(out.parent_path().string() + ": cannot create a scratch directory");
    auto staged = [&](const std::string &item) { return staging.path() + "/" + item; };

    ItemNames names;
    names.add(kManifestName);
    if (complete)
        names.add(kPrecompleteName);
    for (const std::string &p : plan.added)
        names.add(p);
    for (const std::string &p : plan.changed)
        names.add(p);

    std::string manifest =
        std::string("type ") + quote_field(complete ? "complete" : "partial") + "\n";
    for (const std::string &p : plan.removed_links)
        manifest += "remove " + quote_field(p) + "\n";
    for (const std::string &p : plan.removed_files)
        manifest += "remove " + quote_field(p) + "\n";
    // Deepest first: a directory goes after everything inside it.
    for (auto it = plan.removed_dirs.rbegin(); it != plan.removed_dirs.rend(); ++it)
        manifest += "rmdir " + quote_field(*it + "/") + "\n";

    std::vector<std::string> items = {kManifestName};
    Progress progress(plan.added.size() + plan.changed.size(), plan.bytes);
    size_t patched = 0;
    std::set<std::string> touched(plan.added.begin(), plan.added.end());
    touched.insert(plan.changed.begin(), plan.changed.end());
    for (const std::string &path : touched) {
        std::string source = *to + "/" + path;
        if (!make_parent(staged(path), &error) || !bzip2_file(source, staged(path), &error))
            return fail(error);
        mode_t mode = new_tree.at(path).mode & 0777;
        if (chmod(staged(path).c_str(), mode | 0400) != 0)
            return fail(staged(path) + ": " + strerror(errno));

        bool use_patch = false;
        std::string patch_item;
        const Entry &old_entry = old_tree.count(path) ? old_tree.at(path) : new_tree.at(path);
        if (std::binary_search(plan.changed.begin(), plan.changed.end(), path) &&
            old_entry.kind == Kind::File && old_entry.mode == new_tree.at(path).mode) {
            std::vector<uint8_t> old_data, new_data, patch;
            if (!read_whole_file(*from + "/" + path, &old_data, &error) ||
                !read_whole_file(source, &new_data, &error))
                return fail(error);
            if (make_patch(old_data.data(), old_data.size(), new_data.data(), new_data.size(),
                           patch) == 0) {
                patch_item = names.unique(path + ".patch");
                std::vector<uint8_t> compressed;
                if (compress_patch(patch, compressed) != 0)
                    return fail(path + ": cannot compress the patch");
                if (!make_parent(staged(patch_item), &error) ||
                    !write_file_atomically(staged(patch_item), compressed.data(), compressed.size(),
                                           &error))
                    return fail(error);
                use_patch = file_size(staged(patch_item)) < file_size(staged(path));
                unlink((use_patch ? staged(path) : staged(patch_item)).c_str());
            }
        }
        if (use_patch) {
            manifest += "patch " + quote_field(patch_item) + " " + quote_field(path) + "\n";
            items.push_back(patch_item);
            patched++;
        } else {
            // Regain the exact mode the item must carry.
            chmod(staged(path).c_str(), mode);
            manifest += "add " + quote_field(path) + "\n";
            items.push_back(path);
        }
        progress.step(path);
    }

    if (complete) {
        // What the next complete update removes before it adds its files.
        std::string precomplete;
        std::vector<std::string> dirs;
        for (const auto &[path, entry] : new_tree) {
            if (path == kPrecompleteName)
                continue;
            if (entry.kind == Kind::File)
                precomplete += "remove " + quote_field(path) + "\n";
            else if (entry.kind == Kind::Directory)
                dirs.push_back(path);
        }
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
            precomplete += "rmdir " + quote_field(*it + "/") + "\n";
        if (!bzip2_buffer(reinterpret_cast<const uint8_t *>(precomplete.data()), precomplete.size(),
                          staged(kPrecompleteName), &error))
            return fail(error);
        chmod(staged(kPrecompleteName).c_str(), 0644);
        manifest += std::string("add ") + quote_field(kPrecompleteName) + "\n";
        items.push_back(kPrecompleteName);
    }
    if (!bzip2_buffer(reinterpret_cast<const uint8_t *>(manifest.data()), manifest.size(),
                      staged(kManifestName), &error))
        return fail(error);
    chmod(staged(kManifestName).c_str(), 0644);

    // The writer stores the paths as given, so it runs inside the staging tree.
    std::string unsigned_path = keys.empty() ? out.string() : staged(".unsigned.upk");
    int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd < 0 || chdir(staging.path().c_str()) != 0)
        return fail(staging.path() + ": " + strerror(errno));
    std::vector<const char *> item_names;
    for (const std::string &i : items)
        item_names.push_back(i.c_str());
    ProductInfo info{channel_text.data(), version_text.data()};
    int rv =
        archive_create(unsigned_path.c_str(), item_names.data(), int(item_names.size()), &info);
    if (fchdir(cwd) != 0)
        rv = -1;
    close(cwd);
    if (rv != 0)
        return fail("cannot write " + out.string());
    if (!keys.empty() && sign_with_key_files(unsigned_path, out.string(), keys) != 0)
        return 1;

    if (keys.empty())
        fprintf(stderr,
                "upk: warning: %s is not signed; the updater applies only signed "
                "updates (upk sign)\n",
                out_option->c_str());
    printf("%s: %s update, %zu added, %zu patched, %zu removed\n", out_option->c_str(),
           complete ? "complete" : "partial", touched.size() - patched, patched,
           plan.removed_links.size() + plan.removed_files.size() + plan.removed_dirs.size());
    return 0;
}
