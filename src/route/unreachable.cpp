/*
 * Keeps a small file in the run directory listing proxies (host, port, expiry time) found
 * unreachable, so that every connection can try them last until their entries expire. Each public
 * call reads the whole file into a list, changes the list in memory, and writes it back through a
 * temporary file renamed over the old one. Each write drops expired entries. Without a run
 * directory nothing is read or written.
 */
#include "route/unreachable.h"

#include "process/state.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file is small: a line per proxy, a route's worth at most.
constexpr std::size_t max_entries = 64;
// One read takes at most this many bytes; lines beyond them, and a last line without a newline,
// are not seen.
constexpr std::size_t max_file = 16 * 1024;

struct Entry {
    std::string host;
    int32_t port = 0;
    // Seconds since the epoch; the entry counts only while this is later than now.
    long until = 0;
};

std::string file_path()
{
    return state.run_dir.empty() ? "" : state.run_dir + "/unreachable";
}

// "host port until" lines; anything else is passed over.
std::vector<Entry> read_entries()
{
    std::vector<Entry> entries;
    const std::string path = file_path();
    if (path.empty())
        return entries;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return entries;
    std::string text(max_file, '\0');
    // A single read: a short read only loses the later lines.
    const ssize_t n = read(fd, text.data(), text.size());
    close(fd);
    if (n <= 0)
        return entries;
    text.resize(static_cast<std::size_t>(n));
    std::size_t start = 0;
    while (start < text.size() && entries.size() < max_entries) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        char host[256];
        int port = 0;
        long until = 0;
        // %255s leaves room for the terminator in host; a line with fewer than three fields is
        // skipped.
        if (sscanf(line.c_str(), "%255s %d %ld", host, &port, &until) == 3)
            entries.push_back({host, port, until});
    }
    return entries;
}

// Whole or not at all: a reader never sees half a file.
void write_entries(const std::vector<Entry> &entries)
{
    const std::string path = file_path();
    if (path.empty())
        return;
    // The process id in the name keeps two processes from writing the same temporary file.
    const std::string temporary = path + "." + std::to_string(static_cast<long>(getpid()));
    FILE *file = fopen(temporary.c_str(), "w");
    if (file == nullptr)
        return;
    const long now = static_cast<long>(time(nullptr));
    for (const Entry &entry : entries)
        if (entry.until > now)
            fprintf(file, "%s %d %ld\n", entry.host.c_str(), static_cast<int>(entry.port), entry.until);
    const bool written = fclose(file) == 0;
    // The rename replaces the file in one step; if writing or renaming fails, the temporary goes
    // and the old file stays.
    if (!written || rename(temporary.c_str(), path.c_str()) != 0)
        unlink(temporary.c_str());
}

bool same(const Entry &entry, const Hop &hop)
{
    // A direct hop never matches, so it is never moved or recorded.
    return !hop.direct && entry.host == hop.host && entry.port == hop.port;
}

}  // namespace

std::vector<Hop> reachable_first(const std::vector<Hop> &hops, int &moved)
{
    moved = 0;
    const std::vector<Entry> entries = read_entries();
    const long now = static_cast<long>(time(nullptr));
    std::vector<Hop> first;
    std::vector<Hop> last;
    for (const Hop &hop : hops) {
        bool down = false;
        for (const Entry &entry : entries)
            down = down || (same(entry, hop) && entry.until > now);
        (down ? last : first).push_back(hop);
    }
    moved = static_cast<int>(last.size());
    first.insert(first.end(), last.begin(), last.end());
    return first;
}

void note_unreachable(const Hop &hop)
{
    // A name with a blank could not be read back: such a proxy never resolves.
    if (hop.direct || hop.host.empty() || hop.host.find_first_of(" \t\n") != std::string::npos)
        return;
    std::vector<Entry> entries = read_entries();
    // Noting a proxy already listed pushes its expiry forward.
    const long until = static_cast<long>(time(nullptr)) + unreachable_seconds;
    bool found = false;
    for (Entry &entry : entries)
        if (same(entry, hop)) {
            entry.until = until;
            found = true;
        }
    // With 64 entries a new proxy is not recorded, though listed ones are still renewed.
    if (!found && entries.size() < max_entries)
        entries.push_back({hop.host, hop.port, until});
    write_entries(entries);
}

void note_reachable(const Hop &hop)
{
    std::vector<Entry> entries = read_entries();
    std::vector<Entry> kept;
    for (const Entry &entry : entries)
        if (!same(entry, hop))
            kept.push_back(entry);
    // The file is rewritten only when an entry was removed.
    if (kept.size() != entries.size())
        write_entries(kept);
}
