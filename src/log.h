// The native log: putlog() and the ring of the last lines.
//
// putlog() builds one line (local time, client identifier of the calling
// thread, category prefix, text), copies it into the ring, echoes it on
// standard output in the foreground and appends it to the native log file
// when the category is selected by the log level.
#pragma once

#include <cstdint>
#include <pthread.h>

enum {
    LOG_ALWAYS = 0,
    LOG_REQUEST = 1,
    LOG_NETWORK = 2,
    LOG_URLFILTER = 4,
    LOG_HEADER = 8,
    LOG_MIME = 16,
    LOG_COOKIE = 32,
    LOG_REDIRECT = 64,
    LOG_TEMPLATE = 128,
    LOG_KEYWORD = 256,
    LOG_REWRITE = 512,
    LOG_LIMITS = 1024,
    LOG_CACHE = 2048,
    LOG_PREFETCH = 4096,
    LOG_ICP = 8192,
    LOG_FORWARD = 16384,
    LOG_SYNC = 32768,
    LOG_ANTIVIRUS = 65536,
    LOG_EXTERNAL = 131072,
    LOG_ICAP = 262144,
    LOG_DNSBL = 524288,
    LOG_URLBL = 1048576,
    LOG_URLCOMMAND = 2097152,
    LOG_MODULE = 4194304,
    LOG_SECURITY = 8388608,
    LOG_WARNING = 16777216,
    LOG_ERROR = 33554432,
    LOG_PROFILES = 67108864,
    LOG_DEBUG = 134217728,
    LOG_VERIFY = 268435456,
};

// Most bytes in one line, its newline and terminating zero included.
#define LOG_LINE_MAX 8192

void putlog(int category, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
