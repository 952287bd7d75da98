// The host's subcommands; each returns the process exit status.
#pragma once

#include <span>

inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

using command_args = std::span<char *const>; // the words after the subcommand

int command_info(command_args args);
int command_decode(command_args args);
int command_encode(command_args args);
int command_metadata(command_args args);
int command_image(command_args args);
int command_transcode(command_args args);
