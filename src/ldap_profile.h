// LDAP directories: the "ldap" section, the pool of bound directory
// handles, password checks by binding as the user's DN, the directory-name
// (DN) cache with its look-ups and prefill, the cache dump and its copy
// from another proxy, and the "/ldap" and "/password" pages.
//
// Owners:
//  - LdapSection is made once by system construction (the 11th built-in
//    section) and stored in ldap_section; never freed while serving. Its
//    items change only in update(), under the section's write lock. The key
//    buffer is guarded by ldap_lock, dn_refresh_time by documentlock.
//  - The pool (ldappool) is made by hook 0 and never freed. A handle is
//    owned by exactly one party: the pool while listed, else the thread
//    that took it (Find removes it), which adds it back or unbinds it.
//  - The DN cache table lives in global->dn_cache (made by system
//    construction, never freed) under global->dn_cache_lock.
//
// Lock order: the timer mutex, then the section's lock, then the pool
// mutex or ldap_lock (never both). documentlock is never taken while the
// section lock is held. The DN cache lock is taken alone; no directory
// exchange runs under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <pthread.h>
#include <string>
#include <vector>

#include "section.h"

struct CONNECTION_T;
class Filebuf;
class CGIMap;
struct ldap;
typedef struct ldap LDAP;

// Kinds of pooled handles: last bound as an authenticating user, or bound
// with the item's own credentials (fit for searches).
#define LDAP_HANDLE_USER 0
#define LDAP_HANDLE_SEARCH 2

// Caller buffers of the texts get_ld and the pool hand out, and of the key.
#define LDAP_TEXT_SIZE 512
#define LDAP_KEY_SIZE 512
// Caller buffers of a DN and a groups text of the DN cache.
#define DN_CACHE_TEXT_SIZE 2048
// Longest DN or groups text kept from the directory.
#define DN_CACHE_TEXT_MAX 2046
// Longest group value kept, and longest search filter.
#define LDAP_GROUP_VALUE_MAX 254
#define LDAP_FILTER_MAX 510
// Longest stored bind password once decrypted.
#define LDAP_PASSWORD_MAX 510
// The proxy host field is compared over this many characters.
#define LDAP_PROXYHOST_MAX 126
// Cuts of a dump line's fields.
#define LDAP_DUMP_USER_MAX 126
#define LDAP_DUMP_TEXT_MAX 510
// The DN of a user the directory does not know. The DN cache remembers such
// a user with this DN until the next directory refresh that gets an answer;
// the dump and the listing leave those entries out.
#define LDAP_NOT_FOUND "NOT-FOUND"
// set_connection_dn: LDAP is on but the directory could not be asked about
// the user (no connection, a search error), so nobody knows whether the
// user is the directory's.
#define LDAP_DN_UNANSWERED (-2)
// Shortest client-side bound of a directory call, in seconds.
#define LDAP_CALL_TIMEOUT_MIN 10

// Item field positions of subsection 0.
enum {
    LDAP_F_ENABLED = 0, LDAP_F_PROXYHOST = 2, LDAP_F_SERVER = 3, LDAP_F_PORT = 4,
    LDAP_F_CONNECTION = 5, LDAP_F_METHOD = 6, LDAP_F_SIZELIMIT = 7, LDAP_F_BINDDN = 9,
    LDAP_F_PASSWORD = 10, LDAP_F_BASEDN = 11, LDAP_F_USERATTR = 12, LDAP_F_GROUPATTR = 13,
};

// One directory server (or sync source): a copy of an item's fields.
struct LdapAuth {
    int enabled = 1;
    std::string proxyhost;
    std::string server;
    int port = 389;
    int connection = 0;        // 0 plain, 1 "SSL" (opened the same way), else unusable
    int ldapmethod = 0;        // 0-2 bind with binddn; non-zero: also a sync source
    int sizelimit = 1024;
    std::string binddn;        // also the login user of a sync source
    std::string password;      // stored, encrypted with the key
    std::string basedn;
    std::string userattr;
    std::string groupattr;
};

// One pooled handle. Owned by the pool; the handle is unbound when the
// entry is dropped.
struct ldappool_t {
    LDAP *ld;
    time_t added;
    std::string basedn;
    std::string userattr;
    std::string groupattr;
    int kind;                  // LDAP_HANDLE_USER or LDAP_HANDLE_SEARCH
};

// The bounded pool of bound handles, oldest first. Capacity MAXTHREADS/20;
// 0 keeps nothing. The mutex guards the list and is never held during a
// directory exchange (unbinding a dropped handle happens under it).
class LdapPool {
public:
    LdapPool();
    ~LdapPool();
    LdapPool(const LdapPool &) = delete;
    LdapPool &operator=(const LdapPool &) = delete;

    // Takes ownership of ld; drops the oldest entry first when full.
    void Add(LDAP *ld, const char *basedn, const char *userattr, const char *groupattr, int kind);
    // Removes and returns the oldest handle of a kind >= kind (its texts
    // copied into the LDAP_TEXT_SIZE outputs), or null.
    LDAP *Find(char *basedn, char *userattr, char *groupattr, int kind);
    void Clean();
    // Drops entries pooled CLIENT_POOL_TIMEOUT seconds or more, and those
    // past the capacity. The caller holds the mutex.
    void CleanUnlocked();
    // Entries now listed (takes the mutex).
    size_t Size();
    // The kinds of the listed entries, oldest first (takes the mutex).
    std::vector<int> Kinds();

    pthread_mutex_t mutex;
    std::list<ldappool_t *> entries;   // guarded by mutex
};

// The pool; null until hook 0 ran.
extern LdapPool *ldappool;
// Guards every LdapSection's key buffer.
extern pthread_rwlock_t ldap_lock;
// The clock of the pool's clean-up and of the refresh timer: time(). Tests
// replace it.
extern time_t (*ldap_clock)(time_t *);
// The key file; empty: the configuration file's path with ".key". A test
// seam and a place for tools; written before the section's first update().
extern char ldap_keyfile[4096];

class LdapSection : public Section {
public:
    // Builds "ldap", stamps dn_refresh_time and registers ldap_configure
    // under HOOK_CONFIGURE.
    LdapSection();
    ~LdapSection() override = default;
    // Refills the key buffer and the item list. Write lock held.
    void update() override;

    // The enable option, under the read lock.
    bool is_ldap_enabled();
    // A bound handle with its item's texts (LDAP_TEXT_SIZE outputs), from
    // the pool or opened from the first usable item; null when none. The
    // caller owns it.
    LDAP *get_ld(char *basedn, char *userattr, char *groupattr, int kind);
    // One simple bind; the library's result code.
    int do_auth_ldap(LDAP *ld, void *spare, const char *dn, const char *password, int method);
    // 0 the password is right, -1 refused by the directory, 1 any failure.
    int do_auth_ldap(const char *dn, const char *password, CONNECTION_T *connection);
    // Copies the key into out (LDAP_KEY_SIZE); its length, 0 for none.
    int get_our_key(char *out);
    // Refills the key buffer from the key file.
    void set_our_key();
    // Searches the directory for one user and caches what it finds, an
    // unknown user as LDAP_NOT_FOUND: 0 with the DN (LDAP_NOT_FOUND for an
    // unknown user) and groups in the outputs (DN_CACHE_TEXT_SIZE), -1 when
    // no answer could be had (nothing cached).
    int re_check_dn_cache(const char *name, char *dn, char *groups);
    // The directory refresh: 1 after a cache sync from another proxy. A
    // refresh that got an answer (a sync or a prefill) forgets the unknown
    // users, so that each is searched again once.
    int ldap_init_routine();
    // Copies another proxy's dump: 1 when it answered 200, else -1.
    int ldap_sync();
    // Appends the DN cache dump.
    void interface_page_sendldap(Filebuf *out);

    // Guarded by documentlock after start-up.
    time_t dn_refresh_time;

private:
    // The decrypted password of a stored one, into out (LDAP_TEXT_SIZE):
    // 0, or -1 after the security line.
    int password_extract(const std::string &stored, char *out);
    LDAP *item_open(const LdapAuth &item, const char *password);

    std::vector<LdapAuth> items;       // guarded by the section lock
    int *enabled;                      // option 0, guarded by the section lock
    char key[LDAP_KEY_SIZE];           // guarded by ldap_lock
};

extern LdapSection *ldap_section;

// The enable option; 0 while ldap_section is null.
int ldap_enabled(void);

// Client-side bound of a directory call, in seconds.
int ldap_call_timeout(void);

// Decrypts a stored bind password with key into out (LDAP_TEXT_SIZE): 0,
// or -1 when it cannot be decrypted (empty key or text, a text that the
// cipher cannot have made, a plain text over LDAP_PASSWORD_MAX).
int ldap_password_decrypt(const char *key, const char *stored, char *out);

// Escapes a filter value (RFC 4515): * ( ) \ and NUL become \2a \28 \29 \5c
// \00. Returns the escaped text.
std::string ldap_filter_escape(const char *value);

// Hook 0 callback: makes the pool, then runs the refresh when LDAP is on.
int ldap_configure(void *first, void *second);
// Timer callback (every 10 s): cleans the pool and runs the refresh when
// it is due.
void ldap_configure(void *argument);

// Refills the connection's dn and dirlist for the user from the DN cache
// (searching the directory for an uncached user): the number of dirlist
// entries (1 for a user the directory does not know); -1 when LDAP is off or
// the name is empty; LDAP_DN_UNANSWERED when the directory gave no answer.
int set_connection_dn(const char *user, CONNECTION_T *connection);

// Verifies a login by binding as the connection's DN: 0 accepted, -1 the
// directory refused the credentials, 1 any other failure (also LDAP off).
int auth_ldap(const char *user, const char *password, CONNECTION_T *connection);

// The prefill: one search for every person, each stored in the DN cache.
// 0, or 1 when nothing could be searched.
int getdnfor_authentication(LDAP *ld, void *spare1, void *spare2, const char *userattr,
                            const char *groupattr, const char *basedn);

// ---------------------------------------------------------------------------
// The DN cache

// One user's answer, chained per bucket; owned by the table.
struct DN_CACHE_ENTRY {
    DN_CACHE_ENTRY *next;
    time_t added;
    char *name;
    char *dn;
    char *groups;              // names joined with ","; may be empty
};

// User name (compared ignoring case) -> DN and groups. A name appears at
// most once. Never rehashed. A user the directory does not know has the DN
// LDAP_NOT_FOUND and empty groups.
struct DN_CACHE_TABLE {
    uint32_t size;             // bucket count
    DN_CACHE_ENTRY **buckets;
};

// A table of buckets empty buckets; a refused allocation is a fatal stop.
DN_CACHE_TABLE *dn_cache_create(uint32_t buckets);
// Frees every entry and the table (tools and tests; the daemon never does).
void dn_cache_free(DN_CACHE_TABLE *table);
uint32_t dn_cache_key(uint32_t buckets, const char *name);
// The next three take no lock.
DN_CACHE_ENTRY *dn_cache_search(DN_CACHE_TABLE *table, const char *name);
DN_CACHE_ENTRY *dn_cache_insert(DN_CACHE_TABLE *table, const char *name, const char *dn,
                                const char *groups);
void dn_cache_purge(DN_CACHE_TABLE *table, const char *name);
// Purge and insert under the write lock of lock.
void dn_cache_update(DN_CACHE_TABLE *table, pthread_rwlock_t *lock, const char *name,
                     const char *dn, const char *groups);
// dn_cache_update on global's table.
void update_dn_cache(const char *name, const char *dn, const char *groups);
// Whether the entry remembers a user the directory does not know.
bool dn_cache_entry_unknown(const DN_CACHE_ENTRY *entry);
// Under the write lock of lock, removes every entry of a user the directory
// does not know; returns how many went.
int dn_cache_forget_unknown(DN_CACHE_TABLE *table, pthread_rwlock_t *lock);
// 0 with the cached (or searched) DN and groups in the DN_CACHE_TEXT_SIZE
// outputs, or -1.
int check_dn_cache(const char *name, char *dn, char *groups);
// Applies a dump (length bytes; the text ends at a NUL) to table: each line
// of two or three TAB-separated fields is stored. Returns the lines stored.
int ldap_dump_apply(DN_CACHE_TABLE *table, pthread_rwlock_t *lock, const char *body,
                    size_t length);

// ---------------------------------------------------------------------------
// Pages (the page-function contract of the web interface)

void interface_page_ldap(Filebuf *page, CGIMap &args, CONNECTION_T *connection);
void interface_page_password(Filebuf *page, CGIMap &args, CONNECTION_T *connection);
