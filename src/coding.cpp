// Content coding: Filebuf::Compress() and Filebuf::Uncompress(), the choice
// of a coding from header values, and zlib_error() (see coding.h).
//
// Each call makes its own zlib stream, ended before it returns, and
// collects its output in a Filebuf of its own on the stack; that buffer's
// block replaces the converted buffer's block only on success (Swap), and
// is freed by its destructor otherwise. No lock: the converted buffer
// belongs to the calling thread.

#include "coding.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <zlib.h>

#include "connection.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "mem.h"

// The gzip header this system writes: magic, method deflate, no flags,
// modification time 0, no extra flags, operating system 3 (Unix).
static const unsigned char coding_gzip_header[10] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
};

#define CODING_GZIP_HEADER 10
#define CODING_GZIP_TRAILER 8

// gzip header flags of the optional fields.
#define CODING_FHCRC 0x02
#define CODING_FEXTRA 0x04
#define CODING_FNAME 0x08
#define CODING_FCOMMENT 0x10

// Deflate parameters of both codings: raw stream, 32 KiB window.
#define CODING_LEVEL 9
#define CODING_RAW_BITS (-15)
#define CODING_ZLIB_BITS 15
#define CODING_MEMLEVEL 9

// Most bytes deflate data can expand to per byte of input.
#define CODING_MAX_RATIO 1032

// Outcome of one run of the coder over a whole input.
enum {
    CODING_RUN_DONE,   // the stream ended; the output is complete
    CODING_RUN_INIT,   // the stream could not be initialised
    CODING_RUN_FAILED, // the stream did not end; the zlib result says why
    CODING_RUN_OVER,   // the output grew past its bound
};

void zlib_error(int code)
{
    switch (code) {
    case Z_BUF_ERROR:
        putlog(LOG_ERROR, "zlib: buffer error");
        return;
    case Z_MEM_ERROR:
        putlog(LOG_ERROR, "zlib: memory error");
        return;
    case Z_DATA_ERROR:
        putlog(LOG_ERROR, "zlib: data error");
        return;
    case Z_STREAM_ERROR:
        putlog(LOG_ERROR, "zlib: stream error");
        return;
    case Z_NEED_DICT:
        putlog(LOG_ERROR, "zlib: dictionary error");
        return;
    default:
        putlog(LOG_ERROR, "zlib: unknown error %d", code);
        return;
    }
}

// Points the stream at free space in out when it has none left. While a
// run goes on, out->size covers the area offered to the coder and produced
// counts the bytes written into it. The first area holds first bytes (at
// least one step of the buffer); after that the area grows to the end of
// the block, then the block doubles (in whole steps), so a large body is
// reallocated a few times only. out never exceeds cap bytes. Returns 0 when
// out already holds cap bytes.
static int coding_room(Filebuf *out, z_stream *strm, int64_t produced, int64_t first,
                       int64_t cap)
{
    if (strm->avail_out > 0)
        return 1;
    if (produced >= cap)
        return 0;

    int64_t target = out->capacity;
    if (target <= produced) {
        if (out->data == nullptr && first > FILEBUF_STEP)
            target = first;
        else
            target = produced < FILEBUF_STEP ? FILEBUF_STEP : 2 * produced;
        target = (target + FILEBUF_STEP - 1) / FILEBUF_STEP * FILEBUF_STEP;
    }
    if (target > cap)
        target = cap;

    out->Resize((int)target);
    strm->next_out = (Bytef *)out->data + produced;
    strm->avail_out = (uInt)(target - produced);
    return 1;
}

// Outcome of one step of a run that does not end it.
#define CODING_STEP_MORE (-1)

// One step of a deflate or inflate run: code (deflate or inflate) is called
// without flushing while input remains, with last_flush after. Returns
// CODING_STEP_MORE to go on; otherwise the run ends with the returned state:
// CODING_RUN_DONE at the end of the stream, CODING_RUN_FAILED for any other
// result, where a buffer error without progress counts as *ret Z_OK.
static int coding_step(z_stream *strm, int (*code)(z_streamp, int), int last_flush, int *ret)
{
    int flush = strm->avail_in > 0 ? Z_NO_FLUSH : last_flush;
    uInt in_before = strm->avail_in;
    uInt out_before = strm->avail_out;

    *ret = code(strm, flush);
    if (*ret == Z_STREAM_END)
        return CODING_RUN_DONE;
    if (*ret == Z_BUF_ERROR && strm->avail_in == in_before && strm->avail_out == out_before) {
        *ret = Z_OK;
        return CODING_RUN_FAILED;
    }
    if (*ret != Z_OK)
        return CODING_RUN_FAILED;
    return CODING_STEP_MORE;
}

// Deflates in[0..len) as a raw stream and appends it to out (which may hold
// a header already). The whole input is fed without flushing, then the
// stream is finished; a buffer error without progress stops the run with
// result Z_OK. On CODING_RUN_FAILED *result holds the last zlib result.
static int coding_deflate(const unsigned char *in, size_t len, Filebuf *out, int *result)
{
    z_stream strm;
    memset(&strm, 0, sizeof(strm));

    if (deflateInit2(&strm, CODING_LEVEL, Z_DEFLATED, CODING_RAW_BITS, CODING_MEMLEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return CODING_RUN_INIT;

    // Room for the gzip trailer stays below the largest buffer size.
    int64_t cap = (int64_t)FILEBUF_MAX - CODING_GZIP_TRAILER;
    int64_t base = out->size;
    int ret = Z_OK;
    int state = CODING_RUN_FAILED;

    strm.next_in = (Bytef *)in;
    strm.avail_in = (uInt)len;

    for (;;) {
        int64_t produced = base + (int64_t)strm.total_out;
        if (!coding_room(out, &strm, produced, FILEBUF_STEP, cap)) {
            ret = Z_BUF_ERROR;
            break;
        }
        int step = coding_step(&strm, deflate, Z_FINISH, &ret);
        if (step != CODING_STEP_MORE) {
            state = step;
            break;
        }
    }

    if (state == CODING_RUN_DONE)
        out->Resize((int)(base + (int64_t)strm.total_out));
    *result = ret;
    deflateEnd(&strm);
    return state;
}

// Inflates in[0..len) with the given window bits into out (empty), at most
// limit bytes; expect, the size the output is likely to have (0 when
// unknown), sizes its first block. Without flushing while input remains,
// then with the synchronising flush until the stream ends or makes no more
// progress (a stream that simply runs out of input stops with result Z_OK).
// Bytes after the end of the stream are ignored. On CODING_RUN_FAILED
// *result holds the last zlib result; on CODING_RUN_OVER it is Z_BUF_ERROR.
static int coding_inflate(const unsigned char *in, size_t len, int bits, int64_t limit,
                          int64_t expect, Filebuf *out, int *result)
{
    z_stream strm;
    memset(&strm, 0, sizeof(strm));

    if (inflateInit2(&strm, bits) != Z_OK)
        return CODING_RUN_INIT;

    // One byte beyond the limit shows that the output would exceed it.
    int64_t cap = limit + 1;
    int ret = Z_OK;
    int state = CODING_RUN_FAILED;

    strm.next_in = (Bytef *)in;
    strm.avail_in = (uInt)len;

    for (;;) {
        if (!coding_room(out, &strm, (int64_t)strm.total_out, expect + 1, cap)) {
            state = CODING_RUN_OVER;
            break;
        }
        int step = coding_step(&strm, inflate, Z_SYNC_FLUSH, &ret);
        // Past the limit whatever the step's result, the end of the stream
        // included.
        if ((int64_t)strm.total_out > limit) {
            state = CODING_RUN_OVER;
            break;
        }
        if (step != CODING_STEP_MORE) {
            state = step;
            break;
        }
    }

    if (state == CODING_RUN_DONE)
        out->Resize((int)strm.total_out);
    *result = state == CODING_RUN_OVER ? Z_BUF_ERROR : ret;
    inflateEnd(&strm);
    return state;
}

// Whether a run ended its stream; the zlib result of a run that failed
// (not of one that could not start) is logged.
static int coding_run_done(int state, int result)
{
    if (state == CODING_RUN_DONE)
        return 1;
    if (state != CODING_RUN_INIT)
        zlib_error(result);
    return 0;
}

// Where the deflate data of a gzip body of len bytes (18 or more) starts.
// A body that begins with the gzip magic has the optional fields its flag
// byte names skipped (extra field, name, comment, header CRC, in this
// order); any other body starts at byte 10. Nothing else of the header is
// examined. Returns 0 when the fields run into the 8-byte trailer.
static int coding_gzip_start(const unsigned char *in, size_t len, size_t *start)
{
    size_t end = len - CODING_GZIP_TRAILER;
    size_t pos = CODING_GZIP_HEADER;

    *start = pos;
    if (in[0] != 0x1f || in[1] != 0x8b)
        return 1;

    int flags = in[3];

    if (flags & CODING_FEXTRA) {
        if (end - pos < 2)
            return 0;
        size_t xlen = (size_t)in[pos] | ((size_t)in[pos + 1] << 8);
        pos += 2;
        if (end - pos < xlen)
            return 0;
        pos += xlen;
    }

    for (int field : { CODING_FNAME, CODING_FCOMMENT }) {
        if (!(flags & field))
            continue;
        const unsigned char *zero = (const unsigned char *)memchr(in + pos, 0, end - pos);
        if (zero == nullptr)
            return 0;
        pos = (size_t)(zero - in) + 1;
    }

    if (flags & CODING_FHCRC) {
        if (end - pos < 2)
            return 0;
        pos += 2;
    }

    *start = pos;
    return 1;
}

// Whether the first two bytes form a zlib stream header: method deflate, a
// window of at most 32 KiB, a valid check value and no preset dictionary.
static int coding_zlib_header(const unsigned char *in, size_t len)
{
    if (len < 2)
        return 0;

    unsigned int cmf = in[0];
    unsigned int flg = in[1];

    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 &&
           (flg & 0x20) == 0;
}

int Filebuf::Compress(int gzip)
{
    const unsigned char *in = (const unsigned char *)data;
    size_t len = size > 0 ? (size_t)size : 0;
    Filebuf out;
    int result = Z_OK;

    if (gzip)
        out.Add(coding_gzip_header, sizeof(coding_gzip_header));

    int state = coding_deflate(in, len, &out, &result);
    if (!coding_run_done(state, result))
        return 0;

    if (gzip) {
        uint32_t crc = (uint32_t)crc32(0L, in, (uInt)len);
        uint32_t count = (uint32_t)len;
        unsigned char trailer[CODING_GZIP_TRAILER];

        for (int i = 0; i < 4; i++) {
            trailer[i] = (unsigned char)(crc >> (8 * i));
            trailer[4 + i] = (unsigned char)(count >> (8 * i));
        }
        out.Add(trailer, sizeof(trailer));
    }

    Swap(&out);
    return 1;
}

size_t coding_decoded_max = MAX_DECODED_SIZE;

int Filebuf::Uncompress(int gzip)
{
    return Uncompress(gzip, coding_decoded_max);
}

int Filebuf::Uncompress(int gzip, size_t limit)
{
    const unsigned char *in = (const unsigned char *)data;
    size_t len = size > 0 ? (size_t)size : 0;

    // Too short for a header and a trailer: refused without a word.
    if (gzip && len <= CODING_GZIP_HEADER + CODING_GZIP_TRAILER - 1)
        return 0;

    // The output bound, within what a buffer can hold (one byte to spare
    // for detecting an output past it).
    int64_t bound = limit < (size_t)FILEBUF_MAX - 1 ? (int64_t)limit : (int64_t)FILEBUF_MAX - 1;
    int64_t expect = 0;

    if (gzip) {
        size_t start;
        if (!coding_gzip_start(in, len, &start)) {
            zlib_error(Z_DATA_ERROR);
            return 0;
        }
        // The trailer's CRC-32 and length are not compared with the result.
        // The length only sizes the first output block, when deflate could
        // have produced it from this input at all and it is within bound.
        const unsigned char *t = in + len - 4;
        expect = (int64_t)t[0] | (int64_t)t[1] << 8 | (int64_t)t[2] << 16 | (int64_t)t[3] << 24;
        if (expect > bound || expect > (int64_t)len * CODING_MAX_RATIO)
            expect = 0;

        in += start;
        len -= start + CODING_GZIP_TRAILER;
    }

    Filebuf out;
    int result = Z_OK;
    int state = CODING_RUN_FAILED;

    // "deflate" bodies come both ways: zlib-wrapped, as the standard has
    // it, and raw. A body with a zlib header is tried wrapped first; one
    // that fails that way (but not by size) is inflated raw.
    if (!gzip && coding_zlib_header(in, len)) {
        state = coding_inflate(in, len, CODING_ZLIB_BITS, bound, 0, &out, &result);
        if (state == CODING_RUN_FAILED || state == CODING_RUN_INIT)
            out.Swap(nullptr);
    }

    if (state == CODING_RUN_FAILED || state == CODING_RUN_INIT)
        state = coding_inflate(in, len, CODING_RAW_BITS, bound, expect, &out, &result);

    if (!coding_run_done(state, result))
        return 0;

    // Inflating reached the end of a stream, so there was input.
    if (data == nullptr)
        fatal_assert("src/filebuf", __LINE__, __func__);

    Swap(&out);
    return 1;
}

// Whether text[0..len) contains name in any letter case.
static int coding_contains(const char *text, size_t len, const char *name)
{
    size_t n = strlen(name);

    for (size_t i = 0; i + n <= len; i++) {
        if (strncasecmp(text + i, name, n) == 0)
            return 1;
    }
    return 0;
}

static const char *coding_skip_blanks(const char *s, const char *end)
{
    while (s < end && (*s == ' ' || *s == '\t'))
        s++;
    return s;
}

// Whether one element of an Accept-Encoding value, from p up to end,
// carries a q parameter of zero: "q" "=" then "0", optionally "." and at
// most three zeros, blanks allowed around the parts.
static int coding_q_zero(const char *p, const char *end)
{
    const char *semi = (const char *)memchr(p, ';', (size_t)(end - p));

    while (semi != nullptr) {
        const char *s = coding_skip_blanks(semi + 1, end);

        if (s < end && (*s == 'q' || *s == 'Q')) {
            s = coding_skip_blanks(s + 1, end);
            if (s < end && *s == '=') {
                s = coding_skip_blanks(s + 1, end);
                if (s < end && *s == '0') {
                    s++;
                    if (s < end && *s == '.') {
                        s++;
                        for (int i = 0; i < 3 && s < end && *s == '0'; i++)
                            s++;
                    }
                    s = coding_skip_blanks(s, end);
                    if (s == end || *s == ';')
                        return 1;
                }
            }
        }

        const char *next = semi + 1;
        semi = (const char *)memchr(next, ';', (size_t)(end - next));
    }
    return 0;
}

// Whether an Accept-Encoding value offers a coding: some element of it
// (split at ",") names it without refusing it with q=0.
static int coding_offered(const char *value, const char *name)
{
    const char *p = value;

    for (;;) {
        const char *end = strchr(p, ',');
        if (end == nullptr)
            end = p + strlen(p);

        if (coding_contains(p, (size_t)(end - p), name) && !coding_q_zero(p, end))
            return 1;

        if (*end == '\0')
            return 0;
        p = end + 1;
    }
}

std::string coding_offer_readable(const char *accept_encoding)
{
    static const char *const readable[] = {"gzip", "x-gzip", "deflate", "identity"};
    std::string kept;

    if (accept_encoding == nullptr)
        return kept;
    for (const char *p = accept_encoding;;) {
        const char *end = strchr(p, ',');
        if (end == nullptr)
            end = p + strlen(p);
        const char *name = coding_skip_blanks(p, end);
        size_t length = strcspn(name, " \t;,");
        if (name + length > end)
            length = (size_t)(end - name);
        for (const char *coding : readable) {
            if (length == strlen(coding) && strncasecmp(name, coding, length) == 0) {
                std::string element(name, (size_t)(end - name));
                element.erase(element.find_last_not_of(" \t") + 1);
                kept += kept.empty() ? element : ", " + element;
                break;
            }
        }
        if (*end == '\0')
            return kept;
        p = end + 1;
    }
}

int coding_decode_choose(const char *content_encoding)
{
    if (content_encoding == nullptr)
        return CODING_NONE;

    size_t len = strlen(content_encoding);

    if (coding_contains(content_encoding, len, "gzip"))
        return CODING_GZIP;
    if (coding_contains(content_encoding, len, "deflate"))
        return CODING_DEFLATE;
    return CODING_NONE;
}

int coding_encode_choose(const char *accept_encoding, int encode_asked, int compressout)
{
    if (encode_asked || accept_encoding == nullptr || compressout != 1)
        return CODING_NONE;

    if (coding_offered(accept_encoding, "gzip"))
        return CODING_GZIP;
    if (coding_offered(accept_encoding, "deflate"))
        return CODING_DEFLATE;
    return CODING_NONE;
}

// Uncompresses body in the coding named name, and logs how it went.
static int coding_decode_logged(Filebuf *body, int coding, const char *name)
{
    if (body->Uncompress(coding) == 0) {
        putlog(LOG_ERROR, "failed to decompress %s encoded content", name);
        return 0;
    }
    putlog(LOG_DEBUG, "decompressed %s encoded file", name);
    return 1;
}

int coding_decode(Filebuf *body, const char *content_encoding)
{
    if (content_encoding == nullptr)
        return 0;

    switch (coding_decode_choose(content_encoding)) {
    case CODING_GZIP:
        return coding_decode_logged(body, CODING_GZIP, "gzip");

    case CODING_DEFLATE:
        return coding_decode_logged(body, CODING_DEFLATE, "deflate");

    default:
        putlog(LOG_WARNING, "unhandled content encoding: %s", content_encoding);
        return 0;
    }
}

// Compresses body in the coding named name, and logs how it went. Returns
// the name for the Content-Encoding header, nullptr on failure.
static const char *coding_encode_logged(Filebuf *body, int coding, const char *name)
{
    if (body->Compress(coding) == 0) {
        putlog(LOG_ERROR, "failed to %s encoded file", name);
        return nullptr;
    }
    putlog(LOG_DEBUG, "%s encoded file", name);
    return name;
}

const char *coding_encode(Filebuf *body, const char *accept_encoding, int encode_asked,
                          int compressout)
{
    switch (coding_encode_choose(accept_encoding, encode_asked, compressout)) {
    case CODING_GZIP:
        return coding_encode_logged(body, CODING_GZIP, "gzip");

    case CODING_DEFLATE:
        return coding_encode_logged(body, CODING_DEFLATE, "deflate");

    default:
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// The connection-level choice

int Filebuf::Decode(CONNECTION_T *connection)
{
    if (connection == nullptr || connection->response == nullptr)
        return 0;
    return coding_decode(this, connection->response->content_encoding);
}

int Filebuf::Encode(CONNECTION_T *connection)
{
    HEADER *request = connection != nullptr ? connection->request : nullptr;
    HEADER *response = connection != nullptr ? connection->response : nullptr;

    if (request == nullptr || response == nullptr)
        return 0;
    int compressout = general_compressout(connection);
    const char *name = coding_encode(this, request->accept_encoding,
                                     (connection->flags & CONN_ENCODE_ASKED) != 0, compressout);
    if (name == nullptr)
        return 0;
    free(response->content_encoding);
    response->content_encoding = xstrdup(name);
    return 1;
}

// ---------------------------------------------------------------------------
// Decoding a streamed body

// Where the coded stream of a gzip body starts, from the bytes gathered so
// far: 1 found (*start set), 0 more bytes are needed.
static int coding_gzip_head(const unsigned char *in, size_t len, size_t *start)
{
    size_t pos = CODING_GZIP_HEADER;

    if (len < CODING_GZIP_HEADER)
        return 0;
    if (in[0] != 0x1f || in[1] != 0x8b) {
        *start = pos;
        return 1;
    }
    int flags = in[3];
    if (flags & CODING_FEXTRA) {
        if (len < pos + 2)
            return 0;
        pos += 2 + ((size_t)in[pos] | ((size_t)in[pos + 1] << 8));
        if (len < pos)
            return 0;
    }
    for (int field : { CODING_FNAME, CODING_FCOMMENT }) {
        if (!(flags & field))
            continue;
        const unsigned char *zero = (const unsigned char *)memchr(in + pos, 0, len - pos);
        if (zero == nullptr)
            return 0;
        pos = (size_t)(zero - in) + 1;
    }
    if (flags & CODING_FHCRC) {
        pos += 2;
        if (len < pos)
            return 0;
    }
    *start = pos;
    return 1;
}

CodingStream::CodingStream(int coding, size_t limit) : coding(coding), limit(limit)
{
    memset(&strm, 0, sizeof(strm));
}

CodingStream::~CodingStream()
{
    if (started)
        inflateEnd(&strm);
    free(window);
}

// Appends each window to a Filebuf; made on the stack by Feed().
class CodingFilebufSink : public CodingSink {
public:
    explicit CodingFilebufSink(Filebuf *out) : out(out) {}
    int Put(const char *bytes, size_t length) override
    {
        out->Add(bytes, length);
        return 1;
    }

private:
    Filebuf *out;
};

int CodingStream::Fail(int code)
{
    if (state != 3)
        zlib_error(code);
    state = 3;
    return 0;
}

// Starts the coded stream once the head is complete, and inflates what
// was gathered after it: 1 going on (or still gathering), 0 failed.
int CodingStream::Start(CodingSink *sink)
{
    const unsigned char *in = (const unsigned char *)head.data();
    size_t start = 0;
    int bits = CODING_RAW_BITS;

    if (coding == CODING_GZIP) {
        if (!coding_gzip_head(in, head.size(), &start))
            return head.size() > CODING_STREAM_HEAD_MAX ? Fail(Z_DATA_ERROR) : 1;
    } else {
        if (head.size() < 2)
            return 1;
        if (coding_zlib_header(in, head.size()))
            bits = CODING_ZLIB_BITS;
    }
    window = (unsigned char *)xmalloc(CODING_STREAM_WINDOW);
    if (window == nullptr)
        return Fail(Z_MEM_ERROR);
    if (inflateInit2(&strm, bits) != Z_OK)
        return Fail(Z_MEM_ERROR);
    started = true;
    state = 1;
    std::string rest = head.substr(start);
    head.clear();
    return Inflate((const unsigned char *)rest.data(), rest.size(), sink);
}

// Inflates into the window and hands each filled part to the sink, so the
// output is never held beyond one window whatever the ratio of the coding.
int CodingStream::Inflate(const unsigned char *bytes, size_t length, CodingSink *sink)
{
    size_t made = 0;

    strm.next_in = (Bytef *)bytes;
    strm.avail_in = (uInt)length;

    // A window filled up may leave output inside the inflater.
    while (state == 1 && (strm.avail_in > 0 || made == CODING_STREAM_WINDOW)) {
        strm.next_out = window;
        strm.avail_out = CODING_STREAM_WINDOW;
        int ret = inflate(&strm, Z_NO_FLUSH);
        made = CODING_STREAM_WINDOW - (size_t)strm.avail_out;
        produced += (uint64_t)made;
        if (produced > limit)
            return Fail(Z_BUF_ERROR);
        if (made > 0 && !sink->Put((const char *)window, made)) {
            state = 3;
            return 0;
        }
        if (ret == Z_STREAM_END) {
            state = 2;
            break;
        }
        if (ret == Z_BUF_ERROR && made == 0)
            break;
        if (ret != Z_OK)
            return Fail(ret);
    }
    return 1;
}

int CodingStream::Feed(const char *bytes, size_t length, CodingSink *sink)
{
    switch (state) {
    case 0:
        head.append(bytes, length);
        return Start(sink);
    case 1:
        return Inflate((const unsigned char *)bytes, length, sink);
    case 2:
        return 1;   // after the end of the coded stream
    default:
        return 0;
    }
}

int CodingStream::Feed(const char *bytes, size_t length, Filebuf *out)
{
    CodingFilebufSink sink(out);

    return Feed(bytes, length, &sink);
}

int CodingStream::Finish()
{
    if (state == 2)
        return 1;
    if (state != 3)
        Fail(Z_OK);
    return 0;
}
