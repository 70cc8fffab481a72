// The Blowfish text cipher: a short text becomes a printable token (12
// characters of the cipher text alphabet per 8-byte block). Its users are
// the login cookie of the web interface and the stored bind passwords of
// the LDAP section. blowfish_decrypt() is the exact inverse of
// blowfish_encrypt(), for every byte value.
//
// Key schedules of keys up to BLOWFISH_KEY_MAX bytes are kept in a cache of
// three slots; longer keys are scheduled on every call and never cached. The
// cache and the current schedule are process-wide: blowfish_encrypt() and
// blowfish_decrypt() hold one mutex for their whole run, and anyone calling
// blowfish_init(), blowfish_encipher() or blowfish_decipher() directly must
// not race them.
#pragma once

#include <cstdint>

// Longest key a cache slot holds.
#define BLOWFISH_KEY_MAX 81
#define BLOWFISH_SLOTS 3

// One cached key schedule. The slots live in static storage for the life
// of the process; a slot is reused when the cache is full.
struct blowfish_slot {
    uint32_t P[18];
    uint32_t S[4][256];
    char key[BLOWFISH_KEY_MAX];
    unsigned char keylength;    // low byte of the key length
    int used;
};

// The cipher text alphabet; the character at position i stands for i.
extern const char base64[];

// The cache; slots are filled in order and slot 0 is reused once all three
// are in use.
extern blowfish_slot box[BLOWFISH_SLOTS];

// The schedule blowfish_encipher() and blowfish_decipher() use.
extern uint32_t *bf_P;
extern uint32_t (*bf_S)[256];

// Makes the key's schedule current, from the cache or built into it (slot
// is reused when the cache is full). Returns 0, or -1 for an empty key
// (the current schedule is left as it was).
int blowfish_init(const char *key, int length, int slot);

void blowfish_encipher(uint32_t *left, uint32_t *right);
void blowfish_decipher(uint32_t *left, uint32_t *right);

// New text (the caller frees it), or null for an empty key or when memory
// runs out.
char *blowfish_encrypt(const char *key, const char *text);
char *blowfish_decrypt(const char *key, const char *text);

// Position of the character in the cipher text alphabet, 0 when absent.
int base64dec(int character);

// Empties the schedule cache; a test seam.
void blowfish_cache_clear(void);
