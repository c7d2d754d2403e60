#include "auth/refusals.h"

#include "config/settings.h"
#include "log/log.h"
#include "process/state.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *record_name = "tarnwick.login";
constexpr mode_t record_mode = 0600;
// How long a connection waits for another connection's try of the same
// password: longer than a login's 30 seconds and its connect.
constexpr std::chrono::seconds trial_wait{60};
constexpr long lock_poll_nanoseconds = 20'000'000;
constexpr std::size_t max_record = 128;

std::string record_path;        // empty: no memory (-W, or the file could not be made)
unsigned password_number = 0;   // which of the server's passwords this process sends
int trial_fd = -1;              // held, locked, while this connection tries an untried password

enum class Verdict { unknown, accepted, refused };

// One line: the server's pid, the password's number, what the proxy said of
// it and when it last refused one.
struct Record {
    long server = 0;
    unsigned number = 0;
    Verdict verdict = Verdict::unknown;
    long long refused_at = 0;
};

bool set_lock(int fd, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int result;
    while ((result = fcntl(fd, F_SETLK, &lock)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

void pause_briefly()
{
    const timespec pause{0, lock_poll_nanoseconds};
    nanosleep(&pause, nullptr);
}

// Polls rather than blocks: a blocked fcntl can't be bounded in time
// portably. False when another process still holds it at the deadline.
bool lock_before(int fd, Clock::time_point deadline)
{
    while (!set_lock(fd, F_WRLCK)) {
        if (Clock::now() >= deadline)
            return false;
        pause_briefly();
    }
    return true;
}

Record read_record(int fd)
{
    char text[max_record] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    Record record;
    char verdict[16] = {};
    if (n <= 0 || sscanf(text, "%ld %u %15s %lld", &record.server, &record.number, verdict, &record.refused_at) != 4)
        return {};
    record.verdict = strcmp(verdict, "accepted") == 0 ? Verdict::accepted
                     : strcmp(verdict, "refused") == 0 ? Verdict::refused
                                                       : Verdict::unknown;
    return record;
}

void write_record(int fd, const Record &record)
{
    char text[max_record];
    const int n = snprintf(text, sizeof text, "%ld %u %s %lld\n", record.server, record.number,
                           record.verdict == Verdict::refused ? "refused" : "accepted", record.refused_at);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<std::size_t>(n), 0) != n)
        perror("write");
}

// What is known of this process's password. A newer password exists only
// because this one was refused.
Verdict verdict_for_mine(const Record &record)
{
    if (record.server != static_cast<long>(state.daemon_pid) || record.number < password_number)
        return Verdict::unknown;
    return record.number > password_number ? Verdict::refused : record.verdict;
}

std::string local_time(long long seconds)
{
    const time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    char text[32] = "an unknown time";
    if (localtime_r(&when, &local) != nullptr)
        strftime(text, sizeof text, "%Y.%m.%d %H:%M:%S", &local);
    return text;
}

void log_refusal(const Record &record)
{
    const std::string when = local_time(record.refused_at);
    if (settings.auth_command)
        log_msg("not sending the password the proxy refused at %s: auth-command is asked for a new one "
                "at most once a minute",
                when.c_str());
    else
        log_msg("not sending the password the proxy refused at %s: correct it, then restart tarnwick",
                when.c_str());
}

bool sends_password(const Login &login)
{
    for (const std::string &scheme : login.tried)
        if (scheme == "Basic" || scheme == "NTLM" || scheme == "Digest")
            return true;
    return false;
}

// The login's own verdict, and under auth-scheme basic a 407 to the Basic
// credential, which that scheme doesn't answer.
bool refused_password(const Login &login, int status_code)
{
    if (login.failure == "credentials refused")
        return true;
    return settings.auth_scheme == AuthScheme::basic && status_code == 407 && sends_password(login);
}

// True when the record already says that the proxy took this password.
bool already_accepted(const Record &record)
{
    return record.server == static_cast<long>(state.daemon_pid) && record.number == password_number &&
           record.verdict == Verdict::accepted;
}

void record_verdict(int fd, Verdict verdict)
{
    Record record = read_record(fd);
    if (record.server == static_cast<long>(state.daemon_pid) && record.number > password_number)
        return;  // a newer password's record is worth more
    // Nearly every login only confirms what the record says, and rewriting
    // it costs a truncation and a write on the file system between the
    // proxy's answer and the tunnel's first byte.
    if (verdict == Verdict::accepted && already_accepted(record))
        return;
    record.server = static_cast<long>(state.daemon_pid);
    record.number = password_number;
    record.verdict = verdict;
    if (verdict == Verdict::refused)
        record.refused_at = static_cast<long long>(time(nullptr));
    write_record(fd, record);
}

void end_trial()
{
    if (trial_fd < 0)
        return;
    set_lock(trial_fd, F_UNLCK);
    close(trial_fd);
    trial_fd = -1;
}

}  // namespace

bool start_refusal_memory(const std::string &run_dir)
{
    const std::string path = run_dir + "/" + record_name;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, record_mode);
    if (fd < 0 || fchmod(fd, record_mode) != 0) {
        log_msg("can't keep refused passwords apart in %s: %s", escape_for_log(path).c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    record_path = path;
    return true;
}

void note_new_password()
{
    ++password_number;
}

bool password_in_use_refused()
{
    if (record_path.empty())
        return false;
    const int fd = open(record_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool refused = set_lock(fd, F_RDLCK) && verdict_for_mine(read_record(fd)) == Verdict::refused;
    close(fd);
    return refused;
}

bool password_may_be_sent()
{
    // A route's later proxy: this connection already holds the trial it
    // took for an earlier one that could not be reached.
    if (record_path.empty() || !settings.auth || trial_fd >= 0)
        return true;
    const int fd = open(record_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool trial = settings.auth_scheme != AuthScheme::negotiate;
    if (!lock_before(fd, Clock::now() + trial_wait)) {
        close(fd);
        log_msg("gave up waiting for another connection's login with the same password");
        return false;
    }
    const Record record = read_record(fd);
    const Verdict verdict = verdict_for_mine(record);
    if (verdict == Verdict::unknown && trial) {
        trial_fd = fd;
        return true;
    }
    set_lock(fd, F_UNLCK);
    close(fd);
    if (verdict != Verdict::refused)
        return true;
    log_refusal(record);
    if (trial)
        return false;
    // A Kerberos ticket is no password: this connection may still log in
    // with one, only never with the refused password (NTLM's fallback).
    // The settings are this connection process's own copy.
    settings.auth.reset();
    settings.auth_token.reset();
    return true;
}

void note_login_outcome(const Login &login, bool established, int status_code)
{
    if (record_path.empty() || !settings.auth)
        return;
    const bool refused = refused_password(login, status_code);
    const bool accepted = established && sends_password(login);
    if (refused || accepted) {
        const int fd = trial_fd >= 0 ? trial_fd : open(record_path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 && (fd == trial_fd || lock_before(fd, Clock::now() + trial_wait)))
            record_verdict(fd, refused ? Verdict::refused : Verdict::accepted);
        if (fd >= 0 && fd != trial_fd)
            close(fd);
    }
    end_trial();
}
