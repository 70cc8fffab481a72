// Chained hash table with per-entry time stamps (see hash.h).

#include "hash.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include "mem.h"

static uint32_t hash_clock_default(void)
{
    return (uint32_t)time(nullptr);
}

// Tests point this at their own clock to control what hash_expire() counts as old.
uint32_t (*hash_clock)(void) = hash_clock_default;

// Every byte counts as a signed 8-bit value and the shifts are arithmetic;
// the sum wraps at 32 bits.
unsigned int hash_key(unsigned int size, const char *text)
{
    // A null text or a zero size gives bucket 0, so the modulo never divides by zero.
    if (text == nullptr || size == 0)
        return 0;

    uint32_t sum = 0;
    for (const char *p = text; *p != '\0'; p++) {
        int32_t c = (int8_t)*p;
        // Byte 'A' (65) adds 1300+16+4+8111 = 9431; byte 0xE9 reads as -23 and adds -460-6-2+8111
        // = 7643.
        sum += (uint32_t)(c * 20 + (c >> 2) + (c >> 4) + 8111);
    }

    // Key "A" in 8111 buckets lands in 9431 % 8111 = 1320.
    return sum % size;
}

#define HASH_FNV_BASIS 14695981039346656037ull
#define HASH_FNV_PRIME 1099511628211ull

static uint64_t hash_fnv_byte(uint64_t hash, unsigned char byte)
{
    return (hash ^ byte) * HASH_FNV_PRIME;
}

uint64_t hash_mix(uint64_t seed, const char *text)
{
    uint64_t hash = HASH_FNV_BASIS;
    // The seed is fed lowest byte first, one FNV step per byte.
    for (int shift = 0; shift < 64; shift += 8)
        hash = hash_fnv_byte(hash, (unsigned char)(seed >> shift));
    if (text != nullptr)
        for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++)
            hash = hash_fnv_byte(hash, *p);
    // FNV's high bits see more of the input than its low ones: fold them
    // down before a caller takes the value modulo a table size.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return hash;
}

uint64_t hash_seed(void)
{
    uint64_t seed = 0;
    // GRND_NONBLOCK returns at once instead of waiting for the kernel's pool; a short read or an
    // error takes the clock fallback.
    if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) == (ssize_t)sizeof(seed))
        return seed;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ((uint64_t)now.tv_sec << 32) ^ (uint64_t)now.tv_nsec ^ ((uint64_t)getpid() << 16);
}

HASH_TABLE *hash_create(int size)
{
    // A size of zero or less stops the process.
    if (size <= 0)
        FATAL_ASSERT();

    HASH_TABLE *table = (HASH_TABLE *)xmalloc(sizeof(HASH_TABLE));
    if (table == nullptr)
        FATAL_ALLOC(sizeof(HASH_TABLE));

    // xmalloc zero-fills, so every bucket starts null.
    table->buckets = (HASH_ENTRY **)xmalloc(sizeof(HASH_ENTRY *) * (size_t)size);
    if (table->buckets == nullptr)
        FATAL_ALLOC(sizeof(HASH_ENTRY *) * (size_t)size);

    table->size = size;
    return table;
}

static void hash_entry_free(HASH_ENTRY *entry)
{
    free(entry->key);
    free(entry->value);
    free(entry);
}

HASH_ENTRY *hash_search(HASH_TABLE *table, const char *key)
{
    if (table == nullptr)
        FATAL_ASSERT();
    if (key == nullptr)
        return nullptr;

    HASH_ENTRY *entry = table->buckets[hash_key((unsigned int)table->size, key)];
    for (; entry != nullptr; entry = entry->next) {
        if (entry->key != nullptr && strcasecmp(entry->key, key) == 0)
            return entry;
    }

    return nullptr;
}

HASH_ENTRY *hash_insert(HASH_TABLE *table, const char *key, void *value)
{
    if (table == nullptr)
        FATAL_ASSERT();
    if (key == nullptr)
        return nullptr;
    if (value == nullptr)
        FATAL_ASSERT();

    HASH_ENTRY *found = hash_search(table, key);
    // On a duplicate key the existing entry is returned and the new value is freed, so the caller
    // gives up the value either way.
    if (found != nullptr) {
        if (found->value == nullptr)
            FATAL_ASSERT();
        free(value);
        return found;
    }

    // The zero fill leaves next, time and spare at 0.
    HASH_ENTRY *entry = (HASH_ENTRY *)xmalloc(sizeof(HASH_ENTRY));
    if (entry == nullptr)
        FATAL_ALLOC(sizeof(HASH_ENTRY));
    entry->key = xstrdup(key);
    if (entry->key == nullptr)
        FATAL_ALLOC(strlen(key) + 1);
    entry->value = value;

    // New entries go to the end of their bucket.
    HASH_ENTRY **link = &table->buckets[hash_key((unsigned int)table->size, key)];
    while (*link != nullptr)
        link = &(*link)->next;
    *link = entry;

    return entry;
}

void hash_purge(HASH_TABLE *table, const char *key)
{
    if (table == nullptr)
        FATAL_ASSERT();
    if (key == nullptr)
        return;

    HASH_ENTRY **link = &table->buckets[hash_key((unsigned int)table->size, key)];
    for (; *link != nullptr; link = &(*link)->next) {
        HASH_ENTRY *entry = *link;
        if (entry->key == nullptr)
            FATAL_ASSERT();
        if (strcasecmp(entry->key, key) != 0)
            continue;
        if (entry->value == nullptr)
            FATAL_ASSERT();

        *link = entry->next;
        hash_entry_free(entry);
        return;
    }
}

int hash_expire(HASH_TABLE *table, uint32_t age)
{
    if (table == nullptr)
        FATAL_ASSERT();

    // With the clock at 1000 and age 600 the cutoff is 400: entries stamped 400 or earlier go, 401
    // stays.
    uint32_t cutoff = hash_clock() - age;
    int removed = 0;

    for (int i = 0; i < table->size; i++) {
        HASH_ENTRY **link = &table->buckets[i];
        while (*link != nullptr) {
            HASH_ENTRY *entry = *link;
            if (entry->key == nullptr || entry->value == nullptr)
                FATAL_ASSERT();
            if (entry->time > cutoff) {
                // Only a kept entry moves the link on; after a removal the link already points at
                // the next entry.
                link = &entry->next;
                continue;
            }
            *link = entry->next;
            hash_entry_free(entry);
            removed++;
        }
    }

    return removed;
}

void hash_destroy(HASH_TABLE *table)
{
    if (table == nullptr || table->buckets == nullptr)
        FATAL_ASSERT();

    for (int i = 0; i < table->size; i++) {
        HASH_ENTRY *entry = table->buckets[i];
        while (entry != nullptr) {
            // The next pointer is read before the entry is freed.
            HASH_ENTRY *next = entry->next;
            if (entry->key == nullptr || entry->value == nullptr)
                FATAL_ASSERT();
            hash_entry_free(entry);
            entry = next;
        }
    }

    free(table->buckets);
    free(table);
}
