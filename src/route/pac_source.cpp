#include "route/pac_source.h"

#include "config/settings.h"
#include "log/log.h"
#include "process/descriptors.h"
#include "process/state.h"
#include "route/pac_engine.h"
#include "route/pac_fetch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace {

// The start and a single tunnel wait this long for the PAC server; a
// background refresh, which keeps nothing waiting, a little longer.
constexpr int start_fetch_seconds = 10;
constexpr int refresh_fetch_seconds = 20;
// A refresh that compiles the fetched PAC ends itself after this, whatever
// the PAC is.
constexpr unsigned refresh_alarm_seconds = 40;
constexpr mode_t kept_copy_mode = 0600;

// What identifies a version of the file the PAC is read from.
struct FileMark {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    time_t modified = 0;
    bool operator==(const FileMark &other) const
    {
        return device == other.device && inode == other.inode && size == other.size && modified == other.modified;
    }
};

struct PacState {
    std::string source;      // the text compiled and in force
    std::string origin;      // where it came from, for the route line
    std::string version;     // a hash of `source`
    FileMark mark;           // of the file it was last read from
    time_t next_fetch = 0;
};

PacState pac;

bool from_url()
{
    return settings.pac && settings.pac->compare(0, 7, "http://") == 0;
}

std::string kept_copy_path()
{
    return state.run_dir + "/pac-copy";
}

std::string status_path()
{
    return state.run_dir + "/pac-fetch";
}

// The file the PAC is read from: the kept copy of a URL's, or its own.
std::string source_path()
{
    return from_url() ? kept_copy_path() : settings.pac.value_or("");
}

std::optional<FileMark> mark_of(const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return std::nullopt;
    FileMark mark;
    mark.device = info.st_dev;
    mark.inode = info.st_ino;
    mark.size = info.st_size;
    mark.modified = info.st_mtime;
    return mark;
}

// A whole file of at most max_pac_size bytes; nullopt with `error` else.
std::optional<std::string> read_file(const std::string &path, std::string &error)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = path + ": " + strerror(errno);
            close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_pac_size) {
            error = path + ": PAC file larger than 1 MiB";
            close(fd);
            return std::nullopt;
        }
    }
    close(fd);
    return text;
}

// Whole or not at all, readable by the user alone.
bool write_kept_copy(const std::string &text)
{
    const std::string path = kept_copy_path();
    const std::string temporary = path + "." + std::to_string(static_cast<long>(getpid()));
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kept_copy_mode);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    const bool whole = done == text.size() && fsync(fd) == 0;
    if (close(fd) != 0 || !whole || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string local_time_text(time_t when)
{
    char text[32] = "?";
    struct tm local;
    if (localtime_r(&when, &local) != nullptr)
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

bool numeric(const std::string &host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// myIpAddress() looks toward the PAC's server when its address is known
// without a lookup, else toward the first proxy's.
void aim_my_address(const std::string &server_address)
{
    std::string target = server_address;
    const std::optional<PacUrl> url = from_url() ? parse_pac_url(*settings.pac) : std::nullopt;
    if (target.empty() && url && numeric(url->host))
        target = url->host;
    if (target.empty() && settings.proxy_host && numeric(*settings.proxy_host))
        target = *settings.proxy_host;
    pac_set_address_target(target);
}

// FNV-1a, 64 bits: enough to tell one version of a PAC from the next.
std::string text_hash(const std::string &text)
{
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// Whether the bytes are well-formed UTF-8 (overlong forms and surrogates
// included: the engine decides about those).
bool utf8(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// The engine reads UTF-8 only, and rejects a whole PAC for one other byte,
// even in a comment. A PAC that is not UTF-8 is read as ISO-8859-1, as
// browsers read one without a declared charset.
std::string as_utf8(const std::string &text)
{
    if (utf8(text))
        return text;
    std::string converted;
    converted.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            converted += c;
        } else {
            converted += static_cast<char>(0xC0 | (byte >> 6));
            converted += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return converted;
}

// Compiles the text and makes it the PAC in force; "" or why not.
std::string take(const std::string &text, const std::string &origin)
{
    const std::string rejected = pac_compile(as_utf8(text), settings.pac.value_or("proxy.pac"));
    if (!rejected.empty())
        return rejected;
    pac.source = text;
    pac.origin = origin;
    pac.version = text_hash(text);
    return "";
}

std::string take_kept_copy(const std::string &why_not_fetched)
{
    const std::string path = kept_copy_path();
    const std::optional<FileMark> mark = mark_of(path);
    std::string error;
    const std::optional<std::string> text = mark ? read_file(path, error) : std::nullopt;
    if (!text)
        return "none: " + why_not_fetched + "; no kept copy";
    const std::string rejected = take(*text, "kept copy of PAC " + *settings.pac);
    if (!rejected.empty())
        return "none: " + why_not_fetched + "; kept copy rejected: " + rejected;
    pac.mark = *mark;
    return "kept copy from " + local_time_text(mark->modified) + "; " + why_not_fetched;
}

// Fetches, checks that the PAC compiles, keeps the copy. "" or why not.
std::string fetch_and_keep(int seconds, std::string &server_address)
{
    const std::optional<PacUrl> url = parse_pac_url(*settings.pac);
    if (!url)
        return "not an http:// URL";
    const PacFetch fetch = fetch_pac(*url, seconds);
    server_address = fetch.server_address;
    if (!fetch.body)
        return "fetch failed: " + fetch.error;
    const std::string rejected = pac_compile(as_utf8(*fetch.body), *settings.pac);
    if (!rejected.empty())
        return "PAC rejected: " + rejected;
    if (!write_kept_copy(*fetch.body))
        return std::string("can't keep a copy in ") + state.run_dir + ": " + strerror(errno);
    return "";
}

std::string start_from_url(int seconds)
{
    std::string server_address;
    const std::string failed = fetch_and_keep(seconds, server_address);
    aim_my_address(server_address);
    if (!failed.empty()) {
        log_msg("PAC %s: %s", escape_for_log(*settings.pac).c_str(), escape_for_log(failed).c_str());
        return take_kept_copy(failed);
    }
    std::string error;
    const std::optional<FileMark> mark = mark_of(kept_copy_path());
    const std::optional<std::string> text = read_file(kept_copy_path(), error);
    if (!mark || !text)
        return "none: " + error;
    const std::string rejected = take(*text, "PAC " + *settings.pac);
    if (!rejected.empty())
        return "none: PAC rejected: " + rejected;
    pac.mark = *mark;
    return "fetched";
}

std::string start_from_file()
{
    aim_my_address("");
    const std::string path = *settings.pac;
    const std::optional<FileMark> mark = mark_of(path);
    std::string error;
    const std::optional<std::string> text = read_file(path, error);
    if (!mark || !text) {
        log_msg("PAC %s", escape_for_log(error).c_str());
        return "none: " + error;
    }
    const std::string rejected = take(*text, "PAC " + path);
    if (!rejected.empty()) {
        log_msg("PAC %s rejected: %s", escape_for_log(path).c_str(), escape_for_log(rejected).c_str());
        return "none: PAC rejected: " + rejected;
    }
    pac.mark = *mark;
    return "read";
}

// The outcome of the last background fetch, so that a failure that lasts
// is logged once, not every half minute.
std::string last_outcome()
{
    std::string error;
    return read_file(status_path(), error).value_or("ok");
}

void note_outcome(const std::string &outcome)
{
    if (outcome == last_outcome())
        return;
    if (outcome == "ok")
        log_msg("PAC %s fetched again", escape_for_log(*settings.pac).c_str());
    else
        log_msg("PAC %s: %s; the PAC in force stays", escape_for_log(*settings.pac).c_str(),
                escape_for_log(outcome).c_str());
    const std::string path = status_path();
    const std::string temporary = path + "." + std::to_string(static_cast<long>(getpid()));
    FILE *file = fopen(temporary.c_str(), "w");
    if (file == nullptr)
        return;
    fputs(outcome.c_str(), file);
    if (fclose(file) != 0 || rename(temporary.c_str(), path.c_str()) != 0)
        unlink(temporary.c_str());
}

// The background fetch: a process of its own, orphaned at once so that
// the server neither waits for it nor logs its end. It only writes the kept
// copy; the server takes it up from there.
[[noreturn]] void refresh_in_background()
{
    close_descriptors_from(STDERR_FILENO + 1);
    signal(SIGALRM, SIG_DFL);
    alarm(refresh_alarm_seconds);
    std::string error;
    const std::optional<PacUrl> url = parse_pac_url(*settings.pac);
    const PacFetch fetch = fetch_pac(*url, refresh_fetch_seconds);
    if (!fetch.body) {
        note_outcome("fetch failed: " + fetch.error);
        _exit(0);
    }
    if (*fetch.body == pac.source) {
        // Fresh again: a single tunnel's start takes the copy without a fetch.
        utime(kept_copy_path().c_str(), nullptr);
    } else {
        const std::string rejected = pac_compile(as_utf8(*fetch.body), *settings.pac);
        if (!rejected.empty()) {
            note_outcome("PAC rejected: " + rejected);
            _exit(0);
        }
        if (!write_kept_copy(*fetch.body)) {
            note_outcome(std::string("can't keep a copy: ") + strerror(errno));
            _exit(0);
        }
    }
    note_outcome("ok");
    _exit(0);
}

void start_refresh()
{
    const pid_t child = fork();
    if (child < 0)
        return;  // the next pass tries again
    if (child == 0) {
        if (fork() == 0)
            refresh_in_background();
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// A file that changed since it was read is read again; a PAC that does not
// compile leaves the one in force.
void take_up_change()
{
    const std::string path = source_path();
    const std::optional<FileMark> mark = mark_of(path);
    if (!mark || *mark == pac.mark)
        return;
    pac.mark = *mark;
    std::string error;
    const std::optional<std::string> text = read_file(path, error);
    if (!text || *text == pac.source)
        return;
    const std::string previous = pac.source;
    const std::string rejected = take(*text, "PAC " + *settings.pac);
    if (rejected.empty()) {
        log_msg("PAC %s changed; in force from now on", escape_for_log(*settings.pac).c_str());
        return;
    }
    log_msg("PAC %s rejected: %s", escape_for_log(*settings.pac).c_str(), escape_for_log(rejected).c_str());
    if (!previous.empty())
        pac_compile(as_utf8(previous), *settings.pac);
}

}  // namespace

std::string start_pac()
{
    pac.next_fetch = time(nullptr) + pac_refresh_seconds;
    return from_url() ? start_from_url(start_fetch_seconds) : start_from_file();
}

void refresh_pac()
{
    if (!settings.pac)
        return;
    const time_t now = time(nullptr);
    if (from_url() && now >= pac.next_fetch) {
        pac.next_fetch = now + pac_refresh_seconds;
        start_refresh();
    }
    take_up_change();
}

std::string load_pac_once()
{
    if (!from_url())
        return start_from_file();
    const std::optional<FileMark> mark = mark_of(kept_copy_path());
    const time_t now = time(nullptr);
    if (mark && now >= mark->modified && now - mark->modified < pac_refresh_seconds) {
        aim_my_address("");
        std::string error;
        const std::optional<std::string> text = read_file(kept_copy_path(), error);
        if (text && take(*text, "PAC " + *settings.pac).empty())
            return "kept copy from " + local_time_text(mark->modified);
    }
    return start_from_url(start_fetch_seconds);
}

const std::string &pac_origin()
{
    return pac.origin;
}

const std::string &pac_version()
{
    return pac.version;
}
