// Content coding: gzip and deflate bodies converted in place.
//
// Filebuf::Compress() and Filebuf::Uncompress() (declared with the other
// Filebuf members in filebuf.h, defined in coding.cpp) do the work with
// zlib. The choice of a coding from the exchange's headers is made here by
// two functions that take the header values themselves, so that it can be
// made and tested without a connection:
//
// - coding_decode_choose() reads a response's Content-Encoding value;
// - coding_encode_choose() reads a request's Accept-Encoding value, the
//   connection's CONN_ENCODE_ASKED flag and the compressout setting of the
//   general section for the connection.
//
// coding_decode() and coding_encode() apply them to a body with the log
// lines of decoding and encoding; the connection-level Decode and Encode
// are thin wrappers over these two.
//
// No shared state: every call uses its own zlib stream; the buffer belongs
// to the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include <zlib.h>

#include "filebuf.h"

// Most bytes Uncompress() produces when the caller gives no limit of its
// own. Output beyond the limit fails the decoding ("zlib: buffer error")
// and leaves the buffer as it was.
#define MAX_DECODED_SIZE (64 * 1024 * 1024)
// The bound in force, MAX_DECODED_SIZE; a test lowers it so that the bound
// is reached with little data.
extern size_t coding_decoded_max;

// The codings, as the int flag of Compress() and Uncompress() takes them,
// and CODING_NONE for a body left as it is.
enum {
    CODING_NONE = -1,
    CODING_DEFLATE = 0,
    CODING_GZIP = 1,
};

// Logs one error line for a zlib result code: "zlib: buffer error" (-5),
// "zlib: memory error" (-4), "zlib: data error" (-3), "zlib: stream error"
// (-2), "zlib: dictionary error" (2), else "zlib: unknown error %d".
void zlib_error(int code);

// The coding a response body is decoded from: CODING_GZIP when the
// Content-Encoding value contains "gzip" in any letter case, else
// CODING_DEFLATE when it contains "deflate", else CODING_NONE (also for a
// null value).
int coding_decode_choose(const char *content_encoding);

// The reason a filter gives when it refuses a body in a coding it cannot
// read.
#define CODING_UNREADABLE_REASON "unreadable content coding"

// Whether a held body with this Content-Encoding value is still coded in
// a way the proxy cannot decode (what is left after gzip and deflate were
// taken off): a value other than none, empty or "identity" that names
// neither gzip nor deflate. Inline, so that the plug-in binds no symbol
// for it.
inline bool coding_unreadable(const char *content_encoding)
{
    if (content_encoding == nullptr)
        return false;
    const char *p = content_encoding + strspn(content_encoding, " \t");
    size_t n = strcspn(p, " \t");
    if (p[n + strspn(p + n, " \t")] == '\0' &&
        (n == 0 || (n == 8 && strncasecmp(p, "identity", 8) == 0)))
        return false;
    return strcasestr(content_encoding, "gzip") == nullptr &&
           strcasestr(content_encoding, "deflate") == nullptr;
}

// The elements of an Accept-Encoding value that name a coding the proxy
// decodes (gzip, x-gzip, deflate, identity), as written, joined by ", ";
// "" when none is left (or the value is null). "*" is not kept: it would
// let the server choose any coding.
std::string coding_offer_readable(const char *accept_encoding);

// The coding a plain body is encoded with for the client: CODING_NONE when
// encode_asked is set (the proxy asked the server for a coding the client
// did not offer), when there is no Accept-Encoding value (null), or when
// compressout is not 1. Otherwise CODING_GZIP when the value offers gzip,
// else CODING_DEFLATE when it offers deflate, else CODING_NONE.
//
// The value is split at ","; an element offers a coding when it contains
// the name in any letter case and carries no q parameter of zero ("q=0",
// "q=0.", "q=0.0" up to three zeros).
int coding_encode_choose(const char *accept_encoding, int encode_asked, int compressout);

// Decodes body by its Content-Encoding value: 1 decoded, 0 not decoded
// (body unchanged). Logs "decompressed gzip encoded file" (debug) or
// "failed to decompress gzip encoded content" (error), the same with
// "deflate", or the warning "unhandled content encoding: %s". The caller
// removes the Content-Encoding value after a successful decode. A null value
// gives 0 without a line.
int coding_decode(Filebuf *body, const char *content_encoding);

// Encodes a plain body for the client as coding_encode_choose() decides.
// Returns the Content-Encoding value the response must now carry ("gzip"
// or "deflate", a constant), or null when the body was left plain. Logs
// "gzip encoded file" (debug) or "failed to gzip encoded file" (error), the
// same with "deflate".
const char *coding_encode(Filebuf *body, const char *accept_encoding, int encode_asked,
                          int compressout);

// Where CodingStream puts what it decodes, one inflate window at a time.
// Implemented by the code streaming the body (to write each window to the
// client as it is made) and by CodingStream itself for a Filebuf.
class CodingSink {
public:
    virtual ~CodingSink() = default;
    // Takes length decoded bytes, valid only during the call: 1 going on,
    // 0 stop (the stream fails without a zlib line).
    virtual int Put(const char *bytes, size_t length) = 0;
};

// A body decoded block by block as it streams, with the header handling
// and the output bound of Uncompress(): a gzip header has its optional
// fields skipped (a body without the gzip magic starts at byte 10), a
// "deflate" body with a zlib header is inflated wrapped, any other raw.
// Bytes after the end of the coded stream (the gzip trailer) are ignored.
//
// Made on the stack by the code streaming the body; one thread uses it.
class CodingStream {
public:
    // coding: CODING_GZIP or CODING_DEFLATE.
    explicit CodingStream(int coding, size_t limit = coding_decoded_max);
    ~CodingStream();
    CodingStream(const CodingStream &) = delete;
    CodingStream &operator=(const CodingStream &) = delete;

    // Decodes the next bytes of the body and hands what they give to sink,
    // at most CODING_STREAM_WINDOW bytes per Put(), nothing past the bound:
    // 1 going on, 0 the stream is broken, decodes past the bound (the zlib
    // error line is logged once) or the sink stopped it.
    int Feed(const char *bytes, size_t length, CodingSink *sink);
    // The same, appending what they give to out.
    int Feed(const char *bytes, size_t length, Filebuf *out);
    // 1 when the coded stream reached its end, else 0 (logged once).
    int Finish();

private:
    int Start(CodingSink *sink);
    int Inflate(const unsigned char *bytes, size_t length, CodingSink *sink);
    int Fail(int code);

    int coding;
    uint64_t limit;
    uint64_t produced = 0;
    int state = 0;          // 0 gathering the head, 1 inflating, 2 ended, 3 failed
    bool started = false;   // the zlib stream is initialised
    std::string head;       // bytes gathered before the coded stream starts
    unsigned char *window = nullptr;   // inflate output; made with the zlib
                                       // stream, freed by the destructor
    z_stream strm;
};

// Bytes of decoded output made per inflate call and handed to a sink.
// Kept below the loopback segment size: with the small send buffer of a
// client socket, a peer that is sent one full-sized segment at a time
// acknowledges each only when its delayed-ack timer runs out.
#define CODING_STREAM_WINDOW 16384

// Most bytes of a gzip header (with its optional fields) CodingStream
// gathers; a longer header breaks the stream.
#define CODING_STREAM_HEAD_MAX 65536
