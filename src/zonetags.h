// The category add-on: every requested site's 32 category scores, asked of
// an outside category service by DNS MX look-ups, kept in a site cache for
// the life of the process and in a cache file across restarts; the rules
// that add and remove profiles by those scores; the cache thread that loads
// the hints directory and the host feed and writes the cache file; and the
// "/zonetag" page.
//
// ZONETAGS_Section is made once by system construction as the 12th built-in
// section and stored in zonetags_section; never freed while the process
// runs. Two locks, never held together by this component:
//  - the section lock guards the options and the rule list;
//  - zt_cache_lock (reader/writer) guards the site cache: readers search and
//    dump, writers add, load, purge and create.
// The DNS query runs with no lock held. The cache file is written by one
// dump at a time (dump_lock), whoever asks: the cache thread, the shutdown
// sequence or the hang-up clean-up.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <list>
#include <string>

#include "connection.h"
#include "section.h"
#include "stringlist.h"

class Filebuf;
class CGIMap;

// The category service's DNS zone, a build setting (TALLOWFEN_ZONETAGS_ZONE).
#ifndef ZONETAGS_ZONE
#define ZONETAGS_ZONE "zonetags.test"
#endif

// Option positions.
enum {
    ZONETAGS_OPTION_ENABLED = 0,  // 0 = off
    ZONETAGS_OPTION_HINTS = 1,    // hints directory
};

#define ZT_CACHE_BUCKETS     8111   // buckets of the site cache
#define ZT_CATEGORY_NAMES    31     // named categories; index 31 has none
#define ZT_SITE_MAX          1024   // longest site a record line carries
#define ZT_QUERY_MAX         1023   // longest query name
#define ZT_ANSWER_MAX        1024   // bytes of a DNS answer that are read
#define ZT_FILE_LINE_MAX     2047   // characters read of a file line at once
#define ZT_FEED_LINE_MAX     4095   // characters read of a feed line at once
#define ZT_FEED_HOST_MAX     1023   // longest host taken from a feed line
#define ZT_HINTS_MAX         510    // longest usable hints directory
#define ZT_PATH_MAX          511    // longest path built from it
#define ZT_CACHE_FILE        "zonetags.cache"
#define ZT_CACHE_FILE_NEW    "zonetags.cache.new"
#define ZT_PRIVATE_SUFFIX    ".zonetags"
#define ZT_POLL_SECONDS      10     // cache thread: waiting for the add-on
#define ZT_DUMP_SECONDS      60     // cache thread: between dumps
#define ZT_MX_TYPE           15

// A record line: "\n", the site, a tab and 32 numbers of at most 11
// characters joined by commas, and the terminating zero.
#define ZT_RECORD_LINE_MAX   (1 + ZT_SITE_MAX + 1 + CATEGORY_SCORES * 12 + 1)

// Score index by category name (exact spelling); category_map[i] is the
// name of index i. Read-only.
extern const char *const category_map[ZT_CATEGORY_NAMES];
// The index of an exactly spelled category name, or -1.
int category_index(const char *name);

// One site of the cache. Made by an addition or the loader under the write
// lock; unlinked and freed only by a purge, under the write lock.
struct ZT_SITE {
    ZT_SITE *next;                 // next record of the bucket chain
    char *site;                    // owned; spelled as first asked
    int scores[CATEGORY_SCORES];
};

// The site cache: buckets of chains, appended at their ends.
struct ZT_CACHE_TABLE {
    int size;                      // bucket count
    ZT_SITE **buckets;             // owned, size entries
    int added;                     // records added since start; never lowered
    int new_records;               // records added since the last dump
};

// The bucket of a site: 0 for "", otherwise a case-blind sum of its
// characters modulo size.
unsigned zt_cache_key(int size, const char *site);

// Fills scores from an MX answer of length bytes (at most ZT_ANSWER_MAX are
// read): every MX record, in any section, whose exchange is a category name
// sets that category's score to its preference. Returns how many records
// did; every read stays inside the answer, and the first check that fails
// ends the walk with the count so far (0 when the question section does not
// fit).
int parse_mx(const unsigned char *answer, int length, int *scores);

// Queries the MX records of name and fills scores (parse_mx); 0 on any
// failure. length is not read.
int getmx(int *scores, const char *name, int length);

// A record line of the category files: "%1024s", blanks, then 32 numbers
// joined by commas, each in int range. 1 and site and scores filled when
// the line has all 33 fields; 0 for any other line. site holds
// ZT_SITE_MAX + 1 bytes.
int zt_record_parse(const char *line, char *site, int *scores);

// The host of a feed line into host (ZT_FEED_HOST_MAX + 1 bytes): the
// line up to its first CR or LF, at most ZT_FEED_HOST_MAX characters.
void zt_feed_host(const char *line, char *host);

// One rule of the section, built by update() from an item of subsection 0
// by field position; owned by the rule list, read under the read lock.
struct ZONETAGS {
    explicit ZONETAGS(const Item &item);

    int enabled;
    std::string comment;
    int log;                 // 1: log additions, removals, malformed parts
    StringList groups;
    StringList profiles;
    StringList categories;
    std::string range;       // "lower-upper" or one number
    StringList add;
    StringList remove;
};

// Reads a score range: split at its last "-", each side read like atoi
// (blanks, a sign, digits; nothing gives 0; beyond int range clamped);
// without "-" both bounds are the whole text's number.
void zt_range_parse(const std::string &range, int *lower, int *upper);

class ZONETAGS_Section : public Section {
public:
    ZONETAGS_Section();
    ~ZONETAGS_Section() override;
    void update() override;

    // True when option 0 is not 0 (read under the section read lock).
    bool is_enabled();

    // Site cache.
    int cache_init();
    int zt_cache_create(int size);
    // The site's scores: from the cache, or asked of the service and then
    // cached. 1 with scores filled, 0 when the site has none.
    int zt_cache_search(const char *site, int *scores);
    // Appends a record (the loader).
    void update_zt_cache(const char *site, const int *scores);
    // Removes the site's first record; nothing without a table.
    void zt_cache_purge(ZT_CACHE_TABLE *table, const char *site);
    // Copies the request host's scores into the connection: 1, or 0 and the
    // connection untouched.
    int store_zonetags(CONNECTION_T *connection);

    // Files of the hints directory.
    void zonetag_filetocache_insert();
    void zonetag_dnstofile_insert();

    // Applies the rules of the pass (0: only rules without groups and
    // profiles; 1: rules whose lists match) to the connection's profiles.
    int check_profiles(CONNECTION_T *connection, int pass);

    std::list<ZONETAGS> rules;     // guarded by the section lock
    Field &option_enabled;         // options[0]
    Field &option_hints;           // options[1]

    ZT_CACHE_TABLE *zt_cache;      // owned; null when creation failed
    pthread_rwlock_t zt_cache_lock;
    pthread_mutex_t dump_lock;     // one dump at a time

private:
    // 1 when the table holds a record of the site; caller holds a lock.
    int zt_cache_holds(const char *site);
    // Reads one category file into the cache; skip_known: lines of sites
    // already held are skipped (the cache file). The records added.
    int file_load(FILE *file, bool skip_known);
    // Writes every record into fd; 0 on a failed write.
    int dump_records(int fd);
};

extern ZONETAGS_Section *zonetags_section;

// The request road's two calls (always 0): when the add-on is on, the
// request has a host and is not for the web interface, fetch the host's
// scores while score 0 is -1, then apply the rules of pass 0 (first, right
// after the request header) or pass 1 (second, at the end of every
// profiles computation).
int zonetags_first(CONNECTION_T *connection);
int zonetags_second(CONNECTION_T *connection);

// True when the request is for the web interface. An origin-form request
// whose Host line names the interface becomes a proxy request.
bool isthis_interface_request(CONNECTION_T *connection);

// Reads the host feed file (ztfeed), looks every host up and deletes it.
void get_access_log_url();

// Body of the category cache thread (thread_create_internal, no argument).
// Never returns.
void *zonetags_cachedump(void *argument);

// The body of the "/zonetag" page: the form, or the scores of every domain
// of the "domain" argument (asked again when "refresh" is "yes").
void interface_page_zonetag(Filebuf *buffer, CGIMap &arguments, CONNECTION_T *connection);

// Test seams: the DNS query, the cache thread's sleep, and the dump's
// write and rename. Set by tests only, before the calls they serve.
struct zonetags_seams_t {
    int (*query)(const char *name, unsigned char *answer, int length);
    unsigned (*sleep)(unsigned seconds);
    ssize_t (*write)(int fd, const void *bytes, size_t count);
    int (*rename)(const char *from, const char *to);
};
extern zonetags_seams_t zonetags_seams;
