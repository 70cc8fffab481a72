// The logs' line builder: every append and format gives the bytes snprintf
// gives, cut at every room from 1 byte up.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

#include "logline.h"

namespace {

// A null string the compiler cannot see at the call.
const char *volatile no_text = nullptr;

// What vsnprintf makes of the format, whole.
std::string printed(const char *format, va_list ap)
{
    // The first vsnprintf runs on a copy to measure the length, because it uses up the arguments;
    // ap stays unread for the second call, which writes n bytes plus the terminator.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::vector<char> text(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), format, ap);
    return std::string(text.data(), static_cast<size_t>(n));
}

// Formats after a head of "ab" into every room from 1 to the whole
// length plus 2, checking each against snprintf's bytes cut there.
void check_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Formats through logline into every room and compares the result with snprintf's bytes cut at the
// same point.
void check_format(const char *format, ...)
{
    SCOPED_TRACE(format);
    va_list ap;
    va_start(ap, format);
    // The "ab" head makes the formatted part start partway into the line, so a format must also be
    // cut at an offset.
    std::string whole = "ab" + printed(format, ap);
    va_end(ap);

    // Rooms run past the whole length so that roomy buffers are tested too; for "plain text",
    // whole is 12 bytes, rooms go 1 to 14, room 1 holds only the terminator and room 13 fits
    // everything.
    for (size_t room = 1; room <= whole.size() + 2; room++) {
        // One byte beyond the room is filled with 'X' to catch any write past the room.
        std::vector<char> buffer(room + 1, 'X');
        logline_t line = logline_start(buffer.data(), room);
        logline_bytes(&line, "ab", 2);
        // The arguments are started again on every pass because logline_vformat uses them up.
        va_start(ap, format);
        logline_vformat(&line, format, ap);
        va_end(ap);
        size_t len = logline_end(&line);

        // One byte of the room is always kept for the terminator, so room 3 holds just "ab".
        ASSERT_LT(len, room);
        std::string want = whole.substr(0, room - 1);
        ASSERT_EQ(std::string(buffer.data(), len), want) << "room " << room;
        ASSERT_EQ(buffer[len], '\0');
        ASSERT_EQ(buffer[room], 'X') << "room " << room;
    }
}

TEST(LogLine, FormatsGiveTheBytesOfSnprintfAtEveryRoom)
{
    check_format("%s", "");
    check_format("plain text");
    check_format("%s %s", "GET", "http://www.example.com/a?b=%20c");
    check_format("hit: %s", "http://h/");
    // A null for %s, with its value hidden so the compiler cannot fold the call; logline must
    // print what vsnprintf prints.
    check_format("[%s]", no_text);
    check_format("%d %d %d %i", 0, -1, INT_MIN, INT_MAX);
    check_format("%u %u", 0u, UINT_MAX);
    check_format("%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
    check_format("%zu %zd", SIZE_MAX, static_cast<ssize_t>(-5));
    check_format("%hd %hu %hhd %hhu", -2, 65535, -3, 255);
    check_format("%c%c%%%c", 'a', '"', 'z');
    // %c of 0 puts a NUL inside the text; the comparison goes by len, so that byte counts.
    check_format("a%cb", 0);
    check_format("100%%");
    check_format("%s\n", "own newline");
    check_format("\t\r\x7f \xc3\xa9 %s", "\x01\xff");
    // handed to vsnprintf
    check_format("%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 3, 3);
    check_format("%.3s|%*d|%.*s|%-4s|", "abcdef", 4, 7, 2, "xyz", "ab");
    check_format("%x %X %o %#x %p %p", 255u, 255u, 8u, 255u, reinterpret_cast<void *>(0x1234),
                 static_cast<void *>(nullptr));
    check_format("%s %6.2f %e %g", "after", 3.14159, 1.5, 0.25);
    check_format("%d then %lx", 12, 0xabcUL);
    check_format("%ls", L"wide");
    check_format("%1$s %1$s", "twice");
}

TEST(LogLine, NumbersAndTheirPrecision)
{
    struct row {
        long long value;
        int digits;
        const char *printed;
    };
    // digits is a minimum width filled with zeros after the sign (-5 at 3 gives "-005"); a longer
    // number is never cut (1234 stays whole).
    const row rows[] = {
        {0, 1, "0"},   {0, 3, "000"},       {5, 3, "005"},
        {42, 3, "042"}, {999, 3, "999"},    {1234, 3, "1234"},
        {-5, 3, "-005"}, {-1234, 3, "-1234"}, {LLONG_MIN, 1, "-9223372036854775808"},
        {LLONG_MAX, 3, "9223372036854775807"},
    };
    for (const row &r : rows) {
        char buffer[64];
        logline_t line = logline_start(buffer, sizeof(buffer));
        logline_signed(&line, r.value, r.digits);
        logline_end(&line);
        EXPECT_STREQ(buffer, r.printed) << r.value;
    }

    char buffer[64];
    logline_t line = logline_start(buffer, sizeof(buffer));
    logline_unsigned(&line, ULLONG_MAX);
    logline_char(&line, ' ');
    logline_unsigned(&line, 7, 3);
    logline_end(&line);
    EXPECT_STREQ(buffer, "18446744073709551615 007");

    // a cut number keeps its first digits
    char small[4];
    // Four bytes hold three characters and the terminator, so -123456 keeps "-12" and the end
    // returns 3.
    line = logline_start(small, sizeof(small));
    logline_signed(&line, -123456);
    EXPECT_EQ(logline_end(&line), 3u);
    EXPECT_STREQ(small, "-12");
}

TEST(LogLine, NumberTextIsWhatSnprintfMakes)
{
    const long long values[] = {0, 7, -1, 200, 4294967295LL, -2147483648LL, LLONG_MAX, LLONG_MIN};
    // Room 1 leaves an empty string, room 2 one character, room 4 cuts most values, and 32 fits
    // every value.
    const size_t rooms[] = {1, 2, 4, 32};

    for (long long value : values) {
        for (size_t room : rooms) {
            char expected[32], buffer[32];
            snprintf(expected, room, "%lld", value);
            EXPECT_STREQ(logline_number(buffer, room, value), expected) << value << " " << room;
            // The call returns the buffer it filled.
            EXPECT_EQ(logline_number(buffer, room, value), buffer);
        }
    }
}

}  // namespace
