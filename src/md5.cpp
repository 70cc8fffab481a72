// MD5 (RFC 1321), see md5.h. Stateless apart from the caller's context.

#include "md5.h"

#include <cstring>

static uint32_t md5_get_le(const unsigned char *p)
{
    // Little-endian load: bytes 01 02 03 04 give 0x04030201, whatever the host's byte order.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void md5_put_le(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

static uint32_t md5_rotl(uint32_t x, int n)
{
    // n comes from md5_shift, 4 to 23, so neither shift is by 0 or 32.
    return (x << n) | (x >> (32 - n));
}

void md5_starts(md5_context *ctx)
{
    // The byte count is zeroed and the chaining values set to the standard's initial words; every
    // digest must start here before any update.
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

// The sine-derived constants: floor(abs(sin(i + 1)) * 2^32).
static const uint32_t md5_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts per round, cycled by step: step i uses md5_shift[i / 16][i % 4].
static const int md5_shift[4][4] = {
    {7, 12, 17, 22},
    {5, 9, 14, 20},
    {4, 11, 16, 23},
    {6, 10, 15, 21},
};

void md5_process(md5_context *ctx, const unsigned char data[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = md5_get_le(data + i * 4);

    uint32_t a = ctx->state[0];
    uint32_t b = ctx->state[1];
    uint32_t c = ctx->state[2];
    uint32_t d = ctx->state[3];

    // Each of the 64 steps picks its round's function and message word; for k, step 17 reads x[6],
    // step 33 reads x[8], step 49 reads x[7].
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int k;

        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }

        // The registers rotate one place each step: a takes old d, d old c, c old b, and b the new
        // value.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + md5_rotl(a + f + md5_t[i] + x[k], md5_shift[round][i % 4]);
        a = t;
    }

    // The block's result is added to the chaining values, not stored over them.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
}

void md5_update(md5_context *ctx, const unsigned char *input, size_t length)
{
    if (length == 0)
        return;

    // Bytes already waiting in buffer, taken from the count before this call: with 60 held, left
    // is 4.
    size_t fill = ctx->total[0] & 0x3f;
    size_t left = 64 - fill;

    uint32_t low = (uint32_t)length;
    ctx->total[0] += low;
    // Carry into the high word when the low word wraps.
    if (ctx->total[0] < low)
        ctx->total[1]++;
    ctx->total[1] += (uint32_t)((uint64_t)length >> 32);

    // The waiting block is completed and hashed first: with 60 held and 10 new, 4 finish it and 6
    // are left.
    if (fill > 0 && length >= left) {
        memcpy(ctx->buffer + fill, input, left);
        md5_process(ctx, ctx->buffer);
        input += left;
        length -= left;
        fill = 0;
    }

    // Whole blocks are hashed straight from input, without a copy.
    for (; length >= 64; input += 64, length -= 64)
        md5_process(ctx, input);

    // The tail waits in buffer at fill, which is 0 when a block was just completed.
    if (length > 0)
        memcpy(ctx->buffer + fill, input, length);
}

void md5_finish(md5_context *ctx, unsigned char digest[16])
{
    // 0x80 then zeros: one set bit right after the message.
    static const unsigned char padding[64] = {0x80};
    unsigned char bits[8];

    // The count in bits, least significant byte first.
    uint32_t high = (ctx->total[1] << 3) | (ctx->total[0] >> 29);
    // total counts bytes; shifting by 3 gives bits, and the three bits shifted out of the low word
    // went into high above.
    uint32_t low = ctx->total[0] << 3;
    md5_put_le(bits, low);
    md5_put_le(bits + 4, high);

    size_t last = ctx->total[0] & 0x3f;
    // Pads until 56 bytes sit in the last block, leaving 8 for the length: last 55 pads 1, last 56
    // pads 64, last 60 pads 60.
    size_t padn = last < 56 ? 56 - last : 120 - last;

    // The bit count was taken before these updates, which also add to total, so the padding and
    // length bytes are not counted in it.
    md5_update(ctx, padding, padn);
    md5_update(ctx, bits, 8);

    // The digest is the four chaining values, each little-endian; the context is not reset.
    for (int i = 0; i < 4; i++)
        md5_put_le(digest + i * 4, ctx->state[i]);
}
