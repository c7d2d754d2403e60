#include "config/settings.h"

#include "log/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The credential comes from one place: the auth line, or auth-user with the
// password auth-command prints. A mix would leave it unclear which one a
// proxy is sent.
void check_credential_source()
{
    const bool from_command = settings.auth_user || settings.auth_command;
    const char *conflict = nullptr;
    if (settings.auth && from_command)
        conflict = "auth conflicts with auth-user and auth-command: keep one or the other";
    else if (settings.auth_user && !settings.auth_command)
        conflict = "auth-user needs auth-command, which prints the password";
    else if (settings.auth_command && !settings.auth_user)
        conflict = "auth-command needs auth-user, the user its password is for";
    if (conflict != nullptr) {
        fprintf(stderr, "%s\n", conflict);
        exit(1);
    }
}

// A login the config asks for but can't have ends the start, like a missing
// setting: better than a server whose every tunnel fails.
void check_login()
{
    if (settings.unknown_auth_scheme) {
        fprintf(stderr, "unknown auth-scheme %s (use any, basic, digest, ntlm or negotiate)\n",
                escape_for_log(*settings.unknown_auth_scheme).c_str());
        exit(1);
    }
    check_credential_source();
    const AuthScheme scheme = settings.auth_scheme;
    const bool credential = settings.auth || settings.auth_command;
    if ((scheme == AuthScheme::digest || scheme == AuthScheme::ntlm) && !credential) {
        fprintf(stderr, "auth-scheme %s needs an auth line\n", auth_scheme_name(scheme));
        exit(1);
    }
}

}  // namespace

void load_config(const char *path, ConfigUse use)
{
    FILE *stream = fopen(path, "rb");
    if (stream == nullptr) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        exit(1);
    }
    read_config(stream);
    warn_if_password_readable(path, fileno(stream));
    fclose(stream);
    if (settings.allow == Allow::invalid) {
        fputs("allow must be owner or any\n", stderr);
        exit(1);
    }
    const bool server = use == ConfigUse::server;
    if (server ? !config_complete() : !route_complete()) {
        fputs("config file incomplete\n", stderr);
        exit(1);
    }
    if (server && server_tunnels().size() > max_tunnels) {
        fprintf(stderr, "too many tunnels: at most %zu\n", max_tunnels);
        exit(1);
    }
    check_login();
}
