// The functions a PAC may call, as browsers define them, and nothing else.
#pragma once

#include <string>

#include "duktape.h"

// Defines the native helpers (DNS, myIpAddress, shExpMatch, alert) as
// globals. Must run inside a protected call.
void install_pac_functions(duk_context *ctx);

// Defines the helpers written in the script's own language (the name tests
// and the date and time ranges). Returns "" or why it failed.
std::string install_pac_library(duk_context *ctx);
