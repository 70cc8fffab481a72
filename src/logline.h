// The line builder the logs format into: appends text and numbers to a
// caller's buffer with no allocation, cutting whatever does not fit.
//
// A logline_t belongs to the one caller that declared it, usually over a
// buffer on its own stack; it takes no lock. Every append keeps len below
// room, so the byte at len is always free for logline_end()'s terminating
// zero; an append that does not fit keeps its first bytes, as snprintf does.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct logline_t {
    char *text;   // the caller's buffer
    size_t len;   // bytes built so far
    size_t room;  // bytes of the buffer, the terminating zero included (>= 1)
};

// A line over buffer, empty.
inline logline_t logline_start(char *buffer, size_t room)
{
    return logline_t{buffer, 0, room};
}

// Bytes still free for text (the zero's byte excluded).
inline size_t logline_free(const logline_t *line)
{
    return line->room - 1 - line->len;
}

inline void logline_bytes(logline_t *line, const char *bytes, size_t n)
{
    size_t room = logline_free(line);
    if (n > room)
        n = room;
    memcpy(line->text + line->len, bytes, n);
    line->len += n;
}

inline void logline_text(logline_t *line, const char *text)
{
    logline_bytes(line, text, strlen(text));
}

inline void logline_char(logline_t *line, char c)
{
    if (logline_free(line) == 0)
        return;
    line->text[line->len++] = c;
}

// "%llu" of value; with min_digits, leading zeros up to that many digits
// ("%.3llu").
void logline_unsigned(logline_t *line, unsigned long long value, int min_digits = 1);
// "%lld" of value; "%.3lld" with min_digits 3.
void logline_signed(logline_t *line, long long value, int min_digits = 1);

// Appends what vsnprintf makes of format and ap. The conversions a log line
// mostly holds (%s, %c, %%, and %d, %i, %u with the length modifiers hh, h,
// l, ll, z) are written here; a format with any other conversion, flag,
// width or precision is handed to vsnprintf whole.
void logline_vformat(logline_t *line, const char *format, va_list ap);

// Writes the terminating zero; the line's length.
inline size_t logline_end(logline_t *line)
{
    line->text[line->len] = '\0';
    return line->len;
}

// "%lld" of value as the text of buffer (room bytes, the zero included;
// cut as snprintf cuts); buffer.
inline const char *logline_number(char *buffer, size_t room, long long value)
{
    logline_t line = logline_start(buffer, room);
    logline_signed(&line, value);
    logline_end(&line);
    return buffer;
}
