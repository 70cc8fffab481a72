// HEADER: one HTTP message header, and HTTP_HEADER, one of its lines.
//
// Every message that passes the proxy is held as one HEADER: the request a
// client sends, the response a server or a peer proxy returns, the responses
// the system makes itself, and the requests of the internal fetch and the
// prefetcher. The header lines the system knows are taken over into fields
// of their own and written from there; the other lines pass through the
// line list as they came.
//
// A HEADER is made by a parser, by header_new() or by http_header_dup()
// (all with new), and released by http_header_free(). It is owned by the
// code or connection record that made or received it, and used by one
// thread at a time: it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

// Types (HEADER::type).
#define HEADER_CONNECT        0  // CONNECT request; scheme "connect", default port 443
#define HEADER_RESPONSE       1  // HTTP response
#define HEADER_PROXY_REQUEST  2  // request whose target is an absolute URL
#define HEADER_DIRECT_REQUEST 3  // request in origin form; scheme "http", port 80
#define HEADER_ICAP_REQUEST   4  // ICAP request; only the header writer knows it
#define HEADER_ICAP_RESPONSE  5  // ICAP responses; only the header writer knows
#define HEADER_ICAP_RESPONSE2 6  // them, and it writes both alike

// Flags (HEADER::flags).
#define HEADER_FILTERED       0x1  // the filtered line list replaces the line list on output
#define HEADER_LENGTH         0x2  // content_length is valid and is written
#define HEADER_DEFAULT_PORT   0x4  // the request target named no port
#define HEADER_TWO_FRAMINGS   0x8  // came with Transfer-Encoding and Content-Length: framed
#define HEADER_HOP_NAMED      0x10 // a Connection line named lines of its own: they are
                                   // not passed on (header_hop_named_strip)
                                   // by the coding, its connection is not used again

// Versions (HEADER::version).
#define HEADER_HTTP09         0
#define HEADER_HTTP10         1    // HTTP/1.0, and any version but 1.1
#define HEADER_HTTP11         2

// Keep-alive codings (HEADER::keepalive, HEADER::proxy_keepalive).
#define HEADER_KEEPALIVE_NONE  -1  // no such line
#define HEADER_KEEPALIVE_CLOSE  0  // "close"
#define HEADER_KEEPALIVE_KEEP   1  // "keep-alive"

// Sides of a connection: the socket read or written.
#define SIDE_CLIENT           0
#define SIDE_SERVER           1

// Forms in which header_send() writes a header.
#define SEND_ORIGIN_REQUEST   0  // request line with the path, lines for an origin server
#define SEND_PROXY_REQUEST    1  // request line with the absolute URL, proxy lines first
#define SEND_CLIENT_RESPONSE  2  // response lines for the client

// One header line, an element of the two line lists. Copied with its list.
struct HTTP_HEADER {
    int pass;            // 1: written as it came; 0: written from a field, or dropped
    std::string name;    // as received, letter case kept
    std::string value;   // text after the colon, less one space following it
};

typedef std::list<HTTP_HEADER> HTTP_HEADER_LIST;

// Every char * member is an owned zero-terminated copy, freed with the
// record; null while absent. The member initialisers give the empty record
// of header_new().
struct HEADER {
    char *header = nullptr;          // raw header block as received, through its empty line
    char *url = nullptr;             // of a request: "%s://%s:%d%s" by header_complete()
    int type = 0;                    // HEADER_* type
    int version = 0;                 // HEADER_HTTP09, HEADER_HTTP10 or HEADER_HTTP11
    int port = 0;                    // port of the request target
    int status = -1;                 // status code of a response
    uint32_t content_length = 0;     // valid only while HEADER_LENGTH is set
    int chunked = 0;                 // 1: "Transfer-Encoding: chunked"
    int keepalive = HEADER_KEEPALIVE_NONE;       // Connection line
    int proxy_keepalive = HEADER_KEEPALIVE_NONE; // Proxy-Connection line
    char *url_user = nullptr;        // credentials of the request target, URL-decoded
    char *url_password = nullptr;
    char *method = nullptr;          // request method as received
    char *scheme = nullptr;          // lower case; "connect" for CONNECT
    char *host = nullptr;            // host of the target in its canonical form (header_host_set):
                                     // URL-decoded, lower case, one trailing dot removed; every
                                     // rule that names hosts tests this
    char *host_sent = nullptr;       // the host as the client wrote it, less one trailing dot;
                                     // null when it is the canonical form (header_host_sent)
    char *path = nullptr;            // path of the target, from its first "/", as written
    char *path_normal = nullptr;     // path as the rules read it besides the raw one
                                     // (header_path_normal_update); null while not made
    const char *path_normal_of = nullptr; // not owned: the path text path_normal was made
                                     // from; a path set since makes path_normal stale
    char *referer = nullptr;         // values of the last line of each name:
    char *user_agent = nullptr;
    char *location = nullptr;
    char *content_type = nullptr;
    char *content_encoding = nullptr;
    char *accept_encoding = nullptr;
    char *www_authenticate = nullptr;
    char *authorization = nullptr;
    char *range = nullptr;
    char *proxy_authenticate = nullptr;
    char *proxy_authorization = nullptr;
    char *host_header = nullptr;     // the Host line
    char *content_type_bare = nullptr; // Content-Type up to its first ";"
    char *cache_control = nullptr;   // values of the last line of each name:
    char *expires = nullptr;
    char *if_modified_since = nullptr;
    char *last_modified = nullptr;
    char *warning = nullptr;         // set only by code that makes a response
    char *age = nullptr;             // set only by code that makes a response
    char *x_cache = nullptr;         // of the first X-Cache line
    char *x_forwarded_for = nullptr;
    char *via = nullptr;
    char *encapsulated = nullptr;
    HTTP_HEADER_LIST lines;          // every usable line, in arrival order
    HTTP_HEADER_LIST filtered_lines; // lines kept and added by the header rules
    uint32_t flags = 0;              // HEADER_* flags
};

// Longest method and target of a request line, and longest first line of
// a response, in characters; longer ones are refused. Of the version token
// only the first HEADER_VERSION_MAX characters are read.
#define HEADER_METHOD_MAX     23
#define HEADER_TARGET_MAX     8191  // as URL_PATH_MAX
#define HEADER_VERSION_MAX    9
#define HEADER_STATUS_LINE_MAX 254
// Characters of one header line that are used; the rest is ignored.
#define HEADER_LINE_MAX       4095

// A new empty record: every text absent, both lists empty, flags 0, status
// -1, both keep-alive fields -1, the other numbers 0.
HEADER *header_new();
// Frees every string, both lists and the record; null does nothing.
void http_header_free(HEADER *header);
// A deep copy of every field and of both lists.
HEADER *http_header_dup(const HEADER *header);
// A copy (the caller frees it) of the header text without the lines that
// the parsed header's Connection lines name (HEADER_HOP_NAMED); the first
// line, the empty line and anything after it are kept as they are.
char *header_hop_named_strip(const HEADER *header, const char *text);
// Bytes from the start of text through the end of its header block (the
// second line feed of a run where only carriage returns stand between line
// feeds), at most limit, at most to the end of text; 0 for an empty text
// or a limit of 0. HEADER_NO_LIMIT sets no limit.
#define HEADER_NO_LIMIT       ((size_t)-1)
size_t header_length(const char *text, size_t limit);
// HEADER_RESPONSE when text begins with "HTTP/" (any case, over at most
// length characters), else HEADER_DIRECT_REQUEST.
int header_type(const char *text, size_t length);
// Sets the URL text to "scheme://host:port/path" from the fields.
void header_complete(HEADER *header);
// Sets the request's host from the first length bytes of written, a host
// as the client wrote it: host gets the canonical form (lower case, one
// trailing dot removed), host_sent the written one less that dot when it
// differs from host in letter case.
void header_host_set(HEADER *header, const char *written, size_t length);
// The host written toward the origin and a peer proxy: host_sent while it
// is still the canonical host in another letter case, else host.
const char *header_host_sent(const HEADER *header);
// Writes the normal form of path at out, which holds strlen(path) + 2
// bytes, and returns its length. Before the first "?": "/" and "%2F" both
// separate segments, and empty segments are dropped; a segment's ";"
// parameters are left out; percent-coded unreserved bytes (letters,
// digits, "-", ".", "_", "~") are decoded, every other coded byte (control
// bytes among them) stays coded; "." segments go and ".." takes the one
// before it away. The query after "?" is kept as it is.
size_t header_path_normalise(const char *path, char *out);
// Makes path_normal from the current path (null path: none).
void header_path_normal_update(HEADER *header);
// The normal path of the request: path_normal when it was made from the
// current path, else the path itself; null when there is no path.
const char *header_path_normal(const HEADER *header);
// Replaces the owned text of one of a record's fields with a copy of value
// (null leaves the field null); the old text is freed.
void header_field_set(char **field, const char *value);
// A new request record from a request header block, or null (logged as a
// malformatted request header) when the text is no request the proxy takes:
// a control byte in the request line, a method that is no token, a field
// line that is not a plain "name: value" (see header.cpp), or a body
// framing other than one plain chunked coding or one usable length.
HEADER *http_header_parse_request(const char *text);
// A new response record, or null (nothing logged) when the text is no
// response or its framing has no one reading (lengths that differ or do not
// parse, codings before a final chunked). A first line that is no status
// line gives an HTTP/0.9 reply. Folded lines are unfolded, blanks before a
// colon removed, and lines with a bad name or a control byte left out.
HEADER *http_header_parse_response(const char *text);
// Adds the lines of text after its first line to the record's line list
// and fields.
void http_header_list_parse(HEADER *header, const char *text);
