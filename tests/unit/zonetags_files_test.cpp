// The category add-on's files: record lines, private category files and the
// cache file of the hints directory, the dump and its failures, the host
// feed, and the cache thread's rhythm (sleep seam).
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "globals.h"

#include "test_threads.h"
#include "test_zonetags.h"

namespace {

// This joins count items with commas: each item is its index, or else the given value verbatim;
// numbers(3) is "0,1,2", and numbers(2, " -7") is " -7, -7".
std::string numbers(int count, const std::string &value = "")
{
    std::string out;
    for (int i = 0; i < count; i++)
        out += (i ? "," : "") + (value.empty() ? std::to_string(i) : value);
    return out;
}

// This builds a record line as site, tab, then the scores joined by commas, with no newline;
// zt_record_parse reads this format, and the cache file holds it.
std::string record(const std::string &site, const std::vector<int> &scores)
{
    std::string out = site + "\t";
    for (size_t i = 0; i < scores.size(); i++)
        out += (i ? "," : "") + std::to_string(scores[i]);
    return out;
}

TEST(zonetags_files_line, RecordLineTable)
{
    // The table shows that spaces around the site and before numbers are accepted; numbers past 32
    // are ignored; 31 numbers, a trailing comma, a missing tab, a space before a comma, an empty
    // line and a value beyond int are rejected; the smallest int is accepted, written as
    // -2147483647 - 1 because 2147483648 does not fit in int; a 1024-character site is accepted
    // and 1025 is not.
    struct {
        std::string line;
        int ok;
        std::string site;
        int first;
    } cases[] = {
        { "a.example\t" + numbers(32) + "\n", 1, "a.example", 0 },
        { "  a.example \t " + numbers(32, " -7"), 1, "a.example", -7 },
        { "a.example\t" + numbers(33), 1, "a.example", 0 },       // 33 read as 32
        { "a.example\t" + numbers(31), 0, "", 0 },
        { "a.example\t" + numbers(31) + ",", 0, "", 0 },
        { "a.example," + numbers(32), 0, "", 0 },                 // no tab: one word
        { "a.example\t1 ,2", 0, "", 0 },
        { "", 0, "", 0 },
        { "\n", 0, "", 0 },
        { "a.example\t99999999999," + numbers(31), 0, "", 0 },
        { "a.example\t-2147483648," + numbers(31), 1, "a.example", -2147483647 - 1 },
        { std::string(1024, 's') + "\t" + numbers(32), 1, std::string(1024, 's'), 0 },
        { std::string(1025, 's') + "\t" + numbers(32), 0, "", 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        // The site buffer has room for ZT_SITE_MAX characters plus the terminating zero byte.
        char site[ZT_SITE_MAX + 1] = "";
        // Scores start at zero, so each check sees only what the parser wrote.
        int scores[CATEGORY_SCORES] = {};
        EXPECT_EQ(zt_record_parse(c.line.c_str(), site, scores), c.ok);
        if (c.ok) {
            EXPECT_EQ(site, c.site);
            EXPECT_EQ(scores[0], c.first);
        }
    }
}

class zonetags_files : public ZonetagsFixture {
protected:
    TempDir dir{ "zonetags_files" };
    std::string hints;
    // ztfeed is a global buffer; SetUp saves it and points it into the temporary directory, and
    // TearDown copies it back.
    char saved_feed[sizeof(ztfeed)];

    void SetUp() override
    {
        ZonetagsFixture::SetUp();
        hints = dir.path + "/hints";
        // The hints directory is named but not created here; tests that need it create it through
        // hint or mkdir.
        set_hints(hints);
        memcpy(saved_feed, ztfeed, sizeof(ztfeed));
        snprintf(ztfeed, sizeof(ztfeed), "%s/access.log.ztfeed", dir.path.c_str());
    }

    void TearDown() override
    {
        memcpy(ztfeed, saved_feed, sizeof(ztfeed));
        // The hints tree is removed with a shell command; a failure is reported as a test failure,
        // not ignored.
        std::string cmd = "rm -rf '" + hints + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
        ZonetagsFixture::TearDown();
    }

    std::string cache_file() { return hints + "/" ZT_CACHE_FILE; }

    void hint(const std::string &name, const std::string &text)
    {
        // mkdir runs on every call, and its error when the directory already exists is ignored.
        mkdir(hints.c_str(), 0755);
        write_file(hints + "/" + name, text);
    }

    // A new process: a fresh section over the same hints directory.
    void restart()
    {
        // restart deletes the section and builds a new one, points the global at it, and sets
        // enabled and hints again on the new section, so only the files carry state across.
        delete section;
        section = new ZONETAGS_Section();
        zonetags_section = section;
        set_enabled(1);
        set_hints(hints);
    }
};

TEST_F(zonetags_files, PrivateFilesBySuffixThenTheCacheFile)
{
    // This private file holds two good records, a line without a tab, and a final line with only
    // 31 numbers, so its log reports 2 records.
    hint("a.zonetags", "\n" + record("a.example", scores(1)) + "\n" + record("b.example", scores(2)) +
                           "\nbad line\n" + "c.example\t" + numbers(31));
    // Only names ending in the exact lowercase ".zonetags" are read, including a name that is
    // nothing but the suffix; ".bak", upper case and a name without the dot are skipped.
    hint(".zonetags", record("dot.example", scores(3)));
    hint("b.zonetags.bak", record("bak.example", scores(4)));
    hint("c.ZONETAGS", record("caps.example", scores(5)));
    hint("zonetags", record("nodot.example", scores(6)));
    // A directory with the suffix is opened and logs 0 records; a dangling symlink fails to open
    // with ENOENT.
    mkdir((hints + "/x.zonetags").c_str(), 0755);
    symlink("/nonexistent/file", (hints + "/dead.zonetags").c_str());
    // The cache file also lists a.example, with 8.
    hint(ZT_CACHE_FILE, "\n" + record("cached.example", scores(7)) + "\n" + record("a.example", scores(8)));

    section->zonetag_filetocache_insert();

    // The private files are read before the cache file, so a.example keeps its private score of 1.
    EXPECT_EQ(search("a.example"), scores(1));
    EXPECT_EQ(search("b.example"), scores(2));
    EXPECT_EQ(search("dot.example"), scores(3));
    EXPECT_EQ(search("cached.example"), scores(7));
    for (const char *site : { "bak.example", "caps.example", "nodot.example", "c.example" }) {
        int found = 1;
        search(site, &found);
        EXPECT_EQ(found, 0) << site;
    }
    EXPECT_EQ(ring_count("advice: zoneTags: read from " + hints + "/a.zonetags, records: 2"), 1);
    EXPECT_EQ(ring_count("advice: zoneTags: read from " + hints + "/x.zonetags, records: 0"), 1);
    EXPECT_EQ(ring_count("error: [system: open_1:2:No such file or directory], in "
                         "zonetag_filetocache_insert, failed to open private cache: " +
                         hints + "/dead.zonetags"), 1);
    // The cache file's a.example is already held: skipped, not counted.
    EXPECT_EQ(ring_count("advice: zoneTags: read from " + cache_file() + ", records: 1"), 1);
    unlink((hints + "/dead.zonetags").c_str());
    rmdir((hints + "/x.zonetags").c_str());
}

TEST_F(zonetags_files, MissingDirectoryOrCacheFileAndTooLongHints)
{
    // With no hints directory, the loader only logs that the directory is missing.
    section->zonetag_filetocache_insert();
    EXPECT_EQ(ring_count("error: zoneTags: hints directory: " + hints + ", does not exist"), 1);

    mkdir(hints.c_str(), 0755);
    // Once the directory exists, the missing cache file is reported as a failed open.
    section->zonetag_filetocache_insert();
    EXPECT_EQ(ring_count("error: [system: open_2:2:No such file or directory], in "
                         "zonetag_filetocache_insert, failed to open ccs cache: " + cache_file()), 1);

    // Over 510 characters the path is never cut: nothing is read or made.
    std::string long_hints = hints + "/" + std::string(520 - hints.size(), 'd');
    set_hints(long_hints);
    section->zonetag_filetocache_insert();
    EXPECT_EQ(ring_count("error: zoneTags: hints directory: " + long_hints + ", does not exist"), 1);
    section->update_zt_cache("x.example", scores(0).data());
    section->zonetag_dnstofile_insert();
    EXPECT_EQ(ring_count("advice: error: zonetags: failed to create the hints directory"), 1);
    // The dump could not create its directory, so the temporary directory still holds nothing but
    // hints.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{ "hints" });
}

TEST_F(zonetags_files, DumpThenReloadGivesTheSameRecords)
{
    std::string long_site(1000, 'l');
    section->update_zt_cache("one.example", scores(1, { { 31, 9 } }).data());
    section->update_zt_cache(long_site.c_str(), scores(65535, { { 3, -1 } }).data());
    section->update_zt_cache(std::string(1100, 'x').c_str(), scores(2).data());
    // Two.Example holds -1 at every index, and the 1100-character site is longer than a record
    // line may hold.
    section->update_zt_cache("Two.Example", scores(-1).data());

    section->zonetag_dnstofile_insert();
    std::string text = read_file(cache_file());
    ASSERT_FALSE(text.empty());
    // Each record is preceded by a newline and none follows the last, so three newlines mean three
    // records.
    EXPECT_EQ(text[0], '\n');
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);   // the 1100-character site is left out
    EXPECT_EQ(text.find(std::string(1100, 'x')), std::string::npos);
    EXPECT_EQ(ring_lines_with("failed to delete"), 0);
    // A finished dump resets new_records to 0.
    EXPECT_EQ(section->zt_cache->new_records, 0);
    EXPECT_EQ(access(cache_file().c_str(), F_OK), 0);
    // The file is written as .new and then renamed over the cache file, so no .new file remains
    // afterwards.
    EXPECT_NE(access((cache_file() + ".new").c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat(cache_file().c_str(), &st), 0);
    // The cache file is written with mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    restart();
    section->zonetag_filetocache_insert();
    EXPECT_EQ(search("one.example"), scores(1, { { 31, 9 } }));
    EXPECT_EQ(search(long_site.c_str()), scores(65535, { { 3, -1 } }));
    // The lowercase search finds Two.Example, because lookups ignore case.
    EXPECT_EQ(search("two.example"), scores(-1));
    EXPECT_EQ(sites().size(), 3u);
    // Every record came back from the file, so the service was never asked.
    EXPECT_EQ(FakeService::queries, 0);
}

TEST_F(zonetags_files, NothingNewLeavesTheCacheFileUntouched)
{
    hint(ZT_CACHE_FILE, "old");
    section->zonetag_dnstofile_insert();
    // With no new records the cache file is not replaced, though the .new file is still created or
    // emptied.
    EXPECT_EQ(read_file(cache_file()), "old");
    EXPECT_EQ(read_file(cache_file() + ".new"), "");   // made or emptied all the same

    set_enabled(0);
    // While the add-on is off, a dump writes nothing, even with a new record waiting.
    section->update_zt_cache("x.example", scores(0).data());
    section->zonetag_dnstofile_insert();
    EXPECT_EQ(read_file(cache_file()), "old");
    // An empty hints path also stops the dump.
    set_hints("");
    set_enabled(1);
    section->zonetag_dnstofile_insert();
    EXPECT_EQ(read_file(cache_file()), "old");
}

// This counts the writes allowed before the write seam starts to fail.
int writes_before_failure;

ssize_t write_then_fail(int fd, const void *bytes, size_t count)
{
    // Each call counts down; once the counter is at or below zero, the call fails with ENOSPC and
    // writes nothing, so a value of 1 lets one write through and fails the next.
    if (writes_before_failure-- <= 0) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, bytes, count);
}

// The rename seam always fails, with EXDEV.
int rename_fails(const char *, const char *)
{
    errno = EXDEV;
    return -1;
}

TEST_F(zonetags_files, FailedWriteOrRenameKeepsTheOldFileAndTheCount)
{
    hint(ZT_CACHE_FILE, "\n" + record("old.example", scores(1)));
    for (int i = 0; i < 3; i++)
        section->update_zt_cache(("s" + std::to_string(i) + ".example").c_str(), scores(i).data());

    // The first write succeeds and the second fails, so the partial .new stays, the old file is
    // kept, and new_records stays 3 for the next dump.
    writes_before_failure = 1;
    zonetags_seams.write = write_then_fail;
    section->zonetag_dnstofile_insert();
    EXPECT_EQ(read_file(cache_file()), "\n" + record("old.example", scores(1)));
    EXPECT_FALSE(read_file(cache_file() + ".new").empty());        // left behind
    EXPECT_EQ(section->zt_cache->new_records, 3);

    // saved_seams holds the real functions, which restores plain writes.
    zonetags_seams.write = saved_seams.write;
    zonetags_seams.rename = rename_fails;
    section->zonetag_dnstofile_insert();
    EXPECT_EQ(read_file(cache_file()), "\n" + record("old.example", scores(1)));
    EXPECT_EQ(ring_count("error: zoneTags: failed to move " + cache_file() + ".new -> " + cache_file()), 1);
    EXPECT_EQ(section->zt_cache->new_records, 3);

    zonetags_seams.rename = saved_seams.rename;
    // With both seams real, the dump replaces the file; old.example was never loaded into memory,
    // so it is gone, because a dump writes only what the cache holds.
    section->zonetag_dnstofile_insert();
    std::string text = read_file(cache_file());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(text.find("old.example"), std::string::npos);
    EXPECT_EQ(section->zt_cache->new_records, 0);
}

TEST_F(zonetags_files, ThreeRestartsKeepOneLinePerSiteWithThePrivateScores)
{
    hint("mine.zonetags", record("both.example", scores(5)));
    hint(ZT_CACHE_FILE, "\n" + record("both.example", scores(6)) + "\n" + record("only.example", scores(7)));
    for (int cycle = 0; cycle < 3; cycle++) {
        SCOPED_TRACE(cycle);
        restart();
        section->zonetag_filetocache_insert();
        section->zonetag_dnstofile_insert();
        std::string text = read_file(cache_file());
        // Each cycle loads the files and dumps again; the dump holds the private records too,
        // both.example appears once with its private score 5 over the cache file's 6, and the text
        // is the same after every restart.
        EXPECT_EQ(text, "\n" + record("both.example", scores(5)) + "\n" + record("only.example", scores(7)))
            << text;
    }
}

TEST_F(zonetags_files, FeedHostsAreLookedUpCountedAndTheFileDeleted)
{
    FakeService::serve("news.example", { { "news", 7 } });
    // The feed holds blank lines, a CRLF line, an unknown host, and 2000 characters with no final
    // newline, which makes three hosts.
    write_file(ztfeed, "\nnews.example\r\n\r\nunknown.example\n\n" + std::string(2000, 'h'));
    get_access_log_url();
    EXPECT_EQ(ring_count("advice: zoneTags: read from ztfeed:" + std::string(ztfeed) + ", records: 3"), 1);
    // The feed file is deleted after it is read.
    EXPECT_NE(access(ztfeed, F_OK), 0);
    ASSERT_EQ(FakeService::asked.size(), 3u);
    EXPECT_EQ(FakeService::asked[0], "news.example." ZONETAGS_ZONE);
    // The long host is asked cut to 1023 characters, with no zone suffix, as in the cache search.
    EXPECT_EQ(FakeService::asked[2], std::string(1023, 'h'));
    // The fed host's answer is now in the cache.
    EXPECT_EQ(search("news.example"), scores(0, { { 21, 7 } }));

    write_file(ztfeed, "\n");
    get_access_log_url();
    EXPECT_EQ(ring_count("advice: zoneTags: read from ztfeed:" + std::string(ztfeed) + ", records: 0"), 1);
    EXPECT_NE(access(ztfeed, F_OK), 0);

    // A third read finds no file, because the previous read deleted it, and it logs the failed
    // open.
    get_access_log_url();
    EXPECT_EQ(ring_count("error: [system: open_2:2:No such file or directory], in get_access_log_url, "
                         "failed to open ztfeed: " + std::string(ztfeed)), 1);
}

TEST_F(zonetags_files, HostileFeedIsReadInBoundedPieces)
{
    std::string text = std::string(10000, 'L') + "\n\r\r\r\n";
    // The length of 10 takes the literal's bytes, including its embedded zero byte, through the
    // newline.
    text += std::string("bin\0ary\x01\xff\n", 10);
    for (int i = 0; i < 20000; i++)
        text += "\nh" + std::to_string(i % 50);
    write_file(ztfeed, text);
    get_access_log_url();
    // 10,000 characters are three pieces; the CR-only line is one empty
    // host; "bin" ends at its zero byte; then 20,000 hosts.
    EXPECT_EQ(ring_count("advice: zoneTags: read from ztfeed:" + std::string(ztfeed) + ", records: 20004"), 1);
    // No query name, not even one from the 10,000-character line, is longer than ZT_QUERY_MAX.
    for (const std::string &name : FakeService::asked)
        EXPECT_LE(name.size(), (size_t) ZT_QUERY_MAX);
}

// The cache thread's script, run by its sleep seam: two polls while off,
// then the add-on on; after the first dump a new site; then off for one
// round and on again; then the thread ends.
struct ThreadScript {
    zonetags_files *test;
    // sleeps records the length of each requested sleep, and cache_after records the cache file's
    // contents at each sleep, in step.
    std::vector<unsigned> sleeps;
    std::vector<std::string> cache_after;
};
ThreadScript *script;

// This runs on the cache thread in place of sleep; it records the call, then acts on the call
// number n, so each step of the script happens between two rounds of the thread.
unsigned script_sleep(unsigned seconds)
{
    script->sleeps.push_back(seconds);
    script->cache_after.push_back(read_file(zonetags_section->option_hints.text + "/" ZT_CACHE_FILE));
    size_t n = script->sleeps.size();
    ZONETAGS_Section *s = zonetags_section;
    auto enable = [s](int on) {
        s->write_lock();
        s->option_enabled.ivalue = on;
        s->unlock();
    };
    if (n == 2)
        enable(1);
    if (n == 3)
        s->update_zt_cache("later.example", std::vector<int>(32, 3).data());
    if (n == 4) {
        enable(0);
        s->update_zt_cache("while-off.example", std::vector<int>(32, 4).data());
    }
    if (n == 5)
        enable(1);
    // zonetags_cachedump only ends when its thread exits, so the sixth sleep ends the thread with
    // pthread_exit, which lets the join return.
    if (n == 6)
        pthread_exit(nullptr);
    return 0;
}

void *run_cachedump(void *)
{
    // The ThreadSlot lives for the whole run of the cache thread body.
    ThreadSlot slot;
    zonetags_cachedump(nullptr);
    return nullptr;
}

TEST_F(zonetags_files, CacheThreadPollsLoadsOnceAndDumpsEveryMinute)
{
    set_enabled(0);
    hint("p.zonetags", record("private.example", scores(1)));
    FakeService::serve("fed.example", { { "mail", 2 } });
    write_file(ztfeed, "\nfed.example");
    ThreadScript run{ this, {}, {} };
    // script is global because the sleep seam takes no context argument.
    script = &run;
    zonetags_seams.sleep = script_sleep;

    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, run_cachedump, nullptr), 0);
    pthread_join(thread, nullptr);

    // While off, the thread polls every 10 seconds; once on, it waits 60 seconds between rounds.
    EXPECT_EQ(run.sleeps, (std::vector<unsigned>{ 10, 10, 60, 60, 60, 60 }));
    EXPECT_EQ(run.cache_after[0], "");
    EXPECT_EQ(run.cache_after[1], "");
    // Loaded and fed, then dumped at once.
    EXPECT_EQ(run.cache_after[2], "\n" + record("private.example", scores(1)) + "\n" +
                                      record("fed.example", scores(0, { { 19, 2 } })));
    // later.example, added at the third sleep, is in the next dump, which makes three records.
    EXPECT_EQ(std::count(run.cache_after[3].begin(), run.cache_after[3].end(), '\n'), 3);
    EXPECT_EQ(run.cache_after[4], run.cache_after[3]);          // off: no dump
    // A record added while the add-on was off is dumped once it is on again, making four.
    EXPECT_EQ(std::count(run.cache_after[5].begin(), run.cache_after[5].end(), '\n'), 4);
    EXPECT_NE(access(ztfeed, F_OK), 0);
    EXPECT_EQ(ring_lines_with("zoneTags: read from ztfeed:"), 1);
    // The feed is consumed and the private file is loaded once, despite the add-on being turned
    // off and on again.
    EXPECT_EQ(ring_lines_with("zoneTags: read from " + hints + "/p.zonetags"), 1);
}

} // namespace
