// What the tests of the object cache and of the engine share: the one
// cache section made with the daemon's own definition (conf/section.xml),
// its reset between tests, its options, temporary disk stores, the clock
// seam, and the memory_cache_* helpers the engine tests use to put
// objects into the real cache and look at them.
//
// Usage: cache_test_setup() (or memory_cache_install()) in SetUp, then
// cache_test_teardown() (or memory_cache_remove()) in TearDown. Everything
// here runs in the test's main thread without the cache lock held.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "cache.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "log.h"
#include "section.h"
#include "test_util.h"
#include "xml.h"

// The option values a test starts from; the defaults are those of the
// engine tests: caching on, 64 MiB of memory, no limits, no store.
struct CacheTestOptions {
    int enabled = 1;
    int violation = 0;
    uint32_t memsize = 64u << 20;
    uint32_t memextra = 0;
    uint32_t minsize = 0;
    uint32_t maxsize = 0;
    int prefetchwindow = 60;
    int icpport = 0;
    int icptimeout = 1000;
    int storechoice = 0;
    uint32_t journalsize = 0;
    uint32_t cleaninterval = 0;
};

// --- The clock seam: cache_test_clock_set makes cache_sys.now return a
// fixed time (cache clock); cache_test_clock_real puts the real clock back.
inline std::atomic<time_t> cache_test_time{0};

inline time_t cache_test_now()
{
    return cache_test_time.load();
}

inline void cache_test_clock_set(time_t now)
{
    cache_test_time = now;
    cache_sys.now = cache_test_now;
}

inline void cache_test_clock_advance(time_t seconds)
{
    cache_test_time += seconds;
}

inline void cache_test_clock_real()
{
    cache_sys.now = cache_sys_default.now;
}

// Makes cache_section once, with conf/section.xml as the definitions when
// no test loaded any (a fatal failure when it does not parse: wrap in
// ASSERT_NO_FATAL_FAILURE).
inline void cache_test_section()
{
    if (cache_section != nullptr)
        return;
    if (sectionxml == nullptr) {
        std::string error;
        sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
        ASSERT_NE(sectionxml, nullptr) << error;
    }
    cache_section = new CacheSection;
}

// Sets the options (under the cache lock).
inline void cache_test_options(const CacheTestOptions &o)
{
    CacheSection *c = cache_section;
    c->mutex_lock();
    c->options[CACHE_OPT_ENABLED].ivalue = o.enabled;
    c->options[CACHE_OPT_VIOLATION].ivalue = o.violation;
    c->options[CACHE_OPT_MEMSIZE].uvalue = o.memsize;
    c->options[CACHE_OPT_MEMEXTRA].uvalue = o.memextra;
    c->options[CACHE_OPT_MINSIZE].uvalue = o.minsize;
    c->options[CACHE_OPT_MAXSIZE].uvalue = o.maxsize;
    c->options[CACHE_OPT_PREFETCHWIN].ivalue = o.prefetchwindow;
    c->options[CACHE_OPT_ICPPORT].ivalue = o.icpport;
    c->options[CACHE_OPT_ICPTIMEOUT].ivalue = o.icptimeout;
    c->options[CACHE_OPT_STORECHOICE].ivalue = o.storechoice;
    c->options[CACHE_OPT_JOURNALSIZE].uvalue = o.journalsize;
    c->options[CACHE_OPT_CLEANINTERVAL].uvalue = o.cleaninterval;
    c->unlock();
}

// Removes every store and refresh rule (the lists rebuilt by update()).
inline void cache_test_rules_clear()
{
    CacheSection *c = cache_section;
    c->mutex_lock();
    for (auto &sub : c->subsections)
        sub.items.clear();
    c->update();
    c->unlock();
}

// Empties the table and the deletion queue, clears the counters of the
// memory, puts the real file calls and clock back and sets the options.
inline void cache_test_reset(const CacheTestOptions &o = CacheTestOptions())
{
    cache_sys = cache_sys_default;
    cache_table_clear();
    cache_section->file_stock.clear();
    cache_test_options(o);
    cache_section->mutex_lock();
    cache_section->clean_running = false;  // cleanings run in the caller
    cache_section->unlock();
}

// A temporary directory, removed with what it holds by the destructor.
class CacheTempDir {
public:
    CacheTempDir()
    {
        char tmpl[] = "/tmp/cache_test.XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            path = tmpl;
    }
    ~CacheTempDir()
    {
        if (path.empty())
            return;
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << path;
    }
    CacheTempDir(const CacheTempDir &) = delete;
    CacheTempDir &operator=(const CacheTempDir &) = delete;

    std::string path;
};

// The native log written to a file of its own, so that debug lines (which
// the ring does not keep) can be counted. Start after LogCapture::start.
class CacheNativeLog {
public:
    CacheNativeLog() = default;
    ~CacheNativeLog()
    {
        if (!started)
            return;
        test_native_log_close();
        logfile[0] = '\0';
    }
    CacheNativeLog(const CacheNativeLog &) = delete;
    CacheNativeLog &operator=(const CacheNativeLog &) = delete;

    void start()
    {
        test_native_log_close();
        path = dir.path + "/native.log";
        snprintf(logfile, sizeof(logfile), "%s", path.c_str());
        started = true;
        mark();
    }

    // Counts from here on.
    void mark() { offset = text_all().size(); }

    // Lines written since the mark that contain text.
    int count(const std::string &text)
    {
        std::string all = text_all().substr(offset);
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            n++;
        return n;
    }

private:
    std::string text_all() { return read_file(path); }

    CacheTempDir dir;
    std::string path;
    size_t offset = 0;
    bool started = false;
};

// A new rule of subsection number (0 stores, 1 refresh rules), enabled,
// with the profile list given.
inline Item cache_test_item(int number, const std::string &profiles)
{
    Item item(cache_section->subsections[number]);
    item.fields[0].ivalue = 1;
    item.fields[0].text = "true";
    item.fields[2].text = profiles;
    if (!profiles.empty())
        item.fields[2].strlist.push_back(profiles);
    return item;
}

// Appends the rule to subsection number and rebuilds (update() under the
// lock).
inline void cache_test_item_append(int number, const Item &item)
{
    CacheSection *c = cache_section;
    c->mutex_lock();
    c->subsections[number].items.push_back(item);
    c->update();
    c->unlock();
}

// One store with the fields set as a load would (text and converted value).
inline void cache_test_store_add(const std::string &directory, uint64_t size_limit,
                                 uint32_t free_bytes = 0, int md5 = 0,
                                 const std::string &profiles = "")
{
    Item item = cache_test_item(0, profiles);
    item.fields[3].text = directory;
    item.fields[4].lvalue = size_limit;
    item.fields[4].text = std::to_string(size_limit);
    item.fields[5].uvalue = free_bytes;
    item.fields[5].text = std::to_string(free_bytes);
    item.fields[6].ivalue = md5;
    item.fields[6].text = md5 ? "true" : "false";
    cache_test_item_append(0, item);
}

// One refresh rule.
inline void cache_test_refresh_add(int cacheable, uint32_t min_age, uint32_t max_age,
                                   uint32_t validate_age, uint32_t lm_factor,
                                   const std::string &profiles = "")
{
    Item item = cache_test_item(1, profiles);
    const uint32_t values[] = { min_age, max_age, validate_age, lm_factor };
    item.fields[3].ivalue = cacheable;
    item.fields[3].text = cacheable ? "true" : "false";
    for (int k = 0; k < 4; k++) {
        item.fields[4 + k].uvalue = values[k];
        item.fields[4 + k].text = std::to_string(values[k]);
    }
    cache_test_item_append(1, item);
}

// The whole set-up of a cache test: the section, no rules, the options.
inline void cache_test_setup(const CacheTestOptions &o = CacheTestOptions())
{
    ASSERT_NO_FATAL_FAILURE(cache_test_section());
    cache_test_rules_clear();
    cache_test_reset(o);
}

// Empties the table and puts the seams back.
inline void cache_test_teardown()
{
    if (cache_section == nullptr)
        return;
    cache_table_clear();
    cache_section->file_stock.clear();
    cache_test_rules_clear();
    cache_sys = cache_sys_default;
}

// A connection for writers that need none of their own (store choice by
// profile: it has none). Made once, kept to the end of the process.
inline CONNECTION_T *cache_test_connection()
{
    static CONNECTION_T *connection = connection_new();
    return connection;
}

// A complete object stored through the public operations: a writer opens
// key with the header, adds the body and closes with true. Returns the
// object (no reference kept), or null when the cache refused it.
inline CACHEMAP *cache_test_store(const std::string &key, const std::string &header,
                                  const std::string &body, uint32_t open_flags = CACHE_WRITING)
{
    CACHEMAP *entry = cache_section->cache_open(cache_test_connection(), key.c_str(),
                                                header.c_str(), open_flags | CACHE_WRITING);
    if (entry == nullptr)
        return nullptr;
    if (!body.empty())
        cache_section->add(entry, body.data(), static_cast<int>(body.size()));
    cache_section->cache_close(entry, true);
    return cache_find(key.c_str());
}

// --- The helpers of the engine tests, over the real cache.

// Caching on, memory only, an empty table, and the refresh rule of the
// sample configuration (maximum age 604800 s, validate age 3600 s, factor
// 20), without which every stored copy counts as expired.
inline void memory_cache_install()
{
    cache_test_setup();
    cache_test_refresh_add(1, 0, 604800, 3600, 20);
}

// Caching switched off: cache_open answers none for every key.
inline void memory_cache_none()
{
    CacheTestOptions o;
    o.enabled = 0;
    cache_test_setup(o);
}

// Frees every object in the table and puts the seams back.
inline void memory_cache_remove()
{
    cache_test_teardown();
}

// Stores a complete object under key: the header text, the body, extra
// CACHE_* flags set after it was completed (CACHE_EXPIRED: a copy that
// stays expired) and the store time (0: as the
// cache stamped it, on the cache clock). With CACHE_WRITING among the flags
// the object is left being written and keeps its writer's reference, which
// the test hands to the connection that plays the writer (its cache entry)
// or leaves to memory_cache_remove.
inline void memory_cache_put(const std::string &key, const std::string &header,
                             const std::string &body, uint32_t flags = 0, time_t stored = 0)
{
    CACHEMAP *entry = cache_section->cache_open(cache_test_connection(), key.c_str(),
                                                header.c_str(), CACHE_WRITING);
    if (entry == nullptr)
        return;
    if (!body.empty())
        cache_section->add(entry, body.data(), static_cast<int>(body.size()));
    if (!(flags & CACHE_WRITING))
        cache_section->cache_close(entry, true);
    cache_section->mutex_lock();
    CACHEMAP *found = cache_section->hash_find(key.c_str());
    if (found != nullptr) {
        found->flags |= flags;
        if (stored != 0)
            found->stored = stored;
        // The freshness check of every open works the flag out again: a
        // maximum age of 0 keeps this copy expired.
        if (flags & CACHE_EXPIRED)
            found->max_age = 0;
    }
    cache_section->unlock();
}

// The object of key in the table (no reference taken), or null.
inline CACHEMAP *memory_cache_find(const std::string &key)
{
    return cache_find(key.c_str());
}

// The body stored under key ("" when none).
inline std::string memory_cache_body(const std::string &key)
{
    CACHEMAP *entry = cache_find(key.c_str());
    if (entry == nullptr)
        return "";
    Filebuf *body = cache_section->body_copy(entry);
    if (body == nullptr)
        return "";
    std::string text(body->data, body->size);
    delete body;
    return text;
}

// How many times a reader waited for a writer since the last reset.
inline int memory_cache_waits()
{
    cache_section->mutex_lock();
    int waits = cache_section->wait_count;
    cache_section->unlock();
    return waits;
}

// The fixture of the cache's own tests: every log category, with debug
// lines in native (a file), the cache set up with the default options and
// the clock fixed at start_time.
class CacheTest : public testing::Test {
public:
    static constexpr time_t start_time = 1700000000;

protected:
    LogCapture log_capture;
    CacheNativeLog native;

    void SetUp() override
    {
        global_create();
        signal(SIGPIPE, SIG_IGN);
        log_capture.start(268435455);
        native.start();
        ASSERT_NO_FATAL_FAILURE(cache_test_setup());
        cache_test_clock_set(start_time);
    }

    void TearDown() override { cache_test_teardown(); }

    // Back to the state of SetUp within one test (a row of a table).
    void restart(const CacheTestOptions &o = CacheTestOptions())
    {
        cache_test_rules_clear();
        cache_test_reset(o);
        cache_test_clock_set(start_time);
        native.mark();
    }
};
