// Proxies found unreachable lately, shared by every connection through a
// small file in the run directory: for a while such a proxy is tried last.
#pragma once

#include "route/hops.h"

#include <vector>

// How long a proxy found unreachable goes to the end of every route.
inline constexpr long unreachable_seconds = 120;

// The route with the proxies found unreachable in the last two minutes
// moved to its end, in their order; `moved` counts them.
std::vector<Hop> reachable_first(const std::vector<Hop> &hops, int &moved);

// Notes that the proxy could not be reached just now.
void note_unreachable(const Hop &hop);

// Forgets that the proxy was unreachable: it answered.
void note_reachable(const Hop &hop);
