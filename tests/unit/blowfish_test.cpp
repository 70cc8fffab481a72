/*
 * Checks the Blowfish cipher and its text encoding against OpenSSL's BF functions, which serve as
 * an independent reference. blowfish_init sets the active key schedule and caches it in the box
 * slots. blowfish_encipher and blowfish_decipher transform one 32-bit pair in place.
 * blowfish_encrypt and blowfish_decrypt turn strings into 12 characters per 8-byte block and back.
 * Tests that depend on slot contents call blowfish_cache_clear first, and most clear again at the
 * end, so no cached schedule carries over between them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <random>
#include <string>
#include <vector>

// libcrypto's Blowfish is deprecated, but it is the independent reference
// here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>

#include "blowfish.h"

namespace {

// One block through libcrypto.
void reference_encipher(const std::string &key, uint32_t *left, uint32_t *right)
{
    BF_KEY schedule;
    // The schedule is rebuilt on every call, so the reference never depends on any cache.
    BF_set_key(&schedule, (int)key.size(), (const unsigned char *)key.data());
    BF_LONG block[2] = {*left, *right};
    BF_encrypt(block, &schedule);
    *left = (uint32_t)block[0];
    *right = (uint32_t)block[1];
}

int32_t sbyte(unsigned char c)
{
    // This reads a byte as a signed char would; 0xC3 (195), for example, becomes -61.
    return c < 128 ? c : (int32_t)c - 256;
}

// The text encoding written out independently: halves packed with the bytes
// after the first counted signed, libcrypto's cipher, six characters per
// half, right half first.
std::string reference_encrypt(const std::string &key, const std::string &text)
{
    static const char alphabet[] = "./0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string padded = text + std::string(8, '\0');
    std::string out;
    for (size_t i = 0; i < text.size(); i += 8) {
        const unsigned char *b = (const unsigned char *)padded.data() + i;
        // Only the first byte of each half counts as unsigned, so a high byte borrows from the one
        // before it; for example, bytes 0x61 0xC3 0 0 give 0x61000000 - 61 * 65536 = 0x60C30000.
        int64_t l = (int64_t)b[0] * 16777216 + sbyte(b[1]) * 65536 + sbyte(b[2]) * 256 + sbyte(b[3]);
        int64_t r = (int64_t)sbyte(b[4]) * 16777216 + sbyte(b[5]) * 65536 + sbyte(b[6]) * 256 + sbyte(b[7]);
        // A half can be negative, so masking keeps its low 32 bits in two's complement.
        uint32_t left = (uint32_t)((uint64_t)l & 0xffffffffu);
        uint32_t right = (uint32_t)((uint64_t)r & 0xffffffffu);
        reference_encipher(key, &left, &right);
        // Each half becomes six 6-bit digits, low bits first. That is 36 bits, so the last digit
        // carries only the top 2 bits and is always one of the first four alphabet characters.
        for (uint32_t half : {right, left}) {
            for (int k = 0; k < 6; k++) {
                out.push_back(alphabet[half & 0x3f]);
                half >>= 6;
            }
        }
    }
    return out;
}

std::string encrypt(const std::string &key, const std::string &text)
{
    char *s = blowfish_encrypt(key.c_str(), text.c_str());
    // A null result becomes "<null>", so it fails the string comparisons visibly instead of
    // crashing.
    if (s == nullptr)
        return "<null>";
    std::string r(s);
    free(s);
    return r;
}

std::string random_text(std::mt19937 &rng, size_t len, int low, int high)
{
    std::string s(len, '\0');
    for (char &c : s)
        c = (char)(low + (int)(rng() % (unsigned)(high - low + 1)));
    return s;
}

}  // namespace

TEST(Blowfish, PublishedVectors)
{
    struct {
        const char *key;
        int keylength;
        uint32_t left, right;
        uint32_t cipher_left, cipher_right;
    } cases[] = {
        {"\0\0\0\0\0\0\0\0", 8, 0, 0, 0x4EF99745, 0x6198DD78},
        {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8, 0xFFFFFFFF, 0xFFFFFFFF, 0x51866FD5, 0xB85ECB8A},
        {"\x30\0\0\0\0\0\0\0", 8, 0x10000000, 0x00000001, 0x7D856F9A, 0x613063F2},
        {"\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8, 0x11111111, 0x11111111, 0x61F9C380, 0x2281B096},
    };
    blowfish_cache_clear();
    for (const auto &c : cases) {
        ASSERT_EQ(blowfish_init(c.key, c.keylength, 0), 0);
        uint32_t l = c.left, r = c.right;
        // These calls use the schedule set by the last blowfish_init; deciphering must restore the
        // original pair.
        blowfish_encipher(&l, &r);
        EXPECT_EQ(l, c.cipher_left) << std::hex << c.cipher_left;
        EXPECT_EQ(r, c.cipher_right) << std::hex << c.cipher_right;
        blowfish_decipher(&l, &r);
        EXPECT_EQ(l, c.left);
        EXPECT_EQ(r, c.right);
    }
    blowfish_cache_clear();
}

TEST(Blowfish, AgreesWithLibcrypto)
{
    std::mt19937 rng(4242);
    blowfish_cache_clear();
    for (int i = 0; i < 1000; i++) {
        // Lengths on both sides of the cache slot size.
        std::string key = random_text(rng, 1 + rng() % 100, 0, 255);
        uint32_t l = (uint32_t)rng(), r = (uint32_t)rng();
        uint32_t rl = l, rr = r;
        // The explicit length lets zero bytes inside the random key count as key material.
        ASSERT_EQ(blowfish_init(key.data(), (int)key.size(), 0), 0);
        blowfish_encipher(&l, &r);
        reference_encipher(key, &rl, &rr);
        ASSERT_EQ(l, rl) << i;
        ASSERT_EQ(r, rr) << i;
    }
    blowfish_cache_clear();
}

TEST(Blowfish, CipherTextShape)
{
    blowfish_cache_clear();
    for (int len = 0; len <= 40; len++) {
        std::string text(len, '\0');
        for (int i = 0; i < len; i++)
            text[i] = (char)('a' + i % 26);
        std::string c = encrypt("admin:secret", text);
        // The output has 12 characters per started 8-byte block: length 0 gives an empty string
        // and 9 gives 24.
        EXPECT_EQ(c.size(), (size_t)(len + 7) / 8 * 12) << len;
        // Positions 5, 11, 17 and so on hold the last digit of each half, which has only 2
        // significant bits.
        for (size_t i = 5; i < c.size(); i += 6)
            EXPECT_NE(strchr("./01", c[i]), nullptr) << len << " at " << i;
        EXPECT_EQ(c, reference_encrypt("admin:secret", text)) << len;
    }
}

TEST(Blowfish, SignedPackingOfHighBytes)
{
    std::mt19937 rng(99);
    blowfish_cache_clear();
    for (int i = 0; i < 200; i++) {
        // The range starts at 1 because encrypt passes c_str(), and a zero byte would cut the key
        // or text short.
        std::string key = random_text(rng, 1 + rng() % 30, 1, 255);
        std::string text = random_text(rng, 1 + rng() % 30, 1, 255);
        EXPECT_EQ(encrypt(key, text), reference_encrypt(key, text)) << i;
    }
}

TEST(Blowfish, EmptyKeyAndEmptyText)
{
    // An empty key gives null, while an empty text under a real key gives an empty string.
    EXPECT_EQ(blowfish_encrypt("", "text"), nullptr);
    EXPECT_EQ(blowfish_decrypt("", "abcdefghijkl"), nullptr);
    EXPECT_EQ(blowfish_init("", 0, 0), -1);
    EXPECT_EQ(encrypt("key", ""), "");
}

TEST(Blowfish, DecryptInvertsForSevenBitText)
{
    blowfish_cache_clear();
    for (const char *text : {"a", "user:pass", "exactly8", "sixteen chars!!!", "a longer text of several blocks"}) {
        std::string c = encrypt("k", text);
        // The plaintext comes back as a string freed here with free, padded out to whole blocks.
        char *plain = blowfish_decrypt("k", c.c_str());
        ASSERT_NE(plain, nullptr);
        EXPECT_STREQ(plain, text);
        // Padded with zero bytes to whole blocks.
        size_t blocks = (strlen(text) + 7) / 8;
        for (size_t i = strlen(text); i < blocks * 8; i++)
            EXPECT_EQ(plain[i], '\0');
        free(plain);
    }
}

// Decryption undoes the signed packing: every byte value, alone and inside
// a text, comes back as it was.
TEST(Blowfish, DecryptInvertsForEveryByte)
{
    blowfish_cache_clear();
    std::vector<std::string> texts = {"p\xc3\xa4ssw\xc3\xb6rd"};
    for (int b = 1; b <= 255; b++) {
        texts.push_back(std::string(1, (char)b));
        // The byte sits at index 2, a signed position, and at index 8, the unsigned first byte of
        // a second block; zero is left out because encrypt passes c_str().
        texts.push_back("ab" + std::string(1, (char)b) + "cdefg" + std::string(1, (char)b));
    }
    for (const std::string &text : texts) {
        std::string c = encrypt("key", text);
        char *plain = blowfish_decrypt("key", c.c_str());
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(std::string(plain), text) << (int)(unsigned char)text.back();
        free(plain);
    }
}

TEST(Blowfish, CachedAndRebuiltScheduleAgree)
{
    blowfish_cache_clear();
    // The first call builds and caches the schedule, the second hits the cache, and the third
    // rebuilds it after the clear.
    std::string first = encrypt("key", "same text");
    std::string cached = encrypt("key", "same text");
    blowfish_cache_clear();
    std::string rebuilt = encrypt("key", "same text");
    EXPECT_EQ(first, cached);
    EXPECT_EQ(first, rebuilt);
}

// Slots fill in order; once full, slot 0 serves every new key.
TEST(Blowfish, CachePolicy)
{
    // This reads box directly and shows an unused slot as "-".
    auto slots = [] {
        std::vector<std::string> s;
        for (int i = 0; i < BLOWFISH_SLOTS; i++)
            s.push_back(box[i].used ? std::string(box[i].key, box[i].keylength) : "-");
        return s;
    };
    using V = std::vector<std::string>;

    blowfish_cache_clear();
    EXPECT_EQ(slots(), (V{"-", "-", "-"}));
    encrypt("k1", "x");
    encrypt("k2", "x");
    encrypt("k3", "x");
    EXPECT_EQ(slots(), (V{"k1", "k2", "k3"}));
    // With all three slots taken, the new key replaces slot 0 rather than the oldest or least used
    // entry.
    encrypt("k4", "x");
    EXPECT_EQ(slots(), (V{"k4", "k2", "k3"}));

    // A hit changes nothing; the next new key takes slot 0 again.
    encrypt("k2", "x");
    EXPECT_EQ(slots(), (V{"k4", "k2", "k3"}));
    encrypt("k5", "x");
    EXPECT_EQ(slots(), (V{"k5", "k2", "k3"}));
    blowfish_cache_clear();
}

TEST(Blowfish, KeyLengthsAroundTheSlotSize)
{
    std::mt19937 rng(5);
    std::string long_key = random_text(rng, 300, 'a', 'z');
    std::string prefix = long_key.substr(0, 44);  // 300 & 0xff == 44

    blowfish_cache_clear();
    // Whether or not a key is cached, every result must match the reference.
    for (size_t len : {1, 80, 81, 82, 300}) {
        std::string key = long_key.substr(0, len);
        EXPECT_EQ(encrypt(key, "user:password"), reference_encrypt(key, "user:password")) << len;
    }

    // Only keys that fit a slot were cached.
    for (int i = 0; i < BLOWFISH_SLOTS; i++) {
        // Five keys through three slots leave every slot used, each holding at most
        // BLOWFISH_KEY_MAX bytes.
        ASSERT_TRUE(box[i].used);
        EXPECT_LE(box[i].keylength, BLOWFISH_KEY_MAX);
    }

    // The long key and its prefix of the same length byte keep their own
    // schedules whichever comes first.
    blowfish_cache_clear();
    EXPECT_EQ(encrypt(prefix, "text"), reference_encrypt(prefix, "text"));
    EXPECT_EQ(encrypt(long_key, "text"), reference_encrypt(long_key, "text"));
    EXPECT_EQ(encrypt(prefix, "text"), reference_encrypt(prefix, "text"));
    blowfish_cache_clear();
    EXPECT_EQ(encrypt(long_key, "text"), reference_encrypt(long_key, "text"));
    EXPECT_EQ(encrypt(prefix, "text"), reference_encrypt(prefix, "text"));
    // This guards that the two keys really encrypt differently, so the equalities above would
    // catch a shared schedule.
    EXPECT_NE(reference_encrypt(long_key, "text"), reference_encrypt(prefix, "text"));
    blowfish_cache_clear();
}

namespace {

// There is one job per thread, and only that thread writes its mismatches.
struct cipher_job {
    std::string key;
    std::string text;
    std::string expected;
    int mismatches;
};

void *cipher_thread(void *arg)
{
    cipher_job *job = (cipher_job *)arg;
    for (int i = 0; i < 300; i++) {
        if (encrypt(job->key, job->text) != job->expected)
            job->mismatches++;
    }
    return nullptr;
}

}  // namespace

// More keys than slots, some too long to cache, all at once.
TEST(Blowfish, ThreadsWithDifferentKeys)
{
    std::mt19937 rng(8);
    std::vector<cipher_job> jobs(8);
    blowfish_cache_clear();
    for (size_t i = 0; i < jobs.size(); i++) {
        // Odd i gives short keys of 11 to 17 bytes, and even i gives 90 to 96; text lengths run 5
        // + 3 * i.
        jobs[i].key = random_text(rng, i % 2 ? 10 + i : 90 + i, 'A', 'z');
        jobs[i].text = random_text(rng, 5 + i * 3, ' ', '~');
        // Expected texts are computed and checked against the reference before any thread starts,
        // so a mismatch can only come from concurrent use.
        jobs[i].expected = encrypt(jobs[i].key, jobs[i].text);
        jobs[i].mismatches = 0;
        ASSERT_EQ(jobs[i].expected, reference_encrypt(jobs[i].key, jobs[i].text));
    }

    std::vector<pthread_t> threads(jobs.size());
    for (size_t i = 0; i < jobs.size(); i++)
        ASSERT_EQ(pthread_create(&threads[i], nullptr, cipher_thread, &jobs[i]), 0);
    for (pthread_t t : threads)
        pthread_join(t, nullptr);

    for (const auto &job : jobs)
        EXPECT_EQ(job.mismatches, 0) << job.key;
    blowfish_cache_clear();
}

TEST(Blowfish, Base64Dec)
{
    // Each of the 64 encoding characters maps back to its index; '=', a zero byte and other bytes
    // all map to 0.
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(base64dec(base64[i]), i);
    EXPECT_EQ(base64dec('='), 0);
    EXPECT_EQ(base64dec('\0'), 0);
    EXPECT_EQ(base64dec(0xE9), 0);
}

#pragma GCC diagnostic pop
