// Annex K's memset_s is declared only when asked for, before any header.
#define __STDC_WANT_LIB_EXT1__ 1

#include "auth/wipe.h"

#include <string.h>
#include <strings.h>

void wipe(void *bytes, std::size_t size)
{
    if (size == 0)
        return;
#if TARNWICK_HAVE_EXPLICIT_BZERO
    explicit_bzero(bytes, size);
#elif TARNWICK_HAVE_MEMSET_S
    memset_s(bytes, size, 0, size);
#else
    // Stores through a volatile pointer are side effects: none is dropped.
    volatile unsigned char *byte = static_cast<volatile unsigned char *>(bytes);
    for (std::size_t i = 0; i < size; ++i)
        byte[i] = 0;
#endif
}

void wipe(std::string &text)
{
    // Bytes past the end of the text may still hold an earlier, longer one;
    // growing to the capacity reaches them without moving the buffer.
    text.resize(text.capacity());
    wipe(text.data(), text.size());
    text.clear();
}
