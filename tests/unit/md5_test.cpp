/*
 * Checks the MD5 routines (md5_starts, md5_update, md5_finish, md5_process) against fixed digests
 * and against libcrypto's EVP digest. The helpers turn a digest into lowercase hex, so every
 * comparison is between two strings. Other tests split random inputs into uneven parts and check
 * the two-word byte count in md5_context, including its carry into the high word. One test
 * rebuilds the last block by hand with md5_process and checks that md5_finish gives the same
 * digest.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <openssl/evp.h>
#include <random>
#include <string>

#include "md5.h"

namespace {

// Writes each byte as two lowercase hex digits, so 16 digest bytes give 32 characters; b holds the
// two digits and snprintf's terminator.
std::string hex(const unsigned char *d, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string md5_of(const std::string &bytes)
{
    // Runs the whole input through a single md5_update call; RandomSplitsAgreeWithLibcrypto covers
    // input fed in many parts.
    md5_context ctx;
    unsigned char digest[16];
    md5_starts(&ctx);
    md5_update(&ctx, (const unsigned char *)bytes.data(), bytes.size());
    md5_finish(&ctx, digest);
    return hex(digest, 16);
}

std::string evp_md5(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // One-shot libcrypto digest, used as the reference; n is set to the digest's length, 16 for
    // MD5, so hex() reads only the bytes written.
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
    return hex(digest, n);
}

}  // namespace

TEST(Md5, Rfc1321Suite)
{
    struct {
        std::string text;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(md5_of(c.text), c.digest) << '"' << c.text << '"';
}

// Lengths around the padding boundaries (55, 56, 63, 64, ...) and parts of
// random sizes, against libcrypto.
TEST(Md5, RandomSplitsAgreeWithLibcrypto)
{
    // A fixed seed makes each run use the same lengths, bytes and split points, so a failing
    // length can be reproduced.
    std::mt19937 rng(1321);
    for (int round = 0; round < 300; round++) {
        // The first 140 rounds take every length from 0 to 139, which covers the padding edges 55,
        // 56, 63, 64, 119, 120 and 127; the rest are random lengths up to 4999.
        size_t len = round < 140 ? (size_t)round : rng() % 5000;
        std::string bytes(len, '\0');
        for (char &c : bytes)
            c = (char)rng();

        md5_context ctx;
        unsigned char digest[16];
        md5_starts(&ctx);
        size_t pos = 0;
        while (pos < len) {
            // About one part in three is 0 to 2 bytes long, so zero-length and tiny updates are
            // mixed with parts of up to 149 bytes that cross block edges.
            size_t part = rng() % 3 == 0 ? rng() % 3 : rng() % 150;
            // Trims the last part so it never reads past the input.
            if (part > len - pos)
                part = len - pos;
            md5_update(&ctx, (const unsigned char *)bytes.data() + pos, part);
            pos += part;
        }
        md5_finish(&ctx, digest);
        ASSERT_EQ(hex(digest, 16), evp_md5(bytes)) << "length " << len;
        // After finishing, total[0] also counts the padding and the 8-byte length, which
        // md5_finish feeds through the same count: len 0 gives 0 + 55 + 1 + 8 = 64, and len 56
        // gives 56 + 63 + 9 = 128. For remainders above 55 the size_t subtraction wraps, and
        // adding 64 wraps it back.
        EXPECT_EQ(ctx.total[0], (uint32_t)len + (uint32_t)((55 - len % 64 + 64) % 64 + 1 + 8));
    }
}

TEST(Md5, CountsBytesLowWordFirst)
{
    md5_context ctx;
    md5_starts(&ctx);
    EXPECT_EQ(ctx.total[0], 0u);
    EXPECT_EQ(ctx.total[1], 0u);
    md5_update(&ctx, (const unsigned char *)"abc", 0);
    EXPECT_EQ(ctx.total[0], 0u);
    md5_update(&ctx, (const unsigned char *)"abc", 3);
    EXPECT_EQ(ctx.total[0], 3u);
    EXPECT_EQ(ctx.total[1], 0u);
}

// A count that passes 2^32 bytes carries into the high word, and the length
// block written by md5_finish() carries it on.
TEST(Md5, CountCarriesIntoHighWord)
{
    unsigned char data[100];
    for (int i = 0; i < 100; i++)
        data[i] = (unsigned char)(i * 3);

    md5_context ctx;
    md5_starts(&ctx);
    // 0xFFFFFFC0 is 2^32 - 64, so adding 100 gives 2^32 + 36: the low word wraps to 36 and carries
    // 1 into the high word.
    ctx.total[0] = 0xFFFFFFC0u;  // a whole number of blocks, so nothing is buffered
    md5_update(&ctx, data, 100);
    EXPECT_EQ(ctx.total[0], 100u - 64u);
    EXPECT_EQ(ctx.total[1], 1u);

    // The same state built by hand: one block processed, 36 bytes pending,
    // then padding to 56 and the bit count (2^32 + 36) * 8.
    md5_context ref;
    md5_starts(&ref);
    // With nothing buffered, ctx processes the first 64 bytes as one block from the starting
    // state, which is exactly what ref does here.
    md5_process(&ref, data);
    unsigned char last[64];
    memset(last, 0, sizeof(last));
    memcpy(last, data + 64, 36);
    last[36] = 0x80;
    // The bit count is written least significant byte first into bytes 56 to 63 of the final
    // block.
    uint64_t bits = ((uint64_t)1 << 32 | 36u) * 8;
    for (int i = 0; i < 8; i++)
        last[56 + i] = (unsigned char)(bits >> (8 * i));
    md5_process(&ref, last);
    unsigned char expected[16];
    // Each state word is written out little-endian to build the expected digest, which md5_finish
    // must reproduce.
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++)
            expected[i * 4 + k] = (unsigned char)(ref.state[i] >> (8 * k));

    unsigned char digest[16];
    md5_finish(&ctx, digest);
    EXPECT_EQ(hex(digest, 16), hex(expected, 16));
}
