#include "config/settings.h"

#include <sys/stat.h>

namespace {

// "user:password" holds one; "user" alone and "user:" don't.
bool auth_holds_password()
{
    if (!settings.auth)
        return false;
    const std::size_t colon = settings.auth->find(':');
    return colon != std::string::npos && colon + 1 < settings.auth->size();
}

}  // namespace

// Said, not refused: refusing would stop set-ups that have worked for years,
// and ssh's warning about its keys has taught users what the line means.
void warn_if_password_readable(const char *path, int fd)
{
    struct stat status {};
    if (!auth_holds_password() || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return;
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0)
        fprintf(stderr, "%s holds a password that other users can read: chmod 600 %s\n", path, path);
}
