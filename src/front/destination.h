// What a front learns from its client: the far end it names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A far end as the proxy is to be asked for it: a name, a dotted IPv4
// address or an IPv6 address without brackets, and a port from 1 to 65535.
struct Destination {
    std::string host;
    int32_t port = 0;
};

// Whether a client's name for a host may go into a CONNECT request as it
// is: letters, digits and the few marks names use, nothing that could end
// or split the request line.
bool host_name_acceptable(std::string_view name);
