// Base64 (RFC 4648: the standard alphabet with "=" padding) for the
// credentials of HTTP authentication lines. Stateless; the output areas are
// the caller's. Lives in blowfish.cpp beside the Blowfish text cipher.
#pragma once

// Writes the base64 text of count bytes and a terminating zero; out needs 4
// characters per started group of 3 bytes and one more.
void to64frombits(char *out, const void *in, int count);

// Decodes a zero-terminated base64 text: the number of bytes written (at
// most 3 per 4 characters, no terminating zero), or -1 for malformed text.
// Never reads past the terminating zero of the text.
int from64tobits(char *out, const char *in);

// One group of the standard alphabet: count (1 to 3) bytes of in, where the
// bytes beyond count are zero, become 4 characters. Returns the last
// character written.
char encodeblock(const unsigned char *in, char *out, int count);

// Three bytes from four 6-bit values.
void decodeblock(const unsigned char *in, unsigned char *out);
