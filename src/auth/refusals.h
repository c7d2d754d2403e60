// A password the proxy has refused is not sent again: every connection
// process asks before its login and tells how its login ended, through a
// small file in the run directory that holds no secret, only which
// password (by number) the proxy took or refused, and when.
#pragma once

#include "auth/login.h"

#include <string>

// The server, at its start: an empty record (nothing known of the password
// yet) in the run directory, private to the user. Logs and returns false
// when the file can't be made; connections then log in as they always did.
bool start_refusal_memory(const std::string &run_dir);

// The server, when auth-command gave another password: it has a number of
// its own, of which nothing is known yet.
void note_new_password();

// The server: true when the proxy has refused the password in use now.
// False also while a connection's login holds the record.
bool password_in_use_refused();

// A connection, before its login: false (with the line that says why
// logged) when its password has been refused. While the proxy has not yet
// taken the password, one connection at a time tries it and the others wait
// for its outcome, so that a wrong password is refused once however many
// connections arrive together. Under auth-scheme negotiate nothing waits, and
// a refused password only takes NTLM's fallback away: a Kerberos ticket
// still logs in.
bool password_may_be_sent();

// A connection, after its login: records that the proxy took the password
// (a tunnel opened after it was sent) or refused it, and lets the next
// connection go on.
void note_login_outcome(const Login &login, bool established, int status_code);
