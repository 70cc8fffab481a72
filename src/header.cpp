// The header record, its copies, and the parsers that build it from header
// text. See header.h for who creates and frees a record; the parsers use
// only their arguments and fixed buffers of their own, so any thread may
// call them.
#include "header.h"

#include <cassert>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "log.h"
#include "mem.h"
#include "misc.h"

static_assert(HEADER_TARGET_MAX == URL_PATH_MAX, "a target is as long as a path");

// Longest user name and password taken from a request target.
#define HEADER_CREDENTIAL_MAX 128
// Longest protocol name and token read from a status line.
#define HEADER_STATUS_TOKEN_MAX 10

// Every owned text of a HEADER, for freeing and copying the record.
static char *HEADER::*const header_texts[] = {
    &HEADER::header, &HEADER::url, &HEADER::url_user, &HEADER::url_password,
    &HEADER::method, &HEADER::scheme, &HEADER::host, &HEADER::path, &HEADER::referer,
    &HEADER::user_agent, &HEADER::location, &HEADER::content_type,
    &HEADER::content_encoding, &HEADER::accept_encoding, &HEADER::www_authenticate,
    &HEADER::authorization, &HEADER::range, &HEADER::proxy_authenticate,
    &HEADER::proxy_authorization, &HEADER::host_header, &HEADER::content_type_bare,
    &HEADER::cache_control, &HEADER::expires, &HEADER::if_modified_since,
    &HEADER::last_modified, &HEADER::warning, &HEADER::age, &HEADER::x_cache,
    &HEADER::x_forwarded_for, &HEADER::via, &HEADER::encapsulated, &HEADER::host_sent,
    &HEADER::path_normal,
};

HEADER *header_new()
{
    return new HEADER();
}

void http_header_free(HEADER *header)
{
    if (header == nullptr)
        return;
    for (char *HEADER::*text : header_texts)
        free(header->*text);
    delete header;
}

HEADER *http_header_dup(const HEADER *header)
{
    if (header == nullptr)
        return nullptr;

    HEADER *copy = new HEADER(*header);
    for (char *HEADER::*text : header_texts)
        if (header->*text != nullptr)
            copy->*text = xstrdup(header->*text);
    copy->path_normal_of = header->path_normal_of == header->path ? copy->path : nullptr;
    return copy;
}

// Whether only carriage returns stand between from and to.
static bool header_only_returns(const char *from, const char *to)
{
    for (; from < to; from++)
        if (*from != '\r')
            return false;
    return true;
}

// Line feeds are found with memchr and only the bytes between two of them
// are looked at again: every header read and parsed passes through here.
size_t header_length(const char *text, size_t limit)
{
    if (text == nullptr)
        return 0;
    size_t total = strnlen(text, limit);
    const char *end = text + total;
    const char *previous = nullptr;

    for (const char *p = text; p < end;) {
        const char *lf = (const char *) memchr(p, '\n', (size_t) (end - p));
        if (lf == nullptr)
            break;
        if (previous != nullptr && header_only_returns(previous + 1, lf))
            return (size_t) (lf + 1 - text);
        previous = lf;
        p = lf + 1;
    }
    return total;
}

int header_type(const char *text, size_t length)
{
    if (text == nullptr)
        return HEADER_DIRECT_REQUEST;
    if (strncasecmp(text, "HTTP/", length < 5 ? length : 5) == 0)
        return HEADER_RESPONSE;
    return HEADER_DIRECT_REQUEST;
}

void header_complete(HEADER *header)
{
    const char *scheme = header->scheme != nullptr ? header->scheme : "";
    const char *host = header->host != nullptr ? header->host : "";
    const char *path = header->path != nullptr ? header->path : "";

    char port[16];
    char *port_end = std::to_chars(port, port + sizeof(port), header->port).ptr;
    const std::string_view parts[] = {scheme, "://", host, ":",
                                      std::string_view(port, (size_t)(port_end - port)), path};

    // "scheme://host:port/path", sized to fit: the URL text holds the
    // whole target, never a cut one.
    size_t length = 0;
    for (std::string_view part : parts)
        length += part.size();
    char *url = static_cast<char *>(xmalloc(length + 1));
    char *out = url;
    for (std::string_view part : parts) {
        memcpy(out, part.data(), part.size());
        out += part.size();
    }
    *out = '\0';
    free(header->url);
    header->url = url;
}

void header_host_set(HEADER *header, const char *written, size_t length)
{
    assert(written != nullptr);
    // "name." is the same name as "name" to every resolver.
    if (length > 1 && written[length - 1] == '.')
        length--;
    free(header->host);
    free(header->host_sent);
    header->host = xstrndup(written, length);
    header->host_sent = nullptr;
    if (header->host == nullptr)
        return;
    string_tolower(header->host);
    if (strncmp(header->host, written, length) != 0)
        header->host_sent = xstrndup(written, length);
}

const char *header_host_sent(const HEADER *header)
{
    if (header->host_sent == nullptr || header->host == nullptr ||
        strcasecmp(header->host_sent, header->host) != 0)
        return header->host;
    return header->host_sent;
}

static bool header_unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// The byte a "%XX" at p codes, or -1 when p holds no such code before end.
static int header_coded(const char *p, const char *end)
{
    if (end - p < 3 || p[0] != '%')
        return -1;
    int high = hex_value((unsigned char)p[1]);
    int low = hex_value((unsigned char)p[2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// Bytes of the segment separator at p: 1 for "/", 3 for "%2F", else 0.
static size_t header_separator(const char *p, const char *end)
{
    if (*p == '/')
        return 1;
    return header_coded(p, end) == '/' ? 3 : 0;
}

// Copies the segment at *p into out, its ";" parameters left out and its
// coded unreserved bytes decoded; returns the bytes written. *p moves to
// the separator or the end after the segment.
static size_t header_segment(const char **p, const char *end, char *out)
{
    size_t n = 0;
    bool parameters = false;

    while (*p < end && header_separator(*p, end) == 0) {
        int coded = header_coded(*p, end);
        size_t step = coded >= 0 ? 3 : 1;
        if (**p == ';')
            parameters = true;
        if (!parameters && coded >= 0 && header_unreserved((unsigned char)coded))
            out[n++] = (char)coded;
        else if (!parameters)
            for (size_t k = 0; k < step; k++)
                out[n++] = (*p)[k];
        *p += step;
    }
    return n;
}

// The length of out (which ends in "/") less its last segment and the
// "/" after it; the root "/" stays.
static size_t header_segment_drop(const char *out, size_t n)
{
    if (n <= 1)
        return n;
    n--;
    while (n > 0 && out[n - 1] != '/')
        n--;
    return n;
}

size_t header_path_normalise(const char *path, char *out)
{
    const char *query = strchr(path, '?');
    const char *end = query != nullptr ? query : path + strlen(path);
    const char *p = path;
    size_t n = 0;
    bool last_plain = false;    // the path ends in a segment with no separator after it

    out[n++] = '/';
    while (p < end) {
        size_t separator = header_separator(p, end);
        if (separator > 0) {
            p += separator;
            last_plain = false;
            continue;
        }
        size_t length = header_segment(&p, end, out + n);
        std::string_view segment(out + n, length);
        last_plain = false;
        if (segment == "..")
            n = header_segment_drop(out, n);
        else if (segment == "." || segment.empty())
            continue;
        else {
            n += length;
            out[n++] = '/';
            last_plain = true;
        }
    }
    if (last_plain && n > 1)
        n--;
    size_t rest = strlen(end);
    memcpy(out + n, end, rest);
    n += rest;
    out[n] = '\0';
    return n;
}

void header_path_normal_update(HEADER *header)
{
    free(header->path_normal);
    header->path_normal = nullptr;
    header->path_normal_of = nullptr;
    if (header->path == nullptr)
        return;
    char *normal = static_cast<char *>(xmalloc(strlen(header->path) + 2));
    if (normal == nullptr)
        return;
    header_path_normalise(header->path, normal);
    header->path_normal = normal;
    header->path_normal_of = header->path;
}

const char *header_path_normal(const HEADER *header)
{
    if (header->path_normal != nullptr && header->path_normal_of == header->path)
        return header->path_normal;
    return header->path;
}

void header_field_set(char **field, const char *value)
{
    free(*field);
    *field = xstrdup(value);
}

// Reads a Content-Length value: after blanks, one or more decimal digits
// followed only by blanks, at most 4294967295. Returns -1 for anything
// else, so a length that does not fit is never wrapped.
static int header_length_value(const char *value, uint32_t *length)
{
    uint64_t n = 0;
    const char *p = value;

    while (*p == ' ' || *p == '\t')
        p++;
    if (*p < '0' || *p > '9')
        return -1;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (uint64_t)(*p - '0');
        if (n > UINT32_MAX)
            return -1;
        p++;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '\0')
        return -1;
    *length = (uint32_t)n;
    return 0;
}

// What the line parser saw of the message's framing.
struct header_framing {
    int lengths;    // Content-Length lines read
    int bad;        // one of them unusable, or two that differ
    int codings;    // transfer codings named by the Transfer-Encoding lines
    int chunked;    // the last of them is chunked
    int hop_named;  // a Connection line named lines of the message's own
};

// Reads one Transfer-Encoding value into the framing: its codings, split at
// commas and trimmed of blanks, are counted, and whether the last one is
// chunked is kept. An empty element counts as a coding, so that an empty
// value or a stray comma never passes for plain chunked.
static void header_codings(header_framing *framing, const char *value)
{
    const char *p = value;

    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        size_t n = strcspn(p, ",");
        size_t end = n;
        while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == '\t'))
            end--;
        framing->codings++;
        framing->chunked = end == 7 && strncasecmp(p, "chunked", 7) == 0;
        if (p[n] != ',')
            return;
        p += n + 1;
    }
}

// Lines the parser takes into fields of the record, by name.
static const struct {
    std::string_view name;
    char *HEADER::*field;
} header_fields[] = {
    {"Content-Encoding", &HEADER::content_encoding},
    {"Accept-Encoding", &HEADER::accept_encoding},
    {"Location", &HEADER::location},
    {"Host", &HEADER::host_header},
    {"Authorization", &HEADER::authorization},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate},
    {"Proxy-Authorization", &HEADER::proxy_authorization},
    {"Referer", &HEADER::referer},
    {"User-Agent", &HEADER::user_agent},
    {"Cache-Control", &HEADER::cache_control},
    {"Expires", &HEADER::expires},
    {"If-Modified-Since", &HEADER::if_modified_since},
    {"Last-Modified", &HEADER::last_modified},
    {"Range", &HEADER::range},
    {"Via", &HEADER::via},
    {"Encapsulated", &HEADER::encapsulated},
    {"X-Forwarded-For", &HEADER::x_forwarded_for},
};
static const std::string_view header_hop_by_hop[] = {"TE", "Trailers", "Upgrade", "Keep-Alive"};

// Whether a field name is the known one, letter case aside.
static bool header_name_is(std::string_view name, std::string_view known)
{
    return name.size() == known.size() &&
           strncasecmp(name.data(), known.data(), known.size()) == 0;
}

// Whether the parser handles lines of this name itself (fields, framing,
// the fixed hop-by-hop names, the keep-alive lines). A Connection line
// that names one of them leaves it to those rules.
static bool header_name_taken(const char *name, size_t length)
{
    static const std::string_view others[] = {"Content-length", "Transfer-Encoding",
                                              "Content-Type", "WWW-Authenticate", "X-Cache",
                                              "Connection", "Proxy-Connection"};
    auto is = [&](std::string_view known) {
        return header_name_is(std::string_view(name, length), known);
    };

    for (const auto &f : header_fields)
        if (is(f.name))
            return true;
    for (std::string_view hop : header_hop_by_hop)
        if (is(hop))
            return true;
    for (std::string_view other : others)
        if (is(other))
            return true;
    return false;
}

// Calls fn(token, length) for each element of a Connection value, blanks
// and tabs trimmed, until fn returns true; then returns true.
template <typename Fn> static bool header_connection_tokens(const char *value, Fn fn)
{
    const char *p = value;

    while (*p != '\0') {
        while (*p == ' ' || *p == '\t')
            p++;
        size_t n = strcspn(p, ",");
        size_t end = n;
        while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == '\t'))
            end--;
        if (end > 0 && fn(p, end))
            return true;
        p += n;
        if (*p == ',')
            p++;
    }
    return false;
}

// Whether a Connection line of the header names the line name (of length
// bytes) and the parser does not handle that name itself.
static bool header_hop_named(const HEADER *header, const char *name, size_t length)
{
    if (header_name_taken(name, length))
        return false;
    for (const HTTP_HEADER &line : header->lines) {
        if (strcasecmp(line.name.c_str(), "Connection") != 0)
            continue;
        bool named = header_connection_tokens(line.value.c_str(), [&](const char *t, size_t n) {
            return n == length && strncasecmp(t, name, length) == 0;
        });
        if (named)
            return true;
    }
    return false;
}

// Whether a Connection value names a line beyond those the parser handles.
static bool header_connection_names_more(const char *value)
{
    return header_connection_tokens(value, [](const char *t, size_t n) {
        return !header_name_taken(t, n) && !(n == 5 && strncasecmp(t, "close", 5) == 0);
    });
}

// Lines that a Connection line names belong to this hop alone: they are
// not passed on. Run once every line is read, only when such a name came.
static void header_hop_named_settle(HEADER *header)
{
    for (HTTP_HEADER &line : header->lines)
        if (line.pass == 1 && header_hop_named(header, line.name.c_str(), line.name.size()))
            line.pass = 0;
    header->flags |= HEADER_HOP_NAMED;
}

char *header_hop_named_strip(const HEADER *header, const char *text)
{
    if (header == nullptr || text == nullptr)
        return nullptr;
    size_t length = strlen(text);
    char *out = (char *) xmalloc(length + 1);
    const char *p = text;
    size_t used = 0;
    bool dropping = false;

    // The first line is the status or request line.
    const char *feed = strchr(p, '\n');
    size_t first = feed != nullptr ? (size_t) (feed - p) + 1 : length;
    memcpy(out, p, first);
    used = first;
    p += first;
    while (*p != '\0') {
        feed = strchr(p, '\n');
        size_t n = feed != nullptr ? (size_t) (feed - p) + 1 : strlen(p);
        bool end = *p == '\r' || *p == '\n';
        if (end) {
            // The empty line and whatever follows it are kept as they are.
            memcpy(out + used, p, strlen(p));
            used += strlen(p);
            break;
        }
        bool folded = *p == ' ' || *p == '\t';
        if (!folded) {
            size_t name = strcspn(p, ":\r\n");
            while (name > 0 && (p[name - 1] == ' ' || p[name - 1] == '\t'))
                name--;
            dropping = p[strcspn(p, ":\r\n")] == ':' && header_hop_named(header, p, name);
        }
        if (!dropping) {
            memcpy(out + used, p, n);
            used += n;
        }
        p += n;
    }
    out[used] = '\0';
    return out;
}

// Takes one "name: value" line into the record and returns its pass flag.
static int header_line_take(HEADER *header, std::string_view name, const char *value,
                            header_framing *framing)
{
    if (header_name_is(name, "Content-length")) {
        uint32_t length;

        framing->lengths++;
        if (header_length_value(value, &length) != 0 ||
            (framing->lengths > 1 && length != header->content_length)) {
            framing->bad = 1;
            return 1;
        }
        header->content_length = length;
        header->flags |= HEADER_LENGTH;
        return 0;
    }
    if (header_name_is(name, "Transfer-Encoding")) {
        header_codings(framing, value);
        return 1;
    }
    if (header_name_is(name, "Content-Type")) {
        header_field_set(&header->content_type, value);
        free(header->content_type_bare);
        header->content_type_bare = xstrndup(value, strcspn(value, ";"));
        return 0;
    }
    for (const auto &f : header_fields) {
        if (header_name_is(name, f.name)) {
            header_field_set(&(header->*f.field), value);
            return 0;
        }
    }
    if (header_name_is(name, "WWW-Authenticate")) {
        header_field_set(&header->www_authenticate, value);
        return 1;
    }
    if (header_name_is(name, "X-Cache")) {
        if (header->x_cache != nullptr && header->x_cache[0] != '\0')
            return 1;
        header_field_set(&header->x_cache, value);
        return 0;
    }
    for (std::string_view hop : header_hop_by_hop)
        if (header_name_is(name, hop))
            return 0;

    int *keepalive = nullptr;
    if (header_name_is(name, "Connection")) {
        keepalive = &header->keepalive;
        if (header_connection_names_more(value))
            framing->hop_named = 1;
    }
    else if (header_name_is(name, "Proxy-Connection"))
        keepalive = &header->proxy_keepalive;
    if (keepalive == nullptr)
        return 1;
    if (strncasecmp(value, "keep-alive", 10) == 0)
        *keepalive = HEADER_KEEPALIVE_KEEP;
    else if (strncasecmp(value, "close", 5) == 0)
        *keepalive = HEADER_KEEPALIVE_CLOSE;
    return 0;
}

// Settles the framing once every line is read: -1 when the message has no
// one reading, else 0. A Transfer-Encoding frames the body and any length
// is dropped (the message then came framed two ways, and its connection is
// not used again); it must be plain chunked in a request, and a response
// whose codings end in anything but chunked is read until the server
// closes. Codings before a final chunked are not undone here, so such a
// response has no reading either. Without a Transfer-Encoding, an unusable
// length, or two that differ, leave no reading.
static int header_framing_settle(HEADER *header, const header_framing *framing, bool request)
{
    if (framing->codings == 0)
        return framing->bad ? -1 : 0;
    if (framing->codings > 1 || !framing->chunked) {
        if (request)
            return -1;
        if (framing->chunked)
            return -1;
    } else {
        header->chunked = 1;
    }
    header->flags &= ~(uint32_t)HEADER_LENGTH;
    header->content_length = 0;
    if (framing->lengths > 0)
        header->flags |= HEADER_TWO_FRAMINGS;
    for (HTTP_HEADER &line : header->lines) {
        if (strcasecmp(line.name.c_str(), "Content-length") == 0)
            line.pass = 0;
        else if (header->chunked && strcasecmp(line.name.c_str(), "Transfer-Encoding") == 0)
            line.pass = 0;
    }
    return 0;
}

// Classes of a byte, looked up once per byte of every field line.
#define HEADER_CLASS_TCHAR    0x1  // a byte of a field name (a token)
#define HEADER_CLASS_CONTROL  0x2  // a control byte no field value may hold:
                                   // all below 0x20 but the tab, and DEL

struct header_class_table {
    unsigned char of[256];

    constexpr header_class_table() : of()
    {
        const char *marks = "!#$%&'*+-.^_`|~";
        for (int c = 0; c < 256; c++) {
            bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            for (const char *m = marks; *m != '\0'; m++)
                token = token || c == *m;
            of[c] = (unsigned char)((token ? HEADER_CLASS_TCHAR : 0) |
                                    (((c < 0x20 && c != '\t') || c == 0x7f) ? HEADER_CLASS_CONTROL
                                                                            : 0));
        }
    }
};

static constexpr header_class_table header_classes;

static bool header_tchar(unsigned char c)
{
    return header_classes.of[c] & HEADER_CLASS_TCHAR;
}

static bool header_control(unsigned char c)
{
    return header_classes.of[c] & HEADER_CLASS_CONTROL;
}

// Whether the bytes from p to stop hold no control byte. Eight bytes at a
// time are tested for any byte below 0x20 or equal to DEL; only a word
// that has one (a tab, mostly) is looked at byte by byte.
static bool header_value_clean(const char *p, const char *stop)
{
    const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;

    while (stop - p >= 8) {
        uint64_t x;
        memcpy(&x, p, 8);
        uint64_t del = x ^ (0x7f * ones);
        if ((((x - 0x20 * ones) & ~x) | ((del - ones) & ~del)) & highs) {
            for (int i = 0; i < 8; i++)
                if (header_control((unsigned char)p[i]))
                    return false;
        }
        p += 8;
    }
    for (; p < stop; p++)
        if (header_control((unsigned char)*p))
            return false;
    return true;
}

// What one field line is, once its syntax was looked at.
enum {
    HEADER_LINE_OK,     // name and value as they should be
    HEADER_LINE_SKIP,   // no colon, or nothing after it: not listed
    HEADER_LINE_BAD,    // a name that is no token, or a control byte in the value
};

// Splits line (n bytes, its line end removed) at its first colon into name
// and value. Blanks between the name and the colon are removed when trim
// is set, and make the line bad otherwise.
static int header_line_split(char *line, size_t n, bool trim, char **value)
{
    char *stop = line + n;
    char *p = line;

    while (p < stop && header_tchar((unsigned char)*p))
        p++;
    char *end = p;
    while (trim && p < stop && (*p == ' ' || *p == '\t'))
        p++;
    if (p == stop || *p != ':')
        return memchr(p, ':', (size_t)(stop - p)) == nullptr ? HEADER_LINE_SKIP : HEADER_LINE_BAD;
    if (end == line)
        return HEADER_LINE_BAD;
    char *colon = p;
    *end = '\0';
    if (!header_value_clean(colon + 1, stop))
        return HEADER_LINE_BAD;
    if (colon + 1 == stop)
        return HEADER_LINE_SKIP;
    *value = colon[1] == ' ' ? colon + 2 : colon + 1;
    return HEADER_LINE_OK;
}

// The line parser proper. A request (strict) is refused, -1, for any line
// that is not a plain "name: value": a name that is no token or blanks
// before the colon, a line that begins with a blank (a folded line), a
// control byte in the value, an empty Transfer-Encoding; and for a framing
// with no one reading. In a response the blanks before a colon are
// removed, a faulty line is left out, and only a framing with no reading
// refuses it. Else 0.
static int header_lines_parse(HEADER *header, const char *text, bool strict)
{
    char line[HEADER_LINE_MAX + 1];
    header_framing framing = {0, 0, 0, 0, 0};
    const char *p;

    if (header == nullptr || text == nullptr || (p = strchr(text, '\n')) == nullptr)
        return 0;
    p++;
    for (;;) {
        // A carriage return that is not part of a line end is a control
        // byte, not the end of the header.
        if (*p == '\r' && p[1] != '\n' && strict)
            return -1;
        if (*p == '\r' || *p == '\n' || *p == '\0')
            break;
        const char *feed = strchr(p, '\n');
        if (feed == nullptr)
            break;

        // The line end is the line feed and a carriage return before it;
        // any other carriage return is a control byte of the line.
        size_t n = (size_t)(feed - p);
        if (n > 0 && p[n - 1] == '\r')
            n--;
        bool folded = *p == ' ' || *p == '\t';
        if (n > HEADER_LINE_MAX)
            n = HEADER_LINE_MAX;
        memcpy(line, p, n);
        line[n] = '\0';
        p = feed + 1;

        if (folded) {
            if (strict)
                return -1;
            continue;
        }
        char *value = nullptr;
        int kind = header_line_split(line, n, !strict, &value);
        if (kind == HEADER_LINE_BAD && strict)
            return -1;
        if (kind == HEADER_LINE_SKIP && strict && strcasecmp(line, "Transfer-Encoding") == 0)
            return -1;
        if (kind != HEADER_LINE_OK)
            continue;
        int pass = header_line_take(header, line, value, &framing);
        header->lines.push_back(HTTP_HEADER{pass, line, value});
    }
    if (framing.hop_named)
        header_hop_named_settle(header);
    return header_framing_settle(header, &framing, strict);
}

void http_header_list_parse(HEADER *header, const char *text)
{
    header_lines_parse(header, text, false);
}

// Copies a URL-decoded text. Returns null when a decoded byte is one that
// bad() refuses; a decoded NUL is found by the decoded length, since the
// decoder's string ends at it.
static char *header_decode(const char *text, size_t length, int (*bad)(unsigned char))
{
    size_t expected = 0;

    for (size_t i = 0; i < length; i++, expected++)
        if (text[i] == '%' && i + 2 < length)
            i += 2;

    char *decoded = url_decode(text, length);
    if (decoded == nullptr)
        return nullptr;
    size_t n = strlen(decoded);
    size_t i = 0;
    while (i < n && !bad((unsigned char)decoded[i]))
        i++;
    if (n != expected || i < n) {
        free(decoded);
        return nullptr;
    }
    return decoded;
}

// A host byte that must not reach a request line, a log line or the
// resolver.
static int header_host_bad(unsigned char c)
{
    return c < 0x21 || c == 0x7f;
}

// A credential byte that would split a header or an FTP command, or
// any other control byte.
static int header_credential_bad(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// Takes URL credentials ("user:password@") from the front of the authority
// and returns the authority after its first "@". Credentials are stored
// only when both parts are there, each read up to HEADER_CREDENTIAL_MAX
// characters; a user that is longer takes none. Returns null when the
// decoded credentials hold a line break or a NUL.
static const char *header_credentials(HEADER *header, const char *authority)
{
    const char *at = strchr(authority, '@');
    if (at == nullptr)
        return authority;

    size_t before = (size_t)(at - authority);
    const char *colon = static_cast<const char *>(memchr(authority, ':', before));
    if (colon == nullptr)
        return at + 1;
    size_t user = (size_t)(colon - authority);
    const char *password = colon + 1;
    if (user == 0 || user > HEADER_CREDENTIAL_MAX || password == at)
        return at + 1;

    size_t length = (size_t)(at - password);
    if (length > HEADER_CREDENTIAL_MAX)
        length = HEADER_CREDENTIAL_MAX;
    header->url_user = header_decode(authority, user, header_credential_bad);
    header->url_password = header_decode(password, length, header_credential_bad);
    if (header->url_user == nullptr || header->url_password == nullptr)
        return nullptr;
    return at + 1;
}

// Reads a port as its decimal number; no digits give 0. Returns -1 for a
// port outside 0..65535.
static int header_port(const char *text)
{
    const char *p = text;
    int negative = 0;
    long n = 0;

    while (*p == ' ' || *p == '\t')
        p++;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p++ - '0');
        if (n > 65535)
            return -1;
    }
    return negative && n > 0 ? -1 : (int)n;
}

// Fills scheme, host, port, credentials and path of a proxy or CONNECT
// request from its target. Returns -1 when the target is refused.
static int header_target(HEADER *header, const char *target)
{
    const char *rest = target;

    if (header->type == HEADER_CONNECT) {
        header->scheme = xstrdup("connect");
    } else {
        const char *colon = strchr(target, ':');
        if (colon == nullptr || strlen(colon + 1) < 2)
            return -1;
        header->scheme = xstrndup(target, (size_t)(colon - target));
        string_tolower(header->scheme);
        // The colon and the "//" after it are skipped unread, never past
        // the end of the target.
        rest = colon + (strlen(colon) < 3 ? strlen(colon) : 3);
    }

    char authority[HEADER_TARGET_MAX + 1];
    const char *slash = strchr(rest, '/');
    size_t n = slash != nullptr ? (size_t)(slash - rest) : strlen(rest);
    memcpy(authority, rest, n);
    authority[n] = '\0';
    header->path = slash != nullptr ? url_path_fix(slash) : xstrdup("/");
    if (header->path == nullptr)
        return -1;

    const char *host = header_credentials(header, authority);
    if (host == nullptr)
        return -1;

    const char *colon = strchr(host, ':');
    if (colon != nullptr) {
        header->port = header_port(colon + 1);
        if (header->port < 0)
            return -1;
        n = (size_t)(colon - host);
    } else {
        header->flags |= HEADER_DEFAULT_PORT;
        header->port = header->type == HEADER_CONNECT ? 443 : protocol_port(header->scheme);
        n = strlen(host);
    }
    char *decoded = header_decode(host, n, header_host_bad);
    if (decoded == nullptr)
        return -1;
    header_host_set(header, decoded, strlen(decoded));
    free(decoded);
    header_complete(header);
    return 0;
}

// Copies the token at *p (ended by a space or the end of the line) into
// out, which holds max characters. Returns its length, or -1 when it is
// longer than max; *p moves past it and the spaces after it.
static long header_token(const char **p, const char *end, char *out, size_t max)
{
    const char *start = *p;
    const char *q = start;

    while (q < end && *q != ' ')
        q++;
    size_t n = (size_t)(q - start);
    while (q < end && *q == ' ')
        q++;
    *p = q;
    if (out == nullptr)
        return (long)n;
    if (n > max)
        return -1;
    memcpy(out, start, n);
    out[n] = '\0';
    return (long)n;
}

// Whether every byte of text belongs to a token.
static bool header_token_is(const char *text)
{
    for (const char *p = text; *p != '\0'; p++)
        if (!header_tchar((unsigned char)*p))
            return false;
    return true;
}

static HEADER *header_request_refuse(HEADER *header)
{
    putlog(LOG_ERROR, "security: malformatted request header");
    http_header_free(header);
    return nullptr;
}

HEADER *http_header_parse_request(const char *text)
{
    char method[HEADER_METHOD_MAX + 1];
    char target[HEADER_TARGET_MAX + 1];
    char version[HEADER_VERSION_MAX + 1] = "";
    int tokens = 0;

    if (text == nullptr || text[0] == '\0')
        return header_request_refuse(nullptr);

    const char *p = text;
    const char *end = text + strcspn(text, "\r\n");
    // A bare carriage return in the request line is one of its bytes.
    while (*end == '\r' && end[1] != '\n' && end[1] != '\0')
        end += 1 + strcspn(end + 1, "\r\n");
    if (!header_value_clean(p, end) || memchr(p, '\t', (size_t)(end - p)) != nullptr)
        return header_request_refuse(nullptr);
    while (p < end && *p == ' ')
        p++;
    if (p < end && header_token(&p, end, method, HEADER_METHOD_MAX) > 0)
        tokens++;
    if (tokens == 1 && p < end && header_token(&p, end, target, HEADER_TARGET_MAX) > 0)
        tokens++;
    // A method or target that does not fit is refused, never cut.
    if (tokens < 2 || !header_token_is(method))
        return header_request_refuse(nullptr);
    if (p < end) {
        // The version token is read as its first characters only.
        const char *start = p;
        long n = header_token(&p, end, nullptr, 0);
        size_t keep = (size_t)n < HEADER_VERSION_MAX ? (size_t)n : HEADER_VERSION_MAX;
        memcpy(version, start, keep);
        version[keep] = '\0';
        tokens++;
    }
    while (p < end) {
        header_token(&p, end, nullptr, 0);
        tokens++;
    }

    HEADER *header = header_new();
    if (strcasecmp(method, "CONNECT") == 0)
        header->type = HEADER_CONNECT;
    else if (target[0] == '/')
        header->type = HEADER_DIRECT_REQUEST;
    else
        header->type = HEADER_PROXY_REQUEST;
    header->version = tokens == 3 && strcasecmp(version, "HTTP/1.1") == 0 ? HEADER_HTTP11
                                                                          : HEADER_HTTP10;

    if (header->type == HEADER_DIRECT_REQUEST) {
        // Host and URL text come later, from the Host line.
        header->scheme = xstrdup("http");
        header->path = url_path_fix(target);
        header->port = 80;
        if (header->path == nullptr)
            return header_request_refuse(header);
    } else if (header_target(header, target) != 0) {
        return header_request_refuse(header);
    }
    header_path_normal_update(header);

    header->method = xstrdup(method);
    // A request body must be framed; "until the close" frames none.
    if (header_lines_parse(header, text, true) != 0)
        return header_request_refuse(header);
    header->header = xstrndup(text, header_length(text, HEADER_NO_LIMIT));
    return header;
}

// Reads a status line's number as sscanf's "%d" would, but with overflow
// detection. Returns 0 when there is no number or it does not fit an int,
// which the caller refuses like any status of 0 or less.
static int header_status_value(const char *token)
{
    const char *p = token;
    int negative = 0;
    long long n = 0;

    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p++ - '0');
        if (n > INT_MAX)
            return 0;
    }
    return negative ? -(int)n : (int)n;
}

static int header_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Matches the first line against "%10[^/]/%c.%c %d": a protocol name of 1
// to 10 characters, "/", one character, ".", one character, blanks, and a
// number with an optional sign.
static int header_status_match(const char *line)
{
    const char *p = line;
    size_t n = strcspn(p, "/");

    if (n == 0 || n > HEADER_STATUS_TOKEN_MAX || p[n] != '/')
        return 0;
    p += n + 1;
    if (p[0] == '\0' || p[1] != '.' || p[2] == '\0')
        return 0;
    p += 3;
    while (header_space(*p))
        p++;
    if (*p == '+' || *p == '-')
        p++;
    return *p >= '0' && *p <= '9';
}

// Reads the next token of up to HEADER_STATUS_TOKEN_MAX characters after
// blanks, as "%10s" does. Returns its length, 0 at the end of the line.
static size_t header_status_token(const char **p, char *out)
{
    size_t n = 0;

    while (header_space(**p))
        (*p)++;
    while (n < HEADER_STATUS_TOKEN_MAX && **p != '\0' && !header_space(**p))
        out[n++] = *(*p)++;
    out[n] = '\0';
    return n;
}

// Whether the block holds a folded line: a line feed followed by a blank.
static bool header_folded(const char *text, size_t length)
{
    const char *end = text + length;

    for (const char *p = text; (p = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p))));) {
        if (++p < end && (*p == ' ' || *p == '\t'))
            return true;
    }
    return false;
}

// A copy of the header block with every folded line joined to the line
// before it: the line end before a line that begins with a blank becomes
// blanks. A blank line right after the status line is so joined to it,
// and is read no further.
static char *header_unfold(const char *text, size_t length)
{
    char *copy = xstrndup(text, length);

    for (size_t i = 0; i + 1 < length; i++) {
        if (copy[i] != '\n' || (copy[i + 1] != ' ' && copy[i + 1] != '\t'))
            continue;
        copy[i] = ' ';
        if (i > 0 && copy[i - 1] == '\r')
            copy[i - 1] = ' ';
    }
    return copy;
}

HEADER *http_header_parse_response(const char *text)
{
    char line[HEADER_STATUS_LINE_MAX + 1];
    char protocol[HEADER_STATUS_TOKEN_MAX + 1];
    char status[HEADER_STATUS_TOKEN_MAX + 1];

    if (text == nullptr || text[0] == '\0')
        return nullptr;
    const char *feed = strchr(text, '\n');
    if (feed == nullptr || (size_t)(feed - text) > HEADER_STATUS_LINE_MAX)
        return nullptr;
    memcpy(line, text, (size_t)(feed - text));
    line[feed - text] = '\0';

    HEADER *header = header_new();
    header->type = HEADER_RESPONSE;
    if (!header_status_match(line)) {
        putlog(LOG_DEBUG, "HTTP/0.9 header");
        header->version = HEADER_HTTP09;
        header->status = 200;
        header->header = xstrdup("HTTP/1.1 200 OK\r\n\r\n");
        return header;
    }

    const char *p = line;
    if (header_status_token(&p, protocol) == 0 || header_status_token(&p, status) == 0) {
        http_header_free(header);
        return nullptr;
    }
    header->version = strcasecmp(protocol, "HTTP/1.1") == 0 ? HEADER_HTTP11 : HEADER_HTTP10;
    header->status = header_status_value(status);
    if (header->status <= 0) {
        http_header_free(header);
        return nullptr;
    }
    size_t length = header_length(text, HEADER_NO_LIMIT);
    char *unfolded = header_folded(text, length) ? header_unfold(text, length) : nullptr;
    int framed = header_lines_parse(header, unfolded != nullptr ? unfolded : text, false);
    free(unfolded);
    if (framed != 0) {
        http_header_free(header);
        return nullptr;
    }
    header->header = xstrndup(text, length);
    return header;
}
