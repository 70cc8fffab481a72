// The life of a cached object: storing, reading from memory and disk,
// refusals, references, and a streaming reader that never blocks others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <algorithm>
#include <set>
#include <vector>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>

#include "cache.h"
#include "conn.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "hash.h"
#include "header.h"
#include "log.h"
#include "socket.h"
#include "test_cache.h"
#include "test_net.h"
#include "test_threads.h"
#include "test_util.h"

namespace {

// Starting instant of the cache clock from the CacheTest base; tests move the clock relative to
// it, and an object stored before any move is expected to report it as its mtime.
const time_t T0 = CacheTest::start_time;
const char *const KEY = "http://example.test:80/object";
// Header block ending in an empty line; its byte length is where the body starts in an object's
// mapping (header_length), and its Last-Modified value is what get_lastmodified is expected to
// return.
const std::string HEADER_TEXT =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
    "Last-Modified: Wed, 04 Jan 2023 00:00:00 GMT\r\n\r\n";

// Returns the MD5 of the bytes as 32 lowercase hex digits, computed with OpenSSL's one-shot
// EVP_Digest; it is compared with the digest a disk object keeps, and it also makes body bytes
// that differ from case to case.
std::string md5_hex(const std::string &bytes)
{
    // Sized for any EVP digest; only the first 16 bytes, MD5's length, are formatted below.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    // Holds 32 hex digits plus the terminator: each snprintf writes two digits and a NUL, the next
    // call overwrites that NUL, and the last NUL stays at index 32.
    char text[33];
    for (unsigned i = 0; i < 16; i++)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// Copies exactly size bytes out of the Filebuf and deletes it, so the caller hands over ownership;
// a null buffer yields the marker "(none)", which lets a test tell "no buffer" apart from an empty
// body.
std::string filebuf_text(Filebuf *buffer)
{
    if (buffer == nullptr)
        return "(none)";
    std::string text(buffer->data != nullptr ? buffer->data : "", buffer->size);
    delete buffer;
    return text;
}

// Every chain ending at its tail, every object on the chain of its key
// and held by nobody.
void expect_table_idle()
{
    // The mutex is held across the whole scan so no other thread can relink a chain during the
    // walk; EXPECT_* records a failure without returning, so the unlock below is still reached.
    CacheSection *c = cache_section;
    c->mutex_lock();
    for (unsigned n = 0; n < CACHE_TABLE_SIZE; n++) {
        // prev ends as the last entry visited, so the check after the loop requires tail to be
        // that entry, or null for an empty chain.
        CACHEMAP *prev = nullptr;
        for (CACHEMAP *e = c->table[n].head; e != nullptr; e = e->chain_next) {
            // Each entry must sit on the chain its key maps to, and any reference a test left open
            // shows up as a nonzero refcount.
            EXPECT_EQ(c->chain_of(e->key), n) << e->key;
            EXPECT_EQ(e->refcount, 0) << e->key;
            prev = e;
        }
        EXPECT_EQ(c->table[n].tail, prev);
    }
    c->unlock();
}

// Fixture that lends tests a connection whose client socket is one end of a socket pair; the other
// end, peer, is where the test reads what send wrote. Both are released in TearDown before the
// base fixture's own teardown runs.
class CacheObject : public CacheTest {
protected:
    CONNECTION_T *conn = nullptr;
    int peer = -1;

    void TearDown() override
    {
        if (conn != nullptr)
            connection_test_free(conn);
        if (peer >= 0)
            close(peer);
        CacheTest::TearDown();
    }

    // A connection whose client socket is one end of a pair; peer is the
    // test's end.
    CONNECTION_T *connection()
    {
        // Built once per test and then reused, so loops that call connection() on every pass share
        // one socket pair and one peer.
        if (conn == nullptr) {
            conn = connection_new();
            conn->client = socket_pair_new(&peer);
        }
        return conn;
    }

    // Opens key for writing with the given header and flags (CACHE_WRITING by default), through
    // the cache test connection unless another connection is given.
    CACHEMAP *writer(const std::string &key = KEY, const std::string &header = HEADER_TEXT,
                     uint32_t flags = CACHE_WRITING, CONNECTION_T *c = nullptr)
    {
        return cache_section->cache_open(c != nullptr ? c : cache_test_connection(), key.c_str(),
                                         header.c_str(), flags);
    }

    // A reader opens with no connection and no header; flags such as CACHE_OFFLINE can still be
    // passed.
    CACHEMAP *reader(const std::string &key = KEY, uint32_t flags = 0)
    {
        return cache_section->cache_open(nullptr, key.c_str(), nullptr, flags);
    }
};

// --- Life cycle: stored, then read from memory and, after mem_delete,
// from its file.

TEST_F(CacheObject, LifeCycleInMemoryAndFromDisk)
{
    // Runs the same scenario twice: in memory only, then with a disk store, so the object also
    // gets a file, a journal line and a digest.
    for (bool disk : { false, true }) {
        SCOPED_TRACE(disk ? "disk" : "memory");
        CacheTempDir dir;
        // Each pass starts from restart() and a new temporary directory, so the two passes share
        // no objects and no files.
        restart();
        if (disk)
            cache_test_store_add(dir.path, 1 << 30, 0, 1);
        // native.count below counts only the log lines written after this mark.
        native.mark();

        std::string body;
        // 3000 lines of "block k\n": 10 of 8 bytes, 90 of 9, 900 of 10 and 2000 of 11, 31890 bytes
        // in all, added below as four 7000-byte blocks and one of 3890.
        for (int k = 0; k < 3000; k++)
            body += "block " + std::to_string(k) + "\n";
        CACHEMAP *w = writer();
        ASSERT_NE(w, nullptr);
        // The writer logs the body's starting offset exactly once, and that offset equals the
        // header's length.
        EXPECT_EQ(native.count("cache header offset: " + std::to_string(HEADER_TEXT.size())), 1);
        for (size_t at = 0; at < body.size(); at += 7000) {
            std::string block = body.substr(at, 7000);
            EXPECT_EQ(cache_section->add(w, block.data(), (int) block.size()), 0);
        }
        if (disk) {
            // While it writes to a store, the object holds an open descriptor for its growing
            // file.
            EXPECT_GE(w->file, 0);   // the writer grows the file
        }
        // Closing with true completes the object: the checks below expect neither CACHE_WRITING
        // nor CACHE_INVALID on it.
        cache_section->cache_close(w, true);

        CACHEMAP *e = cache_find(KEY);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->flags & (CACHE_WRITING | CACHE_INVALID), 0u);
        // Header and body are mapped together: HEADER_TEXT.size() + 31890 bytes.
        EXPECT_EQ(e->mapped, HEADER_TEXT.size() + body.size());
        if (disk) {
            EXPECT_TRUE(e->flags & CACHE_DISK);
            // The stored digest covers the header and the body together, not the body alone.
            EXPECT_EQ(std::string(e->digest), md5_hex(HEADER_TEXT + body));
            EXPECT_NE(read_file(dir.path + "/journal").find(KEY), std::string::npos);
            // Complete: no descriptor held, the mapping still readable.
            EXPECT_EQ(e->file, -1);
            EXPECT_EQ(std::string(e->mapping + e->header_length, body.size()), body);
            cache_section->mutex_lock();
            // Dropping the memory copy under the lock forces the reader below to map the object
            // again from its file.
            cache_section->mem_delete(e);
            cache_section->unlock();
            EXPECT_EQ(e->mapping, nullptr);
        }

        // The clock moves on by 5 s, so get_mtime returning T0 shows that it reports when the
        // object was stored, not when it was read.
        cache_test_clock_set(T0 + 5);
        CACHEMAP *r = reader();
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->flags & CACHE_MEM);
        CONNECTION_T *c = connection();
        std::string received;
        // The drain thread reads peer while send writes, so send does not stall on a full socket
        // buffer; the drain returns once peer stays quiet for the given time.
        std::thread drain([&] { received = read_until_quiet(peer, 300); });
        // send returns only the number of body bytes; no header block is passed here, so the peer
        // receives just the body.
        EXPECT_EQ(cache_section->send(r, c, SIDE_CLIENT), (int64_t) body.size());
        drain.join();
        EXPECT_EQ(received, body);
        // Each of the three ways of reading the object yields the body without its header.
        EXPECT_EQ(filebuf_text(cache_section->read_filebuf(r)), body);
        EXPECT_EQ(filebuf_text(cache_to_filebuf(r)), body);
        Text headers(cache_section->cachemap_headers(r));
        EXPECT_EQ(headers.str(), HEADER_TEXT);
        EXPECT_EQ(cache_section->get_cachemap_size(r), body.size());
        EXPECT_EQ(cache_section->get_mtime(r), T0);
        EXPECT_EQ(cache_section->get_lastmodified(r),
                  cache_lastmodified_parse("Wed, 04 Jan 2023 00:00:00 GMT"));
        cache_section->cache_close(r, false);
        // The reader's close must leave no reference; the table is then emptied so the next pass
        // starts with no object.
        expect_table_idle();
        cache_table_clear();
    }
}

// --- The table's chains and the object files' subdirectories.

// The subdirectory of an object's file is the key's byte sum modulo 256, as
// stores written by earlier runs expect; the table's own hash does not
// change it. The last two keys are permutations of each other.
TEST_F(CacheObject, ObjectFileSubdirectoriesStayTheKeySum)
{
    CacheTempDir dir;
    // One store with a 1 GiB limit; the expected paths below are rooted in its directory.
    cache_test_store_add(dir.path, 1 << 30);
    struct {
        const char *key;
        const char *file;
    } cases[] = {
        { "http://example.test:80/object", "8c/265dba4f2063a10a648adbb8e62dee16" },
        { "ftp://files.test:21/pub/a.txt", "73/abfb62c5cf013952fe23bc1b236c9228" },
        { "http://h/?u=1", "71/7d3f1b3f322ad4ec5492ef03c660128a" },
        { "http://h/?1=u", "71/4ea111404b1287cfff6433468fc101bc" },
    };
    // Each key is stored and must land in the listed subdirectory and file under the store; the
    // file must exist, and a lookup must return the same entry.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        CACHEMAP *e = cache_test_store(c.key, HEADER_TEXT, "body");
        ASSERT_NE(e, nullptr);
        char path[1024];
        cache_section->mutex_lock();
        // filename writes the object's file path into the buffer and is called with the section
        // mutex held.
        cache_section->filename(e, path, sizeof(path));
        cache_section->unlock();
        EXPECT_EQ(std::string(path), dir.path + "/" + c.file);
        struct stat st;
        EXPECT_EQ(stat(path, &st), 0);
        EXPECT_EQ(cache_find(c.key), e);
    }
}

// Keys that differ in a counter, or are permutations of one another, spread
// over the table's chains; every one of them is stored and found again.
TEST_F(CacheObject, TableSpreadsCountersAndPermutations)
{
    // 10,000 keys that differ only in a decimal counter must fall into at least 5,000 distinct
    // chains.
    std::set<unsigned> counters;
    for (int n = 0; n < 10000; n++)
        counters.insert(cache_section->chain_of(("u=" + std::to_string(n)).c_str()));
    EXPECT_GE(counters.size(), 5000u);

    std::string letters = "abcdefg";
    std::vector<std::string> permutations;
    // Starting from the sorted string, the do-while visits all 7! = 5040 orders of the letters.
    do
        permutations.push_back("http://h/?" + letters);
    while (std::next_permutation(letters.begin(), letters.end()));
    std::set<unsigned> chains;
    for (const std::string &key : permutations)
        chains.insert(cache_section->chain_of(key.c_str()));
    // At least 90% of the permutations, 4536 of 5040, must land on distinct chains.
    EXPECT_GE(chains.size(), permutations.size() * 9 / 10);

    // Every tenth permutation is stored, 504 keys in all; the lookups below must find exactly
    // those and return nothing for the rest, even where a missing key shares a stored key's chain.
    for (size_t n = 0; n < permutations.size(); n += 10)
        ASSERT_NE(cache_test_store(permutations[n], HEADER_TEXT, "body"), nullptr) << n;
    for (size_t n = 0; n < permutations.size(); n++) {
        CACHEMAP *e = cache_find(permutations[n].c_str());
        if (n % 10 != 0) {
            EXPECT_EQ(e, nullptr) << permutations[n];
            continue;
        }
        ASSERT_NE(e, nullptr) << permutations[n];
        EXPECT_STREQ(e->key, permutations[n].c_str());
    }
    expect_table_idle();
}

// 10,000 keys that are permutations of one another's bytes: hash_key, which
// adds the bytes whatever their order, gives every one of them the same
// value (so a store's subdirectories put them all in one, as they must for
// the files to keep their names), while the table's chains, which weigh each
// byte's place, spread them over at least 5,000 chains: a sender of such
// keys cannot line them up on one chain.
TEST_F(CacheObject, PermutationsShareTheFileSumButNotTheChains)
{
    // hash_key is asked for a value below 256, the number of subdirectories over which a store
    // spreads its files.
    const unsigned STORE_SUBDIRECTORIES = 256;
    std::string letters = "abcdefgh";  // 8! = 40,320 orders
    std::set<unsigned> sums;
    std::set<unsigned> chains;
    // Only 10,000 of the 40,320 orders are taken, so next_permutation must return true at every
    // step.
    for (int n = 0; n < 10000; n++) {
        std::string key = "http://h/?" + letters;
        sums.insert(hash_key(STORE_SUBDIRECTORIES, key.c_str()));
        chains.insert(cache_section->chain_of(key.c_str()));
        ASSERT_TRUE(std::next_permutation(letters.begin(), letters.end())) << n;
    }
    // All the keys give a single subdirectory sum.
    EXPECT_EQ(sums.size(), 1u);
    EXPECT_GE(chains.size(), 5000u);
}

// --- Refusals: each returns none, leaves no reference and a consistent
// table; the contrasting rows are accepted.

struct Refusal {
    // One row of the refusal table: a setup step, the key, header and flags of the open, whether
    // it goes through a CARP connection, whether the open must succeed, and a log line it must
    // write.
    const char *name;
    std::function<void()> before;  // runs after the reset, clock at T0
    std::string key;
    std::string header;
    uint32_t flags;
    // When set, the open goes through the fixture's own connection with CONN_CARP raised.
    bool carp;
    bool accepted;
    const char *line;              // a log line the open must write, or null
};

TEST_F(CacheObject, RefusalsAsOneTable)
{
    const std::string small = "HTTP/1.1 200 OK\r\n\r\n";
    // stored(flags) gives a setup step that stores KEY with a small header and a body under those
    // flags; an ASSERT inside ends only that lambda, so a failure is recorded and the row goes on.
    auto stored = [=](uint32_t flags) {
        return [=] { ASSERT_NE(cache_test_store(KEY, small, "body", flags), nullptr); };
    };
    // options(change) gives a setup step that applies default CacheTestOptions altered by change.
    auto options = [](std::function<void(CacheTestOptions &)> change) {
        return [=] {
            CacheTestOptions o;
            change(o);
            cache_test_options(o);
        };
    };
    const std::string cl5000 = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    // A Content-Length of 2^32 - 1 plus the header's bytes passes 32 bits; the row using it
    // expects a refusal even with CACHE_FORCE.
    const std::string cl4g = "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n";
    const std::string nostore = "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n\r\n";
    // The "second writer" row keeps its first writer here, so the loop can close it after the
    // check.
    CACHEMAP *held = nullptr;

    std::vector<Refusal> rows = {
        { "caching off", options([](CacheTestOptions &o) { o.enabled = 0; }), KEY, small,
          CACHE_WRITING, false, false, nullptr },
        { "carp writer", nullptr, KEY, small, CACHE_WRITING, true, false, nullptr },
        { "carp reader", stored(0), KEY, "", 0, true, true, nullptr },
        { "second writer", [&] { held = writer(); }, KEY, small, CACHE_WRITING, false, false,
          nullptr },
        { "writer on an invalid key",
          [&] {
              // The object is stored and then marked invalid in place, so the writer's open meets
              // an invalid key.
              stored(0)();
              cache_section->flag_set(cache_find(KEY), CACHE_INVALID);
          },
          KEY, small, CACHE_WRITING, false, false, "cache: object is invalid" },
        { "writer within the prefetch window",
          [&] {
              // The two prefetch rows bracket the window: 30 s after a prefetched store a writer
              // is refused, and 61 s after it a writer is accepted.
              stored(CACHE_PREFETCHED)();
              cache_test_clock_advance(30);
          },
          KEY, small, CACHE_WRITING, false, false,
          "cache: debug: attempted to recreate cached file within prefetch window" },
        { "writer after the prefetch window",
          [&] {
              stored(CACHE_PREFETCHED)();
              cache_test_clock_advance(61);
          },
          KEY, small, CACHE_WRITING, false, true, "cache: debug: recreating file" },
        { "content-length above the maximum",
          options([](CacheTestOptions &o) { o.maxsize = 1000; }), KEY, cl5000, CACHE_WRITING,
          false, false, "cache: file size: 5000 exceeds maxsize: 1000" },
        { "content-length above the maximum, forced",
          options([](CacheTestOptions &o) { o.maxsize = 1000; }), KEY, cl5000,
          CACHE_WRITING | CACHE_FORCE, false, true, nullptr },
        { "header and content-length past 4 GiB", nullptr, KEY, cl4g,
          CACHE_WRITING | CACHE_FORCE, false, false, "exceeds maxsize" },
        { "below the minimum blocks its key",
          [&] {
              // With a minimum size of 1000, the 4-byte body leaves the stored object marked
              // invalid, and a writer for its key is then refused.
              cache_test_options([] {
                  CacheTestOptions o;
                  o.minsize = 1000;
                  return o;
              }());
              stored(0)();
              CACHEMAP *e = cache_find(KEY);
              ASSERT_NE(e, nullptr);
              EXPECT_TRUE(e->flags & CACHE_INVALID);
          },
          KEY, small, CACHE_WRITING, false, false, "cache: object is invalid" },
        { "discard after 60 s",
          [&] {
              // An object left writing with CACHE_DISCARD: a reader is refused once 61 s have
              // passed and accepted after 59 s.
              stored(CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE)();
              cache_test_clock_advance(61);
          },
          KEY, "", 0, false, false, nullptr },
        { "discard within 60 s",
          [&] {
              stored(CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE)();
              cache_test_clock_advance(59);
          },
          KEY, "", 0, false, true, nullptr },
        { "violation, option 1 at 0",
          [&] { ASSERT_NE(cache_test_store(KEY, nostore, "body"), nullptr); }, KEY, "", 0, false,
          false, nullptr },
        { "violation, offline reader",
          [&] { ASSERT_NE(cache_test_store(KEY, nostore, "body"), nullptr); }, KEY, "",
          CACHE_OFFLINE, false, true, nullptr },
        { "refresh rule not cacheable", [] { cache_test_refresh_add(0, 0, 0, 0, 0); }, KEY, small,
          CACHE_WRITING, false, false, "cache: debug: refresh: uncachable: " },
        { "refresh rule not cacheable, forced", [] { cache_test_refresh_add(0, 0, 0, 0, 0); },
          KEY, small, CACHE_WRITING | CACHE_FORCE, false, true, nullptr },
        { "key with TAB", nullptr, "http://a:80/x\ty", small, CACHE_WRITING, false, false, nullptr },
        { "key with CR", nullptr, "http://a:80/x\ry", small, CACHE_WRITING, false, false, nullptr },
        { "key with LF", nullptr, "http://a:80/x\ny", small, CACHE_WRITING, false, false, nullptr },
        { "key with 0x01", nullptr, "http://a:80/x\001y", small, CACHE_WRITING, false, false,
          nullptr },
        { "key with DEL", nullptr, "http://a:80/x\177y", small, CACHE_WRITING, false, false,
          nullptr },
    };

    for (const Refusal &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from restart() with no held writer, runs its setup, and only then marks
        // the log.
        restart();
        held = nullptr;
        if (row.before)
            row.before();
        native.mark();
        // Rows use the cache test connection unless carp is set; CONN_CARP is cleared right after
        // the open, so the fixture's connection is plain for later rows and for teardown.
        CONNECTION_T *c = cache_test_connection();
        if (row.carp) {
            c = connection();
            c->flags |= CONN_CARP;
        }
        // An empty header in a row stands for a null header, as a reader passes.
        CACHEMAP *got = cache_section->cache_open(c, row.key.c_str(),
                                                  row.header.empty() ? nullptr
                                                                     : row.header.c_str(),
                                                  row.flags);
        if (c != nullptr)
            c->flags &= ~CONN_CARP;
        EXPECT_EQ(got != nullptr, row.accepted);
        if (row.line != nullptr) {
            EXPECT_EQ(native.count(row.line), 1);
        }
        if (got != nullptr) {
            // An accepted open holds exactly one reference, and a writer must not carry
            // CACHE_PREFETCHED, even when it replaced a prefetched object.
            EXPECT_EQ(got->refcount, 1);
            if (row.flags & CACHE_WRITING) {
                EXPECT_EQ(got->flags & CACHE_PREFETCHED, 0u);
            }
            // Closing the accepted object, and any held writer, must leave every chain consistent
            // and unreferenced.
            cache_section->cache_close(got, true);
        }
        if (held != nullptr)
            cache_section->cache_close(held, true);
        expect_table_idle();
    }
}

// --- References.

TEST_F(CacheObject, RefcountAtOneMarksInvalidAndTheWriterCloseDeletes)
{
    CacheTempDir dir;
    cache_test_store_add(dir.path, 1 << 30);
    CACHEMAP *w = writer();
    ASSERT_NE(w, nullptr);
    // The writer now holds three body bytes and the only reference.
    cache_section->add(w, "abc", 3);
    std::string journal = read_file(dir.path + "/journal");
    // With the writer as the only holder, refcount is expected to report 1 and the object to carry
    // CACHE_INVALID, while the journal keeps the contents read just before; closing the writer
    // then leaves no object for the key.
    EXPECT_EQ(cache_section->refcount(w), 1);
    EXPECT_TRUE(cache_section->flag_get(w) & CACHE_INVALID);
    EXPECT_EQ(read_file(dir.path + "/journal"), journal);
    cache_section->cache_close(w, true);
    EXPECT_EQ(cache_find(KEY), nullptr);
}

TEST_F(CacheObject, InvalidateWithOneTwoAndThreeHolders)
{
    // One to three readers hold the same object; each pass stores it anew, because the previous
    // pass ended with the key gone.
    for (int holders : { 1, 2, 3 }) {
        SCOPED_TRACE(holders);
        ASSERT_NE(cache_test_store(KEY, HEADER_TEXT, "body"), nullptr);
        std::vector<CACHEMAP *> held;
        for (int k = 0; k < holders; k++)
            held.push_back(reader());
        ASSERT_NE(held.back(), nullptr);
        // Invalidating through the first holder gives up that holder's reference: a lone holder's
        // object goes at once; otherwise the others keep it with holders - 1 references, marked
        // invalid and with read_filebuf returning nothing, until the last close removes it.
        cache_section->invalidate(held[0]);
        if (holders == 1) {
            EXPECT_EQ(cache_find(KEY), nullptr);
            continue;
        }
        EXPECT_EQ(held[1]->refcount, holders - 1);
        EXPECT_TRUE(held[1]->flags & CACHE_INVALID);
        EXPECT_EQ(filebuf_text(cache_section->read_filebuf(held[1])), "(none)");
        for (int k = 1; k < holders; k++)
            cache_section->cache_close(held[k], false);
        EXPECT_EQ(cache_find(KEY), nullptr);
    }
}

TEST_F(CacheObject, InvalidateKeyTakesItsOwnReference)
{
    // With no object for the key the call returns 0; with one it returns 1 and the object is
    // removed.
    EXPECT_EQ(cache_section->invalidate_key(KEY), 0);
    ASSERT_NE(cache_test_store(KEY, HEADER_TEXT, "body"), nullptr);
    EXPECT_EQ(cache_section->invalidate_key(KEY), 1);
    EXPECT_EQ(cache_find(KEY), nullptr);

    ASSERT_NE(cache_test_store(KEY, HEADER_TEXT, "body"), nullptr);
    CACHEMAP *r = reader();
    ASSERT_NE(r, nullptr);
    // With a reader holding the object the call still returns 1, yet the reader keeps its single
    // reference and its mapped body; the object goes only when that reader closes.
    EXPECT_EQ(cache_section->invalidate_key(KEY), 1);
    EXPECT_EQ(r->refcount, 1);
    EXPECT_EQ(std::string(r->mapping + r->header_length, 4), "body");
    cache_section->cache_close(r, false);
    EXPECT_EQ(cache_find(KEY), nullptr);
}

// A digest that fails for a second reader leaves the first one's bytes
// mapped until it closes (an unmapped read crashes the ASan build).
TEST_F(CacheObject, DigestFailureLeavesTheHolderReadable)
{
    CacheTempDir dir;
    // A disk store with a 1 GiB limit, so the stored object has a digest to check.
    cache_test_store_add(dir.path, 1 << 30, 0, 1);
    ASSERT_NE(cache_test_store(KEY, HEADER_TEXT, "body bytes"), nullptr);
    CACHEMAP *first = reader();
    ASSERT_NE(first, nullptr);
    cache_section->mutex_lock();
    // The kept digest is overwritten under the lock with one that does not match the stored bytes,
    // so the next reader's check fails.
    strcpy(first->digest, "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a");
    cache_section->unlock();
    // The second open is refused and logs the mismatch, while the first holder still reads its
    // body from the mapping.
    EXPECT_EQ(reader(), nullptr);
    EXPECT_EQ(native.count("cache: md5 check: mismatch, expected: [0a0a0a0a"), 1);
    EXPECT_EQ(std::string(first->mapping + first->header_length, 10), "body bytes");
    cache_section->cache_close(first, false);
    EXPECT_EQ(cache_find(KEY), nullptr);
}

// --- A header block handed to send goes out first: joined to a small
// complete body, ahead of a large one, alone before an empty one, and ahead
// of a body read along while it is written. Only body bytes are counted.

TEST_F(CacheObject, SendPutsTheHeaderBlockFirst)
{
    // The header block handed to send; it must arrive before any body byte.
    const std::string head = "HTTP/1.1 200 OK\r\nX-Cache: HIT from test\r\n\r\n";
    struct {
        const char *name;
        size_t size;
        bool along;
    } cases[] = {
        { "empty", 0, false },
        { "small", 1024, false },
        { "at the join bound", 32768, false },
        { "above the join bound", 200000, false },
        { "read along", 100000, true },
    };
    // Body sizes 0 and 1024, the named join bound 32768, then 200000, and a 100000-byte body half
    // of which is written after the reader starts.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Each case gets its own key, so objects from earlier cases do not collide.
        std::string key = std::string(KEY) + "/" + std::to_string(k.size) + (k.along ? "a" : "");
        // Body bytes: the case name's 32-digit MD5, doubled until long enough and cut to size;
        // 1024 takes five doublings, and size 0 leaves the body empty.
        std::string body = md5_hex(k.name);
        while (body.size() < k.size)
            body += body;
        body.resize(k.size);

        CACHEMAP *w = writer(key);
        ASSERT_NE(w, nullptr);
        // In the read-along case only the first 50,000 bytes exist when the reader opens, and the
        // writer stays open.
        size_t first = k.along ? body.size() / 2 : body.size();
        if (first > 0) {
            ASSERT_EQ(cache_section->add(w, body.data(), (int) first), 0);
        }
        if (!k.along)
            cache_section->cache_close(w, true);
        CACHEMAP *r = reader(key);
        ASSERT_NE(r, nullptr);

        CONNECTION_T *c = connection();
        std::string received;
        std::thread drain([&] { received = read_until_quiet(peer, 500); });
        // -2 marks that send has not returned yet, apart from any result it could give.
        std::atomic<int64_t> sent{ -2 };
        std::thread streamer([&] {
            // Each thread calling into the cache here holds a ThreadSlot for as long as it runs.
            ThreadSlot slot;
            Filebuf text;
            text.Add(head.data(), head.size());
            sent = cache_section->send(r, c, SIDE_CLIENT, &text);
        });
        if (k.along) {
            // The 100 ms pause lets the streamer send the first half and wait for more before the
            // rest is added and the writer closes.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_EQ(cache_section->add(w, body.data() + first, (int) (body.size() - first)), 0);
            cache_section->cache_close(w, true);
        }
        streamer.join();
        drain.join();
        // send counts only the body bytes, although the peer also receives the header block.
        EXPECT_EQ(sent.load(), (int64_t) body.size());
        EXPECT_EQ(received.size(), head.size() + body.size());
        EXPECT_TRUE(received == head + body);
        cache_section->cache_close(r, false);
    }
    expect_table_idle();
}

// --- A streaming reader whose socket is never read writes without the
// cache lock: the writer and other users go on.

TEST_F(CacheObject, NoSocketWriteUnderTheLock)
{
    CONNECTION_T *c = connection();
    CACHEMAP *w = writer();
    ASSERT_NE(w, nullptr);
    CACHEMAP *r = reader();
    ASSERT_NE(r, nullptr);
    // 4 << 20 = 4194304 bytes, more than the socket pair buffers, so with nobody reading peer the
    // send blocks in its write.
    std::string block(4 << 20, 'x');
    ASSERT_EQ(cache_section->add(w, block.data(), (int) block.size()), 0);

    std::atomic<int64_t> sent{ -2 };
    std::thread streamer([&] {
        ThreadSlot slot;
        sent = cache_section->send(r, c, SIDE_CLIENT);
    });
    // Let the reader fill its socket and block there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms the streamer still has not returned.
    EXPECT_EQ(sent.load(), -2);

    // A lookup, an append and a miss, each going through the cache, run on another thread and must
    // all finish within 5 s while the streamer is blocked.
    auto others = std::async(std::launch::async, [&] {
        ThreadSlot slot;
        EXPECT_EQ(cache_section->exists(KEY), 1);
        EXPECT_EQ(cache_section->add(w, "tail", 4), 0);
        EXPECT_EQ(cache_section->exists("http://other.test:80/"), 0);
    });
    bool done = others.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(done) << "a cache user waited for a socket write";
    // Only now is peer drained, which lets the streamer's writes complete.
    std::thread reading([&] { read_until_quiet(peer, 1500); });
    others.wait();
    // Closing the writer ends the object, so the streamer returns 4194304 + 4: the block plus
    // "tail".
    cache_section->cache_close(w, true);
    streamer.join();
    reading.join();
    EXPECT_EQ(sent.load(), (int64_t) block.size() + 4);
    cache_section->cache_close(r, false);
    expect_table_idle();
}

} // namespace
