/*
 * Checks item paths purely as text, without touching the disk, while path resolution does ask the
 * file system.
 */
#include "item_paths.h"

std::string item_path_problem(const std::string &path)
{
    if (path.empty()) {
        return "empty path";
    }
    if (path[0] == '/') {
        return "absolute path";
    }
    // A substring test, so "a..b" is refused just like "../a".
    if (path.find("..") != std::string::npos) {
        return "path contains \"..\"";
    }
    if (path.find("//") != std::string::npos || path.back() == '/') {
        return "empty path component";
    }
    return {};
}

std::filesystem::path resolved_path(const std::filesystem::path &path)
{
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
    // weakly_canonical accepts directories that do not exist yet; on an error the lexically
    // normalised absolute path is returned instead.
    std::filesystem::path dir = std::filesystem::weakly_canonical(absolute.parent_path(), ec);
    return ec ? absolute : dir / absolute.filename();
}
