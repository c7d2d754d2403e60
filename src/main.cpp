// tarnwick: forwards local TCP connections through an HTTP proxy's CONNECT
// tunnel to fixed remote hosts and ports, or standard input and output to
// one (-W).

#include "auth/credential_command.h"
#include "auth/gssapi.h"
#include "auth/refusals.h"
#include "config/settings.h"
#include "log/log.h"
#include "process/daemon.h"
#include "process/descriptors.h"
#include "process/dumps.h"
#include "process/listener.h"
#include "process/options.h"
#include "process/password_refresh.h"
#include "process/paths.h"
#include "process/peer_owner.h"
#include "process/pidfile.h"
#include "process/signals.h"
#include "process/state.h"
#include "route/route.h"
#include "tunnel/relay.h"
#include "tunnel/standard_streams.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool config_option_seen = false;
// -f: the invoking process becomes the server, for a service manager (launchd,
// systemd's Type=exec, runit) that watches the process it started.
bool foreground = false;
// -W host:port: one tunnel over standard input and output, no server.
std::optional<std::string> stream_host;
int32_t stream_port = 0;
// -r host:port: the route to host:port tried and told, nothing relayed.
bool show_route = false;

[[noreturn]] void print_usage(bool version)
{
    if (version) {
        fprintf(stderr, "%s %s\n", program_name, program_version);
        exit(1);
    }
    fprintf(stderr, "usage: %s ", program_name);
    fputs("[-fhv] [-c configfile] [-W host:port] [-r host:port]\n\n", stderr);
    fputs("options:\n", stderr);
    fputs("  -f\t\t: Stays in the foreground.\n", stderr);
    fputs("  -h\t\t: This help.\n", stderr);
    fputs("  -v\t\t: Shows version.\n", stderr);
    fputs("  -c configfile\t: Use an alternate configfile.\n", stderr);
    fputs("  -W host:port\t: Tunnels standard input and output to host:port.\n", stderr);
    fputs("  -r host:port\t: Shows the route to host:port and tries it, relaying nothing.\n", stderr);
    exit(1);
}

// Options are read in order and parsing stops at the first word that is not
// an option, whatever the C library's getopt would do by default: it is never
// shown the words from there on.
void parse_command_line(int argc, char **argv)
{
    const char *optstring = "fhvc:W:r:";
    const int option_words = count_option_words(argc, argv, optstring);
    for (int option; (option = getopt(option_words, argv, optstring)) != -1;) {
        if (option == 'f') {
            foreground = true;
            continue;
        }
        if (option == 'W' || option == 'r') {
            show_route = option == 'r';
            // external's rules; without a port there is nothing to ask for.
            split_host_port(optarg, stream_host, stream_port);
            if (stream_port == 0)
                print_usage(false);
            continue;
        }
        if (option != 'c')
            print_usage(option == 'v');
        state.config_path = optarg;
        config_option_seen = true;
    }
}

// Descriptors 0 to 2 must be taken before any file or socket is opened, or
// the log redirection would later close one of ours.
void open_standard_descriptors()
{
    int fd;
    while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= STDERR_FILENO) {
    }
    if (fd > STDERR_FILENO)
        close(fd);
}

// The server keeps nothing it inherited beyond descriptors 0 to 2. Called
// only once the config has been read: it may come through one of them
// (-c /dev/fd/N, or a shell's process substitution).
void close_inherited_descriptors()
{
    close_descriptors_from(STDERR_FILENO + 1);
}

const char *argument(int argc, char **argv, int index)
{
    return index < argc && argv[index] != nullptr ? argv[index] : "";
}

// The command line and HOME come from outside like any host name: escaped,
// so that neither can write a line of its own into the log.
std::string escaped_argument(int argc, char **argv, int index)
{
    return escape_for_log(argument(argc, argv, index));
}

// The six lines of old first, in their order, then the lines added since:
// what reads the banner by position keeps working.
void write_banner(int argc, char **argv, const std::string &kerberos_line)
{
    if (config_option_seen)
        log_msg("STARTED as %s %s %s", escaped_argument(argc, argv, 0).c_str(),
                escaped_argument(argc, argv, 1).c_str(), escaped_argument(argc, argv, 2).c_str());
    else
        log_msg("STARTED as %s", escaped_argument(argc, argv, 0).c_str());
    log_msg("  pid      %s [%i]", escape_for_log(state.pid_path).c_str(),
            static_cast<int>(state.daemon_pid));
    log_msg("  log      %s", escape_for_log(state.log_path).c_str());
    // listen and external only when given: forward lines may stand alone.
    if (settings.listen_host)
        log_msg("  listen   %s:%u", escape_for_log(*settings.listen_host).c_str(),
                static_cast<uint32_t>(settings.listen_port));
    // Under a PAC the proxy line is optional.
    if (settings.proxy_host || !settings.pac)
        log_msg("  proxy    %s:%u", escape_for_log(settings.proxy_host.value_or("")).c_str(),
                static_cast<uint32_t>(settings.proxy_port));
    if (settings.external_host)
        log_msg("  external %s:%u", escape_for_log(*settings.external_host).c_str(),
                static_cast<uint32_t>(settings.external_port));
    for (const Tunnel &forward : settings.forwards) {
        if (forward.front != Front::fixed)
            log_msg("  forward  %s:%u %s", escape_for_log(forward.listen_host).c_str(),
                    static_cast<uint32_t>(forward.listen_port), front_name(forward.front));
        else
            log_msg("  forward  %s:%u %s:%u", escape_for_log(forward.listen_host).c_str(),
                    static_cast<uint32_t>(forward.listen_port), escape_for_log(forward.external_host).c_str(),
                    static_cast<uint32_t>(forward.external_port));
    }
    log_route_banner();
    log_msg("  %s", escape_for_log(kerberos_line).c_str());
    log_msg("  allow    %s", allow_in_force());
}

// -r: every step goes to standard output as a line, the log's own; the
// tunnel, when one opens, is closed at once.
int show_route_to(const std::string &host, int32_t port)
{
    dup2(STDOUT_FILENO, STDERR_FILENO);
    // It logs in as a connection does, with the same secrets.
    forbid_dumps();
    set_route_verbose();
    log_msg("%s %s: route to %s", program_name, program_version, escape_for_log(connect_target(host, port)).c_str());
    log_msg("config %s", escape_for_log(state.config_path).c_str());
    log_msg("login: auth-scheme %s, %s", auth_scheme_name(settings.auth_scheme),
            settings.auth ? "auth line given" : "no auth line");
    prepare_single_route();
    // A client that neither sends nor leaves: standard input is the user's.
    int quiet[2];
    if (pipe(quiet) != 0) {
        perror("pipe");
        return 1;
    }
    const TunnelResult tunnel = open_tunnel(quiet[0], host, port);
    if (tunnel.fd == 0) {
        log_msg("no tunnel opened: %s", escape_for_log(tunnel.reason).c_str());
        return 1;
    }
    close(tunnel.fd);
    log_msg("tunnel opened; closed again");
    return 0;
}

// A process that ends on a failure says so with its status, so that a
// service manager sees the failure; a stop request or a refusal to run twice
// is no failure.
constexpr int exit_stopped = 0;
constexpr int exit_failed = 1;

[[noreturn]] void shut_down(int status)
{
    if (state.log_file != nullptr) {
        fflush(state.log_file);
        fclose(state.log_file);
        state.log_file = nullptr;
    }
    if (terminate_requested)
        log_msg("SIGINT/SIGTERM, terminating gracefully");
    exit(status);
}

}  // namespace

int main(int argc, char **argv)
{
    clear_settings();
    open_standard_descriptors();
    parse_command_line(argc, argv);
    load_config(state.config_path.c_str(), stream_host ? ConfigUse::standard_streams : ConfigUse::server);
    check_route_settings();
    close_inherited_descriptors();
    // Before detaching, so that a prompt for the password reaches the user;
    // under -W, standard input is the tunnel's and not the command's.
    load_command_password(stream_host && !show_route ? CommandInput::none : CommandInput::inherited);
    note_password_asked();
    if (show_route)
        return show_route_to(*stream_host, stream_port);
    if (stream_host)
        return run_standard_stream_tunnel(*stream_host, stream_port);
    if (!prepare_run_dir())
        return exit_failed;
    if (!detach(foreground))
        shut_down(exit_failed);
    install_signal_handlers();
    switch (claim_pid_file(argument(argc, argv, 0))) {
    case PidClaim::claimed:
        break;
    case PidClaim::another_runs:
        shut_down(exit_stopped);
    case PidClaim::failed:
        shut_down(exit_failed);
    }
    if (!redirect_to_log())
        shut_down(exit_failed);
    start_refusal_memory(state.run_dir);
    const std::string kerberos_line = probe_gssapi_banner();
    settle_peer_check();
    start_routes();
    write_banner(argc, argv, kerberos_line);
    shut_down(run_accept_loop() ? exit_stopped : exit_failed);
}
