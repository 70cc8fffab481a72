// The statistics sets: groups of named counters, their page, the "system"
// probes and the counting calls of the engine (see stats.h).
#include "stats.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "threads.h"
#include "timewin.h"

// Cap handed to every limited group by stats_limited(). prune() makes room once a group holds
// limit - 1 counters, so a group that has grown to the cap stays there. With 100: a group at 98
// appends to 99; the next new name at 99 removes one victim and appends, so it stays at 99.
int STAT_LIMIT = 100;

static long stats_pagesize(void)
{
    return sysconf(_SC_PAGESIZE);
}

// Every timestamp and memory probe goes through this table, so replacing a member changes the
// clock, the statm file or the page size for all of them; stats_calls_default holds the same three
// start values.
stats_calls_t stats_calls = { gettimeofday, "/proc/self/statm", stats_pagesize };
const stats_calls_t stats_calls_default = { gettimeofday, "/proc/self/statm", stats_pagesize };

static struct timeval stats_now(void)
{
    // Zeroed first because the time call's result is ignored: a failing call leaves {0, 0}, which
    // stats_earlier() treats as older than any real update.
    struct timeval now = {0, 0};

    stats_calls.time_call(&now, nullptr);
    return now;
}

// True when a was updated strictly before b.
static bool stats_earlier(const struct timeval &a, const struct timeval &b)
{
    // Equal times give false, so prune() keeps the earlier counter in list order when two updates
    // match.
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec;
    return a.tv_usec < b.tv_usec;
}

/* ------------------------------------------------------------ counters --- */

StatCounter::StatCounter(std::string_view name, uint32_t flags, const struct timeval &now)
    : flags(flags), name(name), update(now)
{
}

// The display text of a counter's fields (see StatCounter::Get).
static char *stats_text(uint32_t flags, uint32_t value, stat_text_t text_callback,
                        stat_number_t number_callback)
{
    uint64_t number = value;
    char text[32];

    // With STAT_CALLBACK, a string counter's text comes wholly from its callback (null without
    // one), while a number callback only replaces value before the usual formatting.
    if (flags & STAT_CALLBACK) {
        if (flags & STAT_STRING)
            return text_callback != nullptr ? text_callback() : nullptr;
        if (number_callback != nullptr)
            number = number_callback();
    }
    // The callback bit is masked off and the rest must be exactly one of STAT_COUNT, STAT_SIZE or
    // STAT_STRING; any other combination, such as both COUNT and SIZE, ends in fatal_assert.
    switch (flags & ~STAT_CALLBACK) {
    case STAT_COUNT:
        snprintf(text, sizeof(text), "%zu", static_cast<size_t>(number));
        return xstrdup(text);
    case STAT_SIZE:
        return filesize(number);
    case STAT_STRING:
        // A string counter without a callback yields null; Display() treats null text as fatal.
        return nullptr;
    }
    fatal_assert(__FILE__, __LINE__, "Get");
}

char *StatCounter::Get() const
{
    // Takes no lock and runs any callback on the calling thread.
    return stats_text(flags, value, text_callback, number_callback);
}

/* -------------------------------------------------------------- groups --- */

StatGroup::StatGroup(std::string_view name, int percent) : percent(percent), name(name)
{
    // This mutex guards counters, index, total, update, limit and mode; every member below that
    // touches them takes it or is called with it held.
    pthread_mutex_init(&mutex, nullptr);
}

StatGroup::~StatGroup()
{
    pthread_mutex_destroy(&mutex);
}

// Only stores the new limit and mode. Counters already present stay; prune() applies the values
// from the next append on. Returns this so calls can be chained.
StatGroup *StatGroup::Limit(uint32_t new_limit, int new_mode)
{
    pthread_mutex_lock(&mutex);
    limit = new_limit;
    mode = new_mode;
    pthread_mutex_unlock(&mutex);
    return this;
}

size_t stats_hash(std::string_view name)
{
    // Different names can share a hash, so find() still compares each candidate's name.
    return std::hash<std::string_view>{}(name);
}

// The counter of that name, byte for byte, among those under its hash
// (stats_hash(wanted)). The caller holds the mutex.
StatCounter *StatGroup::find(std::string_view wanted, size_t hash)
{
    auto [it, end] = index.equal_range(hash);

    for (; it != end; ++it) {
        if (it->second->name == wanted)
            return it->second;
    }
    return nullptr;
}

// Moves one victim into victims once the group holds limit - 1 counters:
// the smallest value or the oldest update, the earlier counter on a tie;
// its index entry goes into slot. The caller holds the mutex and frees the
// victim after releasing it.
void StatGroup::prune(std::list<StatCounter> &victims, index_t::node_type &slot)
{
    // A limit of 0 means no pruning. limit is unsigned, so a limit of 1 gives limit - 1 = 0 and
    // any non-empty group loses a counter before each append, holding one counter.
    if (limit == 0 || counters.empty() || counters.size() < limit - 1)
        return;

    auto victim = counters.begin();
    for (auto it = std::next(victim); it != counters.end(); ++it) {
        // Strict comparisons keep the first counter found among equals, so a tie goes to the one
        // nearest the list's front.
        bool better = mode == STAT_PRUNE_SMALLEST ? it->value < victim->value
                                                  : stats_earlier(it->update, victim->update);
        if (better)
            victim = it;
    }
    // Several counters may share the hash; the entry is picked by the counter's address, which is
    // unique.
    auto [it, end] = index.equal_range(victim->hash);
    while (it != end && it->second != &*victim)
        ++it;
    assert(it != end);
    // extract() keeps the node's allocation, so append() can reuse it without allocating under the
    // mutex.
    slot = index.extract(it);
    // splice() relinks the list node without copying, so the counter keeps its address until
    // victims is destroyed in the caller.
    victims.splice(victims.end(), counters, victim);
}

// Appends a new counter, pruning first, and enters it in the index: a
// pruned counter's entry is taken over, so that a full group allocates
// only the counter. The caller holds the mutex, has seen the name absent,
// and frees victims after releasing it.
StatCounter &StatGroup::append(std::string_view counter_name, size_t hash, uint32_t flags,
                               const struct timeval &now, std::list<StatCounter> &victims)
{
    index_t::node_type slot;

    prune(victims, slot);
    // std::list never moves existing elements on emplace_back, which the index's stored pointers
    // rely on.
    StatCounter &counter = counters.emplace_back(counter_name, flags, now);
    counter.hash = hash;
    if (slot.empty()) {
        index.emplace(hash, &counter);
    } else {
        // A reused node gets the new key and pointer, so the index keeps exactly one entry per
        // counter, as the assert below checks.
        slot.key() = hash;
        slot.mapped() = &counter;
        index.insert(std::move(slot));
    }
    assert(index.size() == counters.size());
    return counter;
}

// Appends a counter unless its name exists, pruning first. Only a counter
// that is really added is made (the one allocation under the mutex); a
// pruned one is freed after the mutex is released. A new counter carries
// the current time, so the next prune does not take it before its first
// count.
bool StatGroup::add_counter(std::string_view counter_name, uint32_t flags,
                            stat_text_t text, stat_number_t number)
{
    // Declared before the lock so that its destructor, which frees any pruned counter, runs after
    // the unlock at return.
    std::list<StatCounter> victims;
    // The clock and the hash are computed before the mutex is taken to keep the critical section
    // short.
    struct timeval now = stats_now();
    size_t hash = stats_hash(counter_name);
    bool added = false;

    pthread_mutex_lock(&mutex);
    // A name already present is left as it is: its flags and callbacks are not replaced and false
    // is returned.
    if (find(counter_name, hash) == nullptr) {
        StatCounter &counter = append(counter_name, hash, flags, now, victims);
        counter.text_callback = text;
        counter.number_callback = number;
        added = true;
    }
    pthread_mutex_unlock(&mutex);
    return added;
}

bool StatGroup::Add(std::string_view counter_name, uint32_t flags)
{
    return add_counter(counter_name, flags, nullptr, nullptr);
}

bool StatGroup::Add(std::string_view counter_name, stat_text_t callback, uint32_t flags)
{
    // A text callback is taken only for a STAT_STRING counter; otherwise nothing is added.
    if (!(flags & STAT_STRING))
        return false;
    return add_counter(counter_name, flags | STAT_CALLBACK, callback, nullptr);
}

bool StatGroup::Add(std::string_view counter_name, stat_number_t callback, uint32_t flags)
{
    // A number callback needs STAT_COUNT or STAT_SIZE; otherwise nothing is added.
    if (!(flags & (STAT_COUNT | STAT_SIZE)))
        return false;
    return add_counter(counter_name, flags | STAT_CALLBACK, nullptr, callback);
}

// An absent name changes nothing and returns 0, the same as a counter at 0; unlike Count(), no
// counter is added.
uint32_t StatGroup::change(std::string_view counter_name, uint32_t n, bool up)
{
    struct timeval now = stats_now();
    size_t hash = stats_hash(counter_name);
    uint32_t value = 0;

    pthread_mutex_lock(&mutex);
    StatCounter *counter = find(counter_name, hash);
    if (counter != nullptr) {
        // Unsigned arithmetic wraps: decrementing a counter at 0 by 1 gives 4294967295, and total
        // moves by the same amount.
        counter->value = up ? counter->value + n : counter->value - n;
        total = up ? total + n : total - n;
        counter->update = now;
        update = now;
        value = counter->value;
    }
    pthread_mutex_unlock(&mutex);
    return value;
}

uint32_t StatGroup::Count(std::string_view counter_name, uint32_t flags)
{
    std::list<StatCounter> victims;
    struct timeval now = stats_now();
    size_t hash = stats_hash(counter_name);

    pthread_mutex_lock(&mutex);
    StatCounter *counter = find(counter_name, hash);
    // A missing name is added with the given flags, pruning if the group is full, and then counted
    // like any other.
    if (counter == nullptr)
        counter = &append(counter_name, hash, flags, now, victims);
    counter->value++;
    total++;
    counter->update = now;
    update = now;
    uint32_t value = counter->value;
    pthread_mutex_unlock(&mutex);
    return value;
}

uint32_t StatGroup::Increment(std::string_view counter_name, uint32_t n)
{
    return change(counter_name, n, true);
}

uint32_t StatGroup::Decrement(std::string_view counter_name, uint32_t n)
{
    return change(counter_name, n, false);
}

// value * 100 / total cut toward zero; 0 for a total of 0. Totals wrap, so
// a value may exceed its total: the share is clamped before it becomes an
// int.
static int stats_share(uint32_t value, uint32_t total)
{
    if (total == 0)
        return 0;
    // Computed in long double so value * 100 cannot overflow 32 bits. Example: value 3, total 8
    // gives 37.5, cut to 37; value 5 with a wrapped total of 2 gives 250.
    long double share = static_cast<long double>(value) * 100 / total;
    if (share >= static_cast<long double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(share);
}

// One counter of a group as Display copies it; its name lies in the
// snapshot's text, NUL-ended.
struct stat_row_t {
    uint32_t flags;
    uint32_t value;
    stat_text_t text_callback;
    stat_number_t number_callback;
    // An offset into the snapshot's names string rather than a pointer, so it stays valid however
    // that string is sized.
    size_t name;
};

// Copies the counters into rows and names and returns the total. Both are
// sized before the mutex is taken, so that nothing is allocated under it:
// when the group grew in between, they are sized again.
uint32_t StatGroup::snapshot(std::vector<stat_row_t> &rows, std::string &names)
{
    size_t count = 0, bytes = 0;

    for (;;) {
        // The first pass sizes both to zero, so an empty group returns at once with no rows;
        // otherwise the loop goes round again with the sizes seen under the lock.
        rows.resize(count);
        names.resize(bytes);
        pthread_mutex_lock(&mutex);
        size_t need = 0;
        for (const StatCounter &counter : counters)
            need += counter.name.size() + 1;
        // Fits when the copies are at least as large as the group. Example: counters "hit" and
        // "miss" need 4 + 5 = 9 name bytes, NUL included, and two rows.
        if (counters.size() <= count && need <= bytes) {
            size_t i = 0, at = 0;
            for (const StatCounter &counter : counters) {
                rows[i++] = {counter.flags, counter.value, counter.text_callback,
                             counter.number_callback, at};
                memcpy(&names[at], counter.name.c_str(), counter.name.size() + 1);
                at += counter.name.size() + 1;
            }
            // The total is read under the same lock as the rows, so the shares printed add up
            // against the values shown.
            uint32_t sum = total;
            pthread_mutex_unlock(&mutex);
            // Trims rows to what was copied, since the group may have shrunk since the sizing
            // pass.
            rows.resize(i);
            return sum;
        }
        count = counters.size();
        bytes = need;
        pthread_mutex_unlock(&mutex);
    }
}

// The group's head, rows and end. The counters are copied under the mutex
// and written without it, so that formatting and the probes' callbacks
// never hold up the counting workers.
void StatGroup::Display(Filebuf *page)
{
    std::vector<stat_row_t> rows;
    std::string names;
    uint32_t sum = snapshot(rows, names);

    page->Addf("<tr><td align=\"center\"><table class=\"smalldialog\">\n");
    page->Addf("<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">");
    page->Add(name.data(), name.size());
    page->Addf("</td></tr>\n");

    for (size_t i = 0; i < rows.size(); i++) {
        const stat_row_t &row = rows[i];
        // Each counter name goes through string_to_html before it reaches the page; the group name
        // above is written as it stands.
        char *label = string_to_html(names.c_str() + row.name, 1);
        if (label == nullptr)
            fatal_assert(__FILE__, __LINE__, "Display");

        page->Addf("<tr class=\"%s\"><td width=\"40%%\">", i % 2 == 0 ? "listeven" : "listodd");
        page->Add(label, strlen(label));
        free(label);
        // Percent groups print each stored value with its share of the snapshot total; callbacks
        // are not consulted, and a row without STAT_COUNT is fatal.
        if (percent == 1) {
            if (!(row.flags & STAT_COUNT))
                fatal_assert(__FILE__, __LINE__, "Display");
            page->Addf("</td><td>%zu (%d%%)</td></tr>\n", static_cast<size_t>(row.value),
                       stats_share(row.value, sum));
            continue;
        }
        // Callbacks run here, outside the group mutex, on the thread building the page.
        char *text = stats_text(row.flags, row.value, row.text_callback, row.number_callback);
        if (text == nullptr)
            fatal_assert(__FILE__, __LINE__, "Display");
        page->Addf("</td><td>");
        page->Add(text, strlen(text));
        page->Addf("</td></tr>\n");
        free(text);
    }
    page->Addf("</table></td></tr> <tr><td><br></td></tr>\n");
}

/* ---------------------------------------------------------------- sets --- */

Stats::Stats() = default;

Stats::~Stats()
{
    Clear();
}

void Stats::Clear()
{
    // The set owns its groups; names points to the same objects, so both lists are emptied
    // together.
    for (StatGroup *group : groups)
        delete group;
    groups.clear();
    names.clear();
}

StatGroup *Stats::group_find(std::string_view group)
{
    // Linear search with an exact compare; AddGroup() keeps names unique.
    for (const auto &[name, candidate] : names) {
        if (name == group)
            return candidate;
    }
    return nullptr;
}

int Stats::AddGroup(std::string_view group, int percent)
{
    // Returns 0 whether or not the group was added; an existing group keeps its percent setting.
    if (group_find(group) != nullptr)
        return 0;
    groups.push_back(new StatGroup(group, percent));
    names.emplace_back(std::string(group), groups.back());
    return 0;
}

void Stats::Limit(std::string_view group, uint32_t limit, int mode)
{
    StatGroup *found = group_find(group);

    // An unknown group is ignored.
    if (found != nullptr)
        found->Limit(limit, mode);
}

bool Stats::AddCounter(std::string_view group, std::string_view counter, uint32_t flags)
{
    StatGroup *found = group_find(group);

    // False when the group is unknown or the group refuses the counter (duplicate name or wrong
    // flags).
    return found != nullptr && found->Add(counter, flags);
}

bool Stats::AddCounter(std::string_view group, std::string_view counter, stat_text_t callback,
                       uint32_t flags)
{
    StatGroup *found = group_find(group);

    return found != nullptr && found->Add(counter, callback, flags);
}

bool Stats::AddCounter(std::string_view group, std::string_view counter,
                       stat_number_t callback, uint32_t flags)
{
    StatGroup *found = group_find(group);

    return found != nullptr && found->Add(counter, callback, flags);
}

uint32_t Stats::Increment(std::string_view group, std::string_view counter, uint32_t n)
{
    StatGroup *found = group_find(group);

    // Returns 0 for an unknown group, the same as a counter at 0.
    return found != nullptr ? found->Increment(counter, n) : 0;
}

uint32_t Stats::Count(std::string_view group, std::string_view counter, uint32_t flags)
{
    StatGroup *found = group_find(group);

    return found != nullptr ? found->Count(counter, flags) : 0;
}

uint32_t Stats::Decrement(std::string_view group, std::string_view counter, uint32_t n)
{
    StatGroup *found = group_find(group);

    return found != nullptr ? found->Decrement(counter, n) : 0;
}

void Stats::Display(Filebuf *page)
{
    for (StatGroup *group : groups)
        group->Display(page);
}

/* -------------------------------------------------------------- probes --- */

// Reads up to count unsigned numbers separated by blanks; returns how many.
static int stats_numbers(const char *line, uint64_t *out, int count)
{
    int found = 0;

    while (found < count) {
        char *end;
        // errno is cleared but not checked afterwards. strtoull skips leading blanks itself, and
        // the scan stops at the first text that is not a number.
        errno = 0;
        unsigned long long number = strtoull(line, &end, 10);
        if (end == line)
            break;
        out[found++] = number;
        line = end;
    }
    return found;
}

int stats_line_read(const char *path, char *line, int size)
{
    // Returns -1 when the file cannot be opened, 0 when no line could be read, 1 when line holds
    // the first line, cut to size - 1 characters.
    FILE *file = s_fopen(path, "r");

    if (file == nullptr)
        return -1;
    char *got = fgets(line, size, file);
    fclose(file);
    return got != nullptr ? 1 : 0;
}

int statm_read(const char *path, statm_t *pages, const char **step)
{
    char line[1024];
    uint64_t numbers[7];
    int got = stats_line_read(path, line, sizeof(line));

    // On failure *step names the stage ("open", "read" or "parse") and *pages is left untouched.
    if (got != 1) {
        *step = got < 0 ? "open" : "read";
        return 0;
    }
    *step = "parse";
    // All seven fields must parse; fewer means failure at the "parse" stage.
    if (stats_numbers(line, numbers, 7) != 7)
        return 0;
    *pages = statm_t{numbers[0], numbers[1], numbers[2], numbers[3],
                     numbers[4], numbers[5], numbers[6]};
    return 1;
}

int statm_load(statm_t *statm)
{
    statm_t pages;
    const char *step;
    uint64_t size = static_cast<uint64_t>(stats_calls.pagesize_call());

    if (!statm_read(stats_calls.statm_path, &pages, &step)) {
        // A parse failure returns 0 without logging.
        if (strcmp(step, "open") == 0)
            putlog(LOG_ERROR, "failed to open /proc/self/statm");
        else if (strcmp(step, "read") == 0)
            putlog(LOG_ERROR, "failed to read from /proc/self/statm");
        return 0;
    }
    *statm = statm_t{pages.size * size, pages.resident * size, pages.share * size,
                     pages.text * size, pages.lib * size,     pages.data * size,
                     pages.dirty * size};
    return 1;
}

uint64_t stat_size(void)
{
    statm_t statm;
    // Any failure reads as 0 on the page.
    return statm_load(&statm) ? statm.size : 0;
}

uint64_t stat_resident(void)
{
    statm_t statm;
    return statm_load(&statm) ? statm.resident : 0;
}

uint64_t stat_share(void)
{
    statm_t statm;
    return statm_load(&statm) ? statm.share : 0;
}

// A copy of the ended workers' totals, read under their mutex.
static struct rusage stats_usage(void)
{
    pthread_mutex_t *lock;
    struct rusage *usage;
    struct rusage copy;

    // rusage_totals() hands out the mutex and the shared totals; the copy lets callers read the
    // fields after the unlock.
    rusage_totals(&lock, &usage);
    pthread_mutex_lock(lock);
    copy = *usage;
    pthread_mutex_unlock(lock);
    return copy;
}

uint64_t stat_minflt(void)
{
    return static_cast<uint64_t>(stats_usage().ru_minflt);
}

uint64_t stat_majflt(void)
{
    return static_cast<uint64_t>(stats_usage().ru_majflt);
}

// timeval_to_string overwrites what it is given: it gets the copy.
char *stat_usertime(void)
{
    struct rusage usage = stats_usage();
    // Display() frees the text returned here.
    return timeval_to_string(&usage.ru_utime);
}

char *stat_systime(void)
{
    struct rusage usage = stats_usage();
    return timeval_to_string(&usage.ru_stime);
}

/* ------------------------------------------------------------ builders --- */

static void stats_group(Stats *stats, const char *group, int percent,
                        std::initializer_list<const char *> counters)
{
    // Duplicate groups and counters are ignored, so a repeated build adds nothing; every counter
    // here is STAT_COUNT.
    stats->AddGroup(group, percent);
    for (const char *counter : counters)
        stats->AddCounter(group, counter, STAT_COUNT);
}

static void stats_limited(Stats *stats, const char *group)
{
    // Limited groups show shares and prune the oldest counters; their counters are added by
    // Count() as traffic names arrive. STAT_LIMIT is read when the group is built.
    stats->AddGroup(group, 1);
    stats->Limit(group, static_cast<uint32_t>(STAT_LIMIT), STAT_PRUNE_OLDEST);
}

static void stats_request_groups(Stats *stats)
{
    stats_group(stats, "requests", 0, {"HTTP requests", "FTP requests", "CONNECT requests"});
}

void globalstats_init(void)
{
    // Requires the global set to exist; the groups below are added to it.
    if (global == nullptr || global->stats == nullptr)
        FATAL_ASSERT();
    Stats *stats = global->stats;

    stats->AddGroup("system", 0);
    stats->AddCounter("system", "user time", stat_usertime, STAT_STRING);
    stats->AddCounter("system", "system time", stat_systime, STAT_STRING);
    stats->AddCounter("system", "memory resident", stat_resident, STAT_SIZE);
    stats->AddCounter("system", "memory size", stat_size, STAT_SIZE);
    stats->AddCounter("system", "memory shared", stat_share, STAT_SIZE);
    stats->AddCounter("system", "minor pagefaults", stat_minflt, STAT_COUNT);
    stats->AddCounter("system", "major pagefaults", stat_majflt, STAT_COUNT);
    stats_request_groups(stats);
    stats_group(stats, "network", 0,
                {"successful connections", "failed connections", "DNS failures"});
    // The network group mixes counts and sizes; with percent 0, each row is shown in its own
    // format.
    stats->AddCounter("network", "bytes in", STAT_SIZE);
    stats->AddCounter("network", "bytes out", STAT_SIZE);
    stats_group(stats, "DNS cache", 1, {"hit", "miss"});
    stats_group(stats, "cache", 1, {"hit", "miss"});
    stats_group(stats, "cache refresh", 1, {"hit", "miss"});
    stats_group(stats, "connection pool", 1, {"hit", "miss"});
    stats_limited(stats, "hosts");
    stats_limited(stats, "mimes");
    stats_limited(stats, "users");
    stats_limited(stats, "ip addresses");
}

Stats *userstats_init(void)
{
    // The caller owns the new set. It holds only the requests, cache, cache refresh, hosts and
    // mimes groups of the global set.
    Stats *stats = new Stats();

    stats_request_groups(stats);
    stats_group(stats, "cache", 1, {"hit", "miss"});
    stats_group(stats, "cache refresh", 1, {"hit", "miss"});
    stats_limited(stats, "hosts");
    stats_limited(stats, "mimes");
    return stats;
}

/* ------------------------------------------------------ counting calls --- */

static Stats *stats_global(void)
{
    return global != nullptr ? global->stats : nullptr;
}

// One fixed counter up or down, in the global set and the rule's set.
static void stats_count(CONNECTION_T *connection, const char *group, const char *counter,
                        bool up)
{
    // Both the global set and the connection's set get the change, and a null one is skipped.
    // Increment() and Decrement() add no counter, so the fixed counters must already exist in each
    // set.
    Stats *sets[2] = { stats_global(), connection->userstats };

    for (Stats *stats : sets) {
        if (stats == nullptr)
            continue;
        if (up)
            stats->Increment(group, counter);
        else
            stats->Decrement(group, counter);
    }
}

// A counter named after the traffic: added when absent and counted.
static void stats_count_name(Stats *stats, const char *group, const char *name)
{
    if (stats == nullptr || name == nullptr)
        return;
    // Count() adds the name when absent, but only in a group the set already has.
    stats->Count(group, name, STAT_COUNT);
}

void statincr_hosts(CONNECTION_T *connection)
{
    // Without a request there is no host, and stats_count_name() then counts nothing.
    const char *host = connection->request != nullptr ? connection->request->host : nullptr;

    stats_count_name(stats_global(), "hosts", host);
    stats_count_name(connection->userstats, "hosts", host);
}

void statincr_mimes(CONNECTION_T *connection)
{
    HEADER *response = connection->response;
    const char *type = response != nullptr ? response->content_type_bare : nullptr;

    stats_count_name(stats_global(), "mimes", type);
    stats_count_name(connection->userstats, "mimes", type);
}

void statincr_ipaddresses(CONNECTION_T *connection)
{
    // Counted in the global set only; user sets have no "ip addresses" group.
    stats_count_name(stats_global(), "ip addresses", connection->ip);
}

void statincr_cachehit(CONNECTION_T *connection)
{
    stats_count(connection, "cache", "hit", true);
}

void statincr_cachemiss(CONNECTION_T *connection)
{
    stats_count(connection, "cache", "miss", true);
}

void statdecr_cachehit(CONNECTION_T *connection)
{
    // Lowers the hit counter and the group total together; at 0 both wrap.
    stats_count(connection, "cache", "hit", false);
}

void statincr_cacherefreshhit(CONNECTION_T *connection)
{
    stats_count(connection, "cache refresh", "hit", true);
}

void statincr_cacherefreshmiss(CONNECTION_T *connection)
{
    stats_count(connection, "cache refresh", "miss", true);
}

void statincr_httprequests(CONNECTION_T *connection)
{
    stats_count(connection, "requests", "HTTP requests", true);
}

void statincr_ftprequests(CONNECTION_T *connection)
{
    stats_count(connection, "requests", "FTP requests", true);
}

void statincr_connectrequests(CONNECTION_T *connection)
{
    stats_count(connection, "requests", "CONNECT requests", true);
}
