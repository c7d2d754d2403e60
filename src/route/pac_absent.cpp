// A build without the PAC engine: a config with `pac` ends its start.
#include "route/pac_engine.h"

bool pac_engine_built()
{
    return false;
}

std::string pac_compile(const std::string &, const std::string &)
{
    return "this tarnwick was built without the PAC engine";
}

void pac_forget() {}

bool pac_compiled()
{
    return false;
}

void pac_set_address_target(const std::string &) {}

PacVerdict pac_evaluate(const std::string &, const std::string &)
{
    PacVerdict verdict;
    verdict.error = "this tarnwick was built without the PAC engine";
    return verdict;
}
