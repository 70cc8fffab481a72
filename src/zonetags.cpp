// The category add-on (see zonetags.h): the section and its rules, the site
// cache, the MX look-up, the hints-directory files, the cache thread and the
// "/zonetag" page.
#include "zonetags.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "compat.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"

// The resolver's headers name their message header HEADER, as the request
// header of this system is named: theirs is renamed here.
#define HEADER resolver_HEADER
#include <arpa/nameser.h>
#include <resolv.h>
#undef HEADER

// The one section object the free functions below reach: zonetags_pass, get_access_log_url and the
// page test it for null before use, while the cache thread calls through it directly.
ZONETAGS_Section *zonetags_section = nullptr;

// The default query seam: an Internet-class query for the MX type into answer, giving the answer's
// length, or a negative value when the look-up fails, which getmx treats as no result.
static int zt_res_query(const char *name, unsigned char *answer, int length)
{
    return res_query(name, ns_c_in, ZT_MX_TYPE, answer, length);
}

// The DNS query, sleep, write and rename calls go through this table, so each can be swapped out;
// the defaults are the plain library calls.
zonetags_seams_t zonetags_seams = { zt_res_query, sleep, write, rename };

// The position of a name is its score index: parse_mx and zt_rule_run map a name to its index
// through this table, and zt_labels on the page follows the same order, so the three must stay in
// step.
const char *const category_map[ZT_CATEGORY_NAMES] = {
    "ads", "adult", "adult_education", "arts", "chat", "drugs", "education", "fileshare",
    "finance", "gambling", "games", "government", "hacking", "hate", "highrisk",
    "housekeeping", "instantmessaging", "jobs", "leisure", "mail", "multimedia", "news",
    "porn", "proxy", "searchengines", "shopping", "social", "sports", "systemutils",
    "travel", "business",
};

// Linear, case-sensitive search, so an MX target must spell the name exactly: "chat" gives 4,
// while "Chat" or an unknown name gives -1.
int category_index(const char *name)
{
    for (int i = 0; i < ZT_CATEGORY_NAMES; i++)
        if (strcmp(category_map[i], name) == 0)
            return i;
    return -1;
}

// Item field positions of a rule.
enum {
    ZT_FIELD_ENABLED = 0,
    ZT_FIELD_COMMENT = 1,
    ZT_FIELD_LOG = 2,
    ZT_FIELD_GROUPS = 3,
    ZT_FIELD_PROFILES = 4,
    ZT_FIELD_CATEGORIES = 5,
    ZT_FIELD_RANGE = 6,
    ZT_FIELD_ADD = 7,
    ZT_FIELD_REMOVE = 8,
    ZT_FIELD_COUNT = 9,
};

// Each field is copied by its position in the enum above. A shorter item stops the program through
// FATAL_ASSERT rather than reading past the vector.
ZONETAGS::ZONETAGS(const Item &item)
{
    // The definitions give every rule item these nine fields.
    if (item.fields.size() < ZT_FIELD_COUNT)
        FATAL_ASSERT();
    enabled = item.fields[ZT_FIELD_ENABLED].ivalue;
    comment = item.fields[ZT_FIELD_COMMENT].text;
    log = item.fields[ZT_FIELD_LOG].ivalue;
    groups = item.fields[ZT_FIELD_GROUPS].strlist;
    profiles = item.fields[ZT_FIELD_PROFILES].strlist;
    categories = item.fields[ZT_FIELD_CATEGORIES].strlist;
    range = item.fields[ZT_FIELD_RANGE].text;
    add = item.fields[ZT_FIELD_ADD].strlist;
    remove = item.fields[ZT_FIELD_REMOVE].strlist;
}

// ---------------------------------------------------------------------------
// The section

ZONETAGS_Section::ZONETAGS_Section()
    : Section("zoneTags", SECTION_RWLOCK), option_enabled(options.at(ZONETAGS_OPTION_ENABLED)),
      option_hints(options.at(ZONETAGS_OPTION_HINTS)), zt_cache(nullptr)
{
    // Both locks must exist before cache_init, because zt_cache_create takes the cache write lock
    // to install the table.
    pthread_rwlock_init(&zt_cache_lock, nullptr);
    pthread_mutex_init(&dump_lock, nullptr);
    // A failure here is only logged. zt_cache stays null, so searches return 0, appends are
    // skipped and no dump is written.
    cache_init();
}

// Only tests free the section; the daemon keeps it for its whole life.
ZONETAGS_Section::~ZONETAGS_Section()
{
    // Each bucket's chain is walked with next saved first, so a record and its site string are
    // freed only after the link out of it has been read.
    if (zt_cache != nullptr) {
        for (int i = 0; i < zt_cache->size; i++) {
            ZT_SITE *record = zt_cache->buckets[i];
            while (record != nullptr) {
                ZT_SITE *next = record->next;
                free(record->site);
                free(record);
                record = next;
            }
        }
        free(zt_cache->buckets);
        free(zt_cache);
    }
    pthread_mutex_destroy(&dump_lock);
    pthread_rwlock_destroy(&zt_cache_lock);
}

// Rules are rebuilt from the first subsection's items in their order. When the option is off or
// there is no subsection, rules stays empty and check_profiles runs none.
void ZONETAGS_Section::update()
{
    rules.clear();
    if (option_enabled.ivalue == 0 || subsections.empty())
        return;
    for (const Item &item : subsections[0].items)
        rules.emplace_back(item);
}

// The option is read under the read lock and copied, so the answer never depends on a value being
// rewritten while it is read.
bool ZONETAGS_Section::is_enabled()
{
    read_lock();
    int enabled = option_enabled.ivalue;
    unlock();
    return enabled != 0;
}

// ---------------------------------------------------------------------------
// The site cache

int ZONETAGS_Section::cache_init()
{
    // zt_cache_create reports 1 or -1; this maps that result to 1 or 0.
    if (zt_cache_create(ZT_CACHE_BUCKETS) != 1) {
        putlog(LOG_ERROR, "zoneTags: Failed to allocate Memory zoneTags cache");
        return 0;
    }
    putlog(LOG_ALWAYS, "zoneTags: cache initialized for %d records and is ready to use",
           ZT_CACHE_BUCKETS);
    // Only the bucket array is counted here: with 1000 buckets and 8-byte pointers this logs 8000,
    // whatever the records later take.
    putlog(LOG_DEBUG, "zoneTags: Allocated %d Memory for cached records",
           (int) (ZT_CACHE_BUCKETS * sizeof(ZT_SITE *)));
    return 1;
}

int ZONETAGS_Section::zt_cache_create(int size)
{
    // A zero or negative size is refused before anything is allocated, since zt_cache_key would
    // divide by it.
    if (size <= 0) {
        putlog(LOG_ALWAYS, "zoneTags: size: %d is too small for cache, please increase it", size);
        return -1;
    }
    ZT_CACHE_TABLE *table = static_cast<ZT_CACHE_TABLE *>(xmalloc(sizeof(ZT_CACHE_TABLE)));
    // size is widened to size_t before the multiplication, so the product is computed in the wider
    // type.
    ZT_SITE **buckets = static_cast<ZT_SITE **>(xmalloc((size_t) size * sizeof(ZT_SITE *)));
    // If either allocation fails, both are freed (free ignores null) and no table is installed.
    if (table == nullptr || buckets == nullptr) {
        free(table);
        free(buckets);
        putlog(LOG_ALWAYS, "error: zoneTags: System failed to allocate memory, size: %d is too "
               "large for cache, please reduce it", size);
        return -1;
    }
    table->size = size;
    table->buckets = buckets;  // xmalloc zero-fills: every chain empty
    table->added = 0;
    table->new_records = 0;

    pthread_rwlock_wrlock(&zt_cache_lock);
    ZT_CACHE_TABLE *old = zt_cache;
    zt_cache = table;
    pthread_rwlock_unlock(&zt_cache_lock);
    // Made once by the constructor; a second table would leave the first
    // one's records unreachable.
    if (old != nullptr)
        FATAL_ASSERT();
    return 1;
}

// ASCII upper case of a signed byte; other values unchanged.
static int zt_upper(signed char c)
{
    // Taking a signed char makes bytes above 127 negative, so they fall outside 'a'..'z' and pass
    // through unchanged.
    return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

// Each byte is upper-cased to u and adds size + 20u + (u >> 4) + (u >> 2) to a sum that wraps at
// 2^32; the sum modulo size is the bucket. Example: size 10, site "a": u is 65, so the sum is 10 +
// 1300 + 4 + 16 = 1330, giving bucket 0. Upper-casing keeps the key the same for any letter case,
// matching the strcasecmp lookups. A null or empty site, or a non-positive size, gives bucket 0.
unsigned zt_cache_key(int size, const char *site)
{
    uint32_t sum = 0;

    if (size <= 0 || site == nullptr || site[0] == '\0')
        return 0;
    for (const char *p = site; *p != '\0'; p++) {
        int u = zt_upper((signed char) *p);
        // The sum ignores byte order, so "ab" and "ba" share a bucket and are told apart only by
        // the string compare.
        sum += (uint32_t) size + (uint32_t) (20 * u) + (uint32_t) (u >> 4) + (uint32_t) (u >> 2);
    }
    return sum % (uint32_t) size;
}

// Takes no lock: the caller holds the cache lock, as file_load holds the write lock around it.
int ZONETAGS_Section::zt_cache_holds(const char *site)
{
    if (zt_cache == nullptr)
        return 0;
    for (ZT_SITE *r = zt_cache->buckets[zt_cache_key(zt_cache->size, site)]; r; r = r->next)
        if (strcasecmp(r->site, site) == 0)
            return 1;
    return 0;
}

// Appends a record at the end of its chain and counts it; the caller holds
// the write lock and has a table. The records-added count after it.
static int zt_cache_append(ZT_CACHE_TABLE *table, const char *site, const int *scores)
{
    // On either allocation failure nothing is linked, and the unchanged count is returned.
    ZT_SITE *record = static_cast<ZT_SITE *>(xmalloc(sizeof(ZT_SITE)));
    if (record == nullptr)
        return table->added;
    record->site = xstrdup(site);
    if (record->site == nullptr) {
        free(record);
        return table->added;
    }
    memcpy(record->scores, scores, sizeof(record->scores));
    record->next = nullptr;

    // Walking to the tail keeps records in the order they were added. No duplicate check is made
    // here: when a site is added twice, every lookup stops at the earlier record.
    ZT_SITE **tail = &table->buckets[zt_cache_key(table->size, site)];
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = record;
    // added counts every append and is never lowered, not even by a purge. new_records counts
    // appends since the last completed dump, which zonetag_dnstofile_insert resets to 0.
    table->added++;
    table->new_records++;
    return table->added;
}

int ZONETAGS_Section::zt_cache_search(const char *site, int *scores)
{
    // A hit is copied out under the read lock alone. The DNS look-up on a miss runs with no lock
    // held, so other lookups are not blocked by it.
    pthread_rwlock_rdlock(&zt_cache_lock);
    if (zt_cache == nullptr) {
        pthread_rwlock_unlock(&zt_cache_lock);
        return 0;
    }
    for (ZT_SITE *r = zt_cache->buckets[zt_cache_key(zt_cache->size, site)]; r; r = r->next) {
        if (strcasecmp(r->site, site) == 0) {
            memcpy(scores, r->scores, sizeof(r->scores));
            pthread_rwlock_unlock(&zt_cache_lock);
            return 1;
        }
    }
    pthread_rwlock_unlock(&zt_cache_lock);

    // The query name is the site, a dot, then the zone (for example.com, "example.com." followed
    // by the zone). snprintf cuts it to ZT_QUERY_MAX characters.
    char name[ZT_QUERY_MAX + 1];
    snprintf(name, sizeof(name), "%s.%s", site, ZONETAGS_ZONE);
    // Categories missing from the answer keep score 0 here. A look-up with no matching MX record
    // returns 0, so nothing is cached and the caller's scores stay as they were.
    int found[CATEGORY_SCORES] = {};
    if (getmx(found, name, (int) sizeof(name)) == 0) {
        putlog(LOG_ERROR, "zoneTags: failed to lookup site: %s", site);
        return 0;
    }

    pthread_rwlock_wrlock(&zt_cache_lock);
    // The table, once made, is never taken away.
    int added = zt_cache_append(zt_cache, site, found);
    pthread_rwlock_unlock(&zt_cache_lock);
    putlog(LOG_ALWAYS, "zonetags: cache[%d]: Added :%s", added, site);
    // The caller's scores are written only on success, whether from a hit or from a new look-up.
    memcpy(scores, found, sizeof(found));
    return 1;
}

void ZONETAGS_Section::update_zt_cache(const char *site, const int *scores)
{
    // Unlike zt_cache_search, this appends with no lookup first, so a site already held gains a
    // second record that lookups never reach.
    pthread_rwlock_wrlock(&zt_cache_lock);
    if (zt_cache != nullptr)
        zt_cache_append(zt_cache, site, scores);
    pthread_rwlock_unlock(&zt_cache_lock);
}

void ZONETAGS_Section::zt_cache_purge(ZT_CACHE_TABLE *table, const char *site)
{
    // The lock guards the table that is passed in. Going through a pointer to the link lets the
    // chain head be removed like any other record.
    pthread_rwlock_wrlock(&zt_cache_lock);
    if (table == nullptr) {
        pthread_rwlock_unlock(&zt_cache_lock);
        return;
    }
    for (ZT_SITE **link = &table->buckets[zt_cache_key(table->size, site)]; *link;
         link = &(*link)->next) {
        ZT_SITE *record = *link;
        if (strcasecmp(record->site, site) == 0) {
            *link = record->next;
            free(record->site);
            free(record);
            // Only the first matching record is removed. The added and new_records counts are left
            // as they are.
            break;
        }
    }
    pthread_rwlock_unlock(&zt_cache_lock);
}

// The connection's scores change only when the look-up succeeds. Otherwise they keep their earlier
// values, so zonetags_pass tries again on the next pass.
int ZONETAGS_Section::store_zonetags(CONNECTION_T *connection)
{
    int scores[CATEGORY_SCORES];

    if (connection->request == nullptr || connection->request->host == nullptr)
        return 0;
    if (!zt_cache_search(connection->request->host, scores))
        return 0;
    memcpy(connection->category_scores, scores, sizeof(scores));
    return 1;
}

// ---------------------------------------------------------------------------
// The MX look-up

static int read16(const unsigned char *p)
{
    // DNS fields are big-endian: the bytes 0x01 0x02 read as 258.
    return (p[0] << 8) | p[1];
}

int parse_mx(const unsigned char *answer, int length, int *scores)
{
    // The length the query reports may exceed the buffer, so only the buffer's bytes are ever
    // read.
    if (length > ZT_ANSWER_MAX)
        length = ZT_ANSWER_MAX;
    if (answer == nullptr || length < HFIXEDSZ)
        return 0;

    const unsigned char *end = answer + length;
    const unsigned char *p = answer + HFIXEDSZ;
    // The question count sits at header offset 4. Each question is a name followed by QFIXEDSZ
    // bytes of type and class, and all of them are skipped. The answer count is not used: every
    // record up to the end of the answer is scanned, whichever section it belongs to.
    int questions = read16(answer + 4);
    for (int i = 0; i < questions; i++) {
        int n = dn_skipname(p, end);
        if (n < 0 || end - (p + n) < QFIXEDSZ)
            return 0;
        p += n + QFIXEDSZ;
    }

    int count = 0;
    char name[ZT_ANSWER_MAX];
    while (p < end) {
        // The owner name is expanded only to learn its length, which moves p to the fixed part of
        // the record.
        int n = dn_expand(answer, end, p, name, sizeof(name));
        if (n < 0 || end - (p + n) < RRFIXEDSZ)
            break;
        p += n;
        // Within the fixed part, the type is at offset 0 and the data length at offset 8 (after
        // type, class and TTL); RRFIXEDSZ is 10.
        int type = read16(p);
        int data = read16(p + 8);
        p += RRFIXEDSZ;
        // A record that claims more data than remains ends the scan; the categories found up to
        // that point are kept.
        if (data > end - p)
            break;
        if (type != ZT_MX_TYPE) {
            p += data;
            continue;
        }
        // MX data is a two-byte preference and then the target name. A record with target
        // "finance" and preference 40 sets scores[8] to 40. Only a target that is exactly a
        // category name counts.
        if (data < 2)
            break;
        int preference = read16(p);
        n = dn_expand(answer, end, p + 2, name, sizeof(name));
        if (n < 0 || n > data - 2)
            break;
        int index = category_index(name);
        if (index >= 0) {
            // A later record for the same category overwrites the earlier score, yet both records
            // are counted.
            scores[index] = preference;
            count++;
        }
        p += data;
    }
    return count;
}

// length is not used: the answer always goes into a local buffer of ZT_ANSWER_MAX bytes. The
// result is the number of matched MX records, or 0 when the query fails.
int getmx(int *scores, const char *name, int length)
{
    unsigned char answer[ZT_ANSWER_MAX];

    (void) length;
    int n = zonetags_seams.query(name, answer, (int) sizeof(answer));
    if (n < 0)
        return 0;
    return parse_mx(answer, n, scores);
}

// ---------------------------------------------------------------------------
// Category files

// One number of a record line at *p: blanks, a sign and digits, within int
// range. 1 and *p past it, or 0.
static int zt_number(const char **p, int *value)
{
    char *end;

    // errno is cleared first because strtol sets it only on error. Otherwise an ERANGE left over
    // from an earlier call would reject a good number.
    errno = 0;
    long n = strtol(*p, &end, 10);
    if (end == *p || errno == ERANGE || n < INT_MIN || n > INT_MAX)
        return 0;
    *value = (int) n;
    *p = end;
    return 1;
}

// A record line is blanks, a site token of 1 to ZT_SITE_MAX characters, then exactly
// CATEGORY_SCORES integers separated by commas, as in "example.com\t0,5,...". strtol lets blanks
// or a tab come before each number, but a comma must follow each number directly. Text after the
// last number, such as the newline, is ignored. site and scores are written only once the whole
// line has parsed, and site needs ZT_SITE_MAX + 1 bytes.
int zt_record_parse(const char *line, char *site, int *scores)
{
    const char *p = line;
    int values[CATEGORY_SCORES];

    while (isspace((unsigned char) *p))
        p++;
    size_t n = 0;
    while (p[n] != '\0' && !isspace((unsigned char) p[n]))
        n++;
    // A blank line has an empty token and is rejected, which drops the empty first line that every
    // dump starts with.
    if (n == 0 || n > ZT_SITE_MAX)
        return 0;
    const char *name = p;
    p += n;
    for (int i = 0; i < CATEGORY_SCORES; i++) {
        if (i > 0) {
            if (*p != ',')
                return 0;
            p++;
        }
        if (!zt_number(&p, &values[i]))
            return 0;
    }
    memcpy(site, name, n);
    site[n] = '\0';
    memcpy(scores, values, sizeof(values));
    return 1;
}

int ZONETAGS_Section::file_load(FILE *file, bool skip_known)
{
    char line[ZT_FILE_LINE_MAX + 1];
    char site[ZT_SITE_MAX + 1];
    int scores[CATEGORY_SCORES];
    int records = 0;

    // fgets hands a line longer than ZT_FILE_LINE_MAX over in pieces; each piece is parsed alone,
    // and any piece that does not parse is skipped.
    while (fgets(line, sizeof(line), file) != nullptr) {
        if (!zt_record_parse(line, site, scores))
            continue;
        // The lock is taken per line, so lookups can run while a long file loads. The held-site
        // check and the append share one write lock, so no other thread can add the site between
        // them.
        pthread_rwlock_wrlock(&zt_cache_lock);
        bool add = zt_cache != nullptr && !(skip_known && zt_cache_holds(site));
        if (add)
            zt_cache_append(zt_cache, site, scores);
        pthread_rwlock_unlock(&zt_cache_lock);
        if (add)
            records++;
    }
    return records;
}

// 1 when name ends in exactly ".zonetags" after its last ".".
static int zt_private_name(const char *name)
{
    const char *dot = strrchr(name, '.');
    return dot != nullptr && strcmp(dot, ZT_PRIVATE_SUFFIX) == 0;
}

// The hints directory (option 1) into hints; 0 when it is empty.
static int zt_hints(ZONETAGS_Section *section, std::string *hints)
{
    // The option text is copied under the read lock, so the caller works with a stable string
    // after unlocking.
    section->read_lock();
    *hints = section->option_hints.text;
    section->unlock();
    return !hints->empty();
}

// Private ".zonetags" files are loaded first and in full, then the main cache file with held sites
// skipped. Because lookups stop at the first record, private entries override the cache file.
// readdir gives no set order, so when two private files hold one site, whichever loads first is
// the one used.
void ZONETAGS_Section::zonetag_filetocache_insert()
{
    std::string hints;
    char path[ZT_PATH_MAX + 1];

    if (!is_enabled() || !zt_hints(this, &hints))
        return;
    // A hints path longer than ZT_HINTS_MAX is not opened, and is logged as a missing directory.
    DIR *dir = hints.size() > ZT_HINTS_MAX ? nullptr : opendir(hints.c_str());
    if (dir == nullptr) {
        putlog(LOG_ERROR, "zoneTags: hints directory: %s, does not exist", hints.c_str());
        return;
    }
    struct dirent *entry;
    while ((entry = readdir(dir)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        if (!zt_private_name(entry->d_name))
            continue;
        snprintf(path, sizeof(path), "%s/%s", hints.c_str(), entry->d_name);
        // The "e" mode flag is a glibc extension that opens the file close-on-exec.
        FILE *file = fopen(path, "re");
        if (file == nullptr) {
            int err = errno;
            putlog(LOG_ERROR, "[system: open_1:%d:%s], in %s, failed to open private cache: %s",
                   err, strerror(err), "zonetag_filetocache_insert", path);
            continue;
        }
        int records = file_load(file, false);
        fclose(file);
        putlog(LOG_ALWAYS, "zoneTags: read from %s, records: %d", path, records);
    }
    closedir(dir);

    snprintf(path, sizeof(path), "%s/%s", hints.c_str(), ZT_CACHE_FILE);
    FILE *file = fopen(path, "re");
    if (file == nullptr) {
        int err = errno;
        putlog(LOG_ERROR, "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", err,
               strerror(err), "zonetag_filetocache_insert", path);
        return;
    }
    // A site already held (from a private file, or an earlier line) is not
    // loaded again, so the file does not grow with every start.
    int records = file_load(file, true);
    fclose(file);
    putlog(LOG_ALWAYS, "zoneTags: read from %s, records: %d", path, records);
}

// The host is the line up to its first CR or LF, cut to ZT_FEED_HOST_MAX characters; host must
// hold one byte more. A line holding only a newline gives "".
void zt_feed_host(const char *line, char *host)
{
    size_t n = strcspn(line, "\r\n");
    if (n > ZT_FEED_HOST_MAX)
        n = ZT_FEED_HOST_MAX;
    memcpy(host, line, n);
    host[n] = '\0';
}

// Each non-empty line of the ztfeed file is looked up through zt_cache_search, which caches new
// answers. records counts the lines tried, not the successful look-ups. The file is unlinked
// afterwards, whatever the results.
void get_access_log_url()
{
    char line[ZT_FEED_LINE_MAX + 1];
    char host[ZT_FEED_HOST_MAX + 1];
    int scores[CATEGORY_SCORES];
    int records = 0;

    FILE *file = fopen(ztfeed, "re");
    if (file == nullptr) {
        int err = errno;
        putlog(LOG_ERROR, "[system: open_2:%d:%s], in %s, failed to open ztfeed: %s", err,
               strerror(err), "get_access_log_url", ztfeed);
        return;
    }
    while (fgets(line, sizeof(line), file) != nullptr) {
        zt_feed_host(line, host);
        if (host[0] == '\0')
            continue;
        if (zonetags_section != nullptr)
            zonetags_section->zt_cache_search(host, scores);
        records++;
    }
    fclose(file);
    putlog(LOG_ALWAYS, "zoneTags: read from ztfeed:%s, records: %d", ztfeed, records);
    unlink(ztfeed);
}

// ---------------------------------------------------------------------------
// The dump

int ZONETAGS_Section::dump_records(int fd)
{
    // Called with the cache read lock held and a table present. Each record is written as a
    // newline, the site, a tab and the comma-separated scores, which zt_record_parse reads back. A
    // short or failed write returns 0 at once.
    char line[ZT_RECORD_LINE_MAX];

    for (int i = 0; i < zt_cache->size; i++) {
        for (ZT_SITE *r = zt_cache->buckets[i]; r != nullptr; r = r->next) {
            // A longer site could not be read back; cutting it would write
            // a wrong record.
            if (strlen(r->site) > ZT_SITE_MAX)
                continue;
            int n = snprintf(line, sizeof(line), "\n%s\t%d", r->site, r->scores[0]);
            for (int k = 1; k < CATEGORY_SCORES; k++)
                n += snprintf(line + n, sizeof(line) - n, ",%d", r->scores[k]);
            if (zonetags_seams.write(fd, line, n) != n)
                return 0;
        }
    }
    return 1;
}

// The paths are built and the directory is created under the section read lock, and the option is
// read only there. dump_lock keeps two dumps from writing the same ".new" file at once.
void ZONETAGS_Section::zonetag_dnstofile_insert()
{
    std::string hints;
    char cache_path[ZT_PATH_MAX + 1];
    char new_path[ZT_PATH_MAX + 1];

    if (!is_enabled())
        return;
    read_lock();
    hints = option_hints.text;
    if (hints.empty()) {
        unlock();
        return;
    }
    snprintf(cache_path, sizeof(cache_path), "%s/%s", hints.c_str(), ZT_CACHE_FILE);
    snprintf(new_path, sizeof(new_path), "%s/%s", hints.c_str(), ZT_CACHE_FILE_NEW);
    if (hints.size() > ZT_HINTS_MAX || create_recursive_directory(hints.c_str()) != 1) {
        putlog(LOG_ALWAYS, "error: zonetags: failed to create the hints directory");
        unlock();
        return;
    }
    unlock();

    pthread_mutex_lock(&dump_lock);
    // The new file is created and truncated before the count is checked. When nothing is new, it
    // is left empty and the cache file is not touched.
    int fd = open(new_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
        putlog(LOG_ERROR, "zoneTags: failed to create %s", new_path);
        pthread_mutex_unlock(&dump_lock);
        return;
    }
    // The read lock is held for the whole write, so lookups go on but no record can be added or
    // purged while the chains are walked.
    pthread_rwlock_rdlock(&zt_cache_lock);
    if (zt_cache == nullptr || zt_cache->new_records <= 0) {
        pthread_rwlock_unlock(&zt_cache_lock);
        close(fd);
        pthread_mutex_unlock(&dump_lock);
        return;
    }
    int written = dump_records(fd);
    pthread_rwlock_unlock(&zt_cache_lock);
    // fsync comes before the rename, so the new name never points at data still waiting to reach
    // the disk.
    fsync(fd);
    close(fd);
    // The new file replaces the old one in one step, so a crash leaves one
    // of the two whole; the count is reset only once the new file is in place.
    if (written && zonetags_seams.rename(new_path, cache_path) != 0) {
        putlog(LOG_ERROR, "zoneTags: failed to move %s -> %s", new_path, cache_path);
        written = 0;
    }
    if (written) {
        pthread_rwlock_wrlock(&zt_cache_lock);
        zt_cache->new_records = 0;
        pthread_rwlock_unlock(&zt_cache_lock);
    }
    pthread_mutex_unlock(&dump_lock);
}

// The cache-dump thread: it polls every ZT_POLL_SECONDS until the section is enabled, then loads
// the hint files and the feed once. After that it dumps every ZT_DUMP_SECONDS while the section
// stays enabled. Disabling the section later only pauses the dumps, and the loop never returns.
void *zonetags_cachedump(void *argument)
{
    (void) argument;
    while (!zonetags_section->is_enabled())
        zonetags_seams.sleep(ZT_POLL_SECONDS);
    zonetags_section->zonetag_filetocache_insert();
    get_access_log_url();
    for (;;) {
        if (zonetags_section->is_enabled())
            zonetags_section->zonetag_dnstofile_insert();
        zonetags_seams.sleep(ZT_DUMP_SECONDS);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Category rules

// atoi over text, clamped to int range instead of overflowing.
static int zt_atoi(const std::string &text)
{
    // Text that is not a number gives 0, and leading digits count: "12abc" gives 12. Values
    // outside int range are clamped where long is wider than int.
    errno = 0;
    long n = strtol(text.c_str(), nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return (int) n;
}

// The range is split at its last dash: "10-20" gives 10 to 20, "7" gives 7 to 7, and "-5" gives 0
// to 5, since the empty text before the dash reads as 0.
void zt_range_parse(const std::string &range, int *lower, int *upper)
{
    size_t dash = range.rfind('-');
    if (dash == std::string::npos) {
        *lower = *upper = zt_atoi(range);
        return;
    }
    *lower = zt_atoi(range.substr(0, dash));
    *upper = zt_atoi(range.substr(dash + 1));
}

// Adds and removes the rule's profiles on the connection.
static void zt_rule_apply(const ZONETAGS &rule, CONNECTION_T *connection, const char *host)
{
    char prefix[300];

    // A profile the connection already has is not appended again, and that case is not logged.
    for (const std::string &name : rule.add) {
        if (connection->profiles.has(name))
            continue;
        connection->profiles.append(name);
        if (rule.log == 1) {
            snprintf(prefix, sizeof(prefix), "zoneTags: host:%.254s Added: ", host);
            StringList::show_p(prefix, name);
        }
    }
    // Removal is logged before it is made, even when the connection does not hold the profile.
    for (const std::string &name : rule.remove) {
        if (rule.log == 1) {
            snprintf(prefix, sizeof(prefix), "zoneTags: host:%.254s Removed: ", host);
            StringList::show_p(prefix, name);
        }
        connection->profiles.remove(name);
    }
}

// 1 when the rule takes part in the pass.
static int zt_rule_qualifies(const ZONETAGS &rule, CONNECTION_T *connection, int pass)
{
    // Pass 0 takes only enabled rules with no groups and no profiles. Pass 1 takes enabled rules
    // whose groups match the connection's dirlist and whose profiles match its profiles, according
    // to profile_find.
    if (rule.enabled == 0)
        return 0;
    if (pass == 0)
        return rule.groups.empty() && rule.profiles.empty();
    return profile_find(connection->dirlist, rule.groups) &&
           profile_find(connection->profiles, rule.profiles);
}

// Applies one qualifying rule when a score of its categories lies in its
// range.
static void zt_rule_run(const ZONETAGS &rule, CONNECTION_T *connection)
{
    // A rule with no categories or no range is skipped, and logged only when its log flag is 1.
    const char *ip = connection_ip(connection);
    const char *host = connection->request != nullptr && connection->request->host != nullptr
                           ? connection->request->host : "";
    int lower, upper;

    if (rule.categories.empty()) {
        if (rule.log == 1)
            putlog(LOG_ERROR, "zonetags: [IP:%s] malformed entry: category not specified.", ip);
        return;
    }
    if (rule.range.empty()) {
        if (rule.log == 1)
            putlog(LOG_ERROR, "zonetags: [IP:%s] malformed entry: score range not specified.", ip);
        return;
    }
    zt_range_parse(rule.range, &lower, &upper);
    // Categories are tried in rule order, and the first whose score lies in the inclusive range
    // applies the rule once. With range "10-20", categories "finance,chat", finance at 5 and chat
    // at 15, the rule applies on chat. Unknown category names are skipped without a log line.
    for (const std::string &category : rule.categories) {
        if (category.empty()) {
            if (rule.log == 1)
                putlog(LOG_ERROR, "zonetags: [IP:%s] malformed specification of category", ip);
            continue;
        }
        int index = category_index(category.c_str());
        if (index < 0)
            continue;
        int score = connection->category_scores[index];
        if (lower <= score && score <= upper) {
            zt_rule_apply(rule, connection, host);
            return;
        }
    }
}

int ZONETAGS_Section::check_profiles(CONNECTION_T *connection, int pass)
{
    // The section read lock is held across the whole loop, so the rules and the option are read as
    // one consistent set. The result is always 0.
    read_lock();
    if (option_enabled.ivalue == 0) {
        unlock();
        return 0;
    }
    for (const ZONETAGS &rule : rules)
        if (zt_rule_qualifies(rule, connection, pass))
            zt_rule_run(rule, connection);
    unlock();
    return 0;
}

// For a request that is not direct, it must name the interface host. A direct request matches when
// its path, after the first character, starts with the interface hostname (compared
// case-insensitively), or when its Host header equals that name. The Host-header case also turns
// the request into a proxy request.
bool isthis_interface_request(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    const size_t length = strlen(INTERFACE_HOSTNAME);

    if (request == nullptr)
        return false;
    if (request->type != HEADER_DIRECT_REQUEST)
        return request->host != nullptr && strcasecmp(request->host, INTERFACE_HOSTNAME) == 0;
    if (request->path != nullptr && request->path[0] != '\0' &&
        strncasecmp(request->path + 1, INTERFACE_HOSTNAME, length) == 0)
        return true;
    if (request->host_header != nullptr &&
        strcasecmp(request->host_header, INTERFACE_HOSTNAME) == 0) {
        request->type = HEADER_PROXY_REQUEST;
        return true;
    }
    return false;
}

static int zonetags_pass(CONNECTION_T *connection, int pass)
{
    // Disabled sections, requests without a host and requests for the interface itself are left
    // alone.
    if (zonetags_section == nullptr || !zonetags_section->is_enabled())
        return 0;
    if (connection->request == nullptr || connection->request->host == nullptr ||
        connection->request->host[0] == '\0')
        return 0;
    if (isthis_interface_request(connection))
        return 0;
    // A first score of -1 marks a connection with no scores yet. After a successful look-up, later
    // passes reuse the copied scores and do not search again.
    if (connection->category_scores[0] == -1)
        zonetags_section->store_zonetags(connection);
    zonetags_section->check_profiles(connection, pass);
    return 0;
}

// Runs only the rules that carry no group or profile conditions.
int zonetags_first(CONNECTION_T *connection)
{
    return zonetags_pass(connection, 0);
}

// Runs the rules whose conditions are checked against the connection's dirlist and profiles.
int zonetags_second(CONNECTION_T *connection)
{
    return zonetags_pass(connection, 1);
}

// ---------------------------------------------------------------------------
// The "/zonetag" page

static const char *const zt_labels[ZT_CATEGORY_NAMES] = {
    "Ads", "Adult", "Adult Education", "Arts", "Chat", "Drugs", "Education", "Fileshare",
    "Finance", "Gambling", "Games", "Government", "Hacking", "Hate", "Highrisk",
    "Housekeeping", "Instantmessaging", "Jobs", "Leisure", "Mail", "Multimedia", "News",
    "Porn", "Proxy", "Searchengines", "Shopping", "Social", "Sports", "Systemutils",
    "Travel", "Business",
};

static void zt_page_form(Filebuf *buffer)
{
    // The form posts a comma-separated domain list back to this page, with refresh defaulting to
    // "yes".
    buffer->Addf("<tr><td><table class=\"bigdialog\">\n"
                 "<tr class=\"dialoghead\"><td>Hostname</td></tr>\n"
                 "<form action=\"zonetag\" method=\"POST\">\n"
                 "<tr><td>Enter the comma separated list of domains to identify zoneTag "
                 "<input type=\"text\" name=\"domain\" size=\"125\"></td></tr>\n"
                 "<tr><td>refresh "
                 "<input type=\"radio\" name=\"refresh\" value=\"yes\" checked>yes "
                 "<input type=\"radio\" name=\"refresh\" value=\"no\">no</td></tr>\n"
                 "<tr class=\"dialogfoot\"><td><input type=\"submit\" value=\"Submit\"></td></tr>\n"
                 "</form>\n"
                 "</table></td></tr>\n");
}

// Two rows of one domain: the labels and the scores of indexes first to
// last. Index 31 has no label (an empty cell), and the score row that
// holds it ends in one more empty cell.
static void zt_page_rows(Filebuf *buffer, const char *rowclass, const int *scores, int first,
                         int last)
{
    buffer->Addf("<tr class=\"%s\"><td><b>Category</b></td>", rowclass);
    for (int i = first; i <= last; i++)
        buffer->Addf("<td>%s</td>", i < ZT_CATEGORY_NAMES ? zt_labels[i] : "");
    buffer->Addf("</tr>\n");
    buffer->Addf("<tr class=\"%s\"><td><b>Score</b></td>", rowclass);
    for (int i = first; i <= last; i++)
        buffer->Addf("<td>%d</td>", scores[i]);
    if (last < CATEGORY_SCORES - 1)
        buffer->Addf("</tr>\n");
    else
        buffer->Addf("<td></td></tr>\n");
}

// With refresh set, the cached record is purged first, so the search must ask DNS again; if that
// look-up fails, the site stays uncached. A failed look-up shows every score as 0.
static void zt_page_domain(Filebuf *buffer, const std::string &domain, int number, bool refresh)
{
    int scores[CATEGORY_SCORES] = {};

    if (zonetags_section != nullptr) {
        if (refresh)
            zonetags_section->zt_cache_purge(zonetags_section->zt_cache, domain.c_str());
        if (!zonetags_section->zt_cache_search(domain.c_str(), scores))
            memset(scores, 0, sizeof(scores));
    }
    // The domain comes from the request: escaped, and added whole (Addf
    // would cut a long one).
    char *escaped = string_to_html(domain.c_str(), 1);
    buffer->Addf("<tr><td><table class=\"bigdialog\">\n<tr class=\"listhead\"><td>");
    if (escaped != nullptr)
        buffer->Add(escaped, strlen(escaped));
    free(escaped);
    buffer->Addf("</td></tr>\n<tr><td><table class=\"list\">\n");
    // The first domain's rows are "listodd"; later ones alternate.
    const char *rowclass = number % 2 == 0 ? "listodd" : "listeven";
    // The scores are shown as two row pairs, indexes 0 to 15 and then 16 to the last.
    zt_page_rows(buffer, rowclass, scores, 0, 15);
    zt_page_rows(buffer, rowclass, scores, 16, CATEGORY_SCORES - 1);
    buffer->Addf("</table></td></tr>\n</table></td></tr>\n");
}

// Without a domain argument only the form is shown. Otherwise each comma-separated domain gets its
// own table, and empty entries are skipped without taking a number, so the row classes still
// alternate. Refresh is on only for the exact value "yes".
void interface_page_zonetag(Filebuf *buffer, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) connection;
    std::string domains = arguments["domain"];
    bool refresh = arguments["refresh"] == "yes";

    // Addf formats its text, so "%%" is needed to write a literal percent sign.
    buffer->Addf("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%%\">\n");
    if (domains.empty()) {
        zt_page_form(buffer);
        buffer->Addf("</table>\n");
        return;
    }
    int number = 0;
    StringList list(domains, ',');
    for (const std::string &domain : list) {
        if (domain.empty())
            continue;
        zt_page_domain(buffer, domain, number++, refresh);
    }
    buffer->Addf("</table>\n");
}
