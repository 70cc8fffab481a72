// The object cache's look-up and cleaning, each against a baseline in the
// same run:
// - cache_open + cache_close of one complete memory object (a hit's open
//   and close) at 1, 8 and 64 threads, against hash_find of the same key
//   in the same table under a plain mutex at the same thread count: what
//   the cache lock, the reference and the time stamps add to the bare
//   look-up;
// - the cache calls of one plain hit of the warm object, as the exchange
//   reads them once at the look-up (cache_open with its flags, hit_read,
//   a copy of the kept header, cache_close) against the same hit read call
//   by call (cache_open, flag_get, check, flag_get, hit_header_copy,
//   age_get, get_cachemap_size, flag_get, cache_close), at 1, 8 and 64
//   threads; "holds" counts the releases of the cache lock per hit (the
//   send's own hold is in neither);
// - the same open and close of a complete object that has a file in a disk
//   store, at 1 and 8 threads, against the memory object's: what a disk
//   hit's touch (file times and journal record) costs the request;
// - clean() over 10,000 and 100,000 unmapped disk objects whose access
//   times span more than 128 seconds (so every slice holds some), inside
//   their store's limit (so nothing goes), against one walk of the same
//   table reading each object's reference count and access time;
// - the longest hold of the cache lock by one such cleaning at 100,000
//   and 225,000 objects, and by one that drops the oldest 16,001 of them
//   (a full store's cleaning), against one walk of the same table;
// - hash_find under the cache lock among 100,000 keys "http://h/?u=N"
//   against among 100 such keys: what a full table's chains cost a
//   look-up (keys that differ in a counter must spread);
// - the same look-up among 100,000 keys "http://h/?abcdefghi" permuted
//   (one length, one multiset of bytes, one value of hash_key's sum)
//   against among the 100 counter keys, and against among 100,000 counter
//   keys: permutations must spread over the chains as counters do;
// - look-ups of 100 of the keys only, in a table of 100,000 counter or
//   permuted keys, against among the 100 counter keys: the same keys stay
//   in the processor's caches, so the ratio is the cost of the longer
//   table's chains alone (the rows above add the memory misses of 100,000
//   different keys);
// - the "/cache" page's walk (cache_page_walk) over 100,000 objects under
//   the cache lock, with bounds that pass every object and the pattern
//   "nomatch", so each key is matched and nothing is listed, against a
//   plain walk of the same chains reading the fields the page tests;
// - the longest hold of the cache lock by one trim of memory-only objects
//   down to half the map bound (32,765 at the sample machine's limit):
//   the early trim's (map_shed, from the low mark, in batches) against the
//   bound's trim in one hold (map_trim, at the bound).
//
// The cache section is made with the daemon's own definitions
// (conf/section.xml); the disk store lives in a temporary directory that
// is removed at the end.

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_slot.h"
#include "cache.h"
#include "cachepage.h"
#include "filebuf.h"
#include "regexp.h"
#include "conn.h"
#include "header.h"
#include "log.h"
#include "section.h"
#include "threads.h"
#include "xml.h"

namespace {

const char BENCH_WARM_KEY[] = "http://bench.example/warm/1024";
const char BENCH_DISK_KEY[] = "http://bench.example/disk-warm/1024";
const int BENCH_THREADS[] = {1, 8, 64};
const int BENCH_OBJECTS[] = {10000, 100000};
// Objects of a half-full and of a full store of the sample configuration.
const int BENCH_HOLD_OBJECTS[] = {100000, 225000};
const int BENCH_LOOKUP_FEW = 100;
const int BENCH_LOOKUP_MANY = 100000;
const int BENCH_PAGE_OBJECTS = 100000;

// Guards nothing but itself: the baseline's lock around hash_find.
pthread_mutex_t bench_plain_lock = PTHREAD_MUTEX_INITIALIZER;

// The disk store's directory (made by main(), removed at the end).
std::string bench_store_dir;

// Makes fill's item the only one of subsection, as a load would set it;
// then update().
void bench_item_set(int subsection, const std::function<void(Item &)> &fill)
{
    CacheSection *c = cache_section;
    c->mutex_lock();
    c->subsections[subsection].items.clear();
    Item item(c->subsections[subsection]);
    fill(item);
    c->subsections[subsection].items.push_back(item);
    c->update();
    c->unlock();
}

// The sample configuration's refresh rule (subsection 1): cacheable, ages
// 0/86400/3600, factor 20 (a hit of the warm object is served without
// revalidation).
void bench_refresh_add(void)
{
    bench_item_set(1, [](Item &item) {
        item.fields[0].ivalue = 1;
        item.fields[0].text = "true";
        item.fields[3].ivalue = 1;
        item.fields[3].text = "true";
        const uint32_t values[] = {0, 86400, 3600, 20};
        for (int k = 0; k < 4; k++) {
            item.fields[4 + k].uvalue = values[k];
            item.fields[4 + k].text = std::to_string(values[k]);
        }
    });
}

// Caching on, 64 MiB of memory, no size limits.
void bench_options(void)
{
    CacheSection *c = cache_section;
    c->mutex_lock();
    c->options[CACHE_OPT_ENABLED].ivalue = 1;
    c->options[CACHE_OPT_VIOLATION].ivalue = 0;
    c->options[CACHE_OPT_MEMSIZE].uvalue = 64u << 20;
    c->options[CACHE_OPT_MEMEXTRA].uvalue = 0;
    c->options[CACHE_OPT_MINSIZE].uvalue = 0;
    c->options[CACHE_OPT_MAXSIZE].uvalue = 0;
    c->options[CACHE_OPT_PREFETCHWIN].ivalue = 60;
    c->options[CACHE_OPT_JOURNALSIZE].uvalue = 0;
    c->options[CACHE_OPT_CLEANINTERVAL].uvalue = 0;
    c->unlock();
}

// One store item (subsection 0) at bench_store_dir with a limit no run
// reaches.
void bench_store_add(void)
{
    bench_item_set(0, [](Item &item) {
        item.fields[0].ivalue = 1;
        item.fields[0].text = "true";
        item.fields[3].text = bench_store_dir;
        item.fields[4].lvalue = 1ull << 40;
        item.fields[4].text = std::to_string(1ull << 40);
        item.fields[5].uvalue = 0;
        item.fields[5].text = "0";
        item.fields[6].ivalue = 0;
        item.fields[6].text = "false";
    });
}

void bench_store_remove(void)
{
    CacheSection *c = cache_section;
    c->mutex_lock();
    c->subsections[0].items.clear();
    c->update();
    c->unlock();
}

// A warm object: stored whole by a writer (a connection of its own, as
// the store choice needs one); false when refused.
bool bench_warm_store(const char *key = BENCH_WARM_KEY)
{
    static const char header[] = "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n"
                                 "Cache-Control: max-age=3600\r\n\r\n";
    std::string body(1024, 'x');

    CONNECTION_T *connection = connection_new();
    CACHEMAP *entry = cache_section->cache_open(connection, key, header, CACHE_WRITING);
    connection_free(connection);
    if (entry == nullptr)
        return false;
    int added = cache_section->add(entry, body.data(), (int)body.size());
    cache_section->cache_close(entry, true);
    return added == 0 && cache_find(key) != nullptr;
}

// count unmapped disk objects of 1000 bytes in the store, accessed one
// second apart, with the store's counters to match (made under the lock
// as journal_read would make them).
void bench_disk_fill(int count)
{
    CacheSection *c = cache_section;
    time_t base = cache_sys.now() - count;
    c->mutex_lock();
    Store *store = &c->stores.front();
    for (int i = 0; i < count; i++) {
        std::string key = "http://bench.example/disk/" + std::to_string(i);
        CACHEMAP *entry = c->cachemap_new(key.c_str(), false);
        entry->size = 1000;
        entry->header_length = 100;
        entry->flags = CACHE_DISK;
        entry->store = store;
        entry->stored = base + i;
        entry->accessed = base + i;
        c->hash_add(entry);
        store->entries++;
        store->used += entry->size;
    }
    c->unlock();
}

void cache_open_close(benchmark::State &state)
{
    BenchSlot slot(1);
    if (state.thread_index() == 0 && cache_find(BENCH_WARM_KEY) == nullptr) {
        if (!bench_warm_store())
            state.SkipWithError("the cache refused the warm object");
    }

    for (auto _ : state) {
        CACHEMAP *entry = cache_section->cache_open(nullptr, BENCH_WARM_KEY, nullptr, 0);
        if (entry == nullptr) {
            state.SkipWithError("the warm object was not found");
            break;
        }
        cache_section->cache_close(entry, false);
    }
    state.SetItemsProcessed(state.iterations());
}

// The disk object is stored, with the store, by the first run's thread 0;
// both stay until cache_clean's runs replace them.
void cache_open_close_disk(benchmark::State &state)
{
    BenchSlot slot(1);
    if (state.thread_index() == 0 && cache_find(BENCH_DISK_KEY) == nullptr) {
        bench_store_add();
        CACHEMAP *stored = bench_warm_store(BENCH_DISK_KEY) ? cache_find(BENCH_DISK_KEY) : nullptr;
        if (stored == nullptr || !(stored->flags & CACHE_DISK))
            state.SkipWithError("the cache did not store the disk object");
    }

    for (auto _ : state) {
        CACHEMAP *entry = cache_section->cache_open(nullptr, BENCH_DISK_KEY, nullptr, 0);
        if (entry == nullptr) {
            state.SkipWithError("the disk object was not found");
            break;
        }
        cache_section->cache_close(entry, false);
    }
    state.SetItemsProcessed(state.iterations());
}

// The warm object's request, as the look-up's check reads it.
HEADER *bench_hit_request()
{
    static const char text[] = "GET http://bench.example/warm/1024 HTTP/1.1\r\n"
                               "Host: bench.example\r\n\r\n";
    return http_header_parse_request(text);
}

// One hit's cache calls, read once at the look-up (once) or call by call.
void bench_hit(benchmark::State &state, bool once)
{
    BenchSlot slot(1);
    if (state.thread_index() == 0 && cache_find(BENCH_WARM_KEY) == nullptr) {
        if (!bench_warm_store())
            state.SkipWithError("the cache refused the warm object");
    }
    HEADER *request = bench_hit_request();
    CacheHit hit;
    uint64_t releases = cache_lock_releases;

    for (auto _ : state) {
        uint32_t flags = 0;
        CACHEMAP *entry = cache_section->cache_open(nullptr, BENCH_WARM_KEY, nullptr, 0,
                                                    once ? &flags : nullptr);
        if (entry == nullptr) {
            state.SkipWithError("the warm object was not found");
            break;
        }
        HEADER *header;
        if (once) {
            flags = cache_section->hit_read(entry, request, &hit);
            if (hit.entry == nullptr) {
                cache_section->cache_close(entry, false);
                state.SkipWithError("the warm object is not served as it is");
                break;
            }
            header = hit.header != nullptr ? http_header_dup(hit.header.get())
                                           : cache_section->hit_header_copy(entry);
            benchmark::DoNotOptimize(cache_age_at(hit.age, hit.stored, time(nullptr)));
            benchmark::DoNotOptimize(hit.body_size);
            hit = CacheHit();
        } else {
            flags = cache_section->flag_get(entry);
            cache_section->check(request, entry);
            flags = cache_section->flag_get(entry);
            header = cache_section->hit_header_copy(entry);
            benchmark::DoNotOptimize(cache_section->age_get(entry, time(nullptr), nullptr, &flags));
            benchmark::DoNotOptimize(cache_section->get_cachemap_size(entry, &flags));
            flags = cache_section->flag_get(entry);
        }
        benchmark::DoNotOptimize(flags);
        http_header_free(header);
        cache_section->cache_close(entry, false);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.iterations() > 0)
        state.counters["holds"] = benchmark::Counter(
            (double)(cache_lock_releases - releases) / (double)state.iterations(),
            benchmark::Counter::kAvgThreads);
    http_header_free(request);
}

void cache_hit_read_once(benchmark::State &state)
{
    bench_hit(state, true);
}

void cache_hit_read_each(benchmark::State &state)
{
    bench_hit(state, false);
}

void hash_find_plain(benchmark::State &state)
{
    BenchSlot slot(1);
    if (state.thread_index() == 0 && cache_find(BENCH_WARM_KEY) == nullptr) {
        if (!bench_warm_store())
            state.SkipWithError("the cache refused the warm object");
    }

    for (auto _ : state) {
        pthread_mutex_lock(&bench_plain_lock);
        CACHEMAP *entry = cache_section->hash_find(BENCH_WARM_KEY);
        pthread_mutex_unlock(&bench_plain_lock);
        benchmark::DoNotOptimize(entry);
    }
    state.SetItemsProcessed(state.iterations());
}

// One cleaning per iteration; the interval is passed by clearing the last
// cleaning time.
void cache_clean(benchmark::State &state)
{
    BenchSlot slot(1);
    cache_table_clear();
    bench_store_add();
    bench_disk_fill((int)state.range(0));
    CacheSection *c = cache_section;

    for (auto _ : state) {
        c->mutex_lock();
        c->last_clean = 0;
        c->clean();
        c->unlock();
    }
    state.SetItemsProcessed(state.iterations());

    c->mutex_lock();
    int left = c->stores.empty() ? 0 : c->stores.front().entries;
    c->unlock();
    if (left != (int)state.range(0))
        state.SkipWithError("clean removed objects it should have kept");
    cache_table_clear();
    bench_store_remove();
}

// The longest hold of the cache lock by one cleaning, as the iteration's
// time: count objects inside their store's limit (nothing goes, as in
// cache_clean), or, with drop, a store just over its limit with 16 MB to
// free (as the sample configuration's full store frees), so that the
// oldest 16,001 objects go; the store is filled again before each one.
void bench_clean_hold(benchmark::State &state, bool drop)
{
    BenchSlot slot(1);
    cache_table_clear();
    bench_store_add();
    CacheSection *c = cache_section;
    int count = (int)state.range(0);
    bench_disk_fill(count);

    for (auto _ : state) {
        if (drop) {
            cache_table_clear();
            bench_disk_fill(count);
        }
        c->mutex_lock();
        Store &store = c->stores.front();
        if (drop) {
            store.size_limit = store.used - 1000;
            store.free_bytes = 16000000;
        }
        c->last_clean = 0;
        c->clean();
        state.SetIterationTime((double)c->clean_hold_longest / 1e9);
        c->unlock();
    }
    state.SetItemsProcessed(state.iterations());
    cache_table_clear();
    bench_store_remove();
}

void cache_clean_hold(benchmark::State &state)
{
    bench_clean_hold(state, false);
}

void cache_clean_drop_hold(benchmark::State &state)
{
    bench_clean_hold(state, true);
}

// The map bound of the trim rows: half the kernel's default limit, as on
// the sample machine.
#define BENCH_MAP_BOUND (CACHE_MAP_LIMIT_DEFAULT / 2)

// count memory-only objects of 1000 bytes, each in an anonymous map of a
// page of its own, accessed one second apart, counted in memory (made
// under the lock as a writer's install would leave them).
void bench_memory_fill(int count)
{
    CacheSection *c = cache_section;
    time_t base = cache_sys.now() - count;
    c->mutex_lock();
    for (int i = 0; i < count; i++) {
        std::string key = "http://bench.example/memory/" + std::to_string(i);
        void *mapping = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
        if (mapping == MAP_FAILED)
            break;
        CACHEMAP *entry = c->cachemap_new(key.c_str(), false);
        entry->mapping = static_cast<char *>(mapping);
        entry->mapped = 4096;
        entry->map_anonymous = true;
        entry->size = 1000;
        entry->header_length = 100;
        entry->flags = CACHE_MEM;
        entry->stored = base + i;
        entry->accessed = base + i;
        c->hash_add(entry);
        c->mem_objects++;
        c->mem_bytes += entry->size;
    }
    c->unlock();
}

// The longest hold of the cache lock by one trim as the iteration's time:
// the bound's (map_trim over the bound's objects, one hold) or the early
// one's (map_shed over the low mark's objects, its longest hold). Both
// leave half the bound; the table is filled again before each.
void bench_map_trim_hold(benchmark::State &state, bool early)
{
    BenchSlot slot(1);
    CacheSection *c = cache_section;
    uint32_t saved_bound = c->map_bound;
    uint32_t saved_low = c->map_low;
    c->map_bound = BENCH_MAP_BOUND;
    c->map_low = BENCH_MAP_BOUND - BENCH_MAP_BOUND / CACHE_MAP_LOW_PART;
    for (auto _ : state) {
        cache_table_clear();
        bench_memory_fill((int)(early ? c->map_low : c->map_bound));
        c->mutex_lock();
        struct timespec began, ended;
        clock_gettime(CLOCK_MONOTONIC, &began);
        if (early)
            c->map_shed();
        else
            c->map_trim();
        clock_gettime(CLOCK_MONOTONIC, &ended);
        double whole = (double)(ended.tv_sec - began.tv_sec) +
                       (double)(ended.tv_nsec - began.tv_nsec) / 1e9;
        state.SetIterationTime(early ? (double)c->clean_hold_longest / 1e9 : whole);
        bool halved = c->mem_objects == c->map_bound / 2;
        c->unlock();
        if (!halved) {
            state.SkipWithError("the trim did not leave half the bound");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    cache_table_clear();
    c->map_bound = saved_bound;
    c->map_low = saved_low;
}

void map_trim_hold(benchmark::State &state)
{
    bench_map_trim_hold(state, false);
}

void map_shed_hold(benchmark::State &state)
{
    bench_map_trim_hold(state, true);
}

// One walk of every chain, as clean's first scan makes it: the oldest and
// newest access time of the objects without references.
void table_walk(benchmark::State &state)
{
    BenchSlot slot(1);
    cache_table_clear();
    bench_store_add();
    bench_disk_fill((int)state.range(0));
    CacheSection *c = cache_section;

    for (auto _ : state) {
        time_t oldest = 0, newest = 0;
        c->mutex_lock();
        for (int i = 0; i < CACHE_TABLE_SIZE; i++) {
            for (CACHEMAP *e = c->table[i].head; e != nullptr; e = e->chain_next) {
                if (e->refcount != 0)
                    continue;
                if (oldest == 0 || e->accessed < oldest)
                    oldest = e->accessed;
                if (e->accessed > newest)
                    newest = e->accessed;
            }
        }
        c->unlock();
        benchmark::DoNotOptimize(oldest);
        benchmark::DoNotOptimize(newest);
    }
    state.SetItemsProcessed(state.iterations());

    cache_table_clear();
    bench_store_remove();
}

// An object (no store, nothing mapped) for each of keys, made under the
// lock.
void bench_keys_fill(const std::vector<std::string> &keys)
{
    CacheSection *c = cache_section;
    c->mutex_lock();
    for (const std::string &key : keys)
        c->hash_add(c->cachemap_new(key.c_str(), false));
    c->unlock();
}

// count objects keyed "http://h/?u=N"; their keys are returned in order.
std::vector<std::string> bench_counter_fill(int count)
{
    std::vector<std::string> keys;
    for (int i = 0; i < count; i++)
        keys.push_back("http://h/?u=" + std::to_string(i));
    bench_keys_fill(keys);
    return keys;
}

// The letters whose permutations make the permuted keys: 9! = 362,880
// distinct orders, more than BENCH_LOOKUP_MANY.
const char BENCH_PERMUTED_LETTERS[] = "abcdefghi";

// count objects keyed "http://h/?" and a permutation of
// BENCH_PERMUTED_LETTERS, each order once, in lexicographic order; their
// keys are returned in that order.
std::vector<std::string> bench_permuted_fill(int count)
{
    std::vector<std::string> keys;
    std::string letters = BENCH_PERMUTED_LETTERS;
    for (int i = 0; i < count; i++) {
        keys.push_back("http://h/?" + letters);
        if (!std::next_permutation(letters.begin(), letters.end()))
            break;
    }
    bench_keys_fill(keys);
    return keys;
}

// One look-up of a present key per iteration, the keys taken in turn.
void table_lookup_each(benchmark::State &state, const std::vector<std::string> &keys)
{
    CacheSection *c = cache_section;

    size_t next = 0;
    for (auto _ : state) {
        c->mutex_lock();
        CACHEMAP *entry = c->hash_find(keys[next].c_str());
        c->unlock();
        if (entry == nullptr) {
            state.SkipWithError("a stored key was not found");
            break;
        }
        next = next + 1 == keys.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

// Look-ups among range(0) counter keys.
void table_lookup(benchmark::State &state)
{
    BenchSlot slot(1);
    cache_table_clear();
    table_lookup_each(state, bench_counter_fill((int)state.range(0)));
    cache_table_clear();
}

// Look-ups among range(0) keys that are permutations of one another.
void table_lookup_permuted(benchmark::State &state)
{
    BenchSlot slot(1);
    cache_table_clear();
    std::vector<std::string> keys = bench_permuted_fill((int)state.range(0));
    if ((int)keys.size() != state.range(0)) {
        state.SkipWithError("too few permutations of the letters");
        cache_table_clear();
        return;
    }
    table_lookup_each(state, keys);
    cache_table_clear();
}

// Look-ups of the first BENCH_LOOKUP_FEW keys only, in a table of
// range(0) keys (counters, or permutations when permuted): the keys looked
// up stay in the processor's caches as in the 100-key row, so the ratio
// to it is what the longer table's chains cost.
void table_lookup_hot_each(benchmark::State &state, bool permuted)
{
    BenchSlot slot(1);
    cache_table_clear();
    std::vector<std::string> keys = permuted ? bench_permuted_fill((int)state.range(0))
                                             : bench_counter_fill((int)state.range(0));
    if ((int)keys.size() != state.range(0)) {
        state.SkipWithError("too few permutations of the letters");
        cache_table_clear();
        return;
    }
    keys.resize(BENCH_LOOKUP_FEW);
    table_lookup_each(state, keys);
    cache_table_clear();
}

void table_lookup_hot(benchmark::State &state)
{
    table_lookup_hot_each(state, false);
}

void table_lookup_permuted_hot(benchmark::State &state)
{
    table_lookup_hot_each(state, true);
}

// The page's walk once per iteration: bounds that pass every object, a
// pattern that matches none.
void cache_page_walk(benchmark::State &state)
{
    BenchSlot slot(1);
    cache_table_clear();
    bench_counter_fill((int)state.range(0));
    CacheSection *c = cache_section;
    cache_page_query query;
    query.show = true;
    for (int i = 0; i < CACHE_PAGE_BOUNDS; i++)
        query.bounds[i].when = (i % 2 == 0) ? 0 : INT32_MAX;
    regexp_t *pattern = reg_compile("nomatch", REGEXP_ICASE);

    for (auto _ : state) {
        Filebuf page;
        c->mutex_lock();
        cache_page_counts counts = cache_page_walk(c, query, pattern, &page);
        c->unlock();
        if (counts.listed != 0) {
            state.SkipWithError("the walk listed an object");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    reg_free(pattern);
    cache_table_clear();
}

// The baseline: the same chains walked under the lock, reading the times,
// size, references and the key's first byte of every object.
void cache_page_plain(benchmark::State &state)
{
    BenchSlot slot(1);
    cache_table_clear();
    bench_counter_fill((int)state.range(0));
    CacheSection *c = cache_section;

    for (auto _ : state) {
        uint64_t sum = 0;
        c->mutex_lock();
        for (int i = 0; i < CACHE_TABLE_SIZE; i++) {
            for (CACHEMAP *e = c->table[i].head; e != nullptr; e = e->chain_next)
                sum += (uint64_t)e->stored + (uint64_t)e->accessed + e->size +
                       (uint64_t)e->refcount + (unsigned char)e->key[0];
        }
        c->unlock();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
    cache_table_clear();
}

void bench_print_ratios(const RatioReporter &reporter)
{
    printf("\nratios (time per operation, same run):\n");
    for (int threads : BENCH_THREADS) {
        std::string n = "@" + std::to_string(threads);
        bench_ratio_line(reporter, "cache_open_close" + n, "hash_find_plain" + n, 2);
    }
    for (int threads : BENCH_THREADS) {
        std::string n = "@" + std::to_string(threads);
        bench_ratio_line(reporter, "cache_hit_read_once" + n, "cache_hit_read_each" + n, 2);
    }
    for (int threads : {1, 8}) {
        std::string n = "@" + std::to_string(threads);
        bench_ratio_line(reporter, "cache_open_close_disk" + n, "cache_open_close" + n, 2);
    }
    for (int objects : BENCH_OBJECTS) {
        std::string n = "/" + std::to_string(objects) + "@1";
        bench_ratio_line(reporter, "cache_clean" + n, "table_walk" + n, 1);
    }
    for (int objects : BENCH_HOLD_OBJECTS) {
        std::string n = "/" + std::to_string(objects) + "@1";
        bench_ratio_line(reporter, "cache_clean_hold" + n, "table_walk" + n, 2);
        bench_ratio_line(reporter, "cache_clean_drop_hold" + n, "table_walk" + n, 2);
    }
    std::string many = "/" + std::to_string(BENCH_LOOKUP_MANY) + "@1";
    std::string few = "/" + std::to_string(BENCH_LOOKUP_FEW) + "@1";
    bench_ratio_line(reporter, "table_lookup" + many, "table_lookup" + few, 2);
    bench_ratio_line(reporter, "table_lookup_permuted" + many, "table_lookup" + few, 2);
    bench_ratio_line(reporter, "table_lookup_permuted" + many, "table_lookup" + many, 2);
    bench_ratio_line(reporter, "table_lookup_hot" + many, "table_lookup" + few, 2);
    bench_ratio_line(reporter, "table_lookup_permuted_hot" + many, "table_lookup" + few, 2);
    std::string n = "/" + std::to_string(BENCH_PAGE_OBJECTS) + "@1";
    bench_ratio_line(reporter, "cache_page_walk" + n, "cache_page_plain" + n, 1);
    bench_ratio_line(reporter, "map_shed_hold@1", "map_trim_hold@1", 3);
}

} // namespace

// The warm object is stored by the first run's thread 0 before the start
// barrier and stays for every later run of both look-ups.
BENCHMARK(cache_open_close)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(hash_find_plain)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(cache_hit_read_once)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(cache_hit_read_each)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(cache_open_close_disk)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(cache_clean)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(cache_clean_hold)
    ->Arg(100000)
    ->Arg(225000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(cache_clean_drop_hold)
    ->Arg(100000)
    ->Arg(225000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(table_walk)->Arg(10000)->Arg(100000)->Arg(225000)->Unit(benchmark::kMillisecond);
BENCHMARK(table_lookup)->Arg(BENCH_LOOKUP_FEW)->Arg(BENCH_LOOKUP_MANY);
BENCHMARK(table_lookup_permuted)->Arg(BENCH_LOOKUP_MANY);
BENCHMARK(table_lookup_hot)->Arg(BENCH_LOOKUP_MANY);
BENCHMARK(table_lookup_permuted_hot)->Arg(BENCH_LOOKUP_MANY);
BENCHMARK(cache_page_walk)->Arg(BENCH_PAGE_OBJECTS)->Unit(benchmark::kMillisecond);
BENCHMARK(cache_page_plain)->Arg(BENCH_PAGE_OBJECTS)->Unit(benchmark::kMillisecond);
BENCHMARK(map_trim_hold)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(map_shed_hold)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (!bench_init(&argc, argv))
        return 1;
    threads_init();
    loglevel = 0;

    std::string error;
    sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
    if (sectionxml == nullptr) {
        fprintf(stderr, "bench_cache: %s\n", error.c_str());
        return 1;
    }
    char dir[] = "/tmp/bench_cache.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("bench_cache: mkdtemp");
        return 1;
    }
    bench_store_dir = dir;
    cache_section = new CacheSection;
    bench_options();
    bench_refresh_add();

    RatioReporter reporter(RatioReporter::NAME_ARGS_THREADS, true);
    int status = bench_run(reporter, bench_print_ratios);
    cache_table_clear();
    std::string remove = "rm -rf '" + bench_store_dir + "'";
    if (system(remove.c_str()) != 0)
        fprintf(stderr, "bench_cache: could not remove %s\n", bench_store_dir.c_str());
    return status;
}
