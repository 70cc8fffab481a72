// Base64 (RFC 4648) and the Blowfish text cipher (see base64.h and
// blowfish.h).
//
// The cipher's key-schedule cache (box) and the current schedule (bf_P,
// bf_S) are process-wide static storage, guarded by blowfish_lock during
// each blowfish_encrypt() and blowfish_decrypt(). The texts those two return
// are allocated here and freed by the caller.

#include "base64.h"
#include "blowfish.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "mem.h"

// The name the allocation-failure message gives this file.
#define BLOWFISH_FILE "src/blowfish"

// Prints the allocation-failure message with the line number of the place the macro is used, so
// each call site reports its own line.
#define BLOWFISH_NOMEM(function) \
    fprintf(stderr, "MALLOC: MEMORY EXHAUSTED!: %s:%d in function %s\n", \
            BLOWFISH_FILE, __LINE__, (function))

/* Base64 */

static constexpr char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0xFF lies outside the 0 to 63 range of real digit values, so one comparison tells a valid
// character from an invalid one.
#define B64_INVALID 0xFF

// Decoding table over the 7-bit codes: each alphabet character maps to its
// value, everything else (the zero byte and "=" included) to B64_INVALID.
struct b64_table {
    // Indexed by the character code itself; codes of 128 and above have no entry and are rejected
    // by b64_value.
    unsigned char value[128];
};

// Runs at compile time: every entry starts invalid, then the 64 alphabet characters overwrite
// their own codes with their positions. For example, 'A' gets 0 and '/' gets 63.
static constexpr b64_table b64_make_table()
{
    b64_table t{};
    for (int i = 0; i < 128; i++)
        t.value[i] = B64_INVALID;
    for (int i = 0; i < 64; i++)
        t.value[(unsigned char)b64_alphabet[i]] = (unsigned char)i;
    return t;
}

// Built once when compiling, so decoding needs no setup and takes no lock.
static constexpr b64_table b64_decode = b64_make_table();

// Range-checked look-up: bytes of 0x80 and above are invalid.
static unsigned int b64_value(unsigned char c)
{
    // A plain char above 0x7F arrives here as 128 or more, which would index past the 128-entry
    // table.
    return c < 128 ? b64_decode.value[c] : B64_INVALID;
}

// Takes the 24 bits of the group as four 6-bit slices, highest first. "Ma" with count 2:
// 0x4D>>2=19 gives 'T', (1<<4)|(0x61>>4)=22 gives 'W', (1<<2)|0=4 gives 'E', then '=', so the
// result is "TWE=".
char encodeblock(const unsigned char *in, char *out, int count)
{
    out[0] = b64_alphabet[in[0] >> 2];
    out[1] = b64_alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];

    // The count decides how many trailing characters are padding: 1 byte gives two '=', 2 bytes
    // give one, and 3 give none.
    if (count < 2) {
        out[2] = '=';
        out[3] = '=';
    } else if (count == 2) {
        out[2] = b64_alphabet[((in[1] & 0x0f) << 2) | (in[2] >> 6)];
        out[3] = '=';
    } else {
        out[2] = b64_alphabet[((in[1] & 0x0f) << 2) | (in[2] >> 6)];
        out[3] = b64_alphabet[in[2] & 0x3f];
    }

    // The last character is '=' exactly when count is below 3.
    return out[3];
}

// Rebuilds the 24 bits from four 6-bit values. For "TWE=" the values 19,22,4,0 give
// out[0]=(19<<2)|(22>>4)=0x4D. The casts drop the bits shifted above the byte in out[1] and
// out[2].
void decodeblock(const unsigned char *in, unsigned char *out)
{
    out[0] = (unsigned char)((in[0] << 2) | (in[1] >> 4));
    out[1] = (unsigned char)((in[1] << 4) | (in[2] >> 2));
    out[2] = (unsigned char)((in[2] << 6) | in[3]);
}

// 5 input bytes give one full group, then a 2-byte tail padded to "xx=", which is 8 characters
// plus the zero. 0 bytes give just the zero.
void to64frombits(char *out, const void *in, int count)
{
    const unsigned char *p = (const unsigned char *)in;

    for (; count >= 3; count -= 3, p += 3, out += 4)
        encodeblock(p, out, 3);

    if (count > 0) {
        // The tail is copied into a zeroed group because encodeblock reads in[1] and in[2] even
        // when count is smaller.
        unsigned char last[3] = {0, 0, 0};
        memcpy(last, p, (size_t)count);
        encodeblock(last, out, count);
        out += 4;
    }

    *out = '\0';
}

// Each character is examined before the next one is read, so a zero byte
// inside a group ends the decoding without reading past it.
int from64tobits(char *out, const char *in)
{
    const unsigned char *p = (const unsigned char *)in;
    int len = 0;

    // A leading "+ " is skipped before decoding starts.
    if (p[0] == '+' && p[1] == ' ')
        p += 2;
    // A text that begins with a carriage return decodes to zero bytes rather than failing.
    if (p[0] == '\r')
        return 0;

    for (;;) {
        unsigned char group[4] = {0, 0, 0, 0};
        unsigned char bytes[3];
        unsigned int v;

        // A zero byte maps to B64_INVALID, so a text that ends partway through a group returns -1
        // here, before the next position is read.
        if ((v = b64_value(p[0])) == B64_INVALID)
            return -1;
        group[0] = (unsigned char)v;
        if ((v = b64_value(p[1])) == B64_INVALID)
            return -1;
        group[1] = (unsigned char)v;
        // '=' in the third or fourth place is padding; its slot stays 0 in group.
        if (p[2] != '=') {
            if ((v = b64_value(p[2])) == B64_INVALID)
                return -1;
            group[2] = (unsigned char)v;
        }
        if (p[3] != '=') {
            if ((v = b64_value(p[3])) == B64_INVALID)
                return -1;
            group[3] = (unsigned char)v;
        }

        decodeblock(group, bytes);
        // Padding in the third place yields 1 byte, in the fourth place 2 bytes, and none yields
        // 3. For "TWE=" that is 2, namely 0x4D 0x61.
        int n = p[2] == '=' ? 1 : p[3] == '=' ? 2 : 3;
        memcpy(out + len, bytes, (size_t)n);
        len += n;

        // A padded group always ends the text; whatever follows the '=' is not read.
        if (p[3] == '=')
            return len;
        p += 4;
        // After a full group, a zero byte or carriage return ends the text. Any other character
        // starts another group of four.
        if (p[0] == '\0' || p[0] == '\r')
            return len;
    }
}

/* Blowfish */

// Initial P-array and S-boxes: the hexadecimal digits of the fractional part
// of pi, 32 bits per word, the P-array first and then the four S-boxes.
static const uint32_t bf_init_P[18] = {
    0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344,
    0xa4093822, 0x299f31d0, 0x082efa98, 0xec4e6c89,
    0x452821e6, 0x38d01377, 0xbe5466cf, 0x34e90c6c,
    0xc0ac29b7, 0xc97c50dd, 0x3f84d5b5, 0xb5470917,
    0x9216d5d9, 0x8979fb1b,
};

// Four 256-word S-boxes; blowfish_f picks one word from each using one byte of its argument.
static const uint32_t bf_init_S[4][256] = {
    {
        0xd1310ba6, 0x98dfb5ac, 0x2ffd72db, 0xd01adfb7,
        0xb8e1afed, 0x6a267e96, 0xba7c9045, 0xf12c7f99,
        0x24a19947, 0xb3916cf7, 0x0801f2e2, 0x858efc16,
        0x636920d8, 0x71574e69, 0xa458fea3, 0xf4933d7e,
        0x0d95748f, 0x728eb658, 0x718bcd58, 0x82154aee,
        0x7b54a41d, 0xc25a59b5, 0x9c30d539, 0x2af26013,
        0xc5d1b023, 0x286085f0, 0xca417918, 0xb8db38ef,
        0x8e79dcb0, 0x603a180e, 0x6c9e0e8b, 0xb01e8a3e,
        0xd71577c1, 0xbd314b27, 0x78af2fda, 0x55605c60,
        0xe65525f3, 0xaa55ab94, 0x57489862, 0x63e81440,
        0x55ca396a, 0x2aab10b6, 0xb4cc5c34, 0x1141e8ce,
        0xa15486af, 0x7c72e993, 0xb3ee1411, 0x636fbc2a,
        0x2ba9c55d, 0x741831f6, 0xce5c3e16, 0x9b87931e,
        0xafd6ba33, 0x6c24cf5c, 0x7a325381, 0x28958677,
        0x3b8f4898, 0x6b4bb9af, 0xc4bfe81b, 0x66282193,
        0x61d809cc, 0xfb21a991, 0x487cac60, 0x5dec8032,
        0xef845d5d, 0xe98575b1, 0xdc262302, 0xeb651b88,
        0x23893e81, 0xd396acc5, 0x0f6d6ff3, 0x83f44239,
        0x2e0b4482, 0xa4842004, 0x69c8f04a, 0x9e1f9b5e,
        0x21c66842, 0xf6e96c9a, 0x670c9c61, 0xabd388f0,
        0x6a51a0d2, 0xd8542f68, 0x960fa728, 0xab5133a3,
        0x6eef0b6c, 0x137a3be4, 0xba3bf050, 0x7efb2a98,
        0xa1f1651d, 0x39af0176, 0x66ca593e, 0x82430e88,
        0x8cee8619, 0x456f9fb4, 0x7d84a5c3, 0x3b8b5ebe,
        0xe06f75d8, 0x85c12073, 0x401a449f, 0x56c16aa6,
        0x4ed3aa62, 0x363f7706, 0x1bfedf72, 0x429b023d,
        0x37d0d724, 0xd00a1248, 0xdb0fead3, 0x49f1c09b,
        0x075372c9, 0x80991b7b, 0x25d479d8, 0xf6e8def7,
        0xe3fe501a, 0xb6794c3b, 0x976ce0bd, 0x04c006ba,
        0xc1a94fb6, 0x409f60c4, 0x5e5c9ec2, 0x196a2463,
        0x68fb6faf, 0x3e6c53b5, 0x1339b2eb, 0x3b52ec6f,
        0x6dfc511f, 0x9b30952c, 0xcc814544, 0xaf5ebd09,
        0xbee3d004, 0xde334afd, 0x660f2807, 0x192e4bb3,
        0xc0cba857, 0x45c8740f, 0xd20b5f39, 0xb9d3fbdb,
        0x5579c0bd, 0x1a60320a, 0xd6a100c6, 0x402c7279,
        0x679f25fe, 0xfb1fa3cc, 0x8ea5e9f8, 0xdb3222f8,
        0x3c7516df, 0xfd616b15, 0x2f501ec8, 0xad0552ab,
        0x323db5fa, 0xfd238760, 0x53317b48, 0x3e00df82,
        0x9e5c57bb, 0xca6f8ca0, 0x1a87562e, 0xdf1769db,
        0xd542a8f6, 0x287effc3, 0xac6732c6, 0x8c4f5573,
        0x695b27b0, 0xbbca58c8, 0xe1ffa35d, 0xb8f011a0,
        0x10fa3d98, 0xfd2183b8, 0x4afcb56c, 0x2dd1d35b,
        0x9a53e479, 0xb6f84565, 0xd28e49bc, 0x4bfb9790,
        0xe1ddf2da, 0xa4cb7e33, 0x62fb1341, 0xcee4c6e8,
        0xef20cada, 0x36774c01, 0xd07e9efe, 0x2bf11fb4,
        0x95dbda4d, 0xae909198, 0xeaad8e71, 0x6b93d5a0,
        0xd08ed1d0, 0xafc725e0, 0x8e3c5b2f, 0x8e7594b7,
        0x8ff6e2fb, 0xf2122b64, 0x8888b812, 0x900df01c,
        0x4fad5ea0, 0x688fc31c, 0xd1cff191, 0xb3a8c1ad,
        0x2f2f2218, 0xbe0e1777, 0xea752dfe, 0x8b021fa1,
        0xe5a0cc0f, 0xb56f74e8, 0x18acf3d6, 0xce89e299,
        0xb4a84fe0, 0xfd13e0b7, 0x7cc43b81, 0xd2ada8d9,
        0x165fa266, 0x80957705, 0x93cc7314, 0x211a1477,
        0xe6ad2065, 0x77b5fa86, 0xc75442f5, 0xfb9d35cf,
        0xebcdaf0c, 0x7b3e89a0, 0xd6411bd3, 0xae1e7e49,
        0x00250e2d, 0x2071b35e, 0x226800bb, 0x57b8e0af,
        0x2464369b, 0xf009b91e, 0x5563911d, 0x59dfa6aa,
        0x78c14389, 0xd95a537f, 0x207d5ba2, 0x02e5b9c5,
        0x83260376, 0x6295cfa9, 0x11c81968, 0x4e734a41,
        0xb3472dca, 0x7b14a94a, 0x1b510052, 0x9a532915,
        0xd60f573f, 0xbc9bc6e4, 0x2b60a476, 0x81e67400,
        0x08ba6fb5, 0x571be91f, 0xf296ec6b, 0x2a0dd915,
        0xb6636521, 0xe7b9f9b6, 0xff34052e, 0xc5855664,
        0x53b02d5d, 0xa99f8fa1, 0x08ba4799, 0x6e85076a,
    },
    {
        0x4b7a70e9, 0xb5b32944, 0xdb75092e, 0xc4192623,
        0xad6ea6b0, 0x49a7df7d, 0x9cee60b8, 0x8fedb266,
        0xecaa8c71, 0x699a17ff, 0x5664526c, 0xc2b19ee1,
        0x193602a5, 0x75094c29, 0xa0591340, 0xe4183a3e,
        0x3f54989a, 0x5b429d65, 0x6b8fe4d6, 0x99f73fd6,
        0xa1d29c07, 0xefe830f5, 0x4d2d38e6, 0xf0255dc1,
        0x4cdd2086, 0x8470eb26, 0x6382e9c6, 0x021ecc5e,
        0x09686b3f, 0x3ebaefc9, 0x3c971814, 0x6b6a70a1,
        0x687f3584, 0x52a0e286, 0xb79c5305, 0xaa500737,
        0x3e07841c, 0x7fdeae5c, 0x8e7d44ec, 0x5716f2b8,
        0xb03ada37, 0xf0500c0d, 0xf01c1f04, 0x0200b3ff,
        0xae0cf51a, 0x3cb574b2, 0x25837a58, 0xdc0921bd,
        0xd19113f9, 0x7ca92ff6, 0x94324773, 0x22f54701,
        0x3ae5e581, 0x37c2dadc, 0xc8b57634, 0x9af3dda7,
        0xa9446146, 0x0fd0030e, 0xecc8c73e, 0xa4751e41,
        0xe238cd99, 0x3bea0e2f, 0x3280bba1, 0x183eb331,
        0x4e548b38, 0x4f6db908, 0x6f420d03, 0xf60a04bf,
        0x2cb81290, 0x24977c79, 0x5679b072, 0xbcaf89af,
        0xde9a771f, 0xd9930810, 0xb38bae12, 0xdccf3f2e,
        0x5512721f, 0x2e6b7124, 0x501adde6, 0x9f84cd87,
        0x7a584718, 0x7408da17, 0xbc9f9abc, 0xe94b7d8c,
        0xec7aec3a, 0xdb851dfa, 0x63094366, 0xc464c3d2,
        0xef1c1847, 0x3215d908, 0xdd433b37, 0x24c2ba16,
        0x12a14d43, 0x2a65c451, 0x50940002, 0x133ae4dd,
        0x71dff89e, 0x10314e55, 0x81ac77d6, 0x5f11199b,
        0x043556f1, 0xd7a3c76b, 0x3c11183b, 0x5924a509,
        0xf28fe6ed, 0x97f1fbfa, 0x9ebabf2c, 0x1e153c6e,
        0x86e34570, 0xeae96fb1, 0x860e5e0a, 0x5a3e2ab3,
        0x771fe71c, 0x4e3d06fa, 0x2965dcb9, 0x99e71d0f,
        0x803e89d6, 0x5266c825, 0x2e4cc978, 0x9c10b36a,
        0xc6150eba, 0x94e2ea78, 0xa5fc3c53, 0x1e0a2df4,
        0xf2f74ea7, 0x361d2b3d, 0x1939260f, 0x19c27960,
        0x5223a708, 0xf71312b6, 0xebadfe6e, 0xeac31f66,
        0xe3bc4595, 0xa67bc883, 0xb17f37d1, 0x018cff28,
        0xc332ddef, 0xbe6c5aa5, 0x65582185, 0x68ab9802,
        0xeecea50f, 0xdb2f953b, 0x2aef7dad, 0x5b6e2f84,
        0x1521b628, 0x29076170, 0xecdd4775, 0x619f1510,
        0x13cca830, 0xeb61bd96, 0x0334fe1e, 0xaa0363cf,
        0xb5735c90, 0x4c70a239, 0xd59e9e0b, 0xcbaade14,
        0xeecc86bc, 0x60622ca7, 0x9cab5cab, 0xb2f3846e,
        0x648b1eaf, 0x19bdf0ca, 0xa02369b9, 0x655abb50,
        0x40685a32, 0x3c2ab4b3, 0x319ee9d5, 0xc021b8f7,
        0x9b540b19, 0x875fa099, 0x95f7997e, 0x623d7da8,
        0xf837889a, 0x97e32d77, 0x11ed935f, 0x16681281,
        0x0e358829, 0xc7e61fd6, 0x96dedfa1, 0x7858ba99,
        0x57f584a5, 0x1b227263, 0x9b83c3ff, 0x1ac24696,
        0xcdb30aeb, 0x532e3054, 0x8fd948e4, 0x6dbc3128,
        0x58ebf2ef, 0x34c6ffea, 0xfe28ed61, 0xee7c3c73,
        0x5d4a14d9, 0xe864b7e3, 0x42105d14, 0x203e13e0,
        0x45eee2b6, 0xa3aaabea, 0xdb6c4f15, 0xfacb4fd0,
        0xc742f442, 0xef6abbb5, 0x654f3b1d, 0x41cd2105,
        0xd81e799e, 0x86854dc7, 0xe44b476a, 0x3d816250,
        0xcf62a1f2, 0x5b8d2646, 0xfc8883a0, 0xc1c7b6a3,
        0x7f1524c3, 0x69cb7492, 0x47848a0b, 0x5692b285,
        0x095bbf00, 0xad19489d, 0x1462b174, 0x23820e00,
        0x58428d2a, 0x0c55f5ea, 0x1dadf43e, 0x233f7061,
        0x3372f092, 0x8d937e41, 0xd65fecf1, 0x6c223bdb,
        0x7cde3759, 0xcbee7460, 0x4085f2a7, 0xce77326e,
        0xa6078084, 0x19f8509e, 0xe8efd855, 0x61d99735,
        0xa969a7aa, 0xc50c06c2, 0x5a04abfc, 0x800bcadc,
        0x9e447a2e, 0xc3453484, 0xfdd56705, 0x0e1e9ec9,
        0xdb73dbd3, 0x105588cd, 0x675fda79, 0xe3674340,
        0xc5c43465, 0x713e38d8, 0x3d28f89e, 0xf16dff20,
        0x153e21e7, 0x8fb03d4a, 0xe6e39f2b, 0xdb83adf7,
    },
    {
        0xe93d5a68, 0x948140f7, 0xf64c261c, 0x94692934,
        0x411520f7, 0x7602d4f7, 0xbcf46b2e, 0xd4a20068,
        0xd4082471, 0x3320f46a, 0x43b7d4b7, 0x500061af,
        0x1e39f62e, 0x97244546, 0x14214f74, 0xbf8b8840,
        0x4d95fc1d, 0x96b591af, 0x70f4ddd3, 0x66a02f45,
        0xbfbc09ec, 0x03bd9785, 0x7fac6dd0, 0x31cb8504,
        0x96eb27b3, 0x55fd3941, 0xda2547e6, 0xabca0a9a,
        0x28507825, 0x530429f4, 0x0a2c86da, 0xe9b66dfb,
        0x68dc1462, 0xd7486900, 0x680ec0a4, 0x27a18dee,
        0x4f3ffea2, 0xe887ad8c, 0xb58ce006, 0x7af4d6b6,
        0xaace1e7c, 0xd3375fec, 0xce78a399, 0x406b2a42,
        0x20fe9e35, 0xd9f385b9, 0xee39d7ab, 0x3b124e8b,
        0x1dc9faf7, 0x4b6d1856, 0x26a36631, 0xeae397b2,
        0x3a6efa74, 0xdd5b4332, 0x6841e7f7, 0xca7820fb,
        0xfb0af54e, 0xd8feb397, 0x454056ac, 0xba489527,
        0x55533a3a, 0x20838d87, 0xfe6ba9b7, 0xd096954b,
        0x55a867bc, 0xa1159a58, 0xcca92963, 0x99e1db33,
        0xa62a4a56, 0x3f3125f9, 0x5ef47e1c, 0x9029317c,
        0xfdf8e802, 0x04272f70, 0x80bb155c, 0x05282ce3,
        0x95c11548, 0xe4c66d22, 0x48c1133f, 0xc70f86dc,
        0x07f9c9ee, 0x41041f0f, 0x404779a4, 0x5d886e17,
        0x325f51eb, 0xd59bc0d1, 0xf2bcc18f, 0x41113564,
        0x257b7834, 0x602a9c60, 0xdff8e8a3, 0x1f636c1b,
        0x0e12b4c2, 0x02e1329e, 0xaf664fd1, 0xcad18115,
        0x6b2395e0, 0x333e92e1, 0x3b240b62, 0xeebeb922,
        0x85b2a20e, 0xe6ba0d99, 0xde720c8c, 0x2da2f728,
        0xd0127845, 0x95b794fd, 0x647d0862, 0xe7ccf5f0,
        0x5449a36f, 0x877d48fa, 0xc39dfd27, 0xf33e8d1e,
        0x0a476341, 0x992eff74, 0x3a6f6eab, 0xf4f8fd37,
        0xa812dc60, 0xa1ebddf8, 0x991be14c, 0xdb6e6b0d,
        0xc67b5510, 0x6d672c37, 0x2765d43b, 0xdcd0e804,
        0xf1290dc7, 0xcc00ffa3, 0xb5390f92, 0x690fed0b,
        0x667b9ffb, 0xcedb7d9c, 0xa091cf0b, 0xd9155ea3,
        0xbb132f88, 0x515bad24, 0x7b9479bf, 0x763bd6eb,
        0x37392eb3, 0xcc115979, 0x8026e297, 0xf42e312d,
        0x6842ada7, 0xc66a2b3b, 0x12754ccc, 0x782ef11c,
        0x6a124237, 0xb79251e7, 0x06a1bbe6, 0x4bfb6350,
        0x1a6b1018, 0x11caedfa, 0x3d25bdd8, 0xe2e1c3c9,
        0x44421659, 0x0a121386, 0xd90cec6e, 0xd5abea2a,
        0x64af674e, 0xda86a85f, 0xbebfe988, 0x64e4c3fe,
        0x9dbc8057, 0xf0f7c086, 0x60787bf8, 0x6003604d,
        0xd1fd8346, 0xf6381fb0, 0x7745ae04, 0xd736fccc,
        0x83426b33, 0xf01eab71, 0xb0804187, 0x3c005e5f,
        0x77a057be, 0xbde8ae24, 0x55464299, 0xbf582e61,
        0x4e58f48f, 0xf2ddfda2, 0xf474ef38, 0x8789bdc2,
        0x5366f9c3, 0xc8b38e74, 0xb475f255, 0x46fcd9b9,
        0x7aeb2661, 0x8b1ddf84, 0x846a0e79, 0x915f95e2,
        0x466e598e, 0x20b45770, 0x8cd55591, 0xc902de4c,
        0xb90bace1, 0xbb8205d0, 0x11a86248, 0x7574a99e,
        0xb77f19b6, 0xe0a9dc09, 0x662d09a1, 0xc4324633,
        0xe85a1f02, 0x09f0be8c, 0x4a99a025, 0x1d6efe10,
        0x1ab93d1d, 0x0ba5a4df, 0xa186f20f, 0x2868f169,
        0xdcb7da83, 0x573906fe, 0xa1e2ce9b, 0x4fcd7f52,
        0x50115e01, 0xa70683fa, 0xa002b5c4, 0x0de6d027,
        0x9af88c27, 0x773f8641, 0xc3604c06, 0x61a806b5,
        0xf0177a28, 0xc0f586e0, 0x006058aa, 0x30dc7d62,
        0x11e69ed7, 0x2338ea63, 0x53c2dd94, 0xc2c21634,
        0xbbcbee56, 0x90bcb6de, 0xebfc7da1, 0xce591d76,
        0x6f05e409, 0x4b7c0188, 0x39720a3d, 0x7c927c24,
        0x86e3725f, 0x724d9db9, 0x1ac15bb4, 0xd39eb8fc,
        0xed545578, 0x08fca5b5, 0xd83d7cd3, 0x4dad0fc4,
        0x1e50ef5e, 0xb161e6f8, 0xa28514d9, 0x6c51133c,
        0x6fd5c7e7, 0x56e14ec4, 0x362abfce, 0xddc6c837,
        0xd79a3234, 0x92638212, 0x670efa8e, 0x406000e0,
    },
    {
        0x3a39ce37, 0xd3faf5cf, 0xabc27737, 0x5ac52d1b,
        0x5cb0679e, 0x4fa33742, 0xd3822740, 0x99bc9bbe,
        0xd5118e9d, 0xbf0f7315, 0xd62d1c7e, 0xc700c47b,
        0xb78c1b6b, 0x21a19045, 0xb26eb1be, 0x6a366eb4,
        0x5748ab2f, 0xbc946e79, 0xc6a376d2, 0x6549c2c8,
        0x530ff8ee, 0x468dde7d, 0xd5730a1d, 0x4cd04dc6,
        0x2939bbdb, 0xa9ba4650, 0xac9526e8, 0xbe5ee304,
        0xa1fad5f0, 0x6a2d519a, 0x63ef8ce2, 0x9a86ee22,
        0xc089c2b8, 0x43242ef6, 0xa51e03aa, 0x9cf2d0a4,
        0x83c061ba, 0x9be96a4d, 0x8fe51550, 0xba645bd6,
        0x2826a2f9, 0xa73a3ae1, 0x4ba99586, 0xef5562e9,
        0xc72fefd3, 0xf752f7da, 0x3f046f69, 0x77fa0a59,
        0x80e4a915, 0x87b08601, 0x9b09e6ad, 0x3b3ee593,
        0xe990fd5a, 0x9e34d797, 0x2cf0b7d9, 0x022b8b51,
        0x96d5ac3a, 0x017da67d, 0xd1cf3ed6, 0x7c7d2d28,
        0x1f9f25cf, 0xadf2b89b, 0x5ad6b472, 0x5a88f54c,
        0xe029ac71, 0xe019a5e6, 0x47b0acfd, 0xed93fa9b,
        0xe8d3c48d, 0x283b57cc, 0xf8d56629, 0x79132e28,
        0x785f0191, 0xed756055, 0xf7960e44, 0xe3d35e8c,
        0x15056dd4, 0x88f46dba, 0x03a16125, 0x0564f0bd,
        0xc3eb9e15, 0x3c9057a2, 0x97271aec, 0xa93a072a,
        0x1b3f6d9b, 0x1e6321f5, 0xf59c66fb, 0x26dcf319,
        0x7533d928, 0xb155fdf5, 0x03563482, 0x8aba3cbb,
        0x28517711, 0xc20ad9f8, 0xabcc5167, 0xccad925f,
        0x4de81751, 0x3830dc8e, 0x379d5862, 0x9320f991,
        0xea7a90c2, 0xfb3e7bce, 0x5121ce64, 0x774fbe32,
        0xa8b6e37e, 0xc3293d46, 0x48de5369, 0x6413e680,
        0xa2ae0810, 0xdd6db224, 0x69852dfd, 0x09072166,
        0xb39a460a, 0x6445c0dd, 0x586cdecf, 0x1c20c8ae,
        0x5bbef7dd, 0x1b588d40, 0xccd2017f, 0x6bb4e3bb,
        0xdda26a7e, 0x3a59ff45, 0x3e350a44, 0xbcb4cdd5,
        0x72eacea8, 0xfa6484bb, 0x8d6612ae, 0xbf3c6f47,
        0xd29be463, 0x542f5d9e, 0xaec2771b, 0xf64e6370,
        0x740e0d8d, 0xe75b1357, 0xf8721671, 0xaf537d5d,
        0x4040cb08, 0x4eb4e2cc, 0x34d2466a, 0x0115af84,
        0xe1b00428, 0x95983a1d, 0x06b89fb4, 0xce6ea048,
        0x6f3f3b82, 0x3520ab82, 0x011a1d4b, 0x277227f8,
        0x611560b1, 0xe7933fdc, 0xbb3a792b, 0x344525bd,
        0xa08839e1, 0x51ce794b, 0x2f32c9b7, 0xa01fbac9,
        0xe01cc87e, 0xbcc7d1f6, 0xcf0111c3, 0xa1e8aac7,
        0x1a908749, 0xd44fbd9a, 0xd0dadecb, 0xd50ada38,
        0x0339c32a, 0xc6913667, 0x8df9317c, 0xe0b12b4f,
        0xf79e59b7, 0x43f5bb3a, 0xf2d519ff, 0x27d9459c,
        0xbf97222c, 0x15e6fc2a, 0x0f91fc71, 0x9b941525,
        0xfae59361, 0xceb69ceb, 0xc2a86459, 0x12baa8d1,
        0xb6c1075e, 0xe3056a0c, 0x10d25065, 0xcb03a442,
        0xe0ec6e0e, 0x1698db3b, 0x4c98a0be, 0x3278e964,
        0x9f1f9532, 0xe0d392df, 0xd3a0342b, 0x8971f21e,
        0x1b0a7441, 0x4ba3348c, 0xc5be7120, 0xc37632d8,
        0xdf359f8d, 0x9b992f2e, 0xe60b6f47, 0x0fe3f11d,
        0xe54cda54, 0x1edad891, 0xce6279cf, 0xcd3e7e6f,
        0x1618b166, 0xfd2c1d05, 0x848fd2c5, 0xf6fb2299,
        0xf523f357, 0xa6327623, 0x93a83531, 0x56cccd02,
        0xacf08162, 0x5a75ebb5, 0x6e163697, 0x88d273cc,
        0xde966292, 0x81b949d0, 0x4c50901b, 0x71c65614,
        0xe6c6c7bd, 0x327a140a, 0x45e1d006, 0xc3f27b9a,
        0xc9aa53fd, 0x62a80f00, 0xbb25bfe2, 0x35bdd2f6,
        0x71126905, 0xb2040222, 0xb6cbcf7c, 0xcd769c2b,
        0x53113ec0, 0x1640e3d3, 0x38abbd60, 0x2547adf0,
        0xba38209c, 0xf746ce76, 0x77afa1c5, 0x20756060,
        0x85cbfe4e, 0x8ae88dd8, 0x7aaaf9b0, 0x4cf9aa7e,
        0x1948c25c, 0x02fb8a8c, 0x01c36ae4, 0xd6ebe1f9,
        0x90d4f869, 0xa65cdea0, 0x3f09252d, 0xc208e69f,
        0xb74e6132, 0xce77e25b, 0x578fdfe3, 0x3ac372e6,
    },
};

// The 64-character alphabet of the Blowfish text form; its order differs from b64_alphabet. Each
// character's position is its 6-bit value in blowfish_emit and base64dec.
const char base64[] = "./0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The key-schedule cache: each slot keeps a key with its finished P-array and S-boxes, so a
// repeated key skips the rebuild.
blowfish_slot box[BLOWFISH_SLOTS];

// bf_P and bf_S point into the slot last scheduled or found. blowfish_f, blowfish_encipher and
// blowfish_decipher read only these pointers, so blowfish_init has to run first.
uint32_t *bf_P;
uint32_t (*bf_S)[256];

// The schedule of a key too long for a slot: rebuilt on every call and
// never looked up.
static blowfish_slot bf_uncached;

// Held for the whole of each blowfish_encrypt() and blowfish_decrypt().
static pthread_mutex_t blowfish_lock = PTHREAD_MUTEX_INITIALIZER;

// Splits x into four bytes, most significant first. Each byte indexes its own S-box, and the four
// words are combined with add, xor, add, modulo 2^32.
static uint32_t blowfish_f(uint32_t x)
{
    uint32_t a = x >> 24;
    uint32_t b = (x >> 16) & 0xff;
    uint32_t c = (x >> 8) & 0xff;
    uint32_t d = x & 0xff;

    return ((bf_S[0][a] + bf_S[1][b]) ^ bf_S[2][c]) + bf_S[3][d];
}

// Sixteen rounds, two per loop pass, alternating which half is xored with P and which with f. The
// final swap of halves happens in the two stores at the end.
void blowfish_encipher(uint32_t *left, uint32_t *right)
{
    uint32_t l = *left;
    uint32_t r = *right;

    for (int i = 0; i < 16; i += 2) {
        l ^= bf_P[i];
        r ^= blowfish_f(l);
        r ^= bf_P[i + 1];
        l ^= blowfish_f(r);
    }
    l ^= bf_P[16];
    r ^= bf_P[17];

    *left = r;
    *right = l;
}

// The same rounds as blowfish_encipher with the P-array used in reverse: pairs 17/16 down to 3/2,
// then 1 and 0. This undoes one encipherment under the same schedule.
void blowfish_decipher(uint32_t *left, uint32_t *right)
{
    uint32_t l = *left;
    uint32_t r = *right;

    for (int i = 17; i > 1; i -= 2) {
        l ^= bf_P[i];
        r ^= blowfish_f(l);
        r ^= bf_P[i - 1];
        l ^= blowfish_f(r);
    }
    l ^= bf_P[1];
    r ^= bf_P[0];

    *left = r;
    *right = l;
}

// The published key schedule, into slot s, which becomes current.
static void blowfish_schedule(blowfish_slot *s, const unsigned char *key, int length)
{
    // Starts from the fixed initial tables every time, so what was in the slot before does not
    // matter.
    memcpy(s->P, bf_init_P, sizeof(s->P));
    memcpy(s->S, bf_init_S, sizeof(s->S));
    // The slot becomes current at once, because the encipherments below have to use the partly
    // built schedule.
    bf_P = s->P;
    bf_S = s->S;

    int j = 0;
    for (int i = 0; i < 18; i++) {
        uint32_t word = 0;
        for (int k = 0; k < 4; k++) {
            // The key is read cyclically, four bytes per word. With a 3-byte key "abc" the words
            // are "abca", "bcab", "cabc" and so on, since j wraps modulo length.
            word = (word << 8) | key[j];
            j = (j + 1) % length;
        }
        s->P[i] ^= word;
    }

    // A zero block is enciphered again and again, and each result replaces the next pair of
    // entries: 9 calls for the P-array and 512 for the S-boxes. Each call already uses the entries
    // replaced before it.
    uint32_t l = 0;
    uint32_t r = 0;
    for (int i = 0; i < 18; i += 2) {
        blowfish_encipher(&l, &r);
        s->P[i] = l;
        s->P[i + 1] = r;
    }
    for (int b = 0; b < 4; b++) {
        for (int i = 0; i < 256; i += 2) {
            blowfish_encipher(&l, &r);
            s->S[b][i] = l;
            s->S[b][i + 1] = r;
        }
    }
}

int blowfish_init(const char *key, int length, int slot)
{
    // A missing key or a length of 0 or less leaves the current schedule unchanged.
    if (key == nullptr || length <= 0)
        return -1;

    // Keys too long for a slot are never cached and are rebuilt on every call.
    if (length > BLOWFISH_KEY_MAX) {
        blowfish_schedule(&bf_uncached, (const unsigned char *)key, length);
        return 0;
    }

    for (int i = 0; i < BLOWFISH_SLOTS; i++) {
        blowfish_slot *s = &box[i];
        // A hit needs the same length and the same bytes. The match only switches the current
        // pointers, without any rescheduling.
        if (s->used && s->keylength == (unsigned char)length &&
            memcmp(s->key, key, (size_t)length) == 0) {
            bf_P = s->P;
            bf_S = s->S;
            return 0;
        }
    }

    int chosen = -1;
    // A free slot is taken first. Only when all are used does the slot argument choose the one to
    // replace, and an out-of-range argument means slot 0.
    for (int i = 0; i < BLOWFISH_SLOTS; i++) {
        if (!box[i].used) {
            chosen = i;
            break;
        }
    }
    if (chosen == -1)
        chosen = slot >= 0 && slot < BLOWFISH_SLOTS ? slot : 0;

    blowfish_slot *s = &box[chosen];
    // The slot is marked unused while its schedule and key are replaced, and marked used again
    // only once both are written.
    s->used = 0;
    blowfish_schedule(s, (const unsigned char *)key, length);
    memcpy(s->key, key, (size_t)length);
    s->keylength = (unsigned char)length;
    s->used = 1;

    return 0;
}

// Only the used flags are cleared, so every later key is scheduled again. The lock keeps the
// clearing from overlapping a running encryption or decryption.
void blowfish_cache_clear(void)
{
    pthread_mutex_lock(&blowfish_lock);
    for (int i = 0; i < BLOWFISH_SLOTS; i++)
        box[i].used = 0;
    pthread_mutex_unlock(&blowfish_lock);
}

int base64dec(int character)
{
    // The character is masked to a byte so that negative char values match too. A character
    // outside the alphabet, including the zero byte, yields 0, the same value as the first
    // alphabet character.
    const char *p = (const char *)memchr(base64, character & 0xff, 64);
    return p != nullptr ? (int)(p - base64) : 0;
}

// Bytes after the first of a half count as signed 8-bit values.
static uint32_t blowfish_pack(const unsigned char *b, bool first_unsigned)
{
    // Example: bytes 0x41 0xE9 0x00 0x00 with the first unsigned give 0x41000000 + 0xFFE90000 =
    // 0x40E90000, because 0xE9 counts as -23.
    uint32_t v = first_unsigned ? (uint32_t)b[0] << 24 : (uint32_t)(int32_t)(int8_t)b[0] << 24;
    v += (uint32_t)(int32_t)(int8_t)b[1] << 16;
    v += (uint32_t)(int32_t)(int8_t)b[2] << 8;
    v += (uint32_t)(int32_t)(int8_t)b[3];
    return v;
}

// The inverse of blowfish_pack: from the last byte up, take the low byte
// and subtract the signed value it was added as, then shift. Writes the
// four bytes and returns the position after them.
static unsigned char *blowfish_unpack(unsigned char *out, uint32_t half)
{
    for (int i = 3; i >= 0; i--) {
        unsigned char b = (unsigned char)(half & 0xff);
        out[i] = b;
        // Continuing the example: 0x40E9 has low byte 0xE9, so -23 is subtracted,
        // 0x40E9+23=0x4100, and the shift leaves 0x41 for the first byte.
        half = (half - (uint32_t)(int32_t)(int8_t)b) >> 8;
    }
    return out + 4;
}

// Six 6-bit digits, lowest bits first. The sixth digit carries only the top 2 bits of the half, so
// its value is 0 to 3.
static char *blowfish_emit(char *out, uint32_t half)
{
    for (int i = 0; i < 6; i++) {
        *out++ = base64[half & 0x3f];
        half >>= 6;
    }
    return out;
}

// Sets the cipher up for key; false for an empty or oversized key.
static bool blowfish_key_setup(const char *key)
{
    size_t keylength = strlen(key);
    // blowfish_init takes an int length, so longer keys are refused instead of being truncated.
    if (keylength == 0 || keylength > (size_t)INT32_MAX)
        return false;
    // Slot 0 is the one replaced once the cache is full. Nothing is checked afterwards, because
    // blowfish_init fails only for a null key or a length of 0 or less, both ruled out here.
    blowfish_init(key, (int)keylength, 0);
    return true;
}

static char *blowfish_encrypt_locked(const char *key, const char *text)
{
    if (!blowfish_key_setup(key))
        return nullptr;

    size_t length = strlen(text);
    // Each started 8-byte block of text gives 12 characters. For example, 10 bytes give 2 blocks
    // and 24 characters plus the zero. An empty text gives an empty result.
    size_t blocks = (length + 7) / 8;

    // The text, its zero and 7 more zero bytes.
    unsigned char *copy = (unsigned char *)xmalloc(length + 8);
    if (copy == nullptr) {
        BLOWFISH_NOMEM("blowfish_encrypt");
        return nullptr;
    }
    memcpy(copy, text, length);

    char *result = (char *)xmalloc(blocks * 12 + 1);
    if (result == nullptr) {
        BLOWFISH_NOMEM("blowfish_encrypt");
        free(copy);
        return nullptr;
    }

    char *out = result;
    for (size_t i = 0; i < blocks; i++) {
        // The left half packs its first byte as unsigned and the right half as signed, matching
        // the two ways blowfish_unpack reverses them.
        uint32_t left = blowfish_pack(copy + i * 8, true);
        uint32_t right = blowfish_pack(copy + i * 8 + 4, false);
        blowfish_encipher(&left, &right);
        // The right half is written before the left; blowfish_decrypt_locked reads the halves in
        // that same order.
        out = blowfish_emit(out, right);
        out = blowfish_emit(out, left);
    }
    *out = '\0';

    free(copy);
    return result;
}

static char *blowfish_decrypt_locked(const char *key, const char *text)
{
    if (!blowfish_key_setup(key))
        return nullptr;

    size_t length = strlen(text);
    // Every started group of 12 characters is one 8-byte block. For example, 24 characters give 2
    // groups and 25 give 3.
    size_t groups = (length + 11) / 12;

    // The text padded with zero bytes to whole groups.
    char *copy = (char *)xmalloc(groups * 12 + 1);
    if (copy == nullptr) {
        BLOWFISH_NOMEM("blowfish_decrypt");
        return nullptr;
    }
    memcpy(copy, text, length);

    unsigned char *result = (unsigned char *)xmalloc(groups * 8 + 1);
    if (result == nullptr) {
        BLOWFISH_NOMEM("blowfish_decrypt");
        free(copy);
        return nullptr;
    }

    unsigned char *out = result;
    for (size_t g = 0; g < groups; g++) {
        const char *p = copy + g * 12;
        uint32_t right = 0;
        uint32_t left = 0;
        for (int i = 0; i < 6; i++) {
            // The first six characters rebuild the right half and the next six the left, lowest
            // digit first, the reverse of blowfish_emit.
            right |= (uint32_t)base64dec(p[i]) << (i * 6);
            left |= (uint32_t)base64dec(p[i + 6]) << (i * 6);
        }
        blowfish_decipher(&left, &right);
        // Writing left then right restores the original order of the 8 bytes. The result has
        // groups*8 bytes plus a terminating zero.
        out = blowfish_unpack(out, left);
        out = blowfish_unpack(out, right);
    }
    *out = '\0';

    free(copy);
    return (char *)result;
}

// Runs one whole encryption or decryption under blowfish_lock, which
// guards the key schedule.
static char *blowfish_run(char *(*locked)(const char *, const char *), const char *key,
                          const char *text)
{
    // A missing key or text returns nullptr without taking the lock.
    if (key == nullptr || text == nullptr)
        return nullptr;

    // The lock covers the key setup and all the blocks, so no other call can switch bf_P and bf_S
    // in the middle of a text.
    pthread_mutex_lock(&blowfish_lock);
    char *result = locked(key, text);
    pthread_mutex_unlock(&blowfish_lock);

    return result;
}

// The result is allocated here and freed by the caller; nullptr means an empty or oversized key, a
// missing argument or no memory.
char *blowfish_encrypt(const char *key, const char *text)
{
    return blowfish_run(blowfish_encrypt_locked, key, text);
}

// Returns the decrypted bytes followed by a zero byte. The caller frees the result, and nullptr
// has the same meanings as for blowfish_encrypt.
char *blowfish_decrypt(const char *key, const char *text)
{
    return blowfish_run(blowfish_decrypt_locked, key, text);
}
