// Stats: a set of named counter groups, shared by reference count.
//
// One set lives in `global` (count 1, never released; filled by
// globalstats_init) and one per access rule (userstats_init), shared by the
// rule and by every connection whose request matched it. A connection drops
// its reference in connection_free under atomlock: the last reference
// clears the groups and destroys the set.
//
// The list of groups has no lock: groups are added only while a set is being
// built, before any other thread can reach it. Afterwards only counters
// change, each group under its own mutex (StatGroup::mutex), which guards
// the group's counter list, its total, its last update time and every
// counter's value and update time. No group operation takes a second
// group's mutex. Lock order: a group mutex, then global's mutex (the
// "system" probes), never the reverse.
//
// Counting runs on every request from every worker, so a group's critical
// section holds only the look-up and the arithmetic: a counter is found
// through the group's index by the hash of its name, computed before the
// mutex is taken (constant time, whatever the number of counters), the
// time of day is read before the mutex is taken too, nothing is
// formatted or logged under it, and the only allocations under it are those
// of an addition, the new counter and its index entry (a pruned counter is
// freed after the mutex is released, and its index entry goes to the new
// name). The page copies a group into space sized beforehand and formats it
// after the release.
#pragma once

#include <cstdint>
#include <list>
#include <pthread.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>
#include <sys/time.h>

#include "atom.h"

struct CONNECTION_T;
struct stat_row_t;
class Filebuf;

// The hash of a counter's name in its group's index.
size_t stats_hash(std::string_view name);

// Counter flags. The kind of a counter is its flags without STAT_CALLBACK,
// exactly one of STAT_COUNT, STAT_SIZE and STAT_STRING.
enum : uint32_t {
    STAT_COUNT = 0x1,      // a count, shown in decimal
    STAT_SIZE = 0x2,       // a byte count, shown by filesize()
    STAT_STRING = 0x4,     // a text that the callback returns
    STAT_CALLBACK = 0x8,   // the callback supplies the number or the text
};

// Prune modes of a limited group.
enum {
    STAT_PRUNE_OLDEST = 0,     // drop the least recently updated counter
    STAT_PRUNE_SMALLEST = 1,   // drop the counter with the smallest value
};

// Limit of the groups whose counters follow the traffic ("hosts", "mimes",
// "users", "ip addresses"): they hold at most STAT_LIMIT - 1 counters.
extern int STAT_LIMIT;

// A text callback returns new memory (the caller frees it). A number
// callback returns 64 bits: the memory probes pass 4 GiB on this build.
typedef char *(*stat_text_t)(void);
typedef uint64_t (*stat_number_t)(void);

// The seven numbers of /proc/self/statm in file order, 64 bits each.
struct statm_t {
    uint64_t size;
    uint64_t resident;
    uint64_t share;
    uint64_t text;
    uint64_t lib;
    uint64_t data;
    uint64_t dirty;
};

class StatCounter {
public:
    StatCounter(std::string_view name, uint32_t flags, const struct timeval &now);

    // The display text in new memory (the caller frees it); null for a
    // STAT_STRING counter without callback. A kind other than count, size
    // or text is a fatal stop.
    char *Get() const;

    uint32_t flags;
    std::string name;
    struct timeval update;          // set by every increment and decrement
    stat_text_t text_callback = nullptr;     // STAT_STRING | STAT_CALLBACK
    stat_number_t number_callback = nullptr; // STAT_COUNT/SIZE | STAT_CALLBACK
    uint32_t value = 0;             // wraps modulo 2^32
    size_t hash = 0;                // stats_hash(name), its key in the group's index
};

class StatGroup {
public:
    StatGroup(std::string_view name, int percent);
    ~StatGroup();

    StatGroup(const StatGroup &) = delete;
    StatGroup &operator=(const StatGroup &) = delete;

    StatGroup *Limit(uint32_t limit, int mode);
    bool Add(std::string_view name, uint32_t flags);
    bool Add(std::string_view name, stat_text_t callback, uint32_t flags);
    bool Add(std::string_view name, stat_number_t callback, uint32_t flags);
    uint32_t Increment(std::string_view name, uint32_t n = 1);
    uint32_t Decrement(std::string_view name, uint32_t n = 1);
    // Counts the counter once, adding it with these flags (pruning first,
    // as Add does) when absent, in one hold of the mutex; its new value.
    uint32_t Count(std::string_view name, uint32_t flags);

    // Appends the group's table to the page.
    void Display(Filebuf *page);

    int percent;                    // 1: rows show value and share of total
    uint32_t total = 0;             // follows every increment and decrement
    std::string name;
    uint32_t limit = 0;             // 0: no limit
    int mode = STAT_PRUNE_OLDEST;
    struct timeval update = {0, 0}; // of the counter that changed last
    std::list<StatCounter> counters;   // in the order they were added
    pthread_mutex_t mutex;

private:
    // The keys are hashes already: the index does not hash them again.
    struct hash_key {
        size_t operator()(size_t hash) const { return hash; }
    };
    // Every counter of the list under its hash (list nodes never move).
    // Guarded by mutex, changed only with the list: an entry per counter,
    // no other.
    using index_t = std::unordered_multimap<size_t, StatCounter *, hash_key>;
    index_t index;

    bool add_counter(std::string_view name, uint32_t flags, stat_text_t text,
                     stat_number_t number);
    uint32_t change(std::string_view name, uint32_t n, bool up);
    StatCounter *find(std::string_view name, size_t hash);
    StatCounter &append(std::string_view name, size_t hash, uint32_t flags,
                        const struct timeval &now, std::list<StatCounter> &victims);
    void prune(std::list<StatCounter> &victims, index_t::node_type &slot);
    uint32_t snapshot(std::vector<stat_row_t> &rows, std::string &names);
};

class Stats : public Atom {
public:
    Stats();
    ~Stats();

    // Appends an empty group unless one of that name exists; returns 0.
    int AddGroup(std::string_view group, int percent);
    void Limit(std::string_view group, uint32_t limit, int mode);
    // True when a counter was added; false for an absent group, a name that
    // exists, or a callback without its kind in flags.
    bool AddCounter(std::string_view group, std::string_view counter, uint32_t flags);
    bool AddCounter(std::string_view group, std::string_view counter, stat_text_t callback,
                    uint32_t flags);
    bool AddCounter(std::string_view group, std::string_view counter,
                    stat_number_t callback, uint32_t flags);
    // The counter's new value; 0 and no change when group or counter is
    // absent.
    uint32_t Increment(std::string_view group, std::string_view counter, uint32_t n = 1);
    uint32_t Decrement(std::string_view group, std::string_view counter, uint32_t n = 1);
    // StatGroup::Count in the group; 0 when the group is absent.
    uint32_t Count(std::string_view group, std::string_view counter, uint32_t flags);
    // Appends the HTML rows of every group; the caller provides the table.
    void Display(Filebuf *page);
    // Drops every group (before the set is destroyed).
    void Clear();

    StatGroup *group_find(std::string_view group);

    std::list<StatGroup *> groups;   // owned; fixed once the set is published

private:
    // The groups by name, for the look-ups: apart from the groups
    // themselves, so that reading a name never shares a cache line with a
    // group's mutex and totals, which other threads write. Follows groups.
    // A set has at most a dozen groups, of names of different lengths
    // mostly: the walk costs less than hashing the name would.
    std::vector<std::pair<std::string, StatGroup *>> names;
};

// Fills the global set (global->stats, which must exist). Called once by
// system construction after the plug-ins are loaded.
void globalstats_init(void);
// A new per-rule set, reference count 1.
Stats *userstats_init(void);

// The "system" probes: process memory in bytes from /proc/self/statm (0
// when it cannot be read), and page faults and CPU times of the ended
// workers' totals in global.
int statm_load(statm_t *statm);
uint64_t stat_size(void);
uint64_t stat_resident(void);
uint64_t stat_share(void);
uint64_t stat_minflt(void);
uint64_t stat_majflt(void);
char *stat_usertime(void);
char *stat_systime(void);

// Reads the first line of a small text file (a /proc file) into line,
// cut to size - 1 bytes. 1 on success; 0 when nothing could be read; -1
// when the file cannot be opened.
int stats_line_read(const char *path, char *line, int size);

// Reads the seven page counts of a statm file. 1 on success; 0 when the
// file cannot be opened (*step "open"), read ("read") or holds fewer than
// seven numbers ("parse").
int statm_read(const char *path, statm_t *pages, const char **step);

// Count one event in the global set and, when the connection holds one, in
// its per-rule set; statincr_ipaddresses counts in the global set only.
void statincr_hosts(CONNECTION_T *connection);
void statincr_cachehit(CONNECTION_T *connection);
void statincr_cachemiss(CONNECTION_T *connection);
void statdecr_cachehit(CONNECTION_T *connection);
void statincr_cacherefreshhit(CONNECTION_T *connection);
void statincr_cacherefreshmiss(CONNECTION_T *connection);
void statincr_httprequests(CONNECTION_T *connection);
void statincr_ftprequests(CONNECTION_T *connection);
void statincr_connectrequests(CONNECTION_T *connection);
void statincr_mimes(CONNECTION_T *connection);
void statincr_ipaddresses(CONNECTION_T *connection);

// Test seam: the clock of the update times, the statm file and the page
// size. stats_calls holds the system's; tests swap members and put
// stats_calls_default back. Not a run-time feature.
struct stats_calls_t {
    int (*time_call)(struct timeval *now, void *zone);
    const char *statm_path;
    long (*pagesize_call)(void);
};
extern stats_calls_t stats_calls;
extern const stats_calls_t stats_calls_default;
