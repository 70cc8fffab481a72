// How object bytes reach their memory map and file: growth steps, the trim,
// failing file calls, sizes past the maximum and 32 bits, damaged files on
// the read side, digests, and the small look-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <list>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "hash.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "perflog.h"
#include "templates.h"
#include "timewin.h"
#include "test_cache.h"
#include "test_net.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

const time_t T0 = CacheTest::start_time;
const char *const KEY = "http://example.test:80/map";

// A response header of exactly length bytes (lines after the status line
// padded), with extra lines first.
std::string header_of(size_t length, const std::string &extra = "")
{
    std::string head = "HTTP/1.1 200 OK\r\n" + extra + "X-Pad: ";
    std::string tail = "\r\n\r\n";
    return head + std::string(length - head.size() - tail.size(), 'p') + tail;
}

// A file call that fails with one error number.
int fail_errno = 0;
int fail_mkdir(const char *, mode_t)
{
    errno = fail_errno;
    return -1;
}
int fail_open(const char *, int, mode_t)
{
    errno = fail_errno;
    return -1;
}
int fail_ftruncate(int, off_t)
{
    errno = fail_errno;
    return -1;
}
int fail_fallocate(int, int, off_t, off_t)
{
    errno = fail_errno;
    return -1;
}
// A file system without fallocate.
int unsupported_fallocate(int, int, off_t, off_t)
{
    errno = EOPNOTSUPP;
    return -1;
}
// The real ftruncate and fallocate, counted.
int ftruncate_calls = 0;
int counted_ftruncate(int fd, off_t length)
{
    ftruncate_calls++;
    return ftruncate(fd, length);
}
int fallocate_calls = 0;
int counted_fallocate(int fd, int mode, off_t offset, off_t length)
{
    fallocate_calls++;
    return fallocate(fd, mode, offset, length);
}
// A file write that fails with fail_errno.
ssize_t fail_pwrite(int, const void *, size_t, off_t)
{
    errno = fail_errno;
    return -1;
}

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class CacheMap : public CacheTest {
protected:
    CACHEMAP *writer(const std::string &header, uint32_t flags = CACHE_WRITING)
    {
        return cache_section->cache_open(cache_test_connection(), KEY, header.c_str(), flags);
    }

    std::string path_of(CACHEMAP *entry)
    {
        char path[1024];
        cache_section->mutex_lock();
        cache_section->filename(entry, path, sizeof(path));
        cache_section->unlock();
        return path;
    }

    // The body a reader gets (a disk object's first reader maps its
    // file): "" when the object was not had.
    static std::string read(const std::string &key)
    {
        CACHEMAP *r = cache_section->cache_open(nullptr, key.c_str(), nullptr, 0);
        if (r == nullptr)
            return "";
        Filebuf *body = cache_section->read_filebuf(r);
        std::string text = body != nullptr ? std::string(body->data, body->size) : "";
        delete body;
        cache_section->cache_close(r, false);
        return text;
    }

    // A memory counter of the section, read under the cache lock.
    static uint32_t counter(uint32_t CacheSection::*field)
    {
        cache_section->mutex_lock();
        uint32_t value = cache_section->*field;
        cache_section->unlock();
        return value;
    }
    static uint32_t mem_objects() { return counter(&CacheSection::mem_objects); }
    static uint32_t mem_bytes() { return counter(&CacheSection::mem_bytes); }

    // restart(), with a disk store at directory when disk is true.
    void restart_store(bool disk, const std::string &directory)
    {
        restart();
        if (disk)
            cache_test_store_add(directory, 1 << 30);
    }
};

// --- Growth: 64 KiB steps, or the announced length at once.

TEST_F(CacheMap, BodyWithoutLengthGrowsInStepsAndIsTrimmed)
{
    CacheTempDir dir;
    for (bool disk : { false, true }) {
        SCOPED_TRACE(disk ? "disk" : "memory");
        restart_store(disk, dir.path);
        CACHEMAP *w = writer(header_of(300));
        ASSERT_NE(w, nullptr);
        std::string block(10000, 'b');
        for (int k = 0; k < 10; k++)
            ASSERT_EQ(cache_section->add(w, block.data(), (int) block.size()), 0);
        EXPECT_EQ(w->mapped, 131072u);
        EXPECT_EQ(w->size, 100300u);
        std::string path = disk ? path_of(w) : "";
        if (disk) {
            EXPECT_EQ(file_size(path), 131072);
        }
        cache_section->cache_close(w, true);
        CACHEMAP *e = cache_find(KEY);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->mapped, 100300u);
        if (disk) {
            EXPECT_EQ(file_size(path), 100300);
        }
        cache_table_clear();
    }
}

// A memory-only object is mapped once at its announced length; a disk
// object written to its end with no reader is never mapped (its file has
// that length): it is left on disk only, counted nowhere in memory, and
// its first reader maps it and reads every byte.
TEST_F(CacheMap, AnnouncedLengthMapsOnce)
{
    CacheTempDir dir;
    for (bool disk : { false, true }) {
        SCOPED_TRACE(disk ? "disk" : "memory");
        restart_store(disk, dir.path);
        uint64_t before = performance_log->get_cache_mmaps_created();
        uint64_t released = performance_log->get_cache_mmaps_deleted();
        CACHEMAP *w = writer(header_of(300, "Content-Length: 1000000\r\n"));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->mapped, 1000300u);
        char *mapping = w->mapping;
        EXPECT_EQ(mapping == nullptr, disk);
        std::string block(100000, 'c');
        for (int k = 0; k < 10; k++)
            ASSERT_EQ(cache_section->add(w, block.data(), (int) block.size()), 0);
        EXPECT_EQ(w->mapping, mapping);
        EXPECT_EQ(w->mapped, 1000300u);
        EXPECT_EQ(performance_log->get_cache_mmaps_created() - before, disk ? 0u : 1u);
        EXPECT_EQ(mem_objects(), disk ? 0u : 1u);
        EXPECT_EQ(mem_bytes(), disk ? 0u : 1000300u);
        cache_section->cache_close(w, true);
        EXPECT_EQ(w->flags & (CACHE_MEM | CACHE_DISK),
                  static_cast<uint32_t>(disk ? CACHE_DISK : CACHE_MEM));
        if (disk) {
            EXPECT_EQ(file_size(path_of(w)), 1000300);
            EXPECT_EQ(native.count("debug: unmapping"), 0);
        }
        EXPECT_EQ(read(KEY), std::string(1000000, 'c'));
        EXPECT_EQ(performance_log->get_cache_mmaps_created() - before, 1u);
        EXPECT_EQ(performance_log->get_cache_mmaps_deleted(), released);
        EXPECT_EQ(mem_objects(), 1u);
        EXPECT_EQ(mem_bytes(), 1000300u);
        cache_table_clear();
    }
}

// --- Released maps of memory-only objects go to the next new object of
// their page count.

TEST_F(CacheMap, AReleasedMemoryMapGoesToTheNextObjectOfItsPageCount)
{
    struct Case {
        const char *label;
        bool disk;
        uint32_t first_body;   // the released object's body
        uint32_t second_body;  // the next object's
        bool reused;
    };
    const Case cases[] = {
        { "memory, shorter object, same page", false, 3000, 500, true },
        { "memory, two pages then one", false, 6000, 500, false },
        { "disk objects map their files when read", true, 3000, 500, false },
    };
    CacheTempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        restart_store(c.disk, dir.path);
        std::string first_header =
            header_of(300, "Content-Length: " + std::to_string(c.first_body) + "\r\n");
        CACHEMAP *w = writer(first_header);
        ASSERT_NE(w, nullptr);
        std::string first(c.first_body, 'o');
        ASSERT_EQ(cache_section->add(w, first.data(), (int) first.size()), 0);
        cache_section->cache_close(w, true);
        char *released = w->mapping;
        EXPECT_EQ(released == nullptr, c.disk);
        uint64_t created = performance_log->get_cache_mmaps_created();
        uint64_t deleted = performance_log->get_cache_mmaps_deleted();
        size_t kept = cache_section->map_stock.maps();
        ASSERT_EQ(cache_section->invalidate_key(KEY), 1);
        EXPECT_EQ(cache_section->map_stock.maps() - kept, c.disk ? 0u : 1u);

        std::string second_header =
            header_of(200, "Content-Length: " + std::to_string(c.second_body) + "\r\n");
        w = writer(second_header);
        ASSERT_NE(w, nullptr);
        // A file's map is unmapped at once: the kernel may give its address
        // to the next map, which is then no kept one.
        if (!c.disk) {
            EXPECT_EQ(w->mapping == released, c.reused);
        }
        EXPECT_EQ(w->map_anonymous, !c.disk);
        std::string second(c.second_body, 'n');
        ASSERT_EQ(cache_section->add(w, second.data(), (int) second.size()), 0);
        cache_section->cache_close(w, true);
        // Nothing of the released object shows through the new one.
        EXPECT_EQ(w->size, 200u + c.second_body);
        EXPECT_EQ(read(KEY), second);
        char *stored = cache_section->cachemap_headers(w);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(std::string(stored), second_header);
        free(stored);
        // Each object's map counts as made and released, kept or not; a
        // disk object's when its reader makes it.
        EXPECT_EQ(performance_log->get_cache_mmaps_created() - created, 1u);
        EXPECT_EQ(performance_log->get_cache_mmaps_deleted() - deleted, c.disk ? 0u : 1u);
        cache_table_clear();
        EXPECT_EQ(cache_section->map_stock.maps(), 0u);
    }
}

// A one-page map made with its neighbours grows past its announced length
// by moving away from them; they stay whole for the objects that take
// them.
TEST_F(CacheMap, AMapMadeInABatchGrowsAloneAndLeavesItsNeighboursWhole)
{
    std::string header = header_of(300, "Content-Length: 500\r\n");
    CACHEMAP *w = writer(header);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->mapped, 800u);
    EXPECT_GT(cache_section->map_stock.maps(), 0u);
    std::string body = std::string(500, 'a') + std::string(20000, 'b');
    ASSERT_EQ(cache_section->add(w, body.data(), 500), 0);
    ASSERT_EQ(cache_section->add(w, body.data() + 500, 20000), 0);
    cache_section->cache_close(w, true);
    EXPECT_EQ(memory_cache_body(KEY), body);

    const char *other_key = "http://example.test:80/neighbour";
    std::string other_body(700, 'n');
    memory_cache_put(other_key, header_of(300, "Content-Length: 700\r\n"), other_body);
    EXPECT_EQ(memory_cache_body(other_key), other_body);
    EXPECT_EQ(memory_cache_body(KEY), body);
}

TEST_F(CacheMap, NothingAddedToAnEmptyObjectRefusesIt)
{
    CacheSection *c = cache_section;
    c->mutex_lock();
    CACHEMAP *e = c->cachemap_new(KEY, true);
    e->flags = CACHE_WRITING | CACHE_CONDITION;
    e->refcount = 1;
    c->hash_add(e);
    EXPECT_EQ(c->add_unlocked(e, "", 0), 0);
    EXPECT_TRUE(e->flags & CACHE_INVALID);
    EXPECT_EQ(e->refcount, 1);
    c->close_unlocked(e, true);
    EXPECT_EQ(c->hash_find(KEY), nullptr);
    c->unlock();
}

// --- Files that cannot be had.

TEST_F(CacheMap, FileThatCannotBeCreatedMeansMemoryOnly)
{
    CacheTempDir dir;
    cache_test_store_add(dir.path, 1 << 30);
    fail_errno = EACCES;
    cache_sys.open = fail_open;
    CACHEMAP *w = writer(header_of(200));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->store, nullptr);
    EXPECT_EQ(w->flags & CACHE_DISK, 0u);
    EXPECT_EQ(native.count("cache: warn: caching only in memory"), 0);
    EXPECT_EQ(cache_section->add(w, "body", 4), 0);
    cache_section->cache_close(w, true);
    EXPECT_EQ(memory_cache_body(KEY), "body");
    EXPECT_EQ(cache_section->stores.front().entries, 0);

    cache_test_rules_clear();
    cache_table_clear();
    ASSERT_NE(cache_test_store(KEY, header_of(200), "body"), nullptr);
    EXPECT_EQ(native.count("cache: warn: caching only in memory"), 1);
}

// The file of KEY's object in the store at store_path; *directory is its
// chain directory.
static std::string object_path(const std::string &store_path, std::string *directory)
{
    char chain[8];
    char digest[33];
    snprintf(chain, sizeof(chain), "%.2x", hash_key(256, KEY));
    *directory = store_path + "/" + chain;
    return *directory + "/" + md5_string(KEY, digest);
}

// A FIFO left at an object's path (say by a damaged store) is replaced by a
// regular file: the object is stored and maps from disk again.
TEST_F(CacheMap, FifoAtTheObjectPathIsReplaced)
{
    CacheTempDir dir;
    cache_test_store_add(dir.path, 1 << 30);
    std::string directory;
    std::string path = object_path(dir.path, &directory);
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);

    CACHEMAP *w = writer(header_of(200));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(cache_section->add(w, "body", 4), 0);
    EXPECT_NE(w->flags & CACHE_DISK, 0u);
    cache_section->cache_close(w, true);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 204);

    CACHEMAP *e = cache_find(KEY);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags & (CACHE_MEM | CACHE_DISK), static_cast<uint32_t>(CACHE_DISK));
    EXPECT_EQ(memory_cache_body(KEY), "");
    CACHEMAP *r = cache_section->cache_open(nullptr, KEY, nullptr, 0);
    ASSERT_NE(r, nullptr);
    cache_section->cache_close(r, false);
    EXPECT_EQ(memory_cache_body(KEY), "body");
}

// What a new object meets at its path: its file takes exactly the new
// bytes, whether the chain directory and the path were free, the
// directory was removed while running, or a longer file of an object the
// journal no longer lists was left there; and its file has the map's
// length from its creation on. A file that takes its bytes by write is
// sized by one ftruncate, its blocks left to the write-back; one mapped at
// once (its store keeps digests) has them reserved, with fallocate or
// without (a file made anew needs no ftruncate where fallocate sizes it).
// With files in the file stock, a free path gets one of them (named
// there), and a taken path leaves it in the stock.
struct LeftAtPath {
    const char *name;
    bool directory;   // the chain directory exists
    const char *left; // the file left at the path, or null
    bool fallocate = true; // the file system has fallocate
    int truncates = 1;     // ftruncate calls of the creation
    bool stocked = false;  // the file stock holds files for the store
    int md5 = 0;           // the store keeps digests: the file is mapped at once
    int reserves = 0;      // fallocate calls of the creation
};

TEST_F(CacheMap, ANewObjectsFileHoldsExactlyItsBytes)
{
    const std::string longer(100000, 'o');
    const LeftAtPath rows[] = {
        { "nothing there", false, nullptr },
        { "directory only", true, nullptr },
        { "longer file left", true, longer.c_str() },
        { "nothing there, stocked", false, nullptr, true, 1, true },
        { "directory only, stocked", true, nullptr, true, 1, true },
        { "longer file left, stocked", true, longer.c_str(), true, 1, true },
        { "nothing there, mapped", false, nullptr, true, 0, false, 1, 1 },
        { "longer file left, mapped", true, longer.c_str(), true, 1, false, 1, 1 },
        { "nothing there, mapped, no fallocate", false, nullptr, false, 1, false, 1, 1 },
        { "longer file left, mapped, no fallocate", true, longer.c_str(), false, 1, false, 1, 1 },
        { "nothing there, stocked, mapped", false, nullptr, true, 0, true, 1, 1 },
    };
    for (const LeftAtPath &row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        cache_sys.ftruncate = counted_ftruncate;
        cache_sys.fallocate = row.fallocate ? counted_fallocate : unsupported_fallocate;
        ftruncate_calls = 0;
        fallocate_calls = 0;
        CacheTempDir dir;
        cache_test_store_add(dir.path, 1 << 30, 0, row.md5);
        std::string directory;
        std::string path = object_path(dir.path, &directory);
        if (row.directory) {
            ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
        }
        if (row.left != nullptr)
            write_file(path, row.left);
        FileStock &stock = cache_section->file_stock;
        if (row.stocked) {
            EXPECT_EQ(stock.take(dir.path), -1);
            stock.make_turn(1);
        }
        size_t stocked = stock.kept(dir.path);
        EXPECT_EQ(stocked > 0, row.stocked);

        CACHEMAP *w = writer(header_of(200));
        ASSERT_NE(w, nullptr);
        EXPECT_NE(w->flags & CACHE_DISK, 0u);
        EXPECT_EQ(stock.kept(dir.path), row.stocked && row.left == nullptr ? stocked - 1 : stocked);
        EXPECT_EQ(file_size(path), static_cast<off_t>(w->mapped));
        EXPECT_EQ(read_file(path).substr(0, 200), header_of(200));
        EXPECT_EQ(ftruncate_calls, row.truncates);
        if (row.fallocate) {
            EXPECT_EQ(fallocate_calls, row.reserves);
        }
        EXPECT_EQ(cache_section->add(w, "body", 4), 0);
        cache_section->cache_close(w, true);
        EXPECT_EQ(read_file(path), header_of(200) + "body");
        cache_sys = cache_sys_default;
        cache_table_clear();
    }
}

// A file write that takes at most 3 bytes per call, or none at all.
ssize_t short_pwrite(int fd, const void *bytes, size_t count, off_t offset)
{
    return pwrite(fd, bytes, count < 3 ? count : 3, offset);
}
ssize_t failed_pwrite(int, const void *, size_t, off_t)
{
    errno = EIO;
    return -1;
}
// Takes the header (at the file's start) and fails every later write.
ssize_t failed_body_pwrite(int fd, const void *bytes, size_t count, off_t offset)
{
    return offset == 0 ? pwrite(fd, bytes, count, offset) : failed_pwrite(fd, bytes, count, offset);
}

// A file object's bytes are written to its file, and through the map only
// what the file write did not take: the map is made for them then (else a
// reader makes it, here body_copy); file and map hold the same bytes.
TEST_F(CacheMap, AFileObjectsBytesReachItsFileAndItsMap)
{
    const struct {
        const char *name;
        ssize_t (*pwrite)(int, const void *, size_t, off_t);
        bool mapped;  // the writer made the map
    } rows[] = {
        { "whole writes", ::pwrite, false },
        { "short writes", short_pwrite, false },
        { "failed writes go through the map", failed_pwrite, true },
        { "failed body writes map the object", failed_body_pwrite, true },
    };
    const std::string body = "body bytes " + std::string(5000, 'b');
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        CacheTempDir dir;
        cache_test_store_add(dir.path, 1 << 30);
        cache_sys.pwrite = row.pwrite;

        CACHEMAP *w = writer(header_of(200, "Content-Length: 5011\r\n"));
        ASSERT_NE(w, nullptr);
        EXPECT_NE(w->flags & CACHE_DISK, 0u);
        std::string path = path_of(w);
        EXPECT_EQ(cache_section->add(w, body.data(), 11), 0);
        EXPECT_EQ(cache_section->add(w, body.data() + 11, 5000), 0);
        EXPECT_EQ(w->mapping != nullptr, row.mapped);
        EXPECT_EQ(mem_objects(), row.mapped ? 1u : 0u);
        Filebuf *copy = cache_section->body_copy(w);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::string(copy->data, (size_t) copy->size), body);
        delete copy;
        EXPECT_EQ(mem_objects(), 1u);
        EXPECT_EQ(mem_bytes(), w->size);
        cache_section->cache_close(w, true);
        cache_sys = cache_sys_default;
        EXPECT_EQ(read_file(path), header_of(200, "Content-Length: 5011\r\n") + body);
        cache_table_clear();
    }
}

// A body write its file refuses, with no room for the map that would take
// it (every object in memory held), refuses the object: it stores nothing
// more, its store counts none of it, and it is gone with its file once its
// writer closes.
TEST_F(CacheMap, AWriteNeitherTheFileNorAMapTakesRefusesTheObject)
{
    const struct {
        const char *name;
        bool map_room;   // the map bound leaves room for one more map
        bool disk_full;  // the blocks the map would take cannot be reserved
    } rows[] = {
        { "no room for a map", false, false },
        { "no blocks for the map's pages", true, true },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        CacheTempDir dir;
        restart_store(true, dir.path);
        native.mark();
        cache_sys.pwrite = failed_body_pwrite;
        CACHEMAP *w = writer(header_of(200));
        ASSERT_NE(w, nullptr);
        std::string path = path_of(w);
        uint32_t saved_bound = cache_section->map_bound;
        if (!row.map_room)
            cache_section->map_bound = 0;
        fail_errno = ENOSPC;
        if (row.disk_full)
            cache_sys.fallocate = fail_fallocate;
        EXPECT_EQ(cache_section->add(w, "body", 4), -1);
        cache_section->map_bound = saved_bound;
        cache_sys = cache_sys_default;
        EXPECT_EQ(w->mapping, nullptr);
        EXPECT_NE(w->flags & CACHE_INVALID, 0u);
        EXPECT_EQ(w->size, 200u);
        EXPECT_EQ(cache_section->stores.front().used, 200u);
        EXPECT_EQ(cache_section->stores.front().disk_full, row.disk_full);
        EXPECT_EQ(mem_objects(), 0u);
        EXPECT_EQ(mem_bytes(), 0u);
        cache_section->cache_close(w, true);
        EXPECT_EQ(cache_find(KEY), nullptr);
        EXPECT_EQ(cache_section->stores.front().used, 0u);
        EXPECT_EQ(cache_section->stores.front().entries, 0);
        if (!row.disk_full) {
            EXPECT_EQ(cache_section->unlink_list, std::list<std::string>{ path });
        }
        EXPECT_EQ(native.count("System Unstable"), 0);
        cache_table_clear();
    }
}

// A holder let in while the object was written without a client keeps it
// as its writer completes it without a map: the next reader maps its file
// all the same.
TEST_F(CacheMap, AHeldObjectCompletedWithoutAMapIsMappedByItsNextReader)
{
    CacheTempDir dir;
    restart_store(true, dir.path);
    CACHEMAP *w = writer(header_of(200));
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(cache_section->add(w, "body", 4), 0);
    cache_section->flag_set(w, CACHE_BUFFERWAIT);
    CACHEMAP *holder = cache_section->cache_open(nullptr, KEY, nullptr, 0);
    ASSERT_EQ(holder, w);
    cache_section->flag_unset(w, CACHE_BUFFERWAIT);
    cache_section->cache_close(w, true);
    EXPECT_EQ(holder->flags & (CACHE_MEM | CACHE_DISK), static_cast<uint32_t>(CACHE_DISK));
    EXPECT_EQ(holder->refcount, 1);
    EXPECT_EQ(read(KEY), "body");
    EXPECT_EQ(native.count("System Unstable"), 0);
    cache_section->cache_close(holder, false);
    EXPECT_EQ(read(KEY), "body");
}

// A completed object's first reader maps its file and takes the file's
// times when they are later than the record's (written by a touch); times
// the file does not have yet (the sync thread sets them with its batch,
// and a stocked file was made earlier) leave the record's as they are, so
// that the object's age does not jump. (The read's own touch sets the
// access time after.)
TEST_F(CacheMap, AFirstReaderTakesOnlyLaterTimesFromTheFile)
{
    for (int shift : {-1000, 1000}) {
        SCOPED_TRACE(shift);
        CacheTempDir dir;
        restart_store(true, dir.path);
        CACHEMAP *e = cache_test_store(KEY, header_of(200), "body");
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->flags & CACHE_MEM, 0u);
        time_t stored = e->stored;
        time_t accessed = e->accessed;
        char path[1024];
        cache_section->filename(e, path, sizeof(path));
        struct timespec times[2] = { { accessed - gmtoffset + shift, 0 },
                                     { stored - gmtoffset + shift, 0 } };
        ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
        EXPECT_EQ(read(KEY), "body");
        EXPECT_EQ(e->stored, shift > 0 ? stored + shift : stored);
    }
}

// Pages of the map at mapping (length bytes) that the process's page table
// holds now (/proc/self/pagemap's present bit): the map's share of the
// resident set.
size_t pages_present(const char *mapping, uint32_t length)
{
    long page = sysconf(_SC_PAGESIZE);
    int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return SIZE_MAX;
    size_t present = 0;
    uintptr_t first = reinterpret_cast<uintptr_t>(mapping) / page;
    for (uintptr_t n = first; n < first + (length + page - 1) / page; n++) {
        uint64_t bits = 0;
        if (pread(fd, &bits, sizeof(bits), (off_t) (n * sizeof(bits))) != sizeof(bits))
            break;
        present += (bits >> 63) & 1;
    }
    close(fd);
    return present;
}

// When the load is over (cache_idle_release), a file's map of at least
// CACHE_IDLE_MAP_MIN bytes that nobody holds leaves the resident set and
// still reads back whole. Listed at its last release only: an object held
// then is passed by and listed again at its own last release; a shorter
// map, a memory-only object's (private memory: dropping its pages would
// lose its bytes) and one that left memory are never advised.
struct IdleMap {
    const char *name;
    bool disk;
    uint32_t body;
    bool held;         // a reader holds it through the release
    bool flushed;      // it left memory before the release
    bool listed;       // listed before the release
    bool dropped;      // its pages left the resident set
};

TEST_F(CacheMap, LongFileMapsLeaveTheResidentSetWhenTheLoadIsOver)
{
    const IdleMap cases[] = {
        { "long file map", true, CACHE_IDLE_MAP_MIN, false, false, true, true },
        { "held at the release", true, CACHE_IDLE_MAP_MIN, true, false, false, false },
        { "short file map", true, CACHE_IDLE_MAP_MIN - 4096, false, false, false, false },
        { "memory only", false, CACHE_IDLE_MAP_MIN, false, false, false, false },
        { "left memory", true, CACHE_IDLE_MAP_MIN, false, true, false, false },
    };
    for (const IdleMap &c : cases) {
        SCOPED_TRACE(c.name);
        CacheTempDir dir;
        restart_store(c.disk, dir.path);
        std::string body(c.body, 'b');
        for (size_t i = 0; i < body.size(); i += 4096)
            body[i] = static_cast<char>('a' + i / 4096 % 26);
        CACHEMAP *e = cache_test_store(KEY, header_of(200), body);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(read(KEY), body);
        ASSERT_NE(e->mapping, nullptr);
        CACHEMAP *holder = c.held ? cache_section->cache_open(nullptr, KEY, nullptr, 0) : nullptr;
        if (c.flushed)
            cache_section->force_clean();
        cache_section->mutex_lock();
        EXPECT_EQ(e->idle_listed, c.listed || c.held);
        EXPECT_EQ(cache_section->idle_maps.size(), c.listed || c.held ? 1u : 0u);
        cache_section->unlock();
        char *mapping = e->mapping;
        size_t before = mapping != nullptr ? pages_present(mapping, e->mapped) : 0;
        cache_idle_release();
        EXPECT_TRUE(cache_section->idle_maps.empty());
        EXPECT_FALSE(e->idle_listed);
        EXPECT_EQ(e->refcount, c.held ? 1 : 0);
        if (mapping != nullptr) {
            EXPECT_GT(before, 0u);
            EXPECT_EQ(pages_present(mapping, e->mapped), c.dropped ? 0u : before);
        }
        if (holder != nullptr) {
            cache_section->cache_close(holder, false);
            EXPECT_TRUE(e->idle_listed);
        }
        EXPECT_EQ(read(KEY), body);
        EXPECT_EQ(native.count("System Unstable"), 0);
    }
}

// What happens to a disk object being written, never mapped, when it is
// invalidated by a caller that holds no reference, passed by a cleaning,
// or when the stores are rebuilt under it.
struct UnmappedWriter {
    const char *name;
    void (*action)();
    bool refused;      // the writer's next bytes are refused, the object gone
    bool mapped;       // mapped by the action (memory only from then on)
    uint32_t flags;    // CACHE_MEM and CACHE_DISK of the completed object
};

TEST_F(CacheMap, AnUnmappedObjectBeingWrittenIsInvalidatedCleanedOrKeptInMemory)
{
    const UnmappedWriter rows[] = {
        { "invalidated", [] { ASSERT_EQ(cache_section->invalidate_key(KEY), 1); }, true, false,
          0 },
        { "flushed", [] { cache_section->force_clean(); }, false, false, CACHE_DISK },
        { "cleaned",
          [] {
              cache_section->mutex_lock();
              cache_section->clean();
              cache_section->unlock();
          },
          false, false, CACHE_DISK },
        { "stores rebuilt", [] { cache_test_rules_clear(); }, false, true, CACHE_MEM },
    };
    for (const UnmappedWriter &row : rows) {
        SCOPED_TRACE(row.name);
        CacheTempDir dir;
        restart_store(true, dir.path);
        uint64_t made = performance_log->get_cache_mmaps_created();
        CACHEMAP *w = writer(header_of(200));
        ASSERT_NE(w, nullptr);
        std::string path = path_of(w);
        ASSERT_EQ(cache_section->add(w, "first ", 6), 0);
        row.action();
        EXPECT_EQ(w->mapping != nullptr, row.mapped);
        EXPECT_EQ(mem_objects(), row.mapped ? 1u : 0u);
        EXPECT_EQ(mem_bytes(), row.mapped ? 206u : 0u);
        EXPECT_EQ(cache_section->add(w, "second", 6), row.refused ? -1 : 0);
        cache_section->cache_close(w, true);
        CACHEMAP *e = cache_find(KEY);
        ASSERT_EQ(e == nullptr, row.refused);
        EXPECT_EQ(native.count("debug: unmapping"), 0);
        EXPECT_EQ(performance_log->get_cache_mmaps_created() - made, row.mapped ? 1u : 0u);
        if (row.refused) {
            EXPECT_EQ(cache_section->unlink_list, std::list<std::string>{ path });
            cache_table_clear();
            continue;
        }
        EXPECT_EQ(e->flags & (CACHE_MEM | CACHE_DISK), row.flags);
        EXPECT_EQ(read(KEY), "first second");
        EXPECT_EQ(read_file(path), header_of(200) + "first second");
        cache_table_clear();
    }
}

// Every queued file is synced in one batch, one syncfs, and closed; a file
// alone, or every file of a batch whose syncfs failed, gets its own fsync.
int sync_calls = 0;
int syncfs_calls = 0;
bool syncfs_fails = false;
int counting_fsync(int file)
{
    sync_calls++;
    return ::fsync(file);
}
int counting_syncfs(int file)
{
    syncfs_calls++;
    if (syncfs_fails) {
        errno = EIO;
        return -1;
    }
    return ::syncfs(file);
}

TEST_F(CacheMap, QueuedFilesAreSyncedInBatchesAndClosed)
{
    const struct {
        const char *name;
        int files;
        bool fails;     // syncfs fails
        int syncfs;     // syncfs calls made
        int fsync;      // fsync calls made
    } rows[] = {
        { "one file", 1, false, 0, 1 },
        { "three files", 3, false, 1, 0 },
        { "three hundred files, one batch", 300, false, 1, 0 },
        { "syncfs fails", 3, true, 1, 3 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        CacheTempDir dir;
        std::vector<int> files;
        for (int k = 0; k < row.files; k++) {
            std::string path = dir.path + "/" + std::to_string(k);
            int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ASSERT_EQ(write(file, "x", 1), 1);
            files.push_back(file);
        }
        sync_calls = syncfs_calls = 0;
        syncfs_fails = row.fails;
        cache_sys.fsync = counting_fsync;
        cache_sys.syncfs = counting_syncfs;
        cache_section->mutex_lock();
        for (int file : files)
            cache_section->sync_queue_add(SyncFile{file});
        cache_section->unlock();
        cache_section->sync_drain();
        cache_sys = cache_sys_default;
        EXPECT_EQ(syncfs_calls, row.syncfs);
        EXPECT_EQ(sync_calls, row.fsync);
        for (int file : files)
            EXPECT_EQ(fcntl(file, F_GETFD), -1) << file;
        EXPECT_TRUE(cache_section->sync_list.empty());
        EXPECT_EQ(cache_section->sync_syncing, 0u);
    }
}

// Opens count new files in directory and queues them for their sync, as
// finishing writers do; their descriptors.
std::vector<int> queue_files(const std::string &directory, int count)
{
    std::vector<int> files;
    for (int k = 0; k < count; k++) {
        int file = open((directory + "/" + std::to_string(k)).c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(file, 0) << k;
        if (file < 0)
            break;
        files.push_back(file);
        cache_section->mutex_lock();
        cache_section->sync_queue_add(SyncFile{file});
        cache_section->unlock();
    }
    return files;
}

// The sync thread is woken when a file is queued on an empty queue, and
// when the queue reaches half its bound: the files queued in between wait
// for the same batch.
TEST_F(CacheMap, OnlyTheFirstFileQueuedAndHalfTheBoundWakeTheSyncThread)
{
    CacheTempDir dir;
    cache_section->sync_drain();
    while (sem_trywait(&cache_section->sync_wake) == 0) {
    }
    const size_t saved_bound = cache_section->sync_bound;
    const struct {
        const char *name;
        int files;      // queued one after the other
        size_t bound;
        int posts;      // posts of sync_wake they make
    } rows[] = {
        { "one file", 1, 256, 1 },
        { "a hundred files", 100, 256, 1 },
        { "half the bound", 100, 100, 2 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        cache_section->sync_bound = row.bound;
        queue_files(dir.path, row.files);
        int posts = 0;
        sem_getvalue(&cache_section->sync_wake, &posts);
        EXPECT_EQ(posts, row.posts);
        cache_section->sync_drain();
        while (sem_trywait(&cache_section->sync_wake) == 0) {
        }
    }
    cache_section->sync_bound = saved_bound;
}

int instant_sync(int)
{
    return 0;
}

// A batch follows the writer thread's last one by SYNC_INTERVAL_MS at
// least, so that it covers the files queued meanwhile, unless half the
// bound's files are queued; after a longer pause a file is synced at once.
TEST_F(CacheMap, TheSyncThreadGathersFilesBetweenBatchesUnlessHalfTheBoundIsQueued)
{
    CacheTempDir dir;
    cache_section->sync_drain();
    const size_t saved_bound = cache_section->sync_bound;
    const struct {
        const char *name;
        int files;
        bool recent;    // the last batch was taken just before
        bool gathers;   // the turn waits for the interval's end
    } rows[] = {
        { "a file just after a batch", 1, true, true },
        { "half the bound just after a batch", 4, true, false },
        { "a file after a pause", 1, false, false },
    };
    cache_sys.fsync = instant_sync;
    cache_sys.syncfs = instant_sync;
    cache_section->sync_bound = 8;
    cache_section->sync_running = true;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Files are made before the clock is read: making them can take a
        // while on a loaded machine, and only the turn's wait is measured.
        std::vector<int> files = queue_files(dir.path, row.files);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        cache_section->touch_due = now;
        cache_section->touch_due.tv_sec += 60;
        cache_section->sync_last = row.recent ? now : timespec{0, 0};
        cache_section->sync_next();
        struct timespec after;
        clock_gettime(CLOCK_MONOTONIC, &after);
        long waited = (after.tv_sec - now.tv_sec) * 1000 + (after.tv_nsec - now.tv_nsec) / 1000000;
        if (row.gathers)
            EXPECT_GE(waited, SYNC_INTERVAL_MS - 1);
        else
            EXPECT_LT(waited, SYNC_INTERVAL_MS / 2);
        for (int file : files)
            EXPECT_EQ(fcntl(file, F_GETFD), -1) << file;
        while (sem_trywait(&cache_section->sync_wake) == 0) {
        }
    }
    cache_sys = cache_sys_default;
    cache_section->sync_running = false;
    cache_section->sync_bound = saved_bound;
    cache_section->touch_due = {0, 0};
    cache_section->sync_last = {0, 0};
}

// The bound is a quarter of the descriptor limit, within its floor and
// ceiling.
TEST_F(CacheMap, TheSyncQueuesBoundFollowsTheDescriptorLimit)
{
    const struct {
        rlim_t nofile;
        size_t bound;
    } rows[] = {
        { 0, SYNC_QUEUE_MIN },
        { 1024, SYNC_QUEUE_MIN },
        { 4096, 1024 },
        { 20000, 4096 },
        { 1048576, SYNC_QUEUE_MAX },
        { RLIM_INFINITY, SYNC_QUEUE_MAX },
    };
    for (const auto &row : rows)
        EXPECT_EQ(sync_queue_bound(row.nofile), row.bound) << row.nofile;
}

// Runs blocked in a thread of its own: it has not returned 50 ms later,
// and returns once release has run.
void expect_held_until_released(const std::function<void()> &blocked,
                                const std::function<void()> &release)
{
    std::atomic<bool> returned{ false };
    std::thread thread([&] {
        blocked();
        returned = true;
    });
    usleep(50000);
    EXPECT_FALSE(returned);
    release();
    thread.join();
    EXPECT_TRUE(returned);
}

// With the sync thread running, a finishing writer waits in sync_room
// while the files queued and being synced pass the bound, and goes on
// once the thread's turn has synced and closed them.
TEST_F(CacheMap, AFinishingWriterWaitsPastTheBoundUntilTheBatchIsSynced)
{
    CacheTempDir dir;
    cache_section->sync_drain();
    const size_t saved_bound = cache_section->sync_bound;
    cache_section->sync_bound = 2;
    cache_section->sync_running = true;
    std::vector<int> files = queue_files(dir.path, 3);
    expect_held_until_released([] { cache_section->sync_room(); },
                               [] { cache_section->sync_next(); });
    for (int file : files)
        EXPECT_EQ(fcntl(file, F_GETFD), -1) << file;
    cache_section->sync_running = false;
    cache_section->sync_bound = saved_bound;
}

// The seam's fsync: blocks until released.
std::atomic<bool> fsync_blocked{ false };
std::atomic<bool> fsync_release{ false };
int blocking_fsync(int)
{
    fsync_blocked = true;
    while (!fsync_release)
        usleep(1000);
    return 0;
}

// The shutdown's drain returns only once the batch the writer thread has
// in hand is synced and closed.
TEST_F(CacheMap, TheDrainWaitsForTheBatchTheSyncThreadHasInHand)
{
    CacheTempDir dir;
    cache_section->sync_drain();
    fsync_blocked = fsync_release = false;
    cache_sys.fsync = blocking_fsync;
    std::vector<int> files = queue_files(dir.path, 1);
    std::thread thread([] { cache_section->sync_next(); });
    while (!fsync_blocked)
        usleep(1000);
    expect_held_until_released([] { cache_section->sync_drain(); },
                               [] { fsync_release = true; });
    EXPECT_EQ(fcntl(files.front(), F_GETFD), -1);
    thread.join();
    cache_sys = cache_sys_default;
    cache_section->sync_running = false;
}

struct NoSpace {
    const char *name;
    cache_sys_t calls;
    int error;
    bool refused;
    bool full;
    int md5 = 0;   // the store keeps digests: the file is mapped at once, its blocks reserved
};

TEST_F(CacheMap, FailingFileCallsRefuseTheObject)
{
    cache_sys_t real = cache_sys_default;
    auto with = [&](auto change) {
        cache_sys_t calls = real;
        change(calls);
        return calls;
    };
    const NoSpace rows[] = {
        { "mkdir ENOSPC", with([](cache_sys_t &s) { s.mkdir = fail_mkdir; }), ENOSPC, true, true },
        { "open ENOSPC", with([](cache_sys_t &s) { s.open = fail_open; }), ENOSPC, true, true },
        // ftruncate sizes a new file only where fallocate cannot.
        { "ftruncate ENOSPC", with([](cache_sys_t &s) {
              s.ftruncate = fail_ftruncate;
              s.fallocate = unsupported_fallocate;
          }), ENOSPC, true, true },
        { "ftruncate ENOSPC, written file", with([](cache_sys_t &s) { s.ftruncate = fail_ftruncate; }),
          ENOSPC, true, true },
        // A written file's full disk shows at its first write: nothing of
        // it goes through the map.
        { "pwrite ENOSPC", with([](cache_sys_t &s) { s.pwrite = fail_pwrite; }), ENOSPC, true,
          true },
        { "pwrite EDQUOT", with([](cache_sys_t &s) { s.pwrite = fail_pwrite; }), EDQUOT, true,
          true },
        // Another failed write goes through the map only with the blocks
        // it takes reserved first.
        { "pwrite EIO, fallocate ENOSPC", with([](cache_sys_t &s) {
              s.pwrite = failed_pwrite;
              s.fallocate = fail_fallocate;
          }), ENOSPC, true, true },
        { "fallocate ENOSPC", with([](cache_sys_t &s) { s.fallocate = fail_fallocate; }), ENOSPC,
          true, true, 1 },
        { "ftruncate EIO", with([](cache_sys_t &s) {
              s.ftruncate = fail_ftruncate;
              s.fallocate = unsupported_fallocate;
          }), EIO, true, false },
        { "fallocate EIO", with([](cache_sys_t &s) { s.fallocate = fail_fallocate; }), EIO, true,
          false, 1 },
        { "fallocate EOPNOTSUPP", with([](cache_sys_t &s) { s.fallocate = fail_fallocate; }),
          EOPNOTSUPP, false, false, 1 },
    };
    for (const NoSpace &row : rows) {
        SCOPED_TRACE(row.name);
        CacheTempDir dir;
        restart();
        cache_test_store_add(dir.path, 1 << 30, 0, row.md5);
        native.mark();
        fail_errno = row.error;
        cache_sys = row.calls;
        cache_sys.now = cache_test_now;
        CACHEMAP *w = writer(header_of(200));
        EXPECT_EQ(w == nullptr, row.refused);
        EXPECT_EQ(cache_section->stores.front().disk_full, row.full);
        EXPECT_EQ(native.count("cache: cleaning triggered"), row.full ? 1 : 0);
        EXPECT_EQ(native.count("System Unstable"), 0);
        if (row.error != EOPNOTSUPP) {
            EXPECT_GE(native.count(std::to_string(row.error) + ":" + strerror(row.error)), 1);
        }
        if (w != nullptr) {
            EXPECT_EQ(cache_section->add(w, "body", 4), 0);
            cache_section->cache_close(w, true);
            EXPECT_EQ(read(KEY), "body");
        }
        EXPECT_EQ(cache_find(KEY) != nullptr, !row.refused);
        cache_sys = cache_sys_default;
        cache_table_clear();
    }
}

// A store that fails every object (its directory replaced by a file while
// running, its disk full from the start) logs its condition for the first
// object of each cleaning interval only; every object is still answered.
struct FailingStore {
    const char *name;
    cache_sys_t calls;
    bool replaced;       // the store directory becomes a file
    const char *line;    // text of the condition's lines
    int lines;           // how many of them one failing object logs
    bool kept;           // the objects stay in memory (else refused)
    int md5 = 0;         // the store keeps digests: files mapped at once, blocks reserved
};

TEST_F(CacheMap, AFailingStoreLogsOncePerCleaningInterval)
{
    cache_sys_t real = cache_sys_default;
    auto with = [&](auto change) {
        cache_sys_t calls = real;
        change(calls);
        return calls;
    };
    static const std::string not_a_directory = std::string("[20:") + strerror(ENOTDIR) + "]";
    static const std::string no_space = std::string("[28:") + strerror(ENOSPC) + "]";
    const FailingStore rows[] = {
        { "directory replaced by a file", real, true, not_a_directory.c_str(), 2, true },
        { "mkdir and open ENOSPC",
          with([](cache_sys_t &s) { s.mkdir = fail_mkdir; s.open = fail_open; }), false,
          no_space.c_str(), 2, false },
        { "fallocate ENOSPC", with([](cache_sys_t &s) { s.fallocate = fail_fallocate; }), false,
          "fallocate error: 28", 1, false, 1 },
        { "pwrite ENOSPC", with([](cache_sys_t &s) { s.pwrite = fail_pwrite; }), false,
          no_space.c_str(), 1, false },
    };
    const time_t interval = 60;
    for (const FailingStore &row : rows) {
        SCOPED_TRACE(row.name);
        CacheTestOptions o;
        o.cleaninterval = interval;
        restart(o);
        CacheTempDir dir;
        std::string store = dir.path + "/store";
        ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
        cache_test_store_add(store, 1 << 30, 0, row.md5);
        if (row.replaced) {
            ASSERT_EQ(rename(store.c_str(), (store + ".gone").c_str()), 0);
            write_file(store, "not a directory");
        }
        fail_errno = ENOSPC;
        cache_sys = row.calls;
        cache_sys.now = cache_test_now;
        native.mark();

        int stored = 0;
        auto store_objects = [&](int count) {
            for (int k = 0; k < count; k++, stored++) {
                std::string key = "http://example.test:80/failing/" + std::to_string(stored);
                CACHEMAP *e = cache_test_store(key, header_of(200), "body");
                EXPECT_EQ(e != nullptr, row.kept) << key;
                if (row.kept) {
                    EXPECT_EQ(memory_cache_body(key), "body") << key;
                }
            }
        };
        store_objects(50);
        EXPECT_EQ(native.count(row.line), row.lines);
        cache_test_clock_advance(interval - 1);
        store_objects(50);
        EXPECT_EQ(native.count(row.line), row.lines);
        cache_test_clock_advance(1);
        store_objects(50);
        EXPECT_EQ(native.count(row.line), 2 * row.lines);
        if (row.replaced) {
            EXPECT_EQ(native.count("failed to create cache directory structure in store"), 2);
            EXPECT_EQ(cache_section->stores.front().entries, 0);
        }
        cache_sys = cache_sys_default;
        cache_table_clear();
    }
}

// --- Sizes: past the maximum, refused once; past 32 bits, refused
// before any copy.

TEST_F(CacheMap, PastTheMaximumRefusedOnceThenNothingStored)
{
    CacheTestOptions o;
    o.maxsize = 1000;
    cache_test_options(o);
    CACHEMAP *w = writer(header_of(200));
    ASSERT_NE(w, nullptr);
    std::string block(500, 'm');
    EXPECT_EQ(cache_section->add(w, block.data(), 500), 0);
    EXPECT_EQ(cache_section->add(w, block.data(), 500), -1);
    uint32_t size = w->size;
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(cache_section->add(w, block.data(), 500), -1);
    EXPECT_EQ(w->size, size);
    EXPECT_EQ(native.count("cache: invalidating object: file size: 1200 exceeds maxsize: 1000"), 1);
    EXPECT_TRUE(w->flags & CACHE_INVALID);
    EXPECT_FALSE(w->flags & CACHE_WRITING);
    cache_section->cache_close(w, true);
    EXPECT_EQ(cache_find(KEY), nullptr);
}

TEST_F(CacheMap, StoredBytesNearFourGigabytesRefuseTheNextAdd)
{
    CACHEMAP *w = writer(header_of(200));
    ASSERT_NE(w, nullptr);
    cache_section->mutex_lock();
    uint32_t real = w->size;
    w->size = UINT32_MAX - 10;
    cache_section->unlock();
    std::string block(100, 'x');
    EXPECT_EQ(cache_section->add(w, block.data(), 100), -1);
    EXPECT_TRUE(cache_section->flag_get(w) & CACHE_INVALID);
    EXPECT_EQ(native.count("exceeds maxsize"), 1);
    cache_section->mutex_lock();
    w->size = real;
    cache_section->unlock();
    cache_section->cache_close(w, true);
    EXPECT_EQ(cache_find(KEY), nullptr);
}

// --- The read side: a damaged file is a failed open, never a fatal stop.

struct Damage {
    const char *name;
    void (*damage)(const std::string &path);  // or, when null, overwrite:
    off_t at;
    const char *text;
    bool accepted;
    const char *line;
};

TEST_F(CacheMap, DamagedFilesAreFailedOpens)
{
    const Damage rows[] = {
        { "intact", nullptr, 0, "HTTP", true, nullptr },
        { "emptied", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, 0,
          nullptr, false, "cache: failed to open cache file: " },
        { "halved",
          [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), file_size(p) / 2), 0); }, 0,
          nullptr, false, "cache: file meta information didn't match journaled data" },
        { "longer",
          [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), file_size(p) + 10), 0); }, 0,
          nullptr, true, "cache: file meta information didn't match journaled data" },
        { "fifo",
          [](const std::string &p) {
              unlink(p.c_str());
              ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
          },
          0, nullptr, false, "cache: failed to open cache file: " },
        { "directory",
          [](const std::string &p) {
              unlink(p.c_str());
              ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
          },
          0, nullptr, false, "cache: failed to open cache file: " },
        { "symbolic link",
          [](const std::string &p) {
              std::string other = p + ".real";
              ASSERT_EQ(rename(p.c_str(), other.c_str()), 0);
              ASSERT_EQ(symlink(other.c_str(), p.c_str()), 0);
          },
          0, nullptr, false, "cache: failed to open cache file: " },
        { "missing", [](const std::string &p) { unlink(p.c_str()); }, 0, nullptr, false,
          "cache: failed to open cache file: " },
        { "status line overwritten", nullptr, 0, "XTTP/1.1", false, "cache: corrupt object: " },
        { "status code overwritten", nullptr, 9, "2x0", false, "cache: corrupt object: " },
        { "lower-case protocol", nullptr, 0, "http", true, nullptr },
    };
    for (const Damage &row : rows) {
        SCOPED_TRACE(row.name);
        CacheTempDir dir;
        restart_store(true, dir.path);
        CACHEMAP *e = cache_test_store(KEY, header_of(200), std::string(5000, 'd'));
        ASSERT_NE(e, nullptr);
        std::string path = path_of(e);
        EXPECT_EQ(e->mapping, nullptr);
        if (row.damage != nullptr) {
            row.damage(path);
        } else {
            int fd = open(path.c_str(), O_WRONLY);
            ASSERT_EQ(pwrite(fd, row.text, strlen(row.text), row.at), (ssize_t) strlen(row.text));
            close(fd);
        }
        native.mark();

        CACHEMAP *r = cache_section->cache_open(nullptr, KEY, nullptr, 0);
        EXPECT_EQ(r != nullptr, row.accepted);
        if (row.line != nullptr) {
            EXPECT_EQ(native.count(row.line), 1);
        }
        EXPECT_EQ(native.count("System Unstable"), 0);
        if (r != nullptr) {
            EXPECT_EQ(cache_section->get_cachemap_size(r), r->size - 200u);
            cache_section->cache_close(r, false);
        } else {
            EXPECT_EQ(cache_find(KEY), nullptr);
        }
        cache_table_clear();
    }
}

// --- Digests.

TEST_F(CacheMap, DigestAbsentOnlyWhenZeroOrBracketed)
{
    CacheTempDir dir;
    cache_test_store_add(dir.path, 1 << 30, 0, 1);
    CACHEMAP *e = cache_test_store(KEY, header_of(200), "digest body");
    ASSERT_NE(e, nullptr);
    const std::string good = e->digest;
    ASSERT_EQ(good.size(), 32u);
    const struct {
        std::string stored;
        int pass;
        std::string after;
    } rows[] = {
        { good, 1, good },
        { "0", 1, good },
        { "(none)", 1, good },
        { "0a" + good.substr(2) == good ? "0b" + good.substr(2) : "0a" + good.substr(2), 0, "" },
        { std::string(32, 'f'), 0, "" },
    };
    cache_section->mutex_lock();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.stored);
        strcpy(e->digest, row.stored.c_str());
        EXPECT_EQ(cache_section->md5_check(e), row.pass);
        if (row.pass) {
            EXPECT_EQ(std::string(e->digest), row.after);
        }
    }
    e->flags |= CACHE_WRITING;
    EXPECT_EQ(cache_section->md5_check(e), 1);
    EXPECT_EQ(std::string(e->digest), std::string(32, 'f'));
    e->flags &= ~CACHE_WRITING;
    cache_section->unlock();
}

// --- Small operations.

TEST_F(CacheMap, FlagStrings)
{
    const struct {
        uint32_t flags;
        const char *text;
    } rows[] = {
        { 0x181, "CACHE_WRITING, CACHE_DISK, CACHE_MEM" },
        { 0x200, "" },
        { 0, "" },
        { 0x3FFF,
          "CACHE_WRITING, CACHE_INVALID, CACHE_EXPIRED, CACHE_VALIDATE, CACHE_PREFETCHED, "
          "CACHE_VIOLATION, CACHE_OFFLINE, CACHE_DISK, CACHE_MEM, CACHE_CLEAN, CACHE_BUFFERWAIT, "
          "CACHE_DISCARD, CACHE_FORCE" },
    };
    CACHEMAP entry;
    for (const auto &row : rows) {
        entry.flags = row.flags;
        Text text(cache_section->flag_string(&entry));
        EXPECT_EQ(text.str(), row.text) << std::hex << row.flags;
    }
}

TEST_F(CacheMap, SendStatusFillsTheDownloadPage)
{
    if (template_section == nullptr)
        template_section = new TemplateSection();
    for (bool length : { true, false }) {
        SCOPED_TRACE(length ? "with Content-Length" : "without");
        cache_table_clear();
        CACHEMAP *w = writer(length ? header_of(200, "Content-Length: 9000\r\n") : header_of(200));
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(cache_section->add(w, "12345", 5), 0);
        CONNECTION_T *c = connection_new();
        int peer = -1;
        c->client = socket_pair_new(&peer);
        cache_section->send_status(c, w);
        EXPECT_EQ(c->variables["TRANSFERRED"], "5");
        EXPECT_EQ(c->variables["MTIME"], std::to_string(T0));
        EXPECT_EQ(c->variables["SIZE"], length ? "9000" : "0");
        EXPECT_NE(pending_bytes(peer).find(" 200 "), std::string::npos);
        connection_test_free(c);
        close(peer);
        cache_section->cache_close(w, true);
    }
}

TEST_F(CacheMap, LookUps)
{
    EXPECT_EQ(cache_section->exists(KEY), 0);
    ASSERT_NE(cache_test_store(KEY, header_of(200), "x"), nullptr);
    cache_section->flag_set(cache_find(KEY), CACHE_INVALID);
    EXPECT_EQ(cache_section->exists(KEY), 1);
    EXPECT_EQ(cache_section->exists("http://example.test:80/MAP"), 0);

    CacheTestOptions o;
    o.icpport = 3130;
    o.icptimeout = 750;
    cache_test_options(o);
    EXPECT_EQ(cache_section->icpport_get(), 3130);
    EXPECT_EQ(cache_section->icptimeout_get(), 750);
}

// Records come from the record pool exactly while a store is in use, as
// the last rebuild of the stores left it.
TEST_F(CacheMap, RecordsArePooledWhileAStoreIsInUse)
{
    CacheTempDir dir;
    const struct {
        const char *name;
        bool store;
        uint64_t size;
        bool pooled;
    } rows[] = {
        { "no store", false, 0, false },
        { "a store", true, 1 << 30, true },
        { "a store of size 0", true, 0, false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        if (row.store)
            cache_test_store_add(dir.path, row.size);
        CACHEMAP *e = cache_test_store(KEY, header_of(200), "x");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->pooled, row.pooled);
        cache_table_clear();
    }
}

// --- The bound on objects in memory: every one is a map of its own, and
// the kernel refuses maps past its limit.

class CacheMapBound : public CacheMap {
protected:
    void SetUp() override
    {
        CacheMap::SetUp();
        saved_bound = cache_section->map_bound;
        saved_low = cache_section->map_low;
    }
    void TearDown() override
    {
        between_holds = nullptr;
        cache_section->map_bound = saved_bound;
        cache_section->map_low = saved_low;
        // Maps a failed test left queued for a deleter are released here.
        pthread_mutex_lock(&cache_section->unlink_lock);
        cache_section->unlink_running = false;
        for (const auto &[mapping, length] : cache_section->unmap_list)
            munmap(mapping, length);
        cache_section->unmap_list.clear();
        pthread_mutex_unlock(&cache_section->unlink_lock);
        CacheMap::TearDown();
    }

    // With a cleaning interval long enough that the bound's line is logged
    // once for the whole test.
    void restart_bound(uint32_t bound)
    {
        CacheTestOptions o;
        o.cleaninterval = 3600;
        restart(o);
        cache_section->map_bound = bound;
    }

    static std::string key(int i) { return "http://example.test:80/bound/" + std::to_string(i); }

    // restart_bound with the early trim from low on; the trim's pauses
    // run between_holds (with the lock released) instead of sleeping.
    void restart_low(uint32_t bound, uint32_t low)
    {
        restart_bound(bound);
        cache_section->map_low = low;
        cache_sys.clean_pause = run_between_holds;
    }

    // The seam run between two holds of the cache lock by a trim or a
    // cleaning, instead of the pause (set by each test).
    static inline std::function<void()> between_holds;
    static int run_between_holds(useconds_t)
    {
        if (between_holds)
            between_holds();
        return 0;
    }

    uint32_t saved_bound = 0;
    uint32_t saved_low = 0;
};

TEST_F(CacheMapBound, TheBoundIsHalfTheKernelsLimit)
{
    EXPECT_EQ(saved_bound, cache_map_limit_read(CACHE_MAP_LIMIT_PATH) / 2);
}

TEST_F(CacheMapBound, TheLimitIsReadFromItsFileOrIsTheDefault)
{
    CacheTempDir dir;
    const struct {
        const char *name;
        const char *text;  // null: no file
        uint32_t limit;
    } rows[] = {
        { "missing", nullptr, CACHE_MAP_LIMIT_DEFAULT },
        { "empty", "", CACHE_MAP_LIMIT_DEFAULT },
        { "garbage", "many\n", CACHE_MAP_LIMIT_DEFAULT },
        { "number then garbage", "262144abc\n", CACHE_MAP_LIMIT_DEFAULT },
        { "negative", "-5\n", CACHE_MAP_LIMIT_DEFAULT },
        { "zero", "0\n", CACHE_MAP_LIMIT_DEFAULT },
        { "past the kernel's maximum", "2147483648\n", CACHE_MAP_LIMIT_DEFAULT },
        { "past 64 bits", "99999999999999999999999\n", CACHE_MAP_LIMIT_DEFAULT },
        { "the default", "65530\n", 65530 },
        { "raised", "262144\n", 262144 },
        { "without a line break", "1000", 1000 },
        { "the kernel's maximum", "2147483647\n", 2147483647u },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = dir.path + "/max_map_count";
        unlink(path.c_str());
        if (row.text != nullptr)
            write_file(path, row.text);
        EXPECT_EQ(cache_map_limit_read(path.c_str()), row.limit);
    }
}

// 200 small objects with a bound of 50: past the bound the least recently
// used leave memory, down to half the bound, and every object is still
// stored; a memory-only object that left memory is gone, a disk object
// keeps its file and is read again. A disk object is in memory once it is
// read (each is, after it was stored). One line for the bound, no failed
// map.
TEST_F(CacheMapBound, PastTheBoundTheOldestLeaveMemoryAndEveryObjectIsStored)
{
    const uint32_t bound = 50;
    CacheTempDir dir;
    for (bool disk : { false, true }) {
        SCOPED_TRACE(disk ? "disk" : "memory");
        restart_bound(bound);
        if (disk)
            cache_test_store_add(dir.path, 1 << 30);
        uint32_t most = 0;
        for (int i = 0; i < 200; i++) {
            cache_test_clock_advance(1);
            uint64_t made = performance_log->get_cache_mmaps_created();
            EXPECT_NE(cache_test_store(key(i), header_of(200), "body " + std::to_string(i)),
                      nullptr)
                << i;
            if (disk) {
                EXPECT_EQ(performance_log->get_cache_mmaps_created(), made) << i;
                EXPECT_EQ(read(key(i)), "body " + std::to_string(i)) << i;
            }
            most = std::max(most, mem_objects());
        }
        EXPECT_EQ(most, bound);
        // Down to 25 before objects 50, 75, ... 175: the last 50 are in
        // memory.
        EXPECT_EQ(mem_objects(), bound);
        for (int i = 150; i < 200; i++)
            EXPECT_EQ(memory_cache_body(key(i)), "body " + std::to_string(i)) << i;
        if (!disk) {
            EXPECT_EQ(memory_cache_find(key(149)), nullptr);
            EXPECT_EQ(memory_cache_find(key(0)), nullptr);
        } else {
            EXPECT_EQ(cache_section->stores.front().entries, 200);
            for (int i : { 0, 99, 149 }) {
                CACHEMAP *e = memory_cache_find(key(i));
                ASSERT_NE(e, nullptr) << i;
                EXPECT_EQ(e->flags & (CACHE_MEM | CACHE_DISK), static_cast<uint32_t>(CACHE_DISK));
                EXPECT_EQ(read(key(i)), "body " + std::to_string(i)) << i;
            }
            EXPECT_LE(mem_objects(), bound);
        }
        EXPECT_EQ(native.count("memory maps"), 1);
        EXPECT_EQ(native.count("cache: memory: 50 objects reached the bound of 50 memory maps, 25 "
                               "least recently used left memory"),
                  1);
        EXPECT_EQ(native.count("unable to create memory map"), 0);
        EXPECT_EQ(native.count("System Unstable"), 0);
        EXPECT_EQ(native.count("cleaning triggered"), 0);
        cache_table_clear();
    }
}

// The maps of memory-only objects a trim or a cleaning lets go, more than
// the stock's floor, are kept for the next objects: past the first trim no
// map is made or released any more, and the objects in memory and the
// kept maps stay within the bound and a batch.
TEST_F(CacheMapBound, ATrimsMapsGoToTheNextObjects)
{
    const uint32_t bound = 3000;
    const uint32_t made = (bound + MAPSTOCK_BATCH - 1) / MAPSTOCK_BATCH * MAPSTOCK_BATCH;
    ASSERT_GT(bound / 2, (uint32_t) MAPSTOCK_FLOOR);
    restart_bound(bound);
    cache_section->map_stock.clear();
    auto cache_maps = [] { return mem_objects() + cache_section->map_stock.maps(); };
    auto body = [](int i) { return "body " + std::to_string(10000 + i); };
    const std::string header = header_of(200, "Content-Length: 10\r\n");
    for (int i = 0; i < (int) (3 * bound); i++) {
        cache_test_clock_advance(1);
        ASSERT_NE(cache_test_store(key(i), header, body(i)), nullptr) << i;
        ASSERT_LE(cache_maps(), bound + MAPSTOCK_BATCH) << i;
    }
    // The batches the first objects took, handed on ever since.
    EXPECT_EQ(cache_maps(), made);
    for (int i = 3 * bound - 100; i < (int) (3 * bound); i++)
        EXPECT_EQ(memory_cache_body(key(i)), body(i)) << i;
    EXPECT_EQ(native.count("unable to create memory map"), 0);
    cache_table_clear();
}

// The cache's sync thread ages the stock in its turn with the touches, one
// a second: an idle stock is back at its floor after two turns.
TEST_F(CacheMapBound, AnIdleStockFallsToTheFloorInTheSyncThreadsTurns)
{
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    const size_t count = MAPSTOCK_FLOOR + 300;
    cache_section->map_stock.clear();
    char *region = static_cast<char *>(mmap(nullptr, count * page, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    for (size_t n = 0; n < count; n++)
        ASSERT_TRUE(cache_section->map_stock.keep(region + n * page, page)) << n;
    cache_section->sync_next();
    cache_section->sync_next();
    EXPECT_EQ(cache_section->map_stock.pages(), (size_t) MAPSTOCK_FLOOR);
    cache_section->sync_running = false;
}

// Objects that are held never leave memory: with the bound full of them
// (disk objects being written, each mapped by a reader reading along) a
// new object is relayed uncached (its writer gets none) and a disk object
// stays on disk unread, with one line; once they are let go the cache
// stores and reads again.
TEST_F(CacheMapBound, WithEveryObjectHeldNewObjectsAreNotCachedUntilOneIsLetGo)
{
    const uint32_t bound = 10;
    CacheTempDir dir;
    restart_bound(bound);
    cache_test_store_add(dir.path, 1 << 30);
    ASSERT_NE(cache_test_store(key(100), header_of(200), "on disk"), nullptr);
    cache_section->force_clean();
    ASSERT_EQ(mem_objects(), 0u);

    std::vector<CACHEMAP *> held;
    for (uint32_t i = 0; i < bound; i++) {
        cache_test_clock_advance(1);
        held.push_back(cache_section->cache_open(cache_test_connection(), key(i).c_str(),
                                                 header_of(200).c_str(), CACHE_WRITING));
        ASSERT_NE(held.back(), nullptr) << i;
        EXPECT_EQ(mem_objects(), i);
        ASSERT_EQ(cache_section->cache_open(nullptr, key(i).c_str(), nullptr, 0), held.back());
        EXPECT_EQ(mem_objects(), i + 1);
    }
    for (int i = bound; i < 30; i++)
        EXPECT_EQ(cache_test_store(key(i), header_of(200), "body"), nullptr) << i;
    EXPECT_EQ(read(key(100)), "");
    CACHEMAP *e = memory_cache_find(key(100));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags & (CACHE_MEM | CACHE_DISK | CACHE_INVALID),
              static_cast<uint32_t>(CACHE_DISK));
    EXPECT_EQ(native.count("memory maps"), 1);
    EXPECT_EQ(native.count("cache: memory: 10 objects at the bound of 10 memory maps, 0 maps still "
                           "being released: new objects are not cached"),
              1);
    EXPECT_EQ(native.count("unable to create memory map"), 0);

    for (CACHEMAP *w : held) {
        cache_test_clock_advance(1);
        EXPECT_EQ(cache_section->add(w, "held", 4), 0);
        cache_section->cache_close(w, true);
        EXPECT_EQ(memory_cache_body(w->key), "held");
        cache_section->cache_close(w, false);
    }
    EXPECT_NE(cache_test_store(key(50), header_of(200), "after"), nullptr);
    EXPECT_EQ(read(key(50)), "after");
    EXPECT_EQ(read(key(100)), "on disk");
    EXPECT_EQ(read(key(9)), "held");
    // The line once more: room was made again after none could be.
    EXPECT_EQ(native.count("least recently used left memory"), 1);
    EXPECT_LE(mem_objects(), bound);
}

// From the low mark on, the end of an open trims memory down to half the
// bound in batches, letting the cache lock go between two of them: another
// thread's look-up and hit complete in every pause. The least recently
// used leave first, the bound is never reached (no line of it).
TEST_F(CacheMapBound, AnEarlyTrimLetsAnotherThreadsHitCompleteBetweenTwoBatches)
{
    const uint32_t bound = 1000, low = 750;
    restart_low(bound, low);
    for (int i = 0; i < (int) low - 1; i++) {
        cache_test_clock_advance(1);
        ASSERT_NE(cache_test_store(key(i), header_of(200), "body " + std::to_string(i)),
                  nullptr) << i;
    }
    ASSERT_EQ(mem_objects(), low - 1);
    int pauses = 0;
    int hits = 0;
    between_holds = [&]() {
        pauses++;
        EXPECT_FALSE(cache_section->mutex_held());
        std::thread other([&]() {
            ThreadSlot slot;
            hits += read(key(low - 2)) == "body " + std::to_string(low - 2);
        });
        other.join();
    };
    cache_test_clock_advance(1);
    ASSERT_NE(cache_test_store(key(low - 1), header_of(200), "newest"), nullptr);
    between_holds = nullptr;
    // 250 objects leave: a pause after each batch but the last.
    EXPECT_EQ(pauses, (int) ((low - bound / 2 - 1) / CACHE_CLEAN_BATCH));
    EXPECT_EQ(hits, pauses);
    EXPECT_EQ(mem_objects(), bound / 2);
    EXPECT_EQ(memory_cache_find(key(0)), nullptr);
    EXPECT_EQ(memory_cache_find(key(low - bound / 2 - 1)), nullptr);
    EXPECT_EQ(memory_cache_body(key(low - bound / 2)), "body " + std::to_string(low - bound / 2));
    EXPECT_EQ(memory_cache_body(key(low - 1)), "newest");
    EXPECT_EQ(native.count("memory maps"), 0);
    EXPECT_EQ(native.count("unable to create memory map"), 0);
    EXPECT_FALSE(cache_section->cleaning);
}

// Objects changed while the early trim lets the lock go, after it listed
// them among the oldest and before their batch: one held, one replaced by
// a new object of its key, one used again. Each stays in memory (the new
// object of the replaced key, not the old); the others of their age go.
TEST_F(CacheMapBound, ObjectsChangedBetweenTwoBatchesOfAnEarlyTrimAreLeftAlone)
{
    const uint32_t bound = 1000, low = 750;
    const int changed = 200;  // among the 250 oldest, in the fourth batch
    enum Change { HELD, REPLACED, USED_AGAIN };
    const struct {
        const char *name;
        Change change;
    } rows[] = {
        { "held", HELD },
        { "replaced", REPLACED },
        { "used again", USED_AGAIN },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        restart_low(bound, low);
        for (int i = 0; i < (int) low - 1; i++) {
            cache_test_clock_advance(1);
            ASSERT_NE(cache_test_store(key(i), header_of(200), "body " + std::to_string(i)),
                      nullptr) << i;
        }
        CACHEMAP *held = nullptr;
        bool done = false;
        between_holds = [&]() {
            if (done)
                return;
            done = true;
            std::thread other([&]() {
                ThreadSlot slot;
                // A holder whose clock is behind leaves the access time as
                // it was: only its reference keeps the object.
                if (row.change == HELD) {
                    time_t now = cache_sys.now();
                    cache_test_clock_set(T0);
                    held = cache_section->cache_open(nullptr, key(changed).c_str(), nullptr, 0);
                    cache_test_clock_set(now);
                }
                cache_test_clock_advance(1);
                if (row.change == REPLACED) {
                    cache_section->invalidate_key(key(changed).c_str());
                    cache_test_store(key(changed), header_of(200), "replaced");
                }
                if (row.change == USED_AGAIN)
                    read(key(changed));
            });
            other.join();
        };
        cache_test_clock_advance(1);
        ASSERT_NE(cache_test_store(key(low - 1), header_of(200), "newest"), nullptr);
        between_holds = nullptr;
        ASSERT_TRUE(done);
        EXPECT_FALSE(cache_section->cleaning);
        CACHEMAP *e = memory_cache_find(key(changed));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->flags & (CACHE_MEM | CACHE_INVALID), (uint32_t) CACHE_MEM);
        EXPECT_EQ(memory_cache_body(key(changed)),
                  row.change == REPLACED ? "replaced" : "body " + std::to_string(changed));
        EXPECT_EQ(memory_cache_find(key(changed - 1)), nullptr);
        EXPECT_EQ(memory_cache_find(key(changed + 1)), nullptr);
        EXPECT_LE(mem_objects(), bound / 2 + 1);
        if (held != nullptr) {
            EXPECT_EQ(held, e);
            cache_section->cache_close(held, false);
            EXPECT_EQ(read(key(changed)), "body " + std::to_string(changed));
        }
        cache_table_clear();
    }
}

// Released maps wait for the deleter: while it still has half the bound
// to unmap, nothing more leaves memory and new objects are not cached;
// once it has unmapped them the cache makes room again.
// An early trim that finds every object in memory held ends at the low
// mark; it does not walk the table again at every open after it, only
// once a sixteenth of the bound more objects are in memory, even when
// the held ones were let go meanwhile.
TEST_F(CacheMapBound, AnEarlyTrimThatFoundAllHeldWaitsForMoreObjects)
{
    const uint32_t bound = 1000, low = 750, again = bound / 16;
    restart_low(bound, low);
    std::vector<CACHEMAP *> held;
    int stored = 0;
    auto store = [&](bool hold) {
        cache_test_clock_advance(1);
        std::string k = key(stored++);
        ASSERT_NE(cache_test_store(k, header_of(200), "body"), nullptr) << k;
        if (hold)
            held.push_back(cache_section->cache_open(nullptr, k.c_str(), nullptr, 0));
    };
    for (uint32_t i = 0; i < low + 10; i++)
        ASSERT_NO_FATAL_FAILURE(store(true));
    EXPECT_EQ(mem_objects(), low + 10);
    EXPECT_EQ(counter(&CacheSection::shed_stuck), low);

    for (CACHEMAP *entry : held)
        cache_section->cache_close(entry, false);
    EXPECT_EQ(read(key(0)), "body");
    EXPECT_EQ(mem_objects(), low + 10);
    while ((uint32_t) stored < low + again - 1)
        ASSERT_NO_FATAL_FAILURE(store(false));
    EXPECT_EQ(mem_objects(), low + again - 1);

    ASSERT_NO_FATAL_FAILURE(store(false));
    EXPECT_EQ(mem_objects(), bound / 2);
    EXPECT_EQ(counter(&CacheSection::shed_stuck), 0u);
    EXPECT_EQ(memory_cache_body(key(stored - 1)), "body");
    EXPECT_EQ(native.count("memory maps"), 0);
}

TEST_F(CacheMapBound, MapsTheDeleterHasNotReleasedCountTowardsTheBound)
{
    const uint32_t bound = 20;
    restart_bound(bound);
    pthread_mutex_lock(&cache_section->unlink_lock);
    cache_section->unlink_running = true;
    pthread_mutex_unlock(&cache_section->unlink_lock);
    auto releasing = [] {
        pthread_mutex_lock(&cache_section->unlink_lock);
        size_t n = cache_section->unmap_list.size();
        pthread_mutex_unlock(&cache_section->unlink_lock);
        return n;
    };

    // Maps larger than the map stock keeps wait for the deleter.
    const std::string body(MAPSTOCK_CLASSES * 4096 + 1, 'b');
    int stored = 0;
    for (int i = 0; i < 30; i++, stored++) {
        cache_test_clock_advance(1);
        ASSERT_NE(cache_test_store(key(i), header_of(200), body), nullptr) << i;
    }
    // The deleter's turn waits for work: never called with none queued.
    ASSERT_EQ(releasing(), 10u);
    EXPECT_EQ(mem_objects(), bound);
    EXPECT_EQ(cache_test_store(key(stored), header_of(200), body), nullptr);
    EXPECT_EQ(native.count("20 objects at the bound of 20 memory maps, 10 maps still being "
                           "released: new objects are not cached"),
              1);

    cache_section->unlink_next();
    EXPECT_EQ(releasing(), 0u);
    EXPECT_NE(cache_test_store(key(stored), header_of(200), body), nullptr);
    EXPECT_EQ(mem_objects(), 11u);
    ASSERT_EQ(releasing(), 10u);
    cache_section->unlink_next();
}

} // namespace
