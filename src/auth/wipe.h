// Clearing what a login leaves in memory once it is sent: the password's
// derived forms (the NT hash, HMAC pads, UTF-16 copies, the request text with
// a credential). A plain memset of memory about to be freed is a store the
// compiler may drop; these are not.
#pragma once

#include <cstddef>
#include <string>

void wipe(void *bytes, std::size_t size);

// The whole buffer, up to its capacity, then the text is left empty.
void wipe(std::string &text);
