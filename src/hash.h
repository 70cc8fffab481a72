// Fixed-size chained hash table from text keys to owned values, with a time
// stamp per entry for age-based clean-up; hash_key(), the string hash
// that also names the disk-cache directories (its values must never change);
// and hash_mix(), a seeded string hash for tables that live only in memory.
//
// The table has no lock: each user guards it with its own (the DNS cache by
// its mutex, an HTML stream by belonging to one worker), also around its use
// of a returned entry.
#pragma once

#include <cstdint>

// One key and its value. Made by hash_insert(); freed with its key and value
// by hash_purge(), hash_expire() or hash_destroy().
struct HASH_ENTRY {
    HASH_ENTRY *next;   // following entry of the bucket, null at the end
    uint32_t time;      // seconds since the epoch, set by the caller; 0 at insertion
    char *key;          // owned copy of the key
    void *value;        // owned value from the allocation wrappers, freed with free()
    void *spare;        // 0 at insertion, not used
};

// Made by hash_create(), freed by hash_destroy().
struct HASH_TABLE {
    int size;               // number of buckets, fixed at creation
    HASH_ENTRY **buckets;   // first entry of each bucket, null when empty
};

unsigned int hash_key(unsigned int size, const char *text);

// FNV-1a over the seed's eight bytes, then the text's, with a final 64-bit
// mix: every byte and its place count, so permutations and counters spread.
// Its values change with the seed and must never leave the process; a seed
// chosen at start-up keeps senders from aiming keys at one chain.
uint64_t hash_mix(uint64_t seed, const char *text);
// A seed for hash_mix from the kernel's random source (a mix of the clock
// and the process id when that is unavailable).
uint64_t hash_seed(void);

HASH_TABLE *hash_create(int size);
HASH_ENTRY *hash_insert(HASH_TABLE *table, const char *key, void *value);
HASH_ENTRY *hash_search(HASH_TABLE *table, const char *key);
void hash_purge(HASH_TABLE *table, const char *key);
int hash_expire(HASH_TABLE *table, uint32_t age);
void hash_destroy(HASH_TABLE *table);

// The clock hash_expire() measures age against (time(NULL) by default); a
// test seam.
extern uint32_t (*hash_clock)(void);
