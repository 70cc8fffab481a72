// Any bytes as what a clamd sends on the control connection, read line by
// line as the scanner reads them (Socket::GetLine into a CLAMAV_LINE_MAX
// buffer), each line judged as the PORT reply and as the result line
// (STREAM and INSTREAM results read alike):
//  - a line is cut to CLAMAV_LINE_MAX - 1 bytes and ends at its line feed;
//  - the port is 1-65535, 0 (a PORT line out of range) or -1 (no PORT
//    line), and a port from a short number is the one "PORT %d" reads;
//  - the verdict follows the count of space-separated words: 2 clean, 3
//    infected with a name that holds no space, any other a failure.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "clamav.h"
#include "socket.h"

#include "fuzz_input.h"

static int words_count(const char *line)
{
    int count = 0;
    for (const char *p = line; *p != '\0'; p++)
        if (*p != ' ' && (p == line || p[-1] == ' '))
            count++;
    return count;
}

static void line_check(const char *line, size_t length)
{
    CHECK(length <= CLAMAV_LINE_MAX);
    CHECK(strlen(line) < CLAMAV_LINE_MAX && strlen(line) <= length);

    int port = clamav_port_parse(line);
    CHECK(port >= -1 && port <= 65535);
    if (strncmp(line, "PORT", 4) != 0)
        CHECK(port == -1);
    // A number of at most four digits straight after "PORT ": what
    // sscanf reads.
    size_t run = strncmp(line, "PORT ", 5) == 0 ? strspn(line + 5, "0123456789") : 0;
    if (run >= 1 && run <= 4) {
        int scanned = -1;
        CHECK(sscanf(line, "PORT %d", &scanned) == 1);
        CHECK(port == (scanned >= 1 ? scanned : 0));
    }

    std::string name;
    int verdict = clamav_result_parse(line, &name);
    int words = words_count(line);
    if (words == 2)
        CHECK(verdict == CLAMAV_CLEAN && name.empty());
    else if (words == 3)
        CHECK(verdict == CLAMAV_INFECTED && !name.empty() &&
              name.find(' ') == std::string::npos && strstr(line, name.c_str()) != nullptr);
    else
        CHECK(verdict == CLAMAV_FAILED && name.empty());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz_log_nowhere();
        ready = true;
    }
    if (size > 60000)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = write(pair[1], data + sent, size - sent);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    close(pair[1]);

    Socket control(pair[0]);
    char line[CLAMAV_LINE_MAX];
    for (;;) {
        int n = control.GetLine(line, sizeof(line), 1);
        if (n <= 0)
            break;
        line_check(line, static_cast<size_t>(n));
    }
    return 0;
}
