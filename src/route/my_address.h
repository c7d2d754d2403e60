// This machine's address as a PAC's myIpAddress() gives it.
#pragma once

#include <string>

// The local IPv4 address of the route toward `toward` (a numeric address):
// a UDP socket connected there and read with getsockname, no packet sent.
// Never 127.0.0.1 while the machine has another address: a loopback
// answer is replaced by the route toward the outside, then by the first
// interface address that is neither loopback nor link-local.
std::string my_ip_address(const std::string &toward);

// Every such address of the machine, IPv6 ones included, ';'-separated
// (myIpAddressEx).
std::string my_ip_addresses(const std::string &toward);
