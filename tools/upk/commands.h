/*
 * Declares one function for each sub-command, all with the same signature, a parsed command line
 * in and an exit status out, so that a caller can treat them alike whichever one is chosen.
 */
#pragma once

#include "command_line.h"

#include <string>
#include <vector>

// The sub-commands; each gives the exit status: 0, 1, or kUsageStatus.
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
int run_patch(const CommandLine &cl);
int run_make_update(const CommandLine &cl);
int run_manifest(const CommandLine &cl);
int run_check_tree(const CommandLine &cl);
