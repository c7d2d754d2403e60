// The password that `auth-command` prints: how the command is run and read,
// and how its answer becomes the credential every login scheme uses.
#pragma once

#include <string>

// What the command may read: the user's standard input at a server's start
// (a prompt may need it), nothing under -W, where standard input is the
// tunnel's data.
enum class CommandInput { inherited, none };

// Runs `command` through /bin/sh -c with the process's environment and
// standard error. True with the first line of its standard output, without
// the line feed, in `password`; false with the reason in `why` when it exits
// other than with status 0, prints no line (or an empty one), or has not
// ended within 30 seconds (it is then killed).
bool run_credential_command(const std::string &command, CommandInput input, std::string &password,
                            std::string &why);

// Makes `auth-user` and `password` the credential of every scheme, as an
// `auth user:password` line would.
void use_password(const std::string &password);

// At a start with `auth-command`: runs it and keeps its answer in memory.
// On failure writes "auth-command failed: <why>" to standard error and ends
// the process with status 1. Does nothing without `auth-command`.
void load_command_password(CommandInput input);
