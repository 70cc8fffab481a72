/*
 * Tests base64 encoding and decoding, both whole-buffer and one block at a time. The encode and
 * decode helpers wrap to64frombits and from64tobits in buffers sized so that ASan reports any
 * overrun. The cases cover standard vectors, round trips of every byte value and many lengths, and
 * single 3-byte/4-value blocks. They also cover a table of malformed or boundary inputs, bytes of
 * 0x80 and above in each position, and one long text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base64.h"

namespace {

std::string encode(const std::string &bytes)
{
    // Room for 4 characters per whole group of 3 bytes, plus 4 for a partial group and 1 for the
    // terminator; for example, 5 bytes give 9, which fits "Zm9vYmE=" and its zero.
    std::string out(bytes.size() / 3 * 4 + 4 + 1, '#');
    to64frombits(&out[0], bytes.data(), (int)bytes.size());
    // Copying up to the first zero byte drops the unused '#' fill.
    return std::string(out.c_str());
}

// Decodes from an exactly-sized heap copy of input (every byte given, the
// terminating zero included), into an output area of exactly out_size bytes,
// so that any read or write outside them shows under ASan.
int decode(const std::string &input, size_t out_size, std::string *out)
{
    char *in = (char *)malloc(input.size() + 1);
    memcpy(in, input.data(), input.size());
    in[input.size()] = '\0';
    // A zero size still allocates one byte, so the decoder always gets a valid pointer.
    char *area = (char *)malloc(out_size > 0 ? out_size : 1);

    int n = from64tobits(area, in);
    // A negative result means refusal and 0 means no bytes, so out is filled only on a positive
    // count.
    if (out != nullptr && n > 0)
        out->assign(area, (size_t)n);

    free(area);
    free(in);
    return n;
}

// The most any text can produce: 3 bytes per started group of 4 characters.
size_t room(const std::string &input)
{
    // For example, "YWJjYQ" (6 characters) gives (1 + 1) * 3 = 6.
    return (input.size() / 4 + 1) * 3;
}

}  // namespace

TEST(Base64, Rfc4648Vectors)
{
    struct {
        const char *bytes;
        const char *text;
    } cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"a", "YQ=="},    {"abc", "YWJj"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encode(c.bytes), c.text) << c.bytes;
        // The empty text is only encoded here; decoding "" is covered by the malformed-input
        // table, where it must give -1.
        if (c.text[0] == '\0')
            continue;
        std::string back;
        size_t n = strlen(c.bytes);
        EXPECT_EQ(decode(c.text, n, &back), (int)n) << c.text;
        EXPECT_EQ(back, c.bytes);
    }
}

TEST(Base64, EveryByteRoundTrips)
{
    std::mt19937 rng(77);
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back((char)i);

    for (int len = 1; len < 300; len++) {
        // Lengths above 256 append a second run of byte values, so every value appears; the
        // shuffle varies its position.
        std::string bytes = len <= 256 ? all.substr(0, (size_t)len) : all + all.substr(0, (size_t)len - 256);
        std::shuffle(bytes.begin(), bytes.end(), rng);
        std::string text = encode(bytes);
        // Padded length is 4 characters per started group of 3 bytes, so 4 bytes give 8.
        EXPECT_EQ(text.size(), ((size_t)len + 2) / 3 * 4);
        std::string back;
        ASSERT_EQ(decode(text, bytes.size(), &back), len);
        EXPECT_TRUE(back == bytes) << len;
    }
}

TEST(Base64, Blocks)
{
    const unsigned char in[3] = {'M', 'a', 'n'};
    char out[4];
    // The return value equals the fourth character written: 'u' for a full block, and '=' when
    // padding is needed.
    EXPECT_EQ(encodeblock(in, out, 3), 'u');
    EXPECT_EQ(std::string(out, 4), "TWFu");

    const unsigned char two[3] = {'M', 'a', 0};
    EXPECT_EQ(encodeblock(two, out, 2), '=');
    EXPECT_EQ(std::string(out, 4), "TWE=");

    const unsigned char one[3] = {'M', 0, 0};
    EXPECT_EQ(encodeblock(one, out, 1), '=');
    EXPECT_EQ(std::string(out, 4), "TQ==");

    // T W F u = 19 22 5 46
    const unsigned char values[4] = {19, 22, 5, 46};
    unsigned char bytes[3];
    // decodeblock takes four 6-bit values, not alphabet characters.
    decodeblock(values, bytes);
    EXPECT_EQ(std::string((char *)bytes, 3), "Man");
}

TEST(Base64, MalformedAndEdgeInput)
{
    // The expected results set the rules. A leading "+ " is skipped. A '\r' or zero byte at a
    // group boundary ends the text, giving 0 if nothing precedes it. A group with '=' padding ends
    // decoding. A partial group, padding in the first two positions or any other stray character
    // gives -1.
    struct {
        std::string text;
        int result;
        std::string bytes;
    } cases[] = {
        {"", -1, ""},
        {"YQ", -1, ""},
        {"YQ=", -1, ""},
        {"=QAA", -1, ""},
        {"Y=AA", -1, ""},
        {"YQ=j", 1, "a"},
        {"YQ==YWJj", 1, "a"},
        {"YWI=YWJj", 2, "ab"},
        {std::string("YW\0j", 4), -1, ""},
        {std::string("YWJj\0YWJj", 9), 3, "abc"},
        {"+ YWJj", 3, "abc"},
        {"+YWJj", -1, ""},
        {"+", -1, ""},
        {"+ ", -1, ""},
        {"\r", 0, ""},
        {"+ \r", 0, ""},
        {"\rYWJj", 0, ""},
        {"YW\rj", -1, ""},
        {"YWJj\r", 3, "abc"},
        {"YWJj\rYWJj", 3, "abc"},
        {"YWJj\n", -1, ""},
        {"YW Jj", -1, ""},
        {"YWJjYQ", -1, ""},
        {"YWJjYWJj", 6, "abcabc"},
    };
    for (const auto &c : cases) {
        std::string out;
        // Successful cases get an area of exactly their result size; refused ones get room(), the
        // most the text could yield.
        size_t size = c.result > 0 ? (size_t)c.result : room(c.text);
        EXPECT_EQ(decode(c.text, size, &out), c.result) << '"' << c.text << '"';
        if (c.result > 0) {
            EXPECT_EQ(out, c.bytes) << '"' << c.text << '"';
        }
    }
}

// A byte of 0x80 or above anywhere in a group is refused, never used as an
// index.
TEST(Base64, HighBytesInEveryPosition)
{
    // Each high byte is tried at every position of two full groups and in the padding group of
    // "YQ==".
    for (unsigned char high : {0x80, 0xFF, 0xC3}) {
        for (size_t pos = 0; pos < 8; pos++) {
            std::string text = "YWJjYWJj";
            text[pos] = (char)high;
            EXPECT_EQ(decode(text, room(text), nullptr), -1) << (int)high << " at " << pos;
        }
        std::string padded = "YQ==";
        padded[2] = (char)high;
        EXPECT_EQ(decode(padded, room(padded), nullptr), -1);
    }
}

TEST(Base64, LongText)
{
    std::string bytes(7500, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (char)(i * 7 + 3);
    std::string text = encode(bytes);
    // 7500 is divisible by 3, so the text is exactly 7500 / 3 * 4 = 10000 characters, with no
    // padding.
    ASSERT_EQ(text.size(), 10000u);

    std::string back;
    EXPECT_EQ(decode(text, bytes.size(), &back), 7500);
    EXPECT_TRUE(back == bytes);

    // Position 5000 is a group boundary, yet a space there is refused, unlike the leading "+ ".
    text[5000] = ' ';
    EXPECT_EQ(decode(text, room(text), nullptr), -1);
}
