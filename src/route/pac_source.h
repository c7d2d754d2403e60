// Where the PAC comes from and how it is kept current: fetched from its URL
// (a copy kept in the run directory for when it can't be) or read from its
// file, compiled once per change, refreshed without a restart.
#pragma once

#include <string>

// A refresh fetches this often, so that a change at the URL is in force for
// connections that start a minute after it.
inline constexpr long pac_refresh_seconds = 30;

// The server's start: fetches or reads the PAC and compiles it. Returns what
// the banner says of it: where it came from, or why there is none.
std::string start_pac();

// One pass of the server's loop: starts a fetch in the background when one
// is due, and takes up a PAC that changed since the last pass.
void refresh_pac();

// A single tunnel's start (-W, -r): the kept copy when it is fresh, else a
// fetch. Returns the same description as start_pac.
std::string load_pac_once();

// Where the PAC in force came from, for the route's line; "" without one.
const std::string &pac_origin();

// What tells this PAC's text from any other: a hash of it, in hex.
const std::string &pac_version();
