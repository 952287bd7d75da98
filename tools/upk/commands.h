#pragma once

#include "command_line.h"

#include <string>
#include <vector>

// The sub-commands; each gives the exit status, 0 or 1.
int run_create(const CommandLine &cl);
int run_list(const CommandLine &cl);
int run_info(const CommandLine &cl);
int run_extract(const CommandLine &cl);
int run_refresh(const CommandLine &cl);
int run_check(const CommandLine &cl);
int run_keygen(const CommandLine &cl);
int run_sign(const CommandLine &cl);
int run_verify(const CommandLine &cl);
int run_diff(const CommandLine &cl);
int run_make_update(const CommandLine &cl);

// Signs `in` into `out` with every secret key file given; 0 or 1.
int sign_with_key_files(const std::string &in, const std::string &out,
                        const std::vector<std::string> &key_files);
