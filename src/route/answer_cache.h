// The PAC's verdicts, kept a short while for the connections that follow:
// a connection to a far end asked about moments ago doesn't run the PAC
// again, and a PAC that loops or fails for a far end costs the next
// connection there nothing. Shared by every connection through a small file
// in the run directory; a new PAC (another version) starts afresh.
#pragma once

#include "route/pac_engine.h"

#include <cstdint>
#include <optional>
#include <string>

// How long a verdict stands: short beside the hours a PAC's time rules
// count in, and beside the minute a changed PAC takes to be in force.
inline constexpr long verdict_seconds = 30;

// The verdict of the PAC `version` for host:port, when one was kept in the
// last verdict_seconds.
std::optional<PacVerdict> kept_verdict(const std::string &version, const std::string &host, int32_t port);

// Keeps the verdict, unless it is too long to be worth keeping.
void keep_verdict(const std::string &version, const std::string &host, int32_t port, const PacVerdict &verdict);
