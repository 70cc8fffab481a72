// The configuration framework under threads: item identifiers, the
// document lock against section locks, and loads, builds and getters at
// once. Built with ThreadSanitizer by the tsan build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "field.h"
#include "filebuf.h"
#include "interface.h"
#include "log.h"
#include "globals.h"
#include "section.h"
#include "sync.h"
#include "test_threads.h"
#include "xml.h"

#include "test_fetch_server.h"
#include "test_sections.h"

namespace {

// A document with count items for alpha's "rule" and beta's "entry".
std::string items_document(int count)
{
    // Each section holds options (alpha's count 1, beta's port 80) and count items; the loads test
    // relies on these values.
    std::string text = "<tallowfen><alpha><count>1</count><motd>m</motd><limit>1K</limit>";
    for (int i = 0; i < count; i++)
        text += "<rule><name>r" + std::to_string(i) + "</name><hours>1,2</hours></rule>";
    text += "</alpha><beta><port>80</port>";
    for (int i = 0; i < count; i++)
        text += "<entry><value>e" + std::to_string(i) + "</value><size>1K</size></entry>";
    return text + "</beta></tallowfen>";
}

std::string temp_file(const std::string &text)
{
    // mkstemp fills in the template; the caller must unlink the returned path.
    char tmpl[] = "/tmp/config_tsan.XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_NE(fd, -1);
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    return tmpl;
}

class ConfigTsanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test starts from freshly loaded section definitions, with lock checking on and no
        // document.
        ASSERT_NO_FATAL_FAILURE(sections_definitions_load("section.xml"));
        config_startup = false;
        section_lock_check = true;
        document.reset();
        alpha = std::make_unique<TestSection>("alpha");
        beta = std::make_unique<TestSection>("beta");
    }
    void TearDown() override
    {
        // The sections are destroyed before the document and the definitions they were built from.
        alpha.reset();
        beta.reset();
        document.reset();
        sectionxml.reset();
    }

    std::unique_ptr<TestSection> alpha, beta;
};

typedef ConfigTsanTest config_tsan;

}  // namespace

// 8 threads, four per section, append items at once and look them up.
TEST_F(config_tsan, ItemIdentifiersStayUnique)
{
    // 8 threads × 20 rounds × 10 items gives the 1600 items expected in total.
    const int threads = 8, rounds = 20, per_document = 10;
    std::atomic<int> flg_errors{0};
    std::vector<std::thread> workers;

    for (int t = 0; t < threads; t++) {
        // Even threads use alpha and odd threads beta, four each.
        TestSection *section = t % 2 ? beta.get() : alpha.get();
        workers.emplace_back([section, &flg_errors] {
            // Each worker holds a ThreadSlot for its whole life, as every thread in these tests
            // does.
            ThreadSlot slot;
            // Each thread reads its own document.
            tinyxml2::XMLDocument doc;
            doc.Parse(items_document(per_document).c_str());
            for (int r = 0; r < rounds; r++) {
                // Every load adds its items to the section, so the totals grow by 10 per round and
                // identifiers are given out while other threads do the same.
                section->load(&doc, 0);

                section->read_lock();
                // The front item's id is read under the read lock, so the list cannot change while
                // it is looked up.
                int id = section->subsections[0].items.front().id;
                section->item_iterator_get(id);
                // FLG is read right after each lookup: 1 for the existing id, 0 for -1.
                int found = FLG;
                section->item_iterator_get(-1);
                int missing = FLG;
                section->unlock();
                if (found != 1 || missing != 0)
                    flg_errors++;
            }
        });
    }
    for (std::thread &w : workers)
        w.join();

    EXPECT_EQ(flg_errors.load(), 0);
    std::set<int> ids;
    size_t total = 0;
    for (TestSection *s : {alpha.get(), beta.get()}) {
        for (const Item &item : s->subsections[0].items) {
            ids.insert(item.id);
            total++;
        }
    }
    EXPECT_EQ(total, (size_t)threads * rounds * per_document);
    // Set size equal to the item count means no identifier was issued twice, and none may be 0.
    EXPECT_EQ(ids.size(), total);
    EXPECT_EQ(ids.count(0), 0u);
}

// Web edits hold a section's write lock and stamp the time; "/xml" and a
// save hold documentlock and take section read locks. Neither waits on the
// other: every edit, build and save goes on finishing.
TEST_F(config_tsan, EditWhileBuildingUnderDocumentLock)
{
    std::string path = temp_file(items_document(3));
    // Loads the three-item document from a file, returning 1 on success.
    ASSERT_EQ(config_load(1, path), 1);
    std::string saved = path + ".saved";

    std::atomic<bool> stop{false};
    std::atomic<int> edits{0}, saves{0};
    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        ThreadSlot slot;
        for (int i = 0; !stop; i++) {
            CGIMap form;
            form["action"] = "global";
            form["F0"] = std::to_string(i);
            form["F1_active"] = "on";
            form["F1"] = "m";
            form["F2"] = "1K";
            form["F3"] = "gzip";
            // An empty string from interface_action counts as a successful edit.
            if (alpha->interface_action(nullptr, form, nullptr).empty())
                edits++;
        }
    });
    workers.emplace_back([&] {
        ThreadSlot slot;
        while (!stop) {
            CGIMap add;
            add["action"] = "add";
            add["subsection"] = "entry";
            add["F0"] = "v";
            add["F1"] = "2K";
            // Adds an entry, then deletes the front one, so beta's list keeps changing under the
            // other threads' read locks.
            beta->interface_action(nullptr, add, nullptr);
            beta->read_lock();
            int id = beta->subsections[0].items.front().id;
            beta->unlock();
            CGIMap remove;
            remove["action"] = "delete";
            remove["id"] = std::to_string(id);
            beta->interface_action(nullptr, remove, nullptr);
        }
    });
    workers.emplace_back([&] {
        ThreadSlot slot;
        while (!stop)
            saves += config_save(saved);
    });

    int builds = 0;
    time_t seen = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        // The main thread builds under documentlock for two seconds while edits take section write
        // locks; a lock cycle would stall one of the counts below at zero.
        pthread_mutex_lock(&documentlock);
        config_xml_build();
        seen = documentsynctime.load();
        pthread_mutex_unlock(&documentlock);
        builds++;
    }
    // Workers are joined before their files are unlinked.
    stop = true;
    for (std::thread &w : workers)
        w.join();
    unlink(path.c_str());
    unlink(saved.c_str());

    EXPECT_GT(builds, 0);
    EXPECT_GT(edits.load(), 0);
    EXPECT_GT(saves.load(), 0);
    // A nonzero sync time shows the edits' stamp was seen inside the build.
    EXPECT_GT(seen, 0);
}

// Run-time loads, "/xml" builds and option getters at once for 10 seconds.
TEST_F(config_tsan, LoadsBuildsAndGettersTogether)
{
    std::string small = temp_file(items_document(2));
    std::string large = temp_file(items_document(20));
    std::string flawed = sections_fixture("flawed.xml");
    std::atomic<bool> stop{false};
    std::atomic<int> loads{0}, refused{0}, builds{0}, reads{0};
    std::vector<std::thread> workers;

    ASSERT_EQ(config_load(1, small), 1);

    for (int t = 0; t < 2; t++) {
        workers.emplace_back([&, t] {
            ThreadSlot slot;
            for (int i = 0; !stop; i++) {
                // Every third load uses the flawed file and should be refused; the rest alternate
                // between small and large by thread, so t=0 loads flawed, small, large, flawed,
                // large, small.
                const std::string &path = i % 3 == 0 ? flawed : (i + t) % 2 ? small : large;
                if (config_load(1, path) == 1)
                    loads++;
                else
                    refused++;
            }
        });
    }
    workers.emplace_back([&] {
        ThreadSlot slot;
        while (!stop) {
            pthread_mutex_lock(&documentlock);
            config_xml_build();
            std::string text = config_xml_print();
            pthread_mutex_unlock(&documentlock);
            builds++;
        }
    });
    for (int t = 0; t < 4; t++) {
        workers.emplace_back([&] {
            ThreadSlot slot;
            while (!stop) {
                // Every accepted load sets count 1 and port 80, so readers must never see other
                // values.
                int count = alpha->atomic_read(&alpha->options[0].ivalue);
                int port = beta->atomic_read(&beta->options[0].ivalue);
                std::string name = alpha->name_get();
                beta->read_lock();
                size_t items = beta->subsections[0].items.size();
                for (const Item &item : beta->subsections[0].items)
                    items += item.fields[0].text.size() > 0 ? 0 : 1;
                beta->unlock();
                // Every load gives count 1 and port 80; a refused one
                // changes nothing.
                if (count == 1 && port == 80 && name == "alpha" && (items == 2 || items == 20))
                    reads++;
                else
                    reads.fetch_sub(1000000);
            }
        });
    }

    std::this_thread::sleep_for(std::chrono::seconds(10));
    stop = true;
    for (std::thread &w : workers)
        w.join();
    unlink(small.c_str());
    unlink(large.c_str());

    EXPECT_GT(loads.load(), 0);
    EXPECT_GT(refused.load(), 0);
    EXPECT_GT(builds.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

// Web edits (a section's write lock, then the time stamp), "/xml" builds
// and prints, saves and loads (documentlock, then section locks) at once:
// every kind makes progress and none waits on another in a cycle.
TEST_F(config_tsan, WebEditsXmlSavesAndLoadsTogether)
{
    std::string source = temp_file(items_document(3));
    std::string target = temp_file("");
    std::atomic<bool> stop{false};
    std::atomic<int> edits{0}, builds{0}, saves{0}, loads{0};
    std::vector<std::thread> workers;

    ASSERT_EQ(config_load(1, source), 1);
    workers.emplace_back([&] {
        ThreadSlot slot;
        for (int i = 0; !stop; i++) {
            // The form comes from a query string, with F0 cycling through 0 to 49.
            CGIMap form("section=alpha&action=global&F0=" + std::to_string(i % 50) + "&F1=m&F2=1K");
            Filebuf page;
            if (alpha->interface_action(&page, form, nullptr).empty())
                edits++;
        }
    });
    workers.emplace_back([&] {
        ThreadSlot slot;
        while (!stop) {
            pthread_mutex_lock(&documentlock);
            config_xml_build();
            std::string text = config_xml_print();
            pthread_mutex_unlock(&documentlock);
            builds++;
        }
    });
    workers.emplace_back([&] {
        ThreadSlot slot;
        while (!stop)
            saves += config_save(target);
    });
    workers.emplace_back([&] {
        ThreadSlot slot;
        while (!stop)
            loads += config_load(0, source);
    });

    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (std::thread &w : workers)
        w.join();
    unlink(source.c_str());
    unlink(target.c_str());

    EXPECT_GT(edits.load(), 0);
    EXPECT_GT(builds.load(), 0);
    EXPECT_GT(saves.load(), 0);
    EXPECT_GT(loads.load(), 0);
}

// A slave's sync runs against the in-test master beside web edits (which
// stamp anew, so the next run applies again), "/xml" builds that publish
// the stamp, and saves: every kind makes progress, and once the others
// stop, one run takes the master's values and stamp.
TEST_F(config_tsan, SyncRunsBesideEditsXmlAndSaves)
{
    TempDir stubdir("config_tsan_stub");
    FetchServer master("master", stubdir.path);
    ASSERT_GT(master.port, 0);
    // A fixed time written as the master's Last-Modified header, which a completed sync must leave
    // as documentsynctime.
    const time_t stamp = 1750000000;
    struct tm parts;
    char modified[64];
    localtime_r(&stamp, &parts);
    strftime(modified, sizeof(modified), "%a, %d %b %Y %T GMT", &parts);
    {
        FILE *f = fopen(stubdir.file("body").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string text = items_document(5);
        // Sixteen characters replace "<count>1</count>", so a sync that took the master's document
        // shows as count 7.
        text.replace(text.find("<count>1</count>"), 16, "<count>7</count>");
        fputs(text.c_str(), f);
        fclose(f);
        f = fopen(stubdir.file("last-modified").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(modified, f);
        fclose(f);
    }
    std::string source = temp_file(items_document(3));
    std::string target = temp_file("");
    ASSERT_EQ(config_load(1, source), 1);
    // Slave mode and master address are globals and are cleared again once the threads are joined.
    slave = 1;
    snprintf(masterhost, sizeof(masterhost), "127.0.0.1");
    masterport = master.port;
    snprintf(configfile, sizeof(configfile), "%s", target.c_str());

    std::atomic<bool> stop{false};
    std::atomic<int> runs{0}, edits{0}, builds{0}, saves{0};
    std::thread sync_thread([&] {
        ThreadSlot slot;
        while (!stop) {
            config_sync(nullptr);
            runs++;
        }
    });
    std::thread edit_thread([&] {
        ThreadSlot slot;
        for (int i = 0; !stop; i++) {
            CGIMap form("section=alpha&action=global&F0=" + std::to_string(i % 50) + "&F1=m&F2=1K");
            Filebuf page;
            if (alpha->interface_action(&page, form, nullptr).empty())
                edits++;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::thread xml_thread([&] {
        ThreadSlot slot;
        while (!stop) {
            config_stamp_publish();
            pthread_mutex_lock(&documentlock);
            config_xml_build();
            std::string text = config_xml_print();
            pthread_mutex_unlock(&documentlock);
            builds++;
        }
    });
    std::thread save_thread([&] {
        ThreadSlot slot;
        while (!stop)
            saves += config_save(target + ".other");
    });

    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (std::thread *t : {&sync_thread, &edit_thread, &xml_thread, &save_thread})
        t->join();

    config_stamp();
    // With the others stopped, this single sync must take both the master's stamp and its count.
    config_sync(nullptr);
    EXPECT_EQ(documentsynctime.load(), stamp);
    EXPECT_EQ(alpha->atomic_read(&alpha->options[0].ivalue), 7);

    slave = 0;
    masterhost[0] = '\0';
    masterport = 0;
    configfile[0] = '\0';
    unlink(source.c_str());
    unlink(target.c_str());
    unlink((target + ".other").c_str());

    EXPECT_GT(runs.load(), 0);
    EXPECT_GT(edits.load(), 0);
    EXPECT_GT(builds.load(), 0);
    EXPECT_GT(saves.load(), 0);
}
