#include "log.h"

#include <cstdarg>
#include <cstdio>

void putlog(int, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}
