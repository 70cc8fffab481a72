// Self-contained MD5 message digest (RFC 1321) with an incremental
// interface, exported for plug-ins. The program's own digests use the TLS
// library instead.
#pragma once

#include <cstddef>
#include <cstdint>

// A digest in progress; owned by the caller (usually on its stack).
struct md5_context {
    uint32_t total[2];          // bytes hashed so far: low word, then high word
    uint32_t state[4];          // chaining values
    unsigned char buffer[64];   // an incomplete block
};

void md5_starts(md5_context *ctx);
void md5_update(md5_context *ctx, const unsigned char *input, size_t length);
void md5_process(md5_context *ctx, const unsigned char data[64]);
void md5_finish(md5_context *ctx, unsigned char digest[16]);
