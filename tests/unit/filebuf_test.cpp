/*
 * Checks Filebuf, a byte buffer whose size, capacity, data and extra fields tests read and write
 * directly. The tests cover growth in 65536-byte steps, resize and shrink rules, trimming, range
 * replacement, formatted appends capped at 16383 bytes, duplication, swap, and splitting into a
 * linked list of lines. File tests use the FilebufFiles fixture, which gives each test its own
 * temporary directory and removes it afterwards. Tests that change the global BLOCKSIZE restore
 * it. Bounds violations are run in a child process through fatal_child, which must exit with code
 * 1 and an ASSERTION message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filebuf.h"
#include "globals.h"
#include "log.h"

#include "test_util.h"

namespace {

std::string contents(const Filebuf &b)
{
    // A buffer that never got a block has null data, which reads as empty.
    return b.data ? std::string(b.data, (size_t)b.size) : std::string();
}

// Returns a heap buffer that the caller deletes; some tests take over its block before deleting
// it.
Filebuf *make(const std::string &s)
{
    Filebuf *b = new Filebuf();
    b->Add(s.data(), s.size());
    return b;
}

// A deterministic byte pattern: each step multiplies and adds with unsigned wraparound and keeps
// the state shifted right by 16, truncated to char. Different seeds give different contents.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// A private directory for the files a test writes.
class FilebufFiles : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a
        // writable, zero-terminated buffer.
        std::string tmpl = ::testing::TempDir() + "filebuf_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
    }

    void TearDown() override
    {
        // The single quotes keep the path as one word for the shell.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    std::string write_file(const char *name, const std::string &bytes)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
        return path;
    }

    std::string read_file(const std::string &path)
    {
        std::string out;
        FILE *f = fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
            out.append(chunk, n);
        fclose(f);
        return out;
    }
};

}  // namespace

TEST(Filebuf, LayoutIsSizeCapacityDataExtra)
{
    EXPECT_TRUE(std::is_standard_layout_v<Filebuf>);
    // Tests rely on this order: size at offset 0, capacity right after it as an int, then data and
    // extra.
    EXPECT_EQ(offsetof(Filebuf, size), 0u);
    EXPECT_EQ(offsetof(Filebuf, capacity), sizeof(int));
    EXPECT_LT(offsetof(Filebuf, capacity), offsetof(Filebuf, data));
    EXPECT_LT(offsetof(Filebuf, data), offsetof(Filebuf, extra));
    // Two ints and two pointers with no padding leave room for no other member.
    EXPECT_EQ(sizeof(Filebuf), 2 * sizeof(int) + 2 * sizeof(void *));
}

TEST(Filebuf, FreshBufferAndEmptyAdd)
{
    Filebuf b;
    EXPECT_EQ(b.size, 0);
    EXPECT_EQ(b.capacity, 0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.extra, nullptr);

    // Adding zero bytes is expected to allocate nothing, so data stays null.
    b.Add("x", 0);
    EXPECT_EQ(b.size, 0);
    EXPECT_EQ(b.capacity, 0);
    EXPECT_EQ(b.data, nullptr);
}

TEST(Filebuf, GrowthInWholeSteps)
{
    Filebuf b;
    std::string block(65535, 'q');

    // Even a single byte gets a whole 65536-byte block.
    b.Add("a", 1);
    EXPECT_EQ(b.capacity, 65536);
    b.Add(block.data(), block.size());
    EXPECT_EQ(b.size, 65536);
    // Filling the block to exactly 65536 does not grow it.
    EXPECT_EQ(b.capacity, 65536);
    b.Add("z", 1);
    EXPECT_EQ(b.size, 65537);
    // One byte more moves to the next whole step, 131072, and the earlier bytes are kept.
    EXPECT_EQ(b.capacity, 131072);
    EXPECT_EQ(b.data[0], 'a');
    EXPECT_EQ(b.data[65535], 'q');
    EXPECT_EQ(b.data[65536], 'z');
}

TEST(Filebuf, ResizeCapacityTable)
{
    struct {
        int from;
        int to;
        int capacity;
    } cases[] = {
        {196608, 100, 65536},      // more than one step too large: shrinks
        {196608, 131072, 196608},  // exactly one step too large: kept
        {196608, 131071, 131072},  // one byte more than a step: shrinks
        {196608, 196608, 196608},
        {65536, 65537, 131072},
        {0, 131072, 131072},       // a multiple of the step gets no spare byte
        {0, 1, 65536},
    };
    for (const auto &c : cases) {
        Filebuf b;
        // from 0 means a fresh buffer, so the first Resize is skipped.
        if (c.from > 0)
            b.Resize(c.from);
        b.Resize(c.to);
        EXPECT_EQ(b.size, c.to) << c.from << " -> " << c.to;
        EXPECT_EQ(b.capacity, c.capacity) << c.from << " -> " << c.to;
        EXPECT_NE(b.data, nullptr);
    }
}

TEST(Filebuf, ShrinkKeepsContents)
{
    std::string s = pattern(200000, 7);
    Filebuf *b = make(s);
    // The 200000 bytes sit in 262144, which exceeds 70000 by more than one step, so the block
    // shrinks to the smallest step that holds 70000: 131072.
    b->Resize(70000);
    EXPECT_EQ(b->capacity, 131072);
    EXPECT_EQ(contents(*b), s.substr(0, 70000));
    delete b;
}

TEST(Filebuf, EmptyingKeepsTheBlock)
{
    // Both ways of emptying are checked: trimming every byte and resizing to zero.
    for (int trim : {0, 1}) {
        Filebuf b;
        b.Resize(131072);
        char *block = b.data;
        if (trim)
            EXPECT_EQ(b.Trim(b.size), 0);
        else
            b.Resize(0);
        EXPECT_EQ(b.size, 0);
        // Resizing to zero keeps the block even though it is more than a step too large, unlike
        // the shrink in the table.
        EXPECT_EQ(b.capacity, 131072);
        EXPECT_EQ(b.data, block);
    }
}

TEST(Filebuf, Trim)
{
    Filebuf *b = make("abcdef");
    // Trim(n) drops n bytes from the front and returns the size left; 0 changes nothing.
    EXPECT_EQ(b->Trim(0), 6);
    EXPECT_EQ(contents(*b), "abcdef");
    EXPECT_EQ(b->Trim(2), 4);
    EXPECT_EQ(contents(*b), "cdef");
    EXPECT_EQ(b->Trim(4), 0);
    // Trimming everything keeps the block.
    EXPECT_NE(b->data, nullptr);
    delete b;

    Filebuf fresh;
    // A fresh buffer trims to 0 without allocating.
    EXPECT_EQ(fresh.Trim(0), 0);
    EXPECT_EQ(fresh.data, nullptr);
}

TEST(Filebuf, ReplaceTable)
{
    std::string big = pattern(70000, 3);
    struct {
        std::string before;
        int start;
        int end;
        std::string text;
        std::string after;
    } cases[] = {
        {"abcdef", 2, 4, "xyz", "abxyzef"},
        {"abcdef", 1, 5, "", "af"},
        {"abcdef", 3, 3, "-", "abc-def"},
        {"abcdef", 0, 6, "", ""},
        {"abcdef", 6, 6, "gh", "abcdefgh"},
        {"abcdef", 0, 3, "XYZ", "XYZdef"},
        // growth past a step moves a long tail whole
        {big, 10, 20, std::string(70000, 'r'), big.substr(0, 10) + std::string(70000, 'r') + big.substr(20)},
        {big, 5, 69990, "s", big.substr(0, 5) + "s" + big.substr(69990)},
    };
    for (const auto &c : cases) {
        Filebuf *b = make(c.before);
        b->Replace(c.start, c.end, c.text.c_str());
        EXPECT_EQ(b->size, (int)c.after.size()) << c.start << ".." << c.end;
        EXPECT_TRUE(contents(*b) == c.after) << c.start << ".." << c.end;
        delete b;
    }

    Filebuf fresh;
    // A fresh buffer accepts an insert at 0 and allocates for it.
    fresh.Replace(0, 0, "new");
    EXPECT_EQ(contents(fresh), "new");
}

TEST(Filebuf, AddfCutsAt16383)
{
    std::string exact(16383, 'e');
    std::string longer(20000, 'l');

    Filebuf a;
    a.Addf("%s", exact.c_str());
    // 16383 bytes fit whole in one Addf.
    EXPECT_EQ(a.size, 16383);

    Filebuf b;
    b.Add("<", 1);
    b.Addf("%s", longer.c_str());
    EXPECT_EQ(b.size, 1 + 16383);
    // Longer output is cut to its first 16383 bytes, appended after what was already there.
    EXPECT_EQ(contents(b), "<" + longer.substr(0, 16383));

    Filebuf c;
    c.Addf("%d:%s;", 42, "x");
    // An empty result adds nothing.
    c.Addf("%s", "");
    EXPECT_EQ(contents(c), "42:x;");
}

TEST(Filebuf, ShortenFitsTheBlock)
{
    Filebuf *b = make("hello");
    // Appends one zero byte, so the data ends as a C string.
    b->Add("", 1);
    b->Shorten();
    // Shorten fits the capacity to the size, here 6, rather than to a whole step.
    EXPECT_EQ(b->capacity, 6);
    EXPECT_EQ(b->size, 6);
    EXPECT_STREQ(b->data, "hello");

    // Taking the block over as a plain string.
    char *s = b->data;
    // Data is cleared before delete so the buffer does not release the block that is being taken
    // over. The block is later released with free.
    b->data = nullptr;
    delete b;
    EXPECT_STREQ(s, "hello");
    free(s);
}

TEST(Filebuf, DupIsIndependent)
{
    Filebuf empty;
    Filebuf *e = empty.Dup();
    EXPECT_EQ(e->size, 0);
    EXPECT_EQ(e->capacity, 0);
    // Duplicating an empty buffer allocates nothing.
    EXPECT_EQ(e->data, nullptr);
    delete e;

    Filebuf *b = make(std::string("a\0b", 3));
    Filebuf *d = b->Dup();
    EXPECT_EQ(d->size, 3);
    // The copy's capacity is its size, 3, not a whole step.
    EXPECT_EQ(d->capacity, 3);
    EXPECT_NE(d->data, b->data);
    // Changing the original after Dup does not reach the copy, and the embedded zero byte is
    // copied too.
    b->data[0] = 'z';
    EXPECT_EQ(contents(*d), std::string("a\0b", 3));
    delete b;
    delete d;
}

TEST(Filebuf, Swap)
{
    Filebuf *a = make("first");
    Filebuf *b = make("second one");
    a->extra = strdup("text/plain");
    char *bdata = b->data;
    int bcap = b->capacity;

    // size, capacity and data trade places, but extra stays with its owner: a keeps "text/plain"
    // and b keeps null.
    a->Swap(b);
    EXPECT_EQ(contents(*a), "second one");
    EXPECT_EQ(a->data, bdata);
    EXPECT_EQ(a->capacity, bcap);
    EXPECT_STREQ((char *)a->extra, "text/plain");
    EXPECT_EQ(b->size, 0);
    EXPECT_EQ(b->capacity, 0);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->extra, nullptr);

    // With itself: nothing changes, nothing is freed.
    a->Swap(a);
    EXPECT_EQ(contents(*a), "second one");
    EXPECT_EQ(a->data, bdata);

    // Swapping with null empties the buffer and leaves extra in place.
    a->Swap(nullptr);
    EXPECT_EQ(a->size, 0);
    EXPECT_EQ(a->capacity, 0);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_STREQ((char *)a->extra, "text/plain");
    delete a;
    delete b;
}

TEST(Filebuf, ToStackTable)
{
    struct {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\n", {"a\r", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"\n", {""}},
        {"one", {"one"}},
        {std::string("a\0b\nc", 5), {"a", "c"}},
        {"x\n\n", {"x", ""}},
    };
    for (const auto &c : cases) {
        Filebuf *b = make(c.bytes);
        STACK_T *first = b->to_stack();
        std::vector<std::string> got;
        STACK_T *prev = nullptr;
        for (STACK_T *e = first; e != nullptr; e = e->next) {
            // Each node's prev points back to the node before it; the first has null.
            EXPECT_EQ(e->prev, prev);
            got.push_back(e->line);
            prev = e;
        }
        EXPECT_EQ(got, c.lines);
        // The caller owns every node and its line, and releases them with free.
        while (first != nullptr) {
            STACK_T *next = first->next;
            free(first->line);
            free(first);
            first = next;
        }
        delete b;
    }

    Filebuf none;
    // With no block there is no list.
    EXPECT_EQ(none.to_stack(), nullptr);

    // A block but no bytes: one empty line.
    Filebuf emptied;
    emptied.Add("abc", 3);
    emptied.Resize(0);
    STACK_T *one = emptied.to_stack();
    ASSERT_NE(one, nullptr);
    EXPECT_STREQ(one->line, "");
    EXPECT_EQ(one->next, nullptr);
    free(one->line);
    free(one);
}

TEST_F(FilebufFiles, ReadWholeFileForEachBlockSize)
{
    std::string bytes = pattern(200000, 11);
    std::string path = write_file("in.bin", bytes);
    int saved = BLOCKSIZE;

    // Read appends the whole file after what is already there and returns the bytes read, for
    // block sizes of 1 byte, smaller than the file, equal to it and larger.
    for (int blocksize : {8192, 131072, 1, 200000, 300000}) {
        BLOCKSIZE = blocksize;
        Filebuf b;
        b.Add("pre", 3);
        EXPECT_EQ(b.Read(path.c_str()), 200000) << blocksize;
        EXPECT_EQ(b.size, 200003);
        EXPECT_TRUE(contents(b) == "pre" + bytes) << blocksize;
    }
    BLOCKSIZE = saved;

    Filebuf empty;
    std::string zero = write_file("empty", "");
    // An empty file reads 0 bytes and leaves the size at 0.
    EXPECT_EQ(empty.Read(zero.c_str()), 0);
    EXPECT_EQ(empty.size, 0);
}

// The block is not cleared, yet the byte past the contents is zero after
// every change of size that leaves room for it: texts read as strings.
TEST_F(FilebufFiles, ZeroJustPastTheContents)
{
    std::string path = write_file("text", "a file of text");

    // Fill a block with bytes other than zero, then give it back, so that
    // the next block of that size is likely the same one, uncleared.
    {
        Filebuf dirty;
        std::string junk(65536, 'x');
        dirty.Add(junk.data(), junk.size());
    }
    Filebuf b;
    b.Add("GET ", 4);
    EXPECT_STREQ(b.data, "GET ");
    b.Addf("%s/%d", "http://h", 7);
    EXPECT_STREQ(b.data, "GET http://h/7");
    // Shrinking writes a zero at the new end, so the text reads "GET" and not the old bytes.
    b.Resize(3);
    EXPECT_STREQ(b.data, "GET");
    // After trimming 1 byte, "ET" remains, still followed by a zero.
    EXPECT_EQ(b.Trim(1), 2);
    EXPECT_STREQ(b.data, "ET");

    Filebuf file;
    // The file's 14 bytes are read and followed by a zero.
    EXPECT_EQ(file.Read(path.c_str()), 14);
    EXPECT_STREQ(file.data, "a file of text");

    // A block filled to its capacity has no byte past it to set.
    Filebuf full;
    std::string block(65536, 'q');
    full.Add(block.data(), block.size());
    // With size equal to capacity there is no room for a zero, so the contents are compared by
    // length instead.
    EXPECT_EQ(full.capacity, 65536);
    EXPECT_EQ(contents(full), block);
}

TEST_F(FilebufFiles, ReadMissingFile)
{
    Filebuf b;
    b.Add("keep", 4);
    // A missing file returns -1 and leaves the contents untouched.
    EXPECT_EQ(b.Read((dir + "/missing").c_str()), -1);
    EXPECT_EQ(contents(b), "keep");
}

namespace {

// The reader thread fills result and got; they are read only after the join.
struct small_stack_read {
    const char *path;
    int result;
    std::string got;
};

void *small_stack_reader(void *arg)
{
    small_stack_read *r = (small_stack_read *)arg;
    Filebuf b;
    r->result = b.Read(r->path);
    r->got = contents(b);
    return nullptr;
}

}  // namespace

// A transfer block far larger than a worker's stack.
TEST_F(FilebufFiles, ReadLargeBlockOnSmallStack)
{
    std::string bytes = pattern(1 << 20, 5);
    std::string path = write_file("big.bin", bytes);
    int saved = BLOCKSIZE;
    // A 4 MiB transfer block on a thread with a 256 KiB stack passes only if Read does not keep
    // that block on the stack.
    BLOCKSIZE = 4 << 20;

    small_stack_read r{path.c_str(), 0, {}};
    pthread_attr_t attr;
    pthread_t thread;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    ASSERT_EQ(pthread_create(&thread, &attr, small_stack_reader, &r), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    BLOCKSIZE = saved;

    EXPECT_EQ(r.result, 1 << 20);
    EXPECT_TRUE(r.got == bytes);
}

TEST_F(FilebufFiles, SaveTruncatesLongerFile)
{
    std::string path = write_file("out.txt", std::string(100, 'o'));
    Filebuf *b = make("0123456789");
    // The 100-byte file is cut to the 10 bytes saved.
    EXPECT_EQ(b->Save(path.c_str()), 10);
    EXPECT_EQ(read_file(path), "0123456789");
    delete b;

    struct stat st;
    std::string fresh = dir + "/fresh.txt";
    Filebuf c;
    c.Add("x", 1);
    EXPECT_EQ(c.Save(fresh.c_str()), 1);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // Bits that the process umask may clear are masked out, so only 0644 without group and other
    // write is compared.
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

    // A path in a directory that does not exist returns -1.
    EXPECT_EQ(c.Save((dir + "/no/such/dir").c_str()), -1);
}

TEST(Filebuf, SaveToBadDescriptor)
{
    Filebuf *b = make("data");
    // A bad descriptor returns -1.
    EXPECT_EQ(b->Save(-1), -1);
    delete b;
}

namespace {

// Atomic because the handler runs on the writer thread while the test thread reads the count.
std::atomic<int> filebuf_signals{0};

void filebuf_on_signal(int)
{
    filebuf_signals++;
}

struct pipe_writer {
    Filebuf *buf;
    int fd;
    int result;
};

void *pipe_writer_thread(void *arg)
{
    pipe_writer *w = (pipe_writer *)arg;
    // The result is the number of bytes Save reports as written.
    w->result = w->buf->Save(w->fd);
    // The reader sees the end of the data even when Save stopped early.
    close(w->fd);
    return nullptr;
}

}  // namespace

// A writer blocked on a full pipe is interrupted by a signal whose handler
// does not restart calls: the short write is continued and every byte
// arrives.
TEST(Filebuf, SaveContinuesAfterInterruptedWrite)
{
    const int total = 300000;
    // 300000 bytes is more than a pipe usually holds, so the writer blocks until the reader drains
    // it.
    std::string bytes = pattern(total, 9);
    Filebuf *b = make(bytes);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);

    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = filebuf_on_signal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, a write blocked when the signal arrives returns early instead of being
    // restarted.
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    pipe_writer w{b, fds[1], 0};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, pipe_writer_thread, &w), 0);

    // Interrupt the blocked writer a few times, draining a little between.
    std::string got;
    char chunk[65536];
    for (int i = 0; i < 3; i++) {
        usleep(100000);
        // The signal goes to the writer thread, which is blocked in write.
        pthread_kill(thread, SIGUSR1);
        usleep(50000);
        // Reading a little lets the writer make some progress before the next interruption.
        ssize_t part = read(fds[0], chunk, 1000);
        ASSERT_GT(part, 0);
        got.append(chunk, (size_t)part);
    }
    ssize_t n;
    // Reading stops at end of file, which comes when the writer closes its end.
    while ((n = read(fds[0], chunk, sizeof(chunk))) > 0)
        got.append(chunk, (size_t)n);
    pthread_join(thread, nullptr);
    sigaction(SIGUSR1, &old, nullptr);
    close(fds[0]);

    EXPECT_GE(filebuf_signals.load(), 3);
    // Save must report every byte, not just the part written before an interruption.
    EXPECT_EQ(w.result, total);
    EXPECT_TRUE(got == bytes);
    delete b;
}

TEST(FilebufDeath, BrokenInvariantsAreFatal)
{
    // The threadsafe style reruns the test binary for each death case instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        const char *name;
        void (*body)();
        const char *function;
    } cases[] = {
        {"Add past the largest size",
         [] {
             Filebuf b;
             // Adding 12 bytes to INT_MAX - 10 would overflow an int, so the check must fire
             // before any copying.
             b.size = INT_MAX - 10;  // no block is touched before the check
             b.Add("0123456789ab", 12);
         },
         "Add"},
        {"Add of more than the largest size",
         [] {
             Filebuf b;
             static char byte;
             // A length one past INT_MAX cannot be held as a size at all.
             b.Add(&byte, (size_t)INT_MAX + 1);
         },
         "Add"},
        {"negative Resize", [] { Filebuf b; b.Resize(-1); }, "Resize"},
        {"Replace with start after end",
         [] {
             Filebuf *b = make("abcdef");
             b->Replace(4, 2, "x");
         },
         "Replace"},
        {"Replace with end after size",
         [] {
             Filebuf *b = make("abcdef");
             b->Replace(2, 7, "x");
         },
         "Replace"},
        {"Replace with negative start",
         [] {
             Filebuf *b = make("abcdef");
             b->Replace(-1, 2, "x");
         },
         "Replace"},
        {"Trim beyond size",
         [] {
             Filebuf *b = make("abc");
             b->Trim(4);
         },
         "Trim"},
        {"negative Trim",
         [] {
             Filebuf *b = make("abc");
             b->Trim(-1);
         },
         "Trim"},
    };
    for (const auto &c : cases) {
        // The expected message names the source file src/filebuf, any line number and the function
        // whose check fired.
        std::string line = std::string("ASSERTION: src/filebuf:[0-9]+ in function ") + c.function;
        EXPECT_EXIT(fatal_child(c.body), ::testing::ExitedWithCode(1), line) << c.name;
    }
}
