#pragma once

#include <filesystem>
#include <string>

// A relative item path that every part of the updater accepts: no leading
// '/', no ".." anywhere, no empty component; "" when fine, else why not.
std::string item_path_problem(const std::string &path);

// The path with its directory resolved (the last component, which may be a
// link or missing, is kept), so that two names of one file compare equal.
std::filesystem::path resolved_path(const std::filesystem::path &path);
