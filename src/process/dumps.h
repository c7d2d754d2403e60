// Keeping a connection's secrets in its own process: the password and what
// is derived from it live in a connection process's memory while it logs in.
#pragma once

// No core file of this process, and where the system can say so (Linux), no
// reading of its memory by the user's other processes (ptrace, /proc/PID/mem)
// and no core file even for a raised limit.
void forbid_dumps();
