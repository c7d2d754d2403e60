// The PAC engine: a PAC compiled once in this process, and each evaluation
// of FindProxyForURL run in a process of its own that is ended when it
// overruns its time, on a heap whose allocator stops it at its memory cap.
// Builds without the engine answer false and "not built" throughout.
#pragma once

#include <string>

// Whether this build has the engine at all.
bool pac_engine_built();

// Compiles `source` (named `name` in error messages) into this process's
// engine, replacing the PAC it held; nothing of the script runs here.
// Returns "" or why it was rejected, with the engine's message and line.
std::string pac_compile(const std::string &source, const std::string &name);

// Forgets the compiled PAC.
void pac_forget();

// Whether a compiled PAC is held.
bool pac_compiled();

// Where myIpAddress() looks for this machine's address: the numeric address
// of the PAC's server, or of the first proxy.
void pac_set_address_target(const std::string &numeric_address);

// How one evaluation ended.
struct PacVerdict {
    bool ok = false;          // else `error` says why, in the log's words
    bool no_answer = false;   // null or undefined: DIRECT, as browsers take it
    std::string answer;       // the string it returned
    std::string error;
};

// FindProxyForURL(url, host) on a fresh copy of the compiled PAC, in a
// child process bounded in time and memory. alert() writes to the log.
PacVerdict pac_evaluate(const std::string &url, const std::string &host);
