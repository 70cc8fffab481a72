// The in-memory object store behind the cache section: storing and looking
// up by URL text, references and invalidation, readers that wait for the
// writer, the bounds with oldest-first eviction, the refresh rule and
// cacheable().
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cache.h"
#include "filebuf.h"
#include "header.h"
#include "timewin.h"
#include "xml.h"

namespace {

// Tests of the in-memory object store, each run against a fresh CacheSection built after
// conf/section.xml loads. Every test starts and ends with cache_store_clear, so earlier objects
// never count against look-ups or limits. put writes a whole object and gives its reference back.
// cache_store_limits(total bytes, object count, bytes per object) sets the bounds, and those byte
// counts include the header text. The counters cache_store_bytes and cache_store_waits let the
// tests see store state that the section's calls do not return.
const char *HEADER_TEXT = "HTTP/1.1 200 OK\r\nLast-Modified: Tue, 15 Jul 2025 12:00:00 GMT\r\n\r\n";

class CacheStore : public testing::Test {
protected:
    void SetUp() override
    {
        // The loader fills this on failure, so the assertion below can print why section.xml did
        // not load.
        std::string error;
        sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
        ASSERT_NE(sectionxml, nullptr) << error;
        section = std::make_unique<CacheSection>();
        cache = section.get();
        // Removes objects left in the shared store, so a test sees only the keys it puts and
        // limits start from zero.
        cache_store_clear();
    }

    // Teardown runs in the reverse order of SetUp: the store is emptied, then the section goes,
    // then the loaded XML.
    void TearDown() override
    {
        cache_store_clear();
        section.reset();
        sectionxml.reset();
    }

    // A complete object under key; the caller's reference is given up.
    void put(const char *key, const std::string &body, const char *header = HEADER_TEXT)
    {
        // A writer's open needs the header text and CACHE_WRITING; it gives null when the key is
        // held or the store refuses the object.
        CACHEMAP *e = cache->cache_open(nullptr, key, header, CACHE_WRITING);
        ASSERT_NE(e, nullptr) << key;
        ASSERT_EQ(cache->add(e, body.data(), (int) body.size()), 0) << key;
        // Closing with true ends the write, and the reference from this open goes with it.
        cache->cache_close(e, true);
    }

    // This dereferences read_filebuf's result without a check, so callers use it only where a body
    // is expected; a null data pointer with size 0 reads as the empty string.
    std::string body_of(CACHEMAP *e)
    {
        Filebuf *b = cache->read_filebuf(e);
        std::string text(b->data != nullptr ? b->data : "", b->size);
        delete b;
        return text;
    }

    std::unique_ptr<CacheSection> section;
    CacheSection *cache = nullptr;
};

TEST_F(CacheStore, StoredObjectIsFoundByItsUrlText)
{
    put("http://a.example:80/x", "hello");
    EXPECT_EQ(cache->exists("http://a.example:80/x"), 1);
    EXPECT_EQ(cache->exists("http://a.example:80/X"), 0);
    EXPECT_EQ(cache->cache_open(nullptr, "http://a.example:80/y", nullptr, 0), nullptr);

    CACHEMAP *e = cache->cache_open(nullptr, "http://a.example:80/x", nullptr, 0);
    ASSERT_NE(e, nullptr);
    // Exactly one reference, because put gave back the writer's reference.
    EXPECT_EQ(e->refcount, 1);
    EXPECT_EQ(cache->flag_get(e) & CACHE_WRITING, 0u);
    EXPECT_EQ(body_of(e), "hello");
    // The size counts the body alone (5 for "hello"), while cache_store_bytes below counts the
    // header and the body.
    EXPECT_EQ(cache->get_cachemap_size(e), 5u);
    char *header = cache->cachemap_headers(e);
    EXPECT_STREQ(header, HEADER_TEXT);
    free(header);
    // The last-modified time comes from the Last-Modified line of the stored header text.
    EXPECT_EQ(cache->get_lastmodified(e),
              cache_lastmodified_parse("Tue, 15 Jul 2025 12:00:00 GMT"));
    EXPECT_NE(cache->get_mtime(e), 0);
    cache->cache_close(e, false);
    EXPECT_EQ(e->refcount, 0);
    EXPECT_EQ(cache_store_bytes(), strlen(HEADER_TEXT) + 5);
}

TEST_F(CacheStore, HeldKeyIsNotReplacedAndInvalidatedKeyIs)
{
    const char *key = "http://a.example:80/held";
    CACHEMAP *writer = cache->cache_open(nullptr, key, HEADER_TEXT, CACHE_WRITING);
    ASSERT_NE(writer, nullptr);
    // While a writer holds the key, a second writer for it is refused.
    EXPECT_EQ(cache->cache_open(nullptr, key, HEADER_TEXT, CACHE_WRITING), nullptr);
    cache->add(writer, "old", 3);
    cache->cache_close(writer, true);

    CACHEMAP *reader = cache->cache_open(nullptr, key, nullptr, 0);
    ASSERT_NE(reader, nullptr);
    CACHEMAP *second = cache->cache_open(nullptr, key, nullptr, 0);
    EXPECT_EQ(second, reader);
    // Each look-up of the same key returns the same record and adds a reference: two opens make 2.
    EXPECT_EQ(cache->refcount(reader), 2);
    cache->cache_close(second, false);
    cache->invalidate(reader);   // gone from the table at once
    EXPECT_EQ(cache->exists(key), 0);
    EXPECT_EQ(cache->cache_open(nullptr, key, nullptr, 0), nullptr);
    // With the invalidated record out of the table, a new writer may take the key and readers find
    // the new body.
    put(key, "new");
    CACHEMAP *fresh = cache->cache_open(nullptr, key, nullptr, 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(body_of(fresh), "new");
    cache->cache_close(fresh, false);
}

TEST_F(CacheStore, LastReferenceOfAnInvalidEntryFreesIt)
{
    put("http://a.example:80/r", "abc");
    CACHEMAP *e = cache->cache_open(nullptr, "http://a.example:80/r", nullptr, 0);
    EXPECT_EQ(cache->refcount(e), 1);            // the only reference: marked invalid
    EXPECT_TRUE(cache->flag_get(e) & CACHE_INVALID);
    // Closing the last reference of an invalid entry removes it, and the store's byte count falls
    // back to 0.
    cache->cache_close(e, false);
    EXPECT_EQ(cache->exists("http://a.example:80/r"), 0);
    EXPECT_EQ(cache_store_bytes(), 0u);
}

// A reader of an entry being written gets the whole body once the writer
// finishes, and one woken by invalidation gets what was stored.
TEST_F(CacheStore, ReaderWaitsForTheWriter)
{
    // Both endings give the whole body, because part2 is stored before the writer closes or
    // invalidates.
    for (bool finish : {true, false}) {
        SCOPED_TRACE(finish);
        cache_store_clear();
        const char *key = "http://a.example:80/slow";
        CACHEMAP *writer = cache->cache_open(nullptr, key, HEADER_TEXT, CACHE_WRITING);
        ASSERT_NE(writer, nullptr);
        cache->add(writer, "part1", 5);
        CACHEMAP *reader = cache->cache_open(nullptr, key, nullptr, 0);
        ASSERT_NE(reader, nullptr);
        std::string got;
        std::thread t([&] { got = body_of(reader); });
        // Wait until the reader thread really blocks, so part2 arrives after the read has begun.
        while (cache_store_waits() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cache->add(writer, "part2", 5);
        if (finish)
            cache->cache_close(writer, true);
        else
            cache->invalidate(writer);
        t.join();
        EXPECT_EQ(got, "part1part2");
        cache->cache_close(reader, false);
    }
}

TEST_F(CacheStore, ObjectCapEvictsTheOldestNotHeld)
{
    // Cap of 3 objects; the byte bounds are set high enough that they play no part.
    cache_store_limits(1 << 20, 3, 1 << 20);
    put("http://e:80/1", "a");
    put("http://e:80/2", "b");
    put("http://e:80/3", "c");
    CACHEMAP *held = cache->cache_open(nullptr, "http://e:80/1", nullptr, 0);
    put("http://e:80/4", "d");      // 1 is held: 2 goes
    EXPECT_EQ(cache->exists("http://e:80/1"), 1);
    EXPECT_EQ(cache->exists("http://e:80/2"), 0);
    cache->cache_close(held, false);
    put("http://e:80/5", "e");      // now 1 is the oldest
    EXPECT_EQ(cache->exists("http://e:80/1"), 0);
    EXPECT_EQ(cache->exists("http://e:80/3"), 1);
    EXPECT_EQ(cache->exists("http://e:80/4"), 1);
    EXPECT_EQ(cache->exists("http://e:80/5"), 1);

    // every entry held: nothing can go, the new object is refused
    CACHEMAP *h[3];
    const char *keys[] = {"http://e:80/3", "http://e:80/4", "http://e:80/5"};
    for (int i = 0; i < 3; i++)
        h[i] = cache->cache_open(nullptr, keys[i], nullptr, 0);
    // All 3 entries are held at a cap of 3, so nothing can be evicted and the new writer gets
    // null.
    EXPECT_EQ(cache->cache_open(nullptr, "http://e:80/6", HEADER_TEXT, CACHE_WRITING), nullptr);
    for (CACHEMAP *e : h)
        cache->cache_close(e, false);
}

TEST_F(CacheStore, TotalByteCapEvictsOldObjects)
{
    const uint64_t header = strlen(HEADER_TEXT);
    // Worked numbers, with h as the header length: old takes h+60 and big's first block makes
    // h+60, which gives 2h+120 within 2h+150, so old stays. Big's 40 more bytes make h+100,
    // exactly the per-object bound, but 2h+160 passes the total, so old is evicted.
    cache_store_limits(2 * header + 150, 100, header + 100);
    std::string block(60, 'x');
    put("http://b:80/old", block);
    CACHEMAP *e = cache->cache_open(nullptr, "http://b:80/big", HEADER_TEXT, CACHE_WRITING);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(cache->add(e, block.data(), 60), 0);
    EXPECT_EQ(cache->exists("http://b:80/old"), 1);
    EXPECT_EQ(cache->add(e, block.data(), 40), 0);    // fits, but not with old
    EXPECT_EQ(cache->exists("http://b:80/old"), 0);
    // Only big is left, at the per-object limit.
    EXPECT_EQ(cache_store_bytes(), header + 100);
    cache->cache_close(e, true);
    EXPECT_EQ(cache->exists("http://b:80/big"), 1);
}

// An object that outgrows its bound, or finds no room because every other
// object is held, is dropped whole: never kept short.
TEST_F(CacheStore, RefusedBlockDropsTheObject)
{
    const uint64_t header = strlen(HEADER_TEXT);
    std::string block(60, 'x');
    for (bool held : {false, true}) {
        SCOPED_TRACE(held);
        cache_store_clear();
        // Unheld case: the per-object bound is h+50, so 40 bytes fit (h+40) but 60 more (h+100)
        // pass it. Held case: h+100 fits one object, but together with the held other (h+1) it
        // makes 2h+101, which passes 2h+100, and the held object cannot be evicted.
        cache_store_limits(2 * header + 100, 100, held ? header + 100 : header + 50);
        put("http://b:80/other", "y");
        CACHEMAP *other = held ? cache->cache_open(nullptr, "http://b:80/other", nullptr, 0) : nullptr;
        CACHEMAP *e = cache->cache_open(nullptr, "http://b:80/big", HEADER_TEXT, CACHE_WRITING);
        ASSERT_NE(e, nullptr);
        CACHEMAP *reader = cache->cache_open(nullptr, "http://b:80/big", nullptr, 0);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(cache->add(e, block.data(), 40), 0);
        // The refusal invalidates the object and ends its write, so a reader already holding it
        // stops waiting.
        EXPECT_EQ(cache->add(e, block.data(), 60), -1);
        EXPECT_TRUE(cache->flag_get(e) & CACHE_INVALID);
        EXPECT_EQ(cache->flag_get(e) & CACHE_WRITING, 0u);   // readers stop waiting
        // A reader that already holds the object still reads the 40 bytes stored before the
        // refusal.
        EXPECT_EQ(body_of(reader), std::string(40, 'x'));
        EXPECT_EQ(cache->exists("http://b:80/big"), 0);
        EXPECT_EQ(cache->add(e, "z", 1), -1);
        cache->cache_close(reader, false);
        cache->cache_close(e, true);
        EXPECT_EQ(cache->exists("http://b:80/other"), 1);
        // Only other remains: its header plus its 1-byte body.
        EXPECT_EQ(cache_store_bytes(), header + 1);
        if (other != nullptr)
            cache->cache_close(other, false);
    }
}

TEST_F(CacheStore, LookUpMarksCopiesThatMustBeValidated)
{
    struct Case {
        const char *key;
        const char *header;
        time_t age;
        uint32_t extra;
        bool validate;
    };
    // age is subtracted from the stored time, and extra is ORed into the writer's flags. The cases
    // check that ftp keys of either case, no-cache, an elapsed max-age (100 s against 60), and a
    // past or unparsable Expires all ask for validation, and that CACHE_FORCE overrides both ftp
    // and no-cache.
    const Case cases[] = {
        {"ftp://f:21/pub/a.txt", HEADER_TEXT, 0, 0, true},
        {"FTP://f:21/pub/b.txt", HEADER_TEXT, 0, 0, true},
        {"http://h:80/plain", HEADER_TEXT, 1000, 0, false},
        {"http://h:80/nocache", "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n\r\n", 0, 0, true},
        {"http://h:80/young", "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n", 10, 0, false},
        {"http://h:80/old", "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n", 100, 0, true},
        {"http://h:80/expired", "HTTP/1.1 200 OK\r\nExpires: Thu, 01 Jan 2004 00:00:00 GMT\r\n\r\n", 0, 0, true},
        {"http://h:80/bad", "HTTP/1.1 200 OK\r\nExpires: 0\r\n\r\n", 0, 0, true},
        {"http://h:80/future", "HTTP/1.1 200 OK\r\nExpires: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n", 0, 0, false},
        {"http://h:80/forced", "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n\r\n", 0, CACHE_FORCE, false},
        {"ftp://f:21/pub/forced", HEADER_TEXT, 0, CACHE_FORCE, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.key);
        CACHEMAP *w = cache->cache_open(nullptr, k.key, k.header, CACHE_WRITING | k.extra);
        ASSERT_NE(w, nullptr);
        // Back-dating stored before the close makes the object look age seconds old at the next
        // look-up.
        w->stored = utc_time(nullptr) - k.age;
        cache->cache_close(w, true);
        CACHEMAP *e = cache->cache_open(nullptr, k.key, nullptr, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ((cache->flag_get(e) & CACHE_VALIDATE) != 0, k.validate);
        // validated clears CACHE_VALIDATE on the record the reader holds.
        cache->validated(e);
        EXPECT_EQ(cache->flag_get(e) & CACHE_VALIDATE, 0u);
        cache->cache_close(e, false);
    }
}

TEST_F(CacheStore, CacheableRequestsAndResponses)
{
    struct Case {
        int type;
        const char *method;
        const char *authorization;
        const char *range;
        const char *user;
        int status;
        int want;
    };
    char get[] = "GET", post[] = "POST", auth[] = "Basic eA==", range[] = "bytes=0-1";
    char anon[] = "ANONYMOUS", alice[] = "alice";
    // Proxy requests are cacheable only as GET with no authorization, no range, and no user or the
    // user ANONYMOUS. Type 0 is not cacheable, and of the response codes listed only 200 is.
    const Case cases[] = {
        {HEADER_PROXY_REQUEST, get, nullptr, nullptr, nullptr, -1, 1},
        {HEADER_PROXY_REQUEST, get, nullptr, nullptr, anon, -1, 1},
        {HEADER_PROXY_REQUEST, get, nullptr, nullptr, alice, -1, 0},
        {HEADER_PROXY_REQUEST, post, nullptr, nullptr, nullptr, -1, 0},
        {HEADER_PROXY_REQUEST, get, auth, nullptr, nullptr, -1, 0},
        {HEADER_PROXY_REQUEST, get, nullptr, range, nullptr, -1, 0},
        {0, get, nullptr, nullptr, nullptr, -1, 0},
        {HEADER_RESPONSE, nullptr, nullptr, nullptr, nullptr, 200, 1},
        {HEADER_RESPONSE, nullptr, nullptr, nullptr, nullptr, 206, 0},
        {HEADER_RESPONSE, nullptr, nullptr, nullptr, nullptr, 304, 0},
    };
    for (const Case &k : cases) {
        HEADER h;
        h.type = k.type;
        h.method = const_cast<char *>(k.method);
        h.authorization = const_cast<char *>(k.authorization);
        h.range = const_cast<char *>(k.range);
        h.url_user = const_cast<char *>(k.user);
        h.status = k.status;
        EXPECT_EQ(cacheable(&h), k.want) << k.type << " " << (k.method ? k.method : "-") << " "
                                         << k.status;
        // The pointers refer to the test's own strings, so they are cleared before h goes out of
        // scope at the end of each pass.
        h.method = h.authorization = h.range = h.url_user = nullptr;
    }
    // A null header is not cacheable.
    EXPECT_EQ(cacheable(nullptr), 0);
}

} // namespace
