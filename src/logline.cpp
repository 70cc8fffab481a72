// The line builder of the logs: numbers, and the printf conversions log
// lines mostly use, written straight into the caller's buffer.
#include "logline.h"

#include <cstdio>
#include <sys/types.h>

// Digits of the largest unsigned long long, plus the leading zeros a
// precision may ask for (the callers ask for at most 3).
static const int LOGLINE_DIGITS_MAX = 24;

void logline_unsigned(logline_t *line, unsigned long long value, int min_digits)
{
    char digits[LOGLINE_DIGITS_MAX];
    char *end = digits + sizeof(digits);
    char *p = end;

    if (min_digits > LOGLINE_DIGITS_MAX - 20)
        min_digits = LOGLINE_DIGITS_MAX - 20;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (end - p < min_digits)
        *--p = '0';
    logline_bytes(line, p, static_cast<size_t>(end - p));
}

void logline_signed(logline_t *line, long long value, int min_digits)
{
    if (value >= 0) {
        logline_unsigned(line, static_cast<unsigned long long>(value), min_digits);
        return;
    }
    logline_char(line, '-');
    logline_unsigned(line, 0ULL - static_cast<unsigned long long>(value), min_digits);
}

// The length modifiers the fast path knows.
enum logline_length_t {
    LOGLINE_INT,
    LOGLINE_CHAR,        // hh
    LOGLINE_SHORT,       // h
    LOGLINE_LONG,        // l
    LOGLINE_LONG_LONG,   // ll
    LOGLINE_SIZE,        // z
};

// Reads the length modifier at *p and moves past it.
static logline_length_t logline_length(const char **p)
{
    const char *s = *p;
    logline_length_t length = LOGLINE_INT;

    if (s[0] == 'h') {
        length = s[1] == 'h' ? LOGLINE_CHAR : LOGLINE_SHORT;
    } else if (s[0] == 'l') {
        length = s[1] == 'l' ? LOGLINE_LONG_LONG : LOGLINE_LONG;
    } else if (s[0] == 'z') {
        length = LOGLINE_SIZE;
    }
    if (length == LOGLINE_CHAR || length == LOGLINE_LONG_LONG)
        s += 2;
    else if (length != LOGLINE_INT)
        s += 1;
    *p = s;
    return length;
}

static void logline_signed_arg(logline_t *line, logline_length_t length, va_list *ap)
{
    switch (length) {
    case LOGLINE_CHAR:
        logline_signed(line, static_cast<signed char>(va_arg(*ap, int)));
        return;
    case LOGLINE_SHORT:
        logline_signed(line, static_cast<short>(va_arg(*ap, int)));
        return;
    case LOGLINE_LONG:
        logline_signed(line, va_arg(*ap, long));
        return;
    case LOGLINE_LONG_LONG:
        logline_signed(line, va_arg(*ap, long long));
        return;
    case LOGLINE_SIZE:
        logline_signed(line, va_arg(*ap, ssize_t));
        return;
    case LOGLINE_INT:
        break;
    }
    logline_signed(line, va_arg(*ap, int));
}

static void logline_unsigned_arg(logline_t *line, logline_length_t length, va_list *ap)
{
    switch (length) {
    case LOGLINE_CHAR:
        logline_unsigned(line, static_cast<unsigned char>(va_arg(*ap, unsigned int)));
        return;
    case LOGLINE_SHORT:
        logline_unsigned(line, static_cast<unsigned short>(va_arg(*ap, unsigned int)));
        return;
    case LOGLINE_LONG:
        logline_unsigned(line, va_arg(*ap, unsigned long));
        return;
    case LOGLINE_LONG_LONG:
        logline_unsigned(line, va_arg(*ap, unsigned long long));
        return;
    case LOGLINE_SIZE:
        logline_unsigned(line, va_arg(*ap, size_t));
        return;
    case LOGLINE_INT:
        break;
    }
    logline_unsigned(line, va_arg(*ap, unsigned int));
}

// Writes the conversion that starts after a "%" at *p and moves past it;
// false, with *p where it was, for one the fast path does not know.
static bool logline_convert(logline_t *line, const char **p, va_list *ap)
{
    const char *s = *p;
    logline_length_t length = logline_length(&s);

    switch (*s) {
    case 'd':
    case 'i':
        logline_signed_arg(line, length, ap);
        break;
    case 'u':
        logline_unsigned_arg(line, length, ap);
        break;
    case 's':
        if (length != LOGLINE_INT)
            return false;
        {
            const char *text = va_arg(*ap, const char *);
            // what the C library prints for a null string
            logline_text(line, text != nullptr ? text : "(null)");
        }
        break;
    case 'c':
        if (length != LOGLINE_INT)
            return false;
        logline_char(line, static_cast<char>(va_arg(*ap, int)));
        break;
    case '%':
        if (length != LOGLINE_INT)
            return false;
        logline_char(line, '%');
        break;
    default:
        return false;
    }
    *p = s + 1;
    return true;
}

// The fast path; false when the format holds a conversion it does not know
// before the line is full (the bytes appended so far are then to be
// dropped).
static bool logline_fast(logline_t *line, const char *format, va_list *ap)
{
    const char *p = format;

    for (;;) {
        const char *percent = strchr(p, '%');
        if (percent == nullptr) {
            logline_text(line, p);
            return true;
        }
        logline_bytes(line, p, static_cast<size_t>(percent - p));
        // a full line is the same whatever the rest of the format makes
        if (logline_free(line) == 0)
            return true;
        p = percent + 1;
        if (!logline_convert(line, &p, ap))
            return false;
    }
}

void logline_vformat(logline_t *line, const char *format, va_list ap)
{
    size_t start = line->len;
    va_list args;

    va_copy(args, ap);
    bool done = logline_fast(line, format, &args);
    va_end(args);
    if (done)
        return;

    line->len = start;
    int n = vsnprintf(line->text + start, line->room - start, format, ap);
    if (n <= 0)
        return;
    size_t room = logline_free(line);
    line->len += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
}
