// Asking auth-command again after the proxy refused its password, from the
// server's loop but never in its way: the command runs in a process of its
// own, and its answer is read once that process has written it.
#pragma once

// Notes that auth-command has just given the password in use (at the start).
void note_password_asked();

// Called by the server's loop after its wait. When the proxy has refused the
// password in use and the command was last asked a minute ago or more,
// starts asking it again; when an answer has come, a different password
// becomes the one that new connections send. Does nothing without
// auth-command.
void refresh_refused_password();
