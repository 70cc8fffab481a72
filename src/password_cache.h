// The password cache: the results of recent Basic logins that PAM or the
// directory verified, so that a client sending the same user name and
// password with every request reaches the slow back end about once per
// cache age, and a refused pair is refused at once.
//
// A chained hash table of user/password pairs. The user name selects the
// bucket; the user name and the password are both compared byte for byte,
// so a pair never answers for a name or a password that differs from the
// verified one, not even in letter case. A pair is stored at most once:
// every store removes the pair's entry first. Entries are appended, so a
// chain is in the order of storing. The table owns its entries and their
// texts.
//
// One table exists for the process: config() makes it with
// password_cache_create(password_cachesize) into global->password_cache
// before any worker runs, and it is never freed. global->password_cache_lock
// guards it: the table operations below take no lock of their own (the
// caller holds it); check_password_cache, update_password_cache and
// password_cache_clean take it themselves. Nothing else is locked while that
// lock is held.
//
// A table of 0 buckets (-P 0:N) holds nothing: lookups answer none and
// stores do nothing. There is never a modulo by 0.
#pragma once

#include <atomic>
#include <ctime>

// Results of a stored pair.
#define PASSWORD_CACHE_NONE 0       // the pair is not stored
#define PASSWORD_CACHE_ACCEPTED 1
#define PASSWORD_CACHE_REFUSED 2

// One stored pair; owned by its table.
struct PASSWORD_CACHE_ENTRY {
    PASSWORD_CACHE_ENTRY *next;     // next entry of the same bucket
    time_t time;                    // when stored (password_cache_clock)
    char *user;                     // own copy, never null
    char *password;                 // own copy, never null
    int result;                     // PASSWORD_CACHE_ACCEPTED or _REFUSED
};

struct PASSWORD_CACHE_TABLE {
    int buckets;                    // fixed at creation; 0: holds nothing
    PASSWORD_CACHE_ENTRY **bucket;  // chain heads; null when buckets is 0
};

// The clock of stores and of expiry: time(). Tests replace it.
extern std::atomic<time_t (*)(void)> password_cache_clock;

// A table of that many empty buckets (a count below 1 gives the table of 0
// buckets). A refused allocation is a fatal stop.
PASSWORD_CACHE_TABLE *password_cache_create(int buckets);

// The bucket of a user name: 0 for the empty name; otherwise, per byte c
// taken as a signed char, password_cachesize + 20c + (c>>2) + (c>>4) summed
// in a wrapping 32-bit total, modulo buckets. 0 when buckets is below 1.
int password_cache_key(int buckets, const char *user);

// The first entry of the user's bucket with exactly that user name and
// password; null when none, or when a text is null.
PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table,
                                            const char *user,
                                            const char *password);
// The first entry of the user's bucket with exactly that user name.
PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table,
                                            const char *user);

// Appends the pair with its result, stamped with the current time, at the
// end of the user's bucket; returns it. Null, storing nothing, when a text
// is null or the table has 0 buckets. The caller removed the pair first.
PASSWORD_CACHE_ENTRY *password_cache_insert(PASSWORD_CACHE_TABLE *table,
                                            const char *user,
                                            const char *password, int result);

// Removes and frees the pair's first entry (both texts exact); nothing when
// there is none or a text is null.
void password_cache_purge(PASSWORD_CACHE_TABLE *table, const char *user,
                          const char *password);

// Removes and frees every entry at least max_age seconds old; the others
// stay in their order. Returns how many went.
int password_cache_expire(PASSWORD_CACHE_TABLE *table, unsigned max_age);

// Under the read lock: the pair's result, or PASSWORD_CACHE_NONE when it is
// not stored or there is no table. Lookups never look at an entry's age.
int check_password_cache(const char *user, const char *password);
// Under the read lock: the result of the first entry for the user name, or
// PASSWORD_CACHE_NONE.
int check_password_cache(const char *user);

// Takes the time, then under the write lock replaces the pair's entry by
// one with this result, stamped with that time. The table must exist.
void update_password_cache(const char *user, const char *password, int result);

// Timer callback (every password_cachexpire seconds): under the write lock
// drops the entries at least password_cachexpire seconds old.
void password_cache_clean(void *argument);
