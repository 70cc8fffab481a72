// URL record and URL texts; string, array and path utilities (see misc.h).
#include "misc.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <pthread.h>

#include "dns.h"
#include "filebuf.h"
#include "general.h"
#include "log.h"
#include "mem.h"

// Longest user name and password url_parse() reads from the credentials.
#define URL_CREDENTIAL_MAX 128
// Bounds of the texts path_to_url() writes into each link.
#define PATH_LINK_PART_MAX 511
#define PATH_LINK_PATH_MAX 1023

// A growable text used while building results. The block is taken over by
// the caller (builder_take) or freed on the way out; growth doubles, so a
// long result is copied O(log n) times.
struct builder_t {
    char *data;
    size_t len;
    size_t cap;
};

static void builder_add(builder_t *b, const char *text, size_t n)
{
    size_t need = b->len + n + 1;
    size_t cap;
    char *grown;

    if (need > b->cap) {
        cap = b->cap ? b->cap : 256;
        while (cap < need)
            cap *= 2;
        grown = static_cast<char *>(xrealloc(b->data, cap));
        if (grown == nullptr)
            FATAL_ALLOC(cap);
        b->data = grown;
        b->cap = cap;
    }
    memcpy(b->data + b->len, text, n);
    b->len += n;
    b->data[b->len] = '\0';
}

static void builder_adds(builder_t *b, const char *text)
{
    builder_add(b, text, strlen(text));
}

static int ascii_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Value of one hexadecimal digit (either case), or -1.
int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Bytes a URL host or path may keep: printable ASCII but the blank.
static int url_keeps(unsigned char c)
{
    return c > 0x20 && c < 0x80;
}

/* ---------------------------------------------------------------- URL --- */

// Reads "user:password" from the n bytes before the "@". Both parts must
// be present; a user name longer than URL_CREDENTIAL_MAX is refused, a
// longer password is cut to that length. 0 on success, -1 when refused.
static int url_parse_credentials(URL *url, const char *text, size_t n)
{
    const char *colon = static_cast<const char *>(memchr(text, ':', n));
    size_t ulen, plen;

    if (colon == nullptr)
        return -1;
    ulen = colon - text;
    plen = n - ulen - 1;
    if (ulen == 0 || ulen > URL_CREDENTIAL_MAX || plen == 0)
        return -1;
    if (plen > URL_CREDENTIAL_MAX)
        plen = URL_CREDENTIAL_MAX;

    url->user = xstrndup(text, ulen);
    url->password = xstrndup(colon + 1, plen);
    if (url->user == nullptr || url->password == nullptr)
        return -1;
    return 0;
}

// Reads the port after "host:" and the path after it. 0 on success, -1
// for a port outside 0..65535 or followed by anything but "/" or the end.
static int url_parse_port(URL *url, const char *text)
{
    char *end;
    long port;

    errno = 0;
    port = strtol(text, &end, 10);
    if (errno == ERANGE || port < 0 || port > 65535)
        return -1;
    url->port = static_cast<int>(port);

    if (*end == '\0')
        url->path = xstrdup("/");
    else if (*end == '/')
        url->path = url_path_fix(end);
    else
        return -1;
    return url->path ? 0 : -1;
}

// Made here, freed by url_free(). A refused string allocation refuses the
// text (null); a refused record is fatal.
URL *url_parse(const char *text)
{
    URL *url = static_cast<URL *>(xmalloc(sizeof(URL)));
    const char *colon, *rest;
    size_t n;

    if (url == nullptr)
        FATAL_ALLOC(sizeof(URL));
    if (text == nullptr)
        goto refused;

    colon = strchr(text, ':');
    if (colon == nullptr || colon[1] == '\0' || colon[2] == '\0')
        goto refused;
    url->scheme = xstrndup(text, colon - text);
    if (url->scheme == nullptr)
        goto refused;
    string_tolower(url->scheme);

    // The two characters after the ":" are the "//", taken unchecked.
    rest = colon + 3;
    n = strcspn(rest, "/@");
    if (rest[n] == '@') {
        if (url_parse_credentials(url, rest, n) < 0)
            goto refused;
        rest += n + 1;
    }

    n = strcspn(rest, ":/");
    url->host = xstrndup(rest, n);
    if (url->host == nullptr)
        goto refused;

    if (rest[n] == ':') {
        if (url_parse_port(url, rest + n + 1) < 0)
            goto refused;
    } else {
        url->path = rest[n] == '/' ? url_path_fix(rest + n) : xstrdup("/");
        if (url->path == nullptr)
            goto refused;
        url->port = protocol_port(url->scheme);
    }

    url_strip(url->host);
    string_tolower(url->host);
    return url;

refused:
    url_free(url);
    return nullptr;
}

static const char *url_text(const char *s)
{
    return s ? s : "";
}

char *url_create(const URL *url)
{
    const char *scheme, *host, *path;
    char *text;
    int n;

    if (url == nullptr)
        return nullptr;
    scheme = url_text(url->scheme);
    host = url_text(url->host);
    path = url_text(url->path);

    n = snprintf(nullptr, 0, "%s://%s:%d%s", scheme, host, url->port, path);
    if (n < 0)
        return nullptr;
    text = static_cast<char *>(xmalloc(static_cast<size_t>(n) + 1));
    if (text == nullptr)
        return nullptr;
    snprintf(text, static_cast<size_t>(n) + 1, "%s://%s:%d%s", scheme, host, url->port,
             path);
    return text;
}

void url_free(URL *url)
{
    if (url == nullptr)
        return;
    free(url->user);
    free(url->password);
    free(url->scheme);
    free(url->host);
    free(url->path);
    free(url);
}

// Credentials take part only when both sides have them.
int urlcmp(const URL *a, const URL *b)
{
    if (a->user && b->user && strcmp(a->user, b->user) != 0)
        return 0;
    if (a->password && b->password && strcmp(a->password, b->password) != 0)
        return 0;
    if (a->port != b->port)
        return 0;
    if (strcasecmp(url_text(a->scheme), url_text(b->scheme)) != 0)
        return 0;
    if (strcasecmp(url_text(a->host), url_text(b->host)) != 0)
        return 0;
    return strcmp(url_text(a->path), url_text(b->path)) == 0;
}

int protocol_port(const char *scheme)
{
    if (scheme == nullptr)
        return 0;
    if (strcasecmp(scheme, "http") == 0)
        return 80;
    if (strcasecmp(scheme, "ftp") == 0)
        return 21;
    return 0;
}

int url_strip(char *s)
{
    char *out = s;

    if (s == nullptr)
        return 0;
    for (; *s; s++)
        if (url_keeps(static_cast<unsigned char>(*s)))
            *out++ = *s;
    *out = '\0';
    return 0;
}

// Null for a path longer than URL_PATH_MAX: it is refused, never cut.
char *url_path_fix(const char *path)
{
    const char *fragment;
    size_t n, i;
    char *fixed, *out;

    if (path == nullptr)
        return nullptr;
    n = strnlen(path, URL_PATH_MAX + 1);
    if (n > URL_PATH_MAX)
        return nullptr;
    fragment = static_cast<const char *>(memchr(path, '#', n));
    if (fragment)
        n = fragment - path;

    fixed = static_cast<char *>(xmalloc(n + 1));
    if (fixed == nullptr)
        return nullptr;
    out = fixed;
    for (i = 0; i < n; i++)
        if (url_keeps(static_cast<unsigned char>(path[i])))
            *out++ = path[i];
    *out = '\0';
    return fixed;
}

static int url_encode_keeps(unsigned char c)
{
    return ascii_alnum(c) || c >= 0x80 || c == '+' || c == ',' || c == '-' || c == '.' ||
           c == '/';
}

char *url_encode(const char *text, size_t length)
{
    static const char hex[] = "0123456789abcdef";
    size_t n, i;
    char *encoded, *out;

    if (text == nullptr)
        return nullptr;
    n = strnlen(text, length);
    encoded = static_cast<char *>(xmalloc(3 * n + 1));
    if (encoded == nullptr)
        return nullptr;

    out = encoded;
    for (i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);

        if (c == ' ') {
            *out++ = '+';
        } else if (url_encode_keeps(c)) {
            *out++ = static_cast<char>(c);
        } else {
            *out++ = '%';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
        }
    }
    *out = '\0';
    return encoded;
}

// An escape is "%" and two characters, read as their longest hexadecimal
// prefix (0 when there is none). A "%" with fewer than two characters left
// before the end (of the text or of length) is copied as it stands, so
// nothing past the end is read. A decoded zero ends the result as a string.
char *url_decode(const char *text, size_t length)
{
    size_t n, i;
    char *decoded, *out;

    if (text == nullptr)
        return nullptr;
    n = strnlen(text, length);
    decoded = static_cast<char *>(xmalloc(n + 1));
    if (decoded == nullptr)
        return nullptr;

    out = decoded;
    for (i = 0; i < n; i++) {
        char c = text[i];

        if (c == '+') {
            *out++ = ' ';
        } else if (c == '%' && i + 2 < n) {
            int high = hex_value(static_cast<unsigned char>(text[i + 1]));
            int low = hex_value(static_cast<unsigned char>(text[i + 2]));
            int value = 0;

            if (high >= 0)
                value = low >= 0 ? high * 16 + low : high;
            *out++ = static_cast<char>(value);
            i += 2;
        } else {
            *out++ = c;
        }
    }
    *out = '\0';
    return decoded;
}

// Links to the directory and each of its parents. The part and the
// accumulated path are cut to their bounds first, then escaped, so a cut
// never falls inside an entity.
char *path_to_url(const char *path)
{
    char accumulated[PATH_LINK_PATH_MAX + 1] = "/";
    char part[PATH_LINK_PART_MAX + 1];
    builder_t links = {nullptr, 0, 0};
    char **parts;

    parts = string_break(path, '/');
    if (parts == nullptr)
        return nullptr;

    builder_adds(&links, "<a href=\"/\">/</a>");
    for (char **p = parts; *p; p++) {
        char *href, *name;

        if (**p == '\0')
            continue;
        s_strncat(accumulated, *p, sizeof(accumulated));
        s_strncat(accumulated, "/", sizeof(accumulated));
        s_strncpy(part, *p, sizeof(part));

        href = string_to_html(accumulated, 0);
        name = string_to_html(part, 0);
        if (href == nullptr || name == nullptr)
            FATAL_ALLOC(strlen(accumulated) + strlen(part));
        builder_adds(&links, "<a href=\"");
        builder_adds(&links, href);
        builder_adds(&links, "\">");
        builder_adds(&links, name);
        builder_adds(&links, "/</a>");
        free(href);
        free(name);
    }
    array_free(parts);
    return links.data;
}

char *ftpport_create(const struct sockaddr_in *address)
{
    const unsigned char *a, *p;
    char text[32];

    if (address == nullptr)
        return nullptr;
    a = reinterpret_cast<const unsigned char *>(&address->sin_addr.s_addr);
    p = reinterpret_cast<const unsigned char *>(&address->sin_port);
    snprintf(text, sizeof(text), "%d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3], p[0], p[1]);
    putlog(LOG_DEBUG, "ftp: ftpport_create: %s", text);
    return xstrdup(text);
}

// Reads one field as atoi() does (leading blanks, a sign, digits, anything
// after them ignored) but refuses a value outside 0..255, overflow
// included. The value, or -1.
static int ftpport_field(const char *s)
{
    int negative = 0;
    int value = 0;

    while (isspace(static_cast<unsigned char>(*s)))
        s++;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    for (; *s >= '0' && *s <= '9'; s++) {
        value = value * 10 + (*s - '0');
        if (value > 255)
            return -1;
    }
    if (negative && value != 0)
        return -1;
    return value;
}

// Made here, freed by the caller with free().
struct sockaddr_in *ftpport_parse(const char *text)
{
    char **fields = string_break(text, ',');
    int value[6];
    struct sockaddr_in *address;
    unsigned char *a;

    if (fields == nullptr)
        return nullptr;
    if (array_length(fields) != 6) {
        array_free(fields);
        return nullptr;
    }
    for (int i = 0; i < 6; i++) {
        value[i] = ftpport_field(fields[i]);
        if (value[i] < 0) {
            array_free(fields);
            return nullptr;
        }
    }
    array_free(fields);

    address = static_cast<struct sockaddr_in *>(xmalloc(sizeof(struct sockaddr_in)));
    if (address == nullptr)
        FATAL_ALLOC(sizeof(struct sockaddr_in));
    address->sin_family = AF_INET;
    a = reinterpret_cast<unsigned char *>(&address->sin_addr.s_addr);
    for (int i = 0; i < 4; i++)
        a[i] = static_cast<unsigned char>(value[i]);
    address->sin_port = htons(static_cast<uint16_t>(value[4] * 256 + value[5]));
    return address;
}

/* ------------------------------------------------------ bounded text --- */

// A size of 0 or 1 leaves an empty destination (the caller's buffer always
// has room for its terminator).
char *s_strncpy(char *dst, const char *src, size_t size)
{
    size_t n = 0;

    if (size > 1)
        n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

// size is that of the whole destination buffer.
char *s_strncat(char *dst, const char *src, size_t size)
{
    size_t have, n;

    if (size <= 1) {
        dst[0] = '\0';
        return dst;
    }
    have = strnlen(dst, size - 1);
    n = strnlen(src, size - 1 - have);
    memcpy(dst + have, src, n);
    dst[have + n] = '\0';
    return dst;
}

size_t s_strnlen(const char *s, size_t n)
{
    return strnlen(s, n);
}

void s_strip_char(char *s, char a, char b)
{
    if (s == nullptr)
        return;
    for (; *s; s++) {
        if (*s != a)
            continue;
        *s = b;
        if (b == '\0')
            return;
    }
}

char *s_strcasestr(const char *text, const char *pattern)
{
    if (text == nullptr || pattern == nullptr || *text == '\0')
        return nullptr;
    return const_cast<char *>(strcasestr(text, pattern));
}

// The caller's block is reallocated; the old pointer is not used again.
char *string_append(char *s, const char *text)
{
    size_t have = s ? strlen(s) : 0;
    size_t n = text ? strlen(text) : 0;
    char *grown;

    grown = static_cast<char *>(xrealloc(s, have + n + 1));
    if (grown == nullptr)
        FATAL_ALLOC(have + n + 1);
    memcpy(grown + have, text ? text : "", n);
    grown[have + n] = '\0';
    return grown;
}

int string_tolower(char *s)
{
    if (s == nullptr)
        return 0;
    for (; *s; s++)
        *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
    return 0;
}

int string_toupper(char *s)
{
    if (s == nullptr)
        return 0;
    for (; *s; s++)
        *s = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
    return 0;
}

int signed_to_unsigned_char(const char *s, unsigned char *out)
{
    size_t n;

    if (s == nullptr)
        return 0;
    n = strlen(s);
    memcpy(out, s, n);
    return static_cast<int>(n);
}

int isempty(const char *s, size_t n)
{
    if (s == nullptr)
        return 1;
    for (size_t i = 0; i < n && s[i]; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);

        if (isprint(c) && c != ' ')
            return 0;
    }
    return 1;
}

// A heap copy of exactly length bytes of text (zero bytes included) with a
// zero byte after them, freed by the caller with free(). A refused
// allocation is a fatal stop.
char *s_strndup(const char *text, size_t length)
{
    char *copy = static_cast<char *>(malloc(length + 1));

    if (copy == nullptr)
        FATAL_ALLOC(length + 1);
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// A lexical test: the size of the numbers is not checked.
int isip(const char *s)
{
    int dots = 0;

    if (s == nullptr || *s == '\0')
        return 0;
    for (; *s; s++) {
        if (*s == '.')
            dots++;
        else if (*s < '0' || *s > '9')
            return 0;
    }
    return dots == 3;
}

/* ------------------------------------------------------------ arrays --- */

static char **array_block(size_t entries)
{
    size_t size = (entries + 1) * sizeof(char *);
    char **array = static_cast<char **>(xmalloc(size));

    if (array == nullptr)
        FATAL_ALLOC(size);
    return array;
}

static char *array_copy(const char *s, size_t n)
{
    char *copy = xstrndup(s, n);

    if (copy == nullptr)
        FATAL_ALLOC(n + 1);
    return copy;
}

// Made here, freed with array_free().
char **string_break(const char *text, char separator)
{
    size_t fields = 0, i = 0;
    const char *p;
    char **array;

    if (text == nullptr)
        return nullptr;
    for (p = text; *p; p++)
        if (*p != separator && (p == text || p[-1] == separator))
            fields++;

    array = array_block(fields ? fields : 1);
    if (fields == 0) {
        array[0] = array_copy("", 0);
        return array;
    }
    for (p = text; *p;) {
        size_t n;

        if (*p == separator) {
            p++;
            continue;
        }
        n = strchrnul(p, separator) - p;
        array[i++] = array_copy(p, n);
        p += n;
    }
    return array;
}

char *array_merge(char **array, char separator)
{
    size_t total = 0, n = 0;
    char *merged, *out;

    if (array == nullptr || array[0] == nullptr)
        return xstrdup("");
    for (char **p = array; *p; p++, n++)
        total += strlen(*p) + 1;

    merged = static_cast<char *>(xmalloc(total));
    if (merged == nullptr)
        return nullptr;
    out = merged;
    for (char **p = array; *p; p++) {
        size_t len = strlen(*p);

        if (p != array)
            *out++ = separator;
        memcpy(out, *p, len);
        out += len;
    }
    *out = '\0';
    return merged;
}

int array_length(char **array)
{
    int n = 0;

    if (array == nullptr)
        return 0;
    while (array[n])
        n++;
    return n;
}

int array_find(char **array, const char *s)
{
    if (array == nullptr || s == nullptr)
        return 0;
    for (char **p = array; *p; p++)
        if (strcmp(*p, s) == 0)
            return 1;
    return 0;
}

// The block is reallocated; the old pointer is not used again.
char **array_add(char **array, const char *s)
{
    size_t n = array_length(array);
    size_t size = (n + 2) * sizeof(char *);
    char **grown;

    if (s == nullptr)
        FATAL_ASSERT();
    grown = static_cast<char **>(xrealloc(array, size));
    if (grown == nullptr)
        FATAL_ALLOC(size);
    grown[n] = array_copy(s, strlen(s));
    grown[n + 1] = nullptr;
    return grown;
}

// The block is reallocated; the old pointer is not used again.
char **array_delete(char **array, const char *s)
{
    size_t kept = 0, size;
    char **shrunk;

    if (array == nullptr)
        return nullptr;
    for (char **p = array; *p; p++) {
        if (s && strcmp(*p, s) == 0)
            free(*p);
        else
            array[kept++] = *p;
    }
    array[kept] = nullptr;

    size = (kept + 1) * sizeof(char *);
    shrunk = static_cast<char **>(xrealloc(array, size));
    if (shrunk == nullptr)
        FATAL_ALLOC(size);
    return shrunk;
}

char **array_dup(char **array)
{
    size_t n = array_length(array);
    char **copy;

    if (array == nullptr)
        return nullptr;
    copy = array_block(n);
    for (size_t i = 0; i < n; i++)
        copy[i] = array_copy(array[i], strlen(array[i]));
    return copy;
}

void array_free(char **array)
{
    if (array == nullptr)
        return;
    for (char **p = array; *p; p++)
        free(*p);
    free(array);
}

// Accepts any entry of the list: walks back to the first and frees them all.
void stack_free(STACK_T *node)
{
    STACK_T *next;

    if (node == nullptr)
        return;
    while (node->prev)
        node = node->prev;
    for (; node; node = next) {
        if (node->line == nullptr)
            FATAL_ASSERT();
        next = node->next;
        free(node->line);
        free(node);
    }
}

void hostent_free(HOSTENT *hostent)
{
    if (hostent == nullptr)
        return;
    if (hostent->addr == nullptr)
        FATAL_ASSERT();
    free(hostent->addr);
    free(hostent);
}

/* -------------------------------------------------------- formatting --- */

static int html_regex_char(unsigned char c)
{
    return c != '\0' && strchr("';.?/\\[]{}()+*|$", c) != nullptr;
}

// For each combination of the three flags, the bytes that string_to_html()
// rewrites; the zero byte is marked too, so a scan for the next special byte
// stops at the end.
static bool html_special[8][256];

static void html_special_init()
{
    for (int flags = 0; flags < 8; flags++) {
        bool *special = html_special[flags];
        for (const char *c = "\"<>&"; *c; c++)
            special[static_cast<unsigned char>(*c)] = true;
        if (flags & 1)
            special[static_cast<unsigned char>('\n')] = true;
        if (flags & 2)
            special[static_cast<unsigned char>(' ')] = true;
        if (flags & 4)
            for (const char *c = "';.?/\\[]{}()+*|$"; *c; c++)
                special[static_cast<unsigned char>(*c)] = true;
        special[0] = true;
    }
}

// The replacement of one byte under flags (length in *len), or null when
// the byte stays as it is.
static const char *html_replacement(unsigned char c, int flags, char *pair, size_t *len)
{
    if ((flags & 4) && html_regex_char(c)) {
        pair[0] = '\\';
        pair[1] = static_cast<char>(c);
        *len = 2;
        return pair;
    }
    switch (c) {
    case '"':
        *len = 6;
        return "&quot;";
    case '<':
        *len = 4;
        return "&lt;";
    case '>':
        *len = 4;
        return "&gt;";
    case '&':
        *len = 5;
        return "&amp;";
    case '\n':
        *len = 4;
        return (flags & 1) ? "<br>" : nullptr;
    case ' ':
        *len = 6;
        return (flags & 2) ? "&nbsp;" : nullptr;
    }
    return nullptr;
}

// One pass of string_to_html(): with out null it only counts the bytes.
// wrap is the line length when wrapping is on, else 0. Without wrapping,
// runs of bytes that need no escaping are copied whole.
static size_t html_escape(const char *text, int flags, int wrap, char *out)
{
    size_t n = 0;
    int column = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const bool *special = html_special[flags & 7];

    while (*p) {
        if (!wrap && !special[*p]) {
            const unsigned char *q = p;
            while (!special[*q])
                q++;
            if (out)
                memcpy(out + n, p, static_cast<size_t>(q - p));
            n += static_cast<size_t>(q - p);
            p = q;
            continue;
        }

        unsigned char c = *p++;
        char pair[2];
        size_t len = 1;
        const char *rep = html_replacement(c, flags, pair, &len);

        if (rep == nullptr) {
            len = 1;
            if (out)
                out[n] = static_cast<char>(c);
        } else if (out) {
            memcpy(out + n, rep, len);
        }
        n += len;

        if (c == ' ')
            column = 0;
        if (wrap && ++column == wrap) {
            column = 0;
            if (out)
                memcpy(out + n, "<br>", 4);
            n += 4;
        }
    }
    return n;
}

// Sized by a counting pass, then written in one allocation. The line
// length is read once; below 1 there is no wrapping.
char *string_to_html(const char *text, int flags)
{
    GeneralSection *general = general_section;
    int linelength = general ? general->linelength_get() : 0;
    int wrap = flags == 1 && linelength > 0 ? linelength : 0;
    size_t n;
    char *html;

    static pthread_once_t once = PTHREAD_ONCE_INIT;

    if (text == nullptr)
        return nullptr;
    pthread_once(&once, html_special_init);
    n = html_escape(text, flags, wrap, nullptr);
    html = static_cast<char *>(xmalloc(n + 1));
    if (html == nullptr)
        return nullptr;
    html_escape(text, flags, wrap, html);
    html[n] = '\0';
    return html;
}

char *filesize(uint64_t n)
{
    char text[64];
    double value = static_cast<double>(n);

    if (n > 1073741823)
        snprintf(text, sizeof(text), "%.1f GB", value / 1073741824.0);
    else if (n > 1048575)
        snprintf(text, sizeof(text), "%.1f MB", value / 1048576.0);
    else if (n < 1024)
        snprintf(text, sizeof(text), "%.1f B", value);
    else
        snprintf(text, sizeof(text), "%.1f KB", value / 1024.0);
    return xstrdup(text);
}

char *mode_create(unsigned int mode)
{
    char *text = static_cast<char *>(xmalloc(11));

    if (text == nullptr)
        return nullptr;
    text[0] = '-';
    text[1] = mode & 0400 ? 'r' : '-';
    text[2] = mode & 0200 ? 'w' : '-';
    text[3] = mode & 04000 ? 's' : mode & 0100 ? 'x' : '-';
    text[4] = mode & 040 ? 'r' : '-';
    text[5] = mode & 020 ? 'w' : '-';
    text[6] = mode & 02000 ? 'S' : mode & 010 ? 'x' : '-';
    text[7] = mode & 04 ? 'r' : '-';
    text[8] = mode & 02 ? 'w' : '-';
    text[9] = mode & 01000 ? 't' : mode & 01 ? 'x' : '-';
    text[10] = '\0';
    return text;
}

unsigned int mode_parse(const char *text)
{
    unsigned int mode = 0;

    if (text == nullptr || strnlen(text, 10) < 10)
        return 0;
    mode |= text[1] == 'r' ? 0400 : 0;
    mode |= text[2] == 'w' ? 0200 : 0;
    mode |= text[3] == 'x' ? 0100 : text[3] == 's' ? 04100 : 0;
    mode |= text[4] == 'r' ? 040 : 0;
    mode |= text[5] == 'w' ? 020 : 0;
    mode |= text[6] == 'x' ? 010 : text[6] == 'S' ? 02010 : 0;
    mode |= text[7] == 'r' ? 04 : 0;
    mode |= text[8] == 'w' ? 02 : 0;
    mode |= text[9] == 'x' ? 01 : text[9] == 't' ? 01001 : 0;
    return mode;
}

// The digest is fetched once per process and kept to the end; a library
// that cannot compute MD5 is a broken invariant.
char *md5_string(const char *text, char *out)
{
    static const char hex[] = "0123456789abcdef";
    static EVP_MD *md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;

    if (md5 == nullptr || !EVP_Digest(text, strlen(text), digest, &len, md5, nullptr) ||
        len != 16)
        FATAL_ASSERT();
    for (unsigned int i = 0; i < len; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[2 * len] = '\0';
    return out;
}

// Reason phrases of the status lines the proxy writes itself.
const char *code_to_error(int code)
{
    switch (code) {
    case 200: return "OK";
    case 301: return "Document Moved";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Service Temporarily Unavailable";
    case 503: return "Connection Failed";
    default: return "Unknown";
    }
}

// Page templates for the failures of an outbound connection.
const char *error_to_template(int code)
{
    switch (code) {
    case -2: return "noconnect";
    case -3: return "nodns";
    case -4: return "badauth";
    default: return "unknown";
    }
}

// "." parts are dropped, ".." drops itself and the part kept before it
// (alone at the start). A trailing "/" is kept unless the result is the
// root. A text without a leading "/" is resolved as if it had one.
char *resolve_path(const char *path)
{
    char **parts;
    char **kept;
    size_t count, n = 0, total = 2, len;
    int trailing;
    char *resolved, *out;

    if (path == nullptr)
        return nullptr;
    len = strlen(path);
    trailing = len > 0 && path[len - 1] == '/';
    parts = string_break(path, '/');
    count = array_length(parts);
    kept = array_block(count);

    for (size_t i = 0; i < count; i++) {
        const char *part = parts[i];

        if (*part == '\0' || strcmp(part, ".") == 0)
            continue;
        if (strcmp(part, "..") == 0) {
            if (n > 0)
                n--;
            continue;
        }
        kept[n++] = parts[i];
    }
    for (size_t i = 0; i < n; i++)
        total += strlen(kept[i]) + 1;

    resolved = static_cast<char *>(xmalloc(total));
    if (resolved) {
        out = resolved;
        for (size_t i = 0; i < n; i++) {
            size_t plen = strlen(kept[i]);

            *out++ = '/';
            memcpy(out, kept[i], plen);
            out += plen;
        }
        if (n == 0 || trailing)
            *out++ = '/';
        *out = '\0';
    }
    free(kept);
    array_free(parts);
    return resolved;
}
