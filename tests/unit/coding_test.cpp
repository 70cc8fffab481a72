// Content coding: Compress/Uncompress against zlib and the gzip tool, the
// bodies real servers send (tests/fixtures/coding), the output bound, the
// error lines, and the choice of a coding from header values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "coding.h"
#include "filebuf.h"
#include "log.h"

#include "test_util.h"

namespace {

// Ten bytes with the length given explicitly because the literal holds NUL bytes that would
// otherwise end it. Compress(1) must emit exactly these bytes, since every gzip comparison below
// is this header, the raw deflate stream, then the CRC and length trailer.
const std::string GZIP_HEADER("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);

// Reads the whole fixture in binary. A missing file records a failure but still returns an empty
// string, so the calling test goes on and fails at its comparison rather than crashing.
std::string fixture(const std::string &name)
{
    std::string path = std::string(TALLOWFEN_SOURCE_DIR) + "/tests/fixtures/coding/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string contents(const Filebuf &b)
{
    // A buffer whose data is null reads as the empty string, which lets an empty Filebuf compare
    // equal to "".
    return b.data ? std::string(b.data, (size_t)b.size) : std::string();
}

// Tests reuse one Filebuf across cases with fill and expect it to hold only s afterwards, relying
// on Swap(nullptr) to drop the old contents before Add appends.
void fill(Filebuf &b, const std::string &s)
{
    b.Swap(nullptr);
    b.Add(s.data(), s.size());
}

// Text that compresses like a web page: markup around words.
std::string html(size_t n)
{
    // Twelve words, picked by an index taken modulo 12, so every entry is reachable and none is
    // out of range.
    static const char *words[] = { "catalogue", "item", "price", "stock", "order", "the",
                                   "delivery", "and", "customer", "review", "of", "page" };
    std::string s = "<!DOCTYPE html>\n<html><body>\n";
    // A fixed seed for the linear congruential step makes the page identical on every run, so
    // sizes and compressed bytes are reproducible.
    unsigned x = 7;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        // The class number is taken modulo 13, giving c0 to c12.
        s += "<p class=\"c" + std::to_string((x >> 8) % 13) + "\">";
        for (int i = 0; i < 8; i++) {
            x = x * 1103515245u + 12345u;
            s += words[(x >> 16) % 12];
            s += ' ';
        }
        s += "</p>\n";
    }
    // The loop stops only once s reaches at least n, so it can overshoot by most of a paragraph;
    // resize trims to exactly n, even if that cuts a tag in half.
    s.resize(n);
    return s;
}

// Bytes from the generator's upper bits hardly compress, which exercises stored or near-stored
// output and large compressed sizes.
std::string noise(size_t n)
{
    std::string s(n, '\0');
    unsigned x = 99;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// zlib itself, with the parameters the coding must use.
std::string zlib_raw_deflate(const std::string &in)
{
    z_stream s;
    memset(&s, 0, sizeof(s));
    // A negative window bits value of -15 asks zlib for a raw deflate stream with a 32 KiB window
    // and no zlib or gzip wrapper.
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // The output is sized from deflateBound plus slack, so the single Z_FINISH call can finish in
    // one pass; if it could not, the Z_STREAM_END expectation fails.
    std::string out(deflateBound(&s, in.size()) + 16, '\0');
    s.next_in = (Bytef *)in.data();
    s.avail_in = (uInt)in.size();
    s.next_out = (Bytef *)&out[0];
    s.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    // Shrinks the string to the bytes actually written, since the buffer was sized for the worst
    // case.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string zlib_raw_inflate(const std::string &in)
{
    z_stream s;
    memset(&s, 0, sizeof(s));
    // Raw inflate with the same window, so it reads what Compress(0) must produce.
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    std::string out;
    char window[4096];
    s.next_in = (Bytef *)in.data();
    s.avail_in = (uInt)in.size();
    int ret;
    // Drains output in 4096-byte windows while inflate keeps returning Z_OK. A truncated input
    // ends the loop with a code other than Z_STREAM_END, which fails the expectation.
    do {
        s.next_out = (Bytef *)window;
        s.avail_out = sizeof(window);
        ret = inflate(&s, Z_NO_FLUSH);
        out.append(window, sizeof(window) - s.avail_out);
    } while (ret == Z_OK);
    EXPECT_EQ(ret, Z_STREAM_END);
    inflateEnd(&s);
    return out;
}

// Little-endian, lowest byte first: 0x12345678 becomes the bytes 78 56 34 12, the order of the
// gzip trailer fields.
std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)(v >> (8 * i));
    return s;
}

// A gzip body of count zero bytes, made quickly without holding them in
// memory.
std::string gzip_of_zeros(size_t count)
{
    z_stream s;
    memset(&s, 0, sizeof(s));
    // Level 1 keeps building a 100 MiB body fast; the test only needs a valid stream, not the
    // parameters the coding itself uses.
    EXPECT_EQ(deflateInit2(&s, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // One 1 MiB block of zeros is fed repeatedly, so memory stays fixed whatever count is: 100 MiB
    // is 100 passes over the same block.
    std::vector<char> zeros(1 << 20, 0);
    std::string out = GZIP_HEADER;
    char window[65536];
    // The CRC is carried across chunks, so the trailer matches the whole body without ever holding
    // it.
    uLong crc = crc32(0L, nullptr, 0);
    size_t left = count;
    int ret;
    do {
        // Takes the smaller of what is left and 1 MiB. With count 0 the first pass has n equal to
        // 0 and left already 0, so it goes straight to Z_FINISH and yields an empty stream.
        size_t n = left < zeros.size() ? left : zeros.size();
        left -= n;
        crc = crc32(crc, (const Bytef *)zeros.data(), (uInt)n);
        s.next_in = (Bytef *)zeros.data();
        s.avail_in = (uInt)n;
        do {
            s.next_out = (Bytef *)window;
            s.avail_out = sizeof(window);
            // Z_FINISH only on the last chunk; finishing earlier would end the stream before all
            // the zeros were fed.
            ret = deflate(&s, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            out.append(window, sizeof(window) - s.avail_out);
        } while (s.avail_out == 0);
    } while (left > 0);
    EXPECT_EQ(ret, Z_STREAM_END);
    deflateEnd(&s);
    // The length field is count cast to 32 bits, which is its value modulo 2^32, as gzip stores
    // it.
    return out + le32((uint32_t)crc) + le32((uint32_t)count);
}

std::string zlib_wrapped(const std::string &in)
{
    // compress2 makes the zlib-wrapped form (header and Adler-32 check), the other deflate form
    // that Uncompress(0) must accept.
    std::string out(compressBound(in.size()), '\0');
    uLongf len = out.size();
    EXPECT_EQ(compress2((Bytef *)&out[0], &len, (const Bytef *)in.data(), in.size(), 9), Z_OK);
    out.resize(len);
    return out;
}

// What a failed call must leave alone: the block itself, its size and
// capacity, and every byte.
struct snapshot {
    const char *data;
    int size;
    int capacity;
    std::string bytes;

    explicit snapshot(const Filebuf &b)
        : data(b.data), size(b.size), capacity(b.capacity), bytes(contents(b))
    {
    }

    void expect_same(const Filebuf &b, const std::string &label) const
    {
        EXPECT_EQ(b.data, data) << label;
        EXPECT_EQ(b.size, size) << label;
        EXPECT_EQ(b.capacity, capacity) << label;
        EXPECT_TRUE(contents(b) == bytes) << label << ": bytes changed";
    }
};

class Coding : public testing::Test {
protected:
    LogCapture log_capture;

    void SetUp() override
    {
        // Log capture starts before each test; tests then call ring_texts() to assert which error
        // lines, if any, were logged.
        log_capture.start(134217727);
    }

    // Standard output of f with debug lines on, in the foreground.
    template <typename F> std::string debug_output(F f)
    {
        // Debug level and foreground mode send debug lines to standard output, where CaptureStdout
        // can catch them.
        loglevel |= LOG_DEBUG;
        daemonize = 0;
        // Flushes before capturing so output buffered earlier does not land in the capture.
        fflush(stdout);
        testing::internal::CaptureStdout();
        f();
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        // Restores fixed values, the level set in SetUp and daemonize 1, not whatever was there
        // before the call.
        loglevel = 134217727;
        daemonize = 1;
        return out;
    }

};

TEST_F(Coding, GzipOfNothingIsTheTwentyFixedBytes)
{
    Filebuf b;
    // Compressing nothing still yields a complete member: header, an empty final block and an
    // all-zero trailer, because the CRC-32 of no bytes and the length are both zero.
    ASSERT_EQ(b.Compress(1), 1);
    EXPECT_TRUE(contents(b) == fixture("empty.gz"));
    EXPECT_TRUE(contents(b) == GZIP_HEADER + std::string("\x03\x00", 2) + std::string(8, '\0'));

    // Decoding that member gives back an empty buffer and logs nothing.
    ASSERT_EQ(b.Uncompress(1), 1);
    EXPECT_EQ(b.size, 0);
    EXPECT_TRUE(ring_texts().empty());
}

// Level 9, raw window of 32 KiB, memory level 9: the output is exactly what
// zlib makes with those parameters, and gzip wraps it in the fixed header
// and a little-endian CRC-32 and length.
TEST_F(Coding, OutputIsZlibWithTheFixedParameters)
{
    // From one byte to 300000 bytes and incompressible noise, so both short and multi-block
    // streams must match zlib byte for byte.
    const std::string inputs[] = { "a", fixture("page.html"), html(300000), noise(100000) };

    for (const std::string &in : inputs) {
        std::string raw = zlib_raw_deflate(in);
        uint32_t crc = (uint32_t)crc32(0L, (const Bytef *)in.data(), (uInt)in.size());

        Filebuf d;
        fill(d, in);
        ASSERT_EQ(d.Compress(0), 1);
        // The deflate coding is the raw stream with no zlib wrapper.
        EXPECT_TRUE(contents(d) == raw) << in.size() << " bytes, deflate";

        Filebuf g;
        fill(g, in);
        ASSERT_EQ(g.Compress(1), 1);
        EXPECT_TRUE(contents(g) == GZIP_HEADER + raw + le32(crc) + le32((uint32_t)in.size()))
            << in.size() << " bytes, gzip";
    }
    EXPECT_TRUE(ring_texts().empty());
}

TEST_F(Coding, RoundTripsBothCodings)
{
    // Includes the empty string and bytes with NULs, which must survive the size-based copy in
    // both directions.
    const std::string inputs[] = { "", "x", std::string("\0\0\x01\xff", 4), fixture("page.html"),
                                   html(2 << 20), noise(200000) };

    for (int gzip : { 1, 0 }) {
        for (const std::string &in : inputs) {
            Filebuf b;
            fill(b, in);
            ASSERT_EQ(b.Compress(gzip), 1);
            // Only inputs over 1000 bytes are checked to have been changed by compression.
            if (in.size() > 1000) {
                EXPECT_NE(contents(b), in);
            }
            ASSERT_EQ(b.Uncompress(gzip), 1) << "gzip " << gzip << ", " << in.size() << " bytes";
            EXPECT_TRUE(contents(b) == in) << "gzip " << gzip << ", " << in.size() << " bytes";
        }
    }
    EXPECT_TRUE(ring_texts().empty());
}

TEST_F(Coding, OtherDecodersReadTheOutput)
{
    std::string in = html(500000);

    Filebuf g;
    fill(g, in);
    ASSERT_EQ(g.Compress(1), 1);

    // mkstemp replaces the X's in path, so the same array then names the file to test and remove.
    char path[] = "/tmp/coding_test.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    // Save must report writing the whole compressed size.
    ASSERT_EQ(g.Save(fd), g.size);
    close(fd);

    // gzip -t checks the member's integrity, including the trailer CRC and length, before gzip -dc
    // decompresses it for comparison.
    std::string cmd = std::string("gzip -t ") + path + " && gzip -dc " + path + " > " + path + ".out";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::ifstream out(std::string(path) + ".out", std::ios::binary);
    std::stringstream ss;
    ss << out.rdbuf();
    EXPECT_TRUE(ss.str() == in) << "gzip -dc gave " << ss.str().size() << " bytes";
    unlink(path);
    unlink((std::string(path) + ".out").c_str());

    Filebuf d;
    fill(d, in);
    ASSERT_EQ(d.Compress(0), 1);
    // The deflate coding is checked with zlib's raw inflate, since the gzip tool does not read raw
    // streams.
    EXPECT_TRUE(zlib_raw_inflate(contents(d)) == in);
}

TEST_F(Coding, ZlibErrorLines)
{
    // Z_OK, Z_STREAM_END and Z_VERSION_ERROR have no name in zlib_error and fall to the unknown
    // line, which prints the code number.
    const struct {
        int code;
        const char *line;
    } rows[] = {
        { -5, "error: zlib: buffer error" },
        { -4, "error: zlib: memory error" },
        { -3, "error: zlib: data error" },
        { -2, "error: zlib: stream error" },
        { 2, "error: zlib: dictionary error" },
        { 0, "error: zlib: unknown error 0" },
        { -6, "error: zlib: unknown error -6" },
        { 1, "error: zlib: unknown error 1" },
    };

    for (const auto &row : rows) {
        // Clearing the ring before each code means exactly one line is expected per call.
        logbuffer_clear(log_ring());
        zlib_error(row.code);
        std::vector<std::string> lines = ring_texts();
        ASSERT_EQ(lines.size(), 1u) << row.code;
        EXPECT_EQ(lines[0], row.line);
    }
}

// Bodies as servers and tools send them all decode to the page.
TEST_F(Coding, DecodesRealHeadersAndBothDeflateForms)
{
    const struct {
        const char *file;
        int gzip;
    } rows[] = {
        { "page.html.gz", 1 },  // gzip -c: FNAME set
        { "fields.gz", 1 },     // FEXTRA, FCOMMENT and FHCRC
        { "wrong_crc.gz", 1 },  // the trailer is not checked
        { "page.zlib", 0 },     // compress2 output: zlib-wrapped
        { "page.deflate", 0 },  // raw deflate
    };
    std::string page = fixture("page.html");

    for (const auto &row : rows) {
        Filebuf b;
        fill(b, fixture(row.file));
        EXPECT_EQ(b.Uncompress(row.gzip), 1) << row.file;
        EXPECT_TRUE(contents(b) == page) << row.file;
    }

    Filebuf e;
    fill(e, fixture("empty.gz"));
    // The twenty-byte empty member decodes to size 0 without an error line.
    EXPECT_EQ(e.Uncompress(1), 1);
    EXPECT_EQ(e.size, 0);
    EXPECT_TRUE(ring_texts().empty());
}

// The trailer's length only sizes the first output block: a length that is
// too small, too large or past the bound changes nothing.
TEST_F(Coding, TrailerLengthIsNotTrusted)
{
    std::string in = html(300000);
    // The CRC is a made-up value, since the trailer CRC is not checked, and the length field is
    // replaced per case.
    std::string body = GZIP_HEADER + zlib_raw_deflate(in) + le32(0x12345678) + le32(0);
    const uint32_t lengths[] = { 0, 1, 299999, 300000, 300001, 5000000, 0xffffffffu };

    for (uint32_t length : lengths) {
        Filebuf b;
        // Swaps only the last four bytes, the length field, leaving the stream and CRC as they
        // are.
        fill(b, body.substr(0, body.size() - 4) + le32(length));
        ASSERT_EQ(b.Uncompress(1), 1) << length;
        EXPECT_TRUE(contents(b) == in) << length;
        // After decoding, spare capacity stays within 64 KiB, even for 0xffffffff, so a lying
        // length cannot leave a huge block allocated.
        EXPECT_LE(b.capacity - b.size, 65536) << length;
    }
    EXPECT_TRUE(ring_texts().empty());
}

// A raw stream can begin with two bytes that pass the zlib header check;
// when it fails as zlib it is inflated raw.
TEST_F(Coding, RawStreamThatLooksWrappedStillDecodes)
{
    std::string data = "twenty-nine bytes of content!";
    ASSERT_EQ(data.size(), 29u);
    // A stored block (not final) of 29 bytes, then an empty final block.
    std::string body = std::string("\x08\x1d\x00\xe2\xff", 5) + data + std::string("\x03\x00", 2);
    // 0x08 * 256 + 0x1d is 2077, which is 31 * 67, so the first two bytes pass the zlib header
    // check and the zlib attempt comes first.
    ASSERT_EQ((0x08 * 256 + 0x1d) % 31, 0);

    Filebuf b;
    fill(b, body);
    ASSERT_EQ(b.Uncompress(0), 1);
    EXPECT_EQ(contents(b), data);
    EXPECT_TRUE(ring_texts().empty());
}

TEST_F(Coding, BadInputLeavesTheBufferAsItWas)
{
    std::string gz = fixture("page.html.gz");
    std::string plain = fixture("page.html");
    std::string raw = fixture("page.deflate");
    std::string zlib = fixture("page.zlib");
    std::string stream = zlib_raw_deflate(plain);
    // The real CRC and length of the page, so in the truncated case only the stream itself is
    // broken.
    std::string tail = le32((uint32_t)crc32(0L, (const Bytef *)plain.data(), (uInt)plain.size())) +
                       le32((uint32_t)plain.size());
    std::string bad_adler = zlib;
    // Flips bits in the last byte, which lies in the zlib stream's Adler-32 check, so inflate gets
    // through the data and then reports a data error.
    bad_adler[bad_adler.size() - 1] ^= 0x55;

    const struct {
        const char *name;
        std::string body;
        int gzip;
        const char *line;  // the one ring line expected, or "" for none
    } rows[] = {
        { "gzip, empty", "", 1, "" },
        { "gzip, 1 byte", "\x1f", 1, "" },
        { "gzip, 17 bytes", gz.substr(0, 17), 1, "" },
        { "gzip, 18 bytes: no stream", GZIP_HEADER + std::string(8, '\0'), 1,
          "error: zlib: unknown error 0" },
        { "gzip, truncated stream", GZIP_HEADER + stream.substr(0, stream.size() / 2) + tail, 1,
          "error: zlib: unknown error 0" },
        { "gzip, cut before its trailer", gz.substr(0, gz.size() - 40), 1, "error: zlib: unknown error 0" },
        { "gzip, not gzip at all", plain, 1, "error: zlib: data error" },
        { "gzip, FNAME into the trailer", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) + "page.html" +
          std::string(8, '\0'), 1, "error: zlib: data error" },
        { "gzip, FEXTRA past the trailer", std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03\xff\xff", 12) +
          stream + tail, 1, "error: zlib: data error" },
        { "gzip, FEXTRA length cut", std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03\x05", 11) +
          std::string(8, '\0'), 1, "error: zlib: data error" },
        { "gzip, FCOMMENT ends in the trailer", std::string("\x1f\x8b\x08\x10\0\0\0\0\0\x03", 10) +
          "abc" + std::string("\x01\x02\x03\x04\0\x06\x07\x08", 8), 1, "error: zlib: data error" },
        { "gzip, FHCRC with one byte left", std::string("\x1f\x8b\x08\x02\0\0\0\0\0\x03\x01", 11) +
          std::string(8, '\0'), 1, "error: zlib: data error" },
        { "deflate, empty", "", 0, "error: zlib: unknown error 0" },
        { "deflate, 1 byte", "\x03", 0, "error: zlib: unknown error 0" },
        { "deflate, truncated", raw.substr(0, raw.size() / 2), 0, "error: zlib: unknown error 0" },
        { "deflate, zlib with a wrong check", bad_adler, 0, "error: zlib: data error" },
        { "deflate, junk", "<html>this is not compressed</html>", 0, "error: zlib: data error" },
    };

    // For each row, Uncompress must return 0, leave pointer, size, capacity and bytes untouched,
    // and log exactly the expected line or none.
    for (const auto &row : rows) {
        logbuffer_clear(log_ring());
        Filebuf b;
        fill(b, row.body);
        snapshot before(b);
        EXPECT_EQ(b.Uncompress(row.gzip), 0) << row.name;
        before.expect_same(b, row.name);

        std::vector<std::string> lines = ring_texts();
        // The gzip rows under 18 bytes expect no line at all; from 18 bytes (header plus trailer)
        // on, zlib is run and its error is logged.
        if (row.line[0] == '\0') {
            EXPECT_TRUE(lines.empty()) << row.name << ": " << (lines.empty() ? "" : lines[0]);
        } else {
            ASSERT_EQ(lines.size(), 1u) << row.name;
            EXPECT_EQ(lines[0], row.line) << row.name;
        }
    }
}

// What follows the end of the stream is ignored: trailing bytes, a second
// gzip member.
TEST_F(Coding, BytesAfterTheStreamAreIgnored)
{
    std::string gz = fixture("page.html.gz");
    std::string page = fixture("page.html");
    // A second member with an all-zero trailer, whose wrong CRC would not matter anyway; decoding
    // must stop after the first member.
    std::string other = GZIP_HEADER + zlib_raw_deflate("second member") + std::string(8, '\0');

    const struct {
        const char *name;
        std::string body;
        int gzip;
    } rows[] = {
        { "gzip, trailing garbage", gz + "garbage after the member", 1 },
        { "gzip, two members", gz + other, 1 },
        { "deflate, trailing garbage", fixture("page.deflate") + "garbage", 0 },
        { "zlib, trailing garbage", fixture("page.zlib") + "garbage", 0 },
    };

    for (const auto &row : rows) {
        Filebuf b;
        fill(b, row.body);
        EXPECT_EQ(b.Uncompress(row.gzip), 1) << row.name;
        EXPECT_TRUE(contents(b) == page) << row.name;
    }
    EXPECT_TRUE(ring_texts().empty());
}

TEST_F(Coding, GzipBombStopsAtTheBound)
{
    // The bound starts at MAX_DECODED_SIZE; coding_decoded_max is a global shared by all tests, so
    // the test sets it back at its end.
    EXPECT_EQ(coding_decoded_max, static_cast<size_t>(MAX_DECODED_SIZE));
    // The bound lowered, so that it is reached with little data under
    // sanitizers; the bomb is 25 times over it, as 100 MiB is over 4 MiB.
    const size_t bound = 4u << 20;
    coding_decoded_max = bound;
    Filebuf b;
    // 25 times the 4 MiB bound is 100 MiB of zeros, a small compressed body that would expand far
    // past the bound.
    fill(b, gzip_of_zeros(25 * bound));
    snapshot before(b);

    // Going past the bound fails with a buffer error and leaves the compressed body in place.
    EXPECT_EQ(b.Uncompress(1), 0);
    before.expect_same(b, "25 times the bound of zeros");
    std::vector<std::string> lines = ring_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error: zlib: buffer error");

    // Just at the bound decodes.
    fill(b, gzip_of_zeros(bound));
    // A body of exactly the bound decodes, so the bound is inclusive.
    ASSERT_EQ(b.Uncompress(1), 1);
    EXPECT_EQ(b.size, bound);
    coding_decoded_max = MAX_DECODED_SIZE;
}

TEST_F(Coding, CallerLimit)
{
    const size_t mib = 1 << 20;
    std::string zeros(mib, '\0');

    Filebuf b;
    fill(b, gzip_of_zeros(mib));
    // The second argument is a caller limit: exactly 1 MiB is allowed at a limit of 1 MiB.
    ASSERT_EQ(b.Uncompress(1, mib), 1);
    EXPECT_EQ(contents(b), zeros);

    // One byte over the limit fails and leaves the buffer as it was.
    fill(b, gzip_of_zeros(mib + 1));
    snapshot over(b);
    EXPECT_EQ(b.Uncompress(1, mib), 0);
    over.expect_same(b, "1 MiB + 1 with gzip");

    // Both deflate forms; the zlib-wrapped one is not retried raw once it
    // went past the bound.
    for (const std::string &body : { zlib_wrapped(zeros + "x"), zlib_raw_deflate(zeros + "x") }) {
        fill(b, body);
        snapshot deflated(b);
        EXPECT_EQ(b.Uncompress(0, mib), 0);
        deflated.expect_same(b, "1 MiB + 1 with deflate");
        ASSERT_EQ(b.Uncompress(0, mib + 1), 1);
        EXPECT_EQ(b.size, (int)mib + 1);
    }

    fill(b, fixture("empty.gz"));
    // An empty body fits a limit of zero.
    EXPECT_EQ(b.Uncompress(1, 0), 1);
    fill(b, fixture("page.html.gz"));
    EXPECT_EQ(b.Uncompress(1, 10), 0);

    std::vector<std::string> lines = ring_texts();
    // Four buffer errors: one for gzip at 1 MiB + 1, one for each deflate form, and one for the
    // page at a limit of 10. The zlib-wrapped form logs once, because it is not retried raw.
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string &line : lines)
        EXPECT_EQ(line, "error: zlib: buffer error");
}

TEST(CodingChoice, DecodeChoice)
{
    const struct {
        const char *value;
        int coding;
    } rows[] = {
        { "gzip", CODING_GZIP },     { "x-gzip", CODING_GZIP },    { "GZIP", CODING_GZIP },
        { "gzip, br", CODING_GZIP }, { "deflate", CODING_DEFLATE }, { "Deflate", CODING_DEFLATE },
        { "deflate, gzip", CODING_GZIP }, { "identity", CODING_NONE }, { "br", CODING_NONE },
        { "", CODING_NONE },         { nullptr, CODING_NONE },
    };

    // Matching is case-insensitive, x-gzip counts as gzip, gzip wins when both codings are listed,
    // and null, empty or unsupported values give CODING_NONE.
    for (const auto &row : rows)
        EXPECT_EQ(coding_decode_choose(row.value), row.coding) << (row.value ? row.value : "(null)");
}

// What a filter reading a held body can take: the codings offered to a
// server keep only gzip, deflate and identity, as the client wrote them.
TEST(CodingChoice, OfferKeepsTheCodingsTheProxyReads)
{
    const struct {
        const char *value;
        const char *kept;
    } rows[] = {
        { "gzip, deflate, br, zstd", "gzip, deflate" },
        { "br;q=1.0, gzip;q=0.8, *;q=0.1", "gzip;q=0.8" },
        { "zstd", "" },
        { "*", "" },
        { "  x-gzip ,identity;q=0.5,brotli", "x-gzip, identity;q=0.5" },
        { "gzipped, deflate-raw", "" },
        { "GZIP", "GZIP" },
        { "", "" },
        { ",,", "" },
    };
    // Only whole tokens gzip, x-gzip, deflate and identity are kept, with their parameters and
    // case; "*", "gzipped" and unknown codings are dropped, spaces are trimmed and the rest is
    // joined with ", ".
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(coding_offer_readable(row.value), row.kept);
    }
    EXPECT_EQ(coding_offer_readable(nullptr), "");
}

// A held body is unreadable when a coding other than gzip, deflate or
// identity is still on it.
TEST(CodingChoice, UnreadableCodings)
{
    const struct {
        const char *value;
        bool unreadable;
    } rows[] = {
        { "zstd", true }, { "br", true }, { "compress", true }, { "x-bzip2", true },
        { "identity", false }, { " Identity ", false }, { "", false }, { "  ", false },
        { "gzip", false }, { "x-gzip", false }, { "deflate", false },
        { "identity, br", true },
    };
    // Any token outside gzip, x-gzip, deflate and identity makes the value unreadable, as in
    // "identity, br"; empty, blank or null values, and spaces or case around identity, do not.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(coding_unreadable(row.value), row.unreadable);
    }
    EXPECT_FALSE(coding_unreadable(nullptr));
}

TEST_F(Coding, DecodeLogsAndConverts)
{
    std::string page = fixture("page.html");
    const struct {
        const char *value;
        std::string body;
        int result;
        std::vector<std::string> lines;  // newest first
    } rows[] = {
        { "gzip", fixture("page.html.gz"), 1, {} },
        { "x-gzip", fixture("page.html.gz"), 1, {} },
        { "GZIP", fixture("fields.gz"), 1, {} },
        { "deflate", fixture("page.zlib"), 1, {} },
        { "deflate", fixture("page.deflate"), 1, {} },
        { "deflate", "", 0, { "error: failed to decompress deflate encoded content",
                              "error: zlib: unknown error 0" } },
        { "gzip", "short", 0, { "error: failed to decompress gzip encoded content" } },
        { "gzip, br", "\x1b\x8b\x01 brotli\x07 in truth, not gzip", 0,
          { "error: failed to decompress gzip encoded content", "error: zlib: data error" } },
        { "identity", page, 0, { "warning: unhandled content encoding: identity" } },
        { "br", fixture("page.html.gz"), 0, { "warning: unhandled content encoding: br" } },
    };

    for (const auto &row : rows) {
        logbuffer_clear(log_ring());
        Filebuf b;
        fill(b, row.body);
        snapshot before(b);
        // The value picks the coding as coding_decode_choose does, so "gzip, br" is tried as gzip.
        // On failure the body must be left as it was.
        EXPECT_EQ(coding_decode(&b, row.value), row.result) << row.value;
        if (row.result == 1) {
            EXPECT_TRUE(contents(b) == page) << row.value;
        } else {
            before.expect_same(b, row.value);
        }
        // Lines are newest first: a zlib failure logs its zlib line, then the failure line on top.
        // The five-byte "short" body is under the gzip minimum, so only the failure line appears.
        EXPECT_EQ(ring_texts(), row.lines) << row.value;
    }

    Filebuf b;
    fill(b, fixture("page.html.gz"));
    // The success debug line reaches standard output only with debug logging on, hence the
    // capture.
    std::string out = debug_output([&] { coding_decode(&b, "gzip"); });
    EXPECT_NE(out.find("debug: decompressed gzip encoded file\n"), std::string::npos) << out;
    fill(b, fixture("page.deflate"));
    out = debug_output([&] { coding_decode(&b, "deflate"); });
    EXPECT_NE(out.find("debug: decompressed deflate encoded file\n"), std::string::npos) << out;
}

TEST(CodingChoice, EncodeChoice)
{
    // 8180 x's before ", gzip" makes an 8186-character header, which must still yield gzip.
    std::string big_gzip = std::string(8180, 'x') + ", gzip";
    std::string big_plain;
    // Repeats "identity;q=1, " until it reaches at least 8192 bytes, a long header that names no
    // coding the proxy can apply.
    while (big_plain.size() < 8192)
        big_plain += "identity;q=1, ";

    const struct {
        const char *accept;
        int asked;
        int compressout;
        int coding;
    } rows[] = {
        { "gzip", 0, 1, CODING_GZIP },
        { "deflate", 0, 1, CODING_DEFLATE },
        { "deflate, gzip", 0, 1, CODING_GZIP },
        { "gzip, deflate", 0, 1, CODING_GZIP },
        { "x-gzip", 0, 1, CODING_GZIP },
        { "GZIP", 0, 1, CODING_GZIP },
        { "identity", 0, 1, CODING_NONE },
        { "*", 0, 1, CODING_NONE },
        { "", 0, 1, CODING_NONE },
        { nullptr, 0, 1, CODING_NONE },
        { big_gzip.c_str(), 0, 1, CODING_GZIP },
        { big_plain.c_str(), 0, 1, CODING_NONE },
        // Refused with q=0.
        { "gzip;q=0", 0, 1, CODING_NONE },
        { "gzip;q=0, deflate", 0, 1, CODING_DEFLATE },
        { "deflate;q=0.000, gzip", 0, 1, CODING_GZIP },
        { "gzip;q=0.5", 0, 1, CODING_GZIP },
        { "gzip;q=0.001", 0, 1, CODING_GZIP },
        { "gzip;q=0.0", 0, 1, CODING_NONE },
        { "gzip;q=0.00;level=1", 0, 1, CODING_NONE },
        { "gzip ; Q = 0. , deflate;q=1", 0, 1, CODING_DEFLATE },
        { "gzip;level=0", 0, 1, CODING_GZIP },
        { "x-gzip;q=0, gzip", 0, 1, CODING_GZIP },
        { "gzip;q=0, deflate;q=0", 0, 1, CODING_NONE },
        // The proxy asked for the coding itself, or compressout is off.
        { "gzip", 1, 1, CODING_NONE },
        { "gzip", 0, 0, CODING_NONE },
        { "deflate", 0, 2, CODING_NONE },
    };

    for (const auto &row : rows) {
        // Labels are cut to 40 characters so the long headers keep failure messages short.
        std::string label = std::string(row.accept ? row.accept : "(null)").substr(0, 40);
        // q=0 in any spelling (0, 0.0, 0.000, "0.", spaced, upper-case Q) refuses that one coding
        // only, other parameters are ignored, and asked set or compressout other than 1 give
        // CODING_NONE.
        EXPECT_EQ(coding_encode_choose(row.accept, row.asked, row.compressout), row.coding)
            << label << " asked " << row.asked << " compressout " << row.compressout;
    }
}

TEST_F(Coding, EncodeConvertsAndNamesTheCoding)
{
    std::string page = fixture("page.html");
    Filebuf b;

    fill(b, page);
    std::string out =
        debug_output([&] { EXPECT_STREQ(coding_encode(&b, "deflate, gzip", 0, 1), "gzip"); });
    EXPECT_NE(out.find("debug: gzip encoded file\n"), std::string::npos) << out;
    // Decoding back to the page before the next encode means each encode starts from plain text.
    ASSERT_EQ(b.Uncompress(1), 1);
    EXPECT_TRUE(contents(b) == page);

    out = debug_output(
        [&] { EXPECT_STREQ(coding_encode(&b, "gzip;q=0, deflate", 0, 1), "deflate"); });
    EXPECT_NE(out.find("debug: deflate encoded file\n"), std::string::npos) << out;
    ASSERT_EQ(b.Uncompress(0), 1);
    EXPECT_TRUE(contents(b) == page);

    for (const char *accept : { "identity", "gzip;q=0", (const char *)nullptr }) {
        snapshot before(b);
        // When no coding is chosen it returns null and the buffer is left exactly as it was.
        EXPECT_EQ(coding_encode(&b, accept, 0, 1), nullptr);
        before.expect_same(b, accept ? accept : "(null)");
    }
    snapshot before(b);
    EXPECT_EQ(coding_encode(&b, "gzip", 1, 1), nullptr);
    EXPECT_EQ(coding_encode(&b, "gzip", 0, 0), nullptr);
    before.expect_same(b, "asked or compressout off");
    EXPECT_TRUE(ring_texts().empty());
}

}  // namespace
