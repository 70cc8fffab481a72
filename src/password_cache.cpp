// The password cache (see password_cache.h).
#include "password_cache.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "global.h"
#include "globals.h"
#include "mem.h"

// The default clock, a plain function so that password_cache_clock can hold its address and a test
// can put it back.
static time_t password_cache_time(void)
{
    return time(nullptr);
}

// Atomic so that a test can swap the clock while workers are storing. Each user loads the pointer
// once and calls what it got.
std::atomic<time_t (*)(void)> password_cache_clock{password_cache_time};

// A count of 0 or below gets no bucket array. password_cache_chain then answers null for it, so no
// lookup or store ever takes a modulo by 0.
PASSWORD_CACHE_TABLE *password_cache_create(int buckets)
{
    PASSWORD_CACHE_TABLE *table;

    table = (PASSWORD_CACHE_TABLE *)xmalloc(sizeof(PASSWORD_CACHE_TABLE));
    if (table == nullptr)
        FATAL_ALLOC(sizeof(PASSWORD_CACHE_TABLE));
    table->buckets = buckets > 0 ? buckets : 0;
    table->bucket = nullptr;
    if (table->buckets == 0)
        return table;

    // The product is formed in size_t, so a large bucket count cannot overflow int before it
    // reaches xmalloc.
    size_t size = (size_t)table->buckets * sizeof(PASSWORD_CACHE_ENTRY *);
    table->bucket = (PASSWORD_CACHE_ENTRY **)xmalloc(size);
    if (table->bucket == nullptr)
        FATAL_ALLOC(size);
    return table;
}

// The sum ignores the order of the bytes, so "ab" and "ba" always share a bucket. Worked example
// with password_cachesize 7 and 7 buckets: 'a' (97) adds 7+1940+24+6 = 1977 and 'b' (98) adds
// 7+1960+24+6 = 1997. The total is 3974, and 3974 % 7 gives bucket 5.
int password_cache_key(int buckets, const char *user)
{
    uint32_t total = 0;

    if (buckets < 1 || user == nullptr || user[0] == '\0')
        return 0;
    for (const char *p = user; *p != '\0'; p++) {
        // Bytes above 127 become negative here. The casts below wrap them into the unsigned 32-bit
        // total, and the final modulo keeps the key in 0 to buckets-1.
        int c = (signed char)*p;
        total += (uint32_t)password_cachesize + (uint32_t)(20 * c)
                 + (uint32_t)(c >> 2) + (uint32_t)(c >> 4);
    }
    return (int)(total % (uint32_t)buckets);
}

// The chain head of the user's bucket; null for a table of 0 buckets.
static PASSWORD_CACHE_ENTRY **password_cache_chain(PASSWORD_CACHE_TABLE *table,
                                                   const char *user)
{
    if (table == nullptr)
        FATAL_ASSERT();
    if (table->buckets == 0)
        return nullptr;
    return &table->bucket[password_cache_key(table->buckets, user)];
}

// Whether the entry holds exactly this user name and, when password is not
// null, exactly this password. A name in other letter case is another user
// to the back end, so it never answers for the verified spelling.
static bool password_cache_matches(const PASSWORD_CACHE_ENTRY *entry,
                                   const char *user, const char *password)
{
    if (entry->user == nullptr || entry->password == nullptr)
        FATAL_ASSERT();
    if (strcmp(entry->user, user) != 0)
        return false;
    return password == nullptr || strcmp(entry->password, password) == 0;
}

// The link that points at the first matching entry of the user's bucket, or
// null when none matches.
static PASSWORD_CACHE_ENTRY **password_cache_find(PASSWORD_CACHE_TABLE *table,
                                                  const char *user,
                                                  const char *password)
{
    PASSWORD_CACHE_ENTRY **link = password_cache_chain(table, user);

    if (link == nullptr)
        return nullptr;
    // Walking by the link, not the entry, lets purge unlink the match without tracking the entry
    // before it.
    for (; *link != nullptr; link = &(*link)->next) {
        if (password_cache_matches(*link, user, password))
            return link;
    }
    return nullptr;
}

PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table,
                                            const char *user,
                                            const char *password)
{
    // Null texts are refused here, before any hashing or strcmp sees them.
    if (table == nullptr)
        FATAL_ASSERT();
    if (user == nullptr || password == nullptr)
        return nullptr;
    PASSWORD_CACHE_ENTRY **link = password_cache_find(table, user, password);
    return link != nullptr ? *link : nullptr;
}

// The entry found is the earliest stored one still held for the user, because stores append and a
// restore moves its pair to the chain's end.
PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table,
                                            const char *user)
{
    if (table == nullptr)
        FATAL_ASSERT();
    if (user == nullptr)
        return nullptr;
    PASSWORD_CACHE_ENTRY **link = password_cache_find(table, user, nullptr);
    return link != nullptr ? *link : nullptr;
}

static void password_cache_entry_free(PASSWORD_CACHE_ENTRY *entry)
{
    free(entry->user);
    free(entry->password);
    free(entry);
}

// A new entry holding copies of both texts; a refused allocation is a fatal
// stop.
static PASSWORD_CACHE_ENTRY *password_cache_entry_new(const char *user,
                                                      const char *password,
                                                      int result)
{
    PASSWORD_CACHE_ENTRY *entry;

    // The stamp set here is overwritten by update_password_cache with the time it read before
    // taking the lock.
    entry = (PASSWORD_CACHE_ENTRY *)xmalloc(sizeof(PASSWORD_CACHE_ENTRY));
    if (entry == nullptr)
        FATAL_ALLOC(sizeof(PASSWORD_CACHE_ENTRY));
    entry->user = xstrdup(user);
    if (entry->user == nullptr)
        FATAL_ALLOC(strlen(user) + 1);
    entry->password = xstrdup(password);
    if (entry->password == nullptr)
        FATAL_ALLOC(strlen(password) + 1);
    entry->result = result;
    entry->time = password_cache_clock.load()();
    entry->next = nullptr;
    return entry;
}

PASSWORD_CACHE_ENTRY *password_cache_insert(PASSWORD_CACHE_TABLE *table,
                                            const char *user,
                                            const char *password, int result)
{
    if (table == nullptr)
        FATAL_ASSERT();
    if (user == nullptr || password == nullptr)
        return nullptr;
    PASSWORD_CACHE_ENTRY **link = password_cache_chain(table, user);
    if (link == nullptr)
        return nullptr;

    // Appending at the tail keeps each chain in store order, which the one-argument search relies
    // on for its answer.
    while (*link != nullptr)
        link = &(*link)->next;
    *link = password_cache_entry_new(user, password, result);
    return *link;
}

void password_cache_purge(PASSWORD_CACHE_TABLE *table, const char *user,
                          const char *password)
{
    if (table == nullptr)
        FATAL_ASSERT();
    if (user == nullptr || password == nullptr)
        return;
    // Only the first match is removed. That is enough because every store through
    // update_password_cache purges first, so a pair is held at most once.
    PASSWORD_CACHE_ENTRY **link = password_cache_find(table, user, password);
    if (link == nullptr)
        return;

    PASSWORD_CACHE_ENTRY *entry = *link;
    *link = entry->next;
    password_cache_entry_free(entry);
}

int password_cache_expire(PASSWORD_CACHE_TABLE *table, unsigned max_age)
{
    // The time is read once, so every entry is judged against the same instant. With max_age 300
    // and now 1000, an entry stamped 700 (age 300) goes, while one stamped 701 stays. With max_age
    // 0, every entry not stamped after now goes.
    time_t now = password_cache_clock.load()();
    int removed = 0;

    if (table == nullptr)
        FATAL_ASSERT();
    // A table of 0 buckets has no array, and this loop never touches it.
    for (int i = 0; i < table->buckets; i++) {
        PASSWORD_CACHE_ENTRY **link = &table->bucket[i];
        while (*link != nullptr) {
            PASSWORD_CACHE_ENTRY *entry = *link;
            if (entry->user == nullptr || entry->password == nullptr)
                FATAL_ASSERT();
            if (now - entry->time < (time_t)max_age) {
                link = &entry->next;
                continue;
            }
            *link = entry->next;
            password_cache_entry_free(entry);
            removed++;
        }
    }
    return removed;
}

// The process's table, or null before config() made it.
static PASSWORD_CACHE_TABLE *password_cache_table(void)
{
    // The global block may not exist yet, so callers treat null as "no cache" or stop.
    return global != nullptr ? global->password_cache : nullptr;
}

int check_password_cache(const char *user, const char *password)
{
    PASSWORD_CACHE_TABLE *table = password_cache_table();
    int result = PASSWORD_CACHE_NONE;

    if (table == nullptr)
        return PASSWORD_CACHE_NONE;
    // The read lock lets many workers look up at once. The result is copied out before unlocking,
    // because a writer may free the entry afterwards.
    pthread_rwlock_rdlock(&global->password_cache_lock);
    PASSWORD_CACHE_ENTRY *entry = password_cache_search(table, user, password);
    if (entry != nullptr)
        result = entry->result;
    pthread_rwlock_unlock(&global->password_cache_lock);
    return result;
}

int check_password_cache(const char *user)
{
    PASSWORD_CACHE_TABLE *table = password_cache_table();
    int result = PASSWORD_CACHE_NONE;

    if (table == nullptr)
        return PASSWORD_CACHE_NONE;
    pthread_rwlock_rdlock(&global->password_cache_lock);
    PASSWORD_CACHE_ENTRY *entry = password_cache_search(table, user);
    if (entry != nullptr)
        result = entry->result;
    pthread_rwlock_unlock(&global->password_cache_lock);
    return result;
}

void update_password_cache(const char *user, const char *password, int result)
{
    PASSWORD_CACHE_TABLE *table = password_cache_table();
    // The time is taken before waiting for the write lock, so the stamp marks when the caller
    // asked, not when the lock was granted.
    time_t now = password_cache_clock.load()();

    if (table == nullptr)
        FATAL_ASSERT();
    pthread_rwlock_wrlock(&global->password_cache_lock);
    // Purging before inserting keeps the pair unique and moves it to the end of its chain. With 0
    // buckets both calls do nothing.
    password_cache_purge(table, user, password);
    PASSWORD_CACHE_ENTRY *entry = password_cache_insert(table, user, password, result);
    if (entry != nullptr)
        entry->time = now;
    pthread_rwlock_unlock(&global->password_cache_lock);
}

void password_cache_clean(void *argument)
{
    PASSWORD_CACHE_TABLE *table = password_cache_table();

    (void) argument;
    if (table == nullptr)
        FATAL_ASSERT();
    // A negative age from -P drops everything, like an age of 0.
    unsigned max_age = password_cachexpire > 0 ? (unsigned)password_cachexpire : 0;
    // The write lock keeps every lookup out while entries are freed.
    pthread_rwlock_wrlock(&global->password_cache_lock);
    password_cache_expire(table, max_age);
    pthread_rwlock_unlock(&global->password_cache_lock);
}
