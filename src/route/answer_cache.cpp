/*
 * Keeps PAC verdicts in one tab-separated file in the run directory, rewritten whole on each
 * store. keep_verdict reads every entry, drops the stale ones, appends the new verdict and swaps
 * the file in by renaming a temporary over it. kept_verdict returns the first entry in force for
 * the same version, host and port. With no run directory, neither does anything.
 */
#include "route/answer_cache.h"

#include "process/state.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t max_entries = 256;
constexpr std::size_t max_kept_text = 4096;
// Bound on a full file: 256 entries of 4096 bytes of text plus 600 for the other fields, that is
// 1,202,176 bytes; reading stops once this much has come in.
constexpr std::size_t max_file = max_entries * (max_kept_text + 600);

struct Entry {
    std::string version;
    std::string host;
    int32_t port = 0;
    long until = 0;
    char kind = 'E';  // A: an answer, N: null or undefined, E: an error
    std::string text;
};

std::string file_path()
{
    return state.run_dir.empty() ? "" : state.run_dir + "/pac-answers";
}

// Fields are tab-separated; no field may hold a tab or a line feed.
bool storable(const std::string &text)
{
    return text.size() <= max_kept_text && text.find_first_of("\t\n") == std::string::npos;
}

std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// "version port until kind host text", a line each; anything else is
// passed over.
std::vector<Entry> read_entries()
{
    std::vector<Entry> entries;
    const std::string path = file_path();
    const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return entries;
    // Read in steps: every connection reads the file, which is mostly small.
    std::string text;
    char buffer[8192];
    for (ssize_t n; text.size() < max_file && (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    // Only lines ended by a line feed are read, so a cut-off last line is passed over, and no more
    // than 256 entries are taken.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos && entries.size() < max_entries;
         start = end + 1) {
        const std::vector<std::string> fields = split_tabs(text.substr(start, end - start));
        // A line needs exactly six fields and a one-letter kind. A number field that isn't a
        // number reads as 0, so an entry with such an expiry is already out of date and is never
        // served.
        if (fields.size() != 6 || fields[3].size() != 1)
            continue;
        Entry entry;
        entry.version = fields[0];
        entry.port = static_cast<int32_t>(strtol(fields[1].c_str(), nullptr, 10));
        entry.until = strtol(fields[2].c_str(), nullptr, 10);
        entry.kind = fields[3][0];
        entry.host = fields[4];
        entry.text = fields[5];
        entries.push_back(entry);
    }
    return entries;
}

// Whole or not at all: a reader never sees half a file.
void write_entries(const std::vector<Entry> &entries)
{
    const std::string path = file_path();
    // The process id in the temporary name keeps two writers from sharing a file. The rename
    // replaces the file in one step; on any failure the temporary is removed and the old file
    // stays.
    const std::string temporary = path + "." + std::to_string(static_cast<long>(getpid()));
    FILE *file = fopen(temporary.c_str(), "w");
    if (file == nullptr)
        return;
    for (const Entry &entry : entries)
        fprintf(file, "%s\t%d\t%ld\t%c\t%s\t%s\n", entry.version.c_str(), static_cast<int>(entry.port), entry.until,
                entry.kind, entry.host.c_str(), entry.text.c_str());
    if (fclose(file) != 0 || rename(temporary.c_str(), path.c_str()) != 0)
        unlink(temporary.c_str());
}

}  // namespace

std::optional<PacVerdict> kept_verdict(const std::string &version, const std::string &host, int32_t port)
{
    const long now = static_cast<long>(time(nullptr));
    for (const Entry &entry : read_entries()) {
        // An entry expiring more than verdict_seconds from now can't have been written at the
        // current time, so it is passed over, just as expired ones are.
        if (entry.version != version || entry.host != host || entry.port != port || entry.until <= now ||
            entry.until > now + verdict_seconds)
            continue;
        PacVerdict verdict;
        verdict.ok = entry.kind != 'E';
        verdict.no_answer = entry.kind == 'N';
        (verdict.ok ? verdict.answer : verdict.error) = entry.text;
        return verdict;
    }
    return std::nullopt;
}

void keep_verdict(const std::string &version, const std::string &host, int32_t port, const PacVerdict &verdict)
{
    const std::string &text = verdict.ok ? verdict.answer : verdict.error;
    if (file_path().empty() || !storable(text) || !storable(host) || host.empty() || !storable(version))
        return;
    const long now = static_cast<long>(time(nullptr));
    std::vector<Entry> kept;
    for (const Entry &entry : read_entries())
        if (entry.until > now && entry.version == version && !(entry.host == host && entry.port == port))
            kept.push_back(entry);
    // New entries go at the end, so the first is the oldest and is the one dropped.
    if (kept.size() >= max_entries)
        kept.erase(kept.begin());
    kept.push_back({version, host, port, now + verdict_seconds, verdict.no_answer ? 'N' : verdict.ok ? 'A' : 'E', text});
    write_entries(kept);
}
