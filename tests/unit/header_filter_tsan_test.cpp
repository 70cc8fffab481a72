// The header filtering section under threads: eight workers filter headers
// while the rules are rebuilt under the write lock. Built with
// ThreadSanitizer by the tsan build.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "header.h"
#include "headersection.h"
#include "section.h"
#include "xml.h"

#include "test_sections.h"
#include "test_threads.h"

namespace {

#define FILTER_THREADS 8
#define FILTER_ROUNDS 1000

class header_filter_tsan : public ::testing::Test {
protected:
    HeaderSection *section = nullptr;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        config_startup = false;
        section_lock_check = true;
        section = new HeaderSection();
        section->enabled = 1;
    }

    void TearDown() override
    {
        delete section;
        sectionxml.reset();
    }

    // Appends a rule item; the caller holds the write lock.
    void add(int list, const char *name, const char *value)
    {
        Subsection &subsection = section->subsections[list];
        Item item(subsection);
        item.fields[0].ivalue = 1;
        item.fields[4].text = name;
        item.fields[5].text = value;
        item.fields[6].ivalue = 3;
        subsection.items.push_back(item);
    }
};

// One worker: filters fresh request headers and counts the results that
// neither rule set can give.
void filter_worker(HeaderSection *section, std::atomic<bool> *go, std::atomic<int> *wrong,
                   std::atomic<int> *done)
{
    ThreadSlot slot;
    CONNECTION_T connection;

    while (!go->load())
        std::this_thread::yield();
    for (int round = 0; round < FILTER_ROUNDS; round++) {
        std::unique_ptr<HEADER> header(new HEADER);
        header->lines.push_back(HTTP_HEADER{1, "Accept", "*/*"});
        header->lines.push_back(HTTP_HEADER{1, "Cookie", "a=1"});
        connection.request = header.get();

        section->filter(&connection, HEADER_DIRECTION_REQUEST);

        // Either rule set: the Cookie line denied, with or without the
        // inserted line.
        std::vector<std::string> got;
        for (const HTTP_HEADER &line : header->filtered_lines)
            got.push_back(line.name + ": " + line.value);
        bool first = got == std::vector<std::string>{"Accept: */*"};
        bool second = got == std::vector<std::string>{"Accept: */*", "X-A: b"};
        if (!first && !second)
            (*wrong)++;
        connection.request = nullptr;
    }
    (*done)++;
}

// update() under the write lock while eight threads filter: every filter
// sees one whole rule set, and nothing races.
TEST_F(header_filter_tsan, UpdateWhileEightThreadsFilter)
{
    section->write_lock();
    add(HEADER_RULES_DENY, "^Cookie$", "");
    section->update();
    section->unlock();

    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < FILTER_THREADS; i++)
        threads.emplace_back(filter_worker, section, &go, &wrong, &done);

    go = true;
    int updates = 0;
    while (done.load() < FILTER_THREADS || updates < 20) {
        section->write_lock();
        Subsection &insert = section->subsections[HEADER_RULES_INSERT];
        if (insert.items.empty())
            add(HEADER_RULES_INSERT, "X-A", "b");
        else
            insert.items.clear();
        section->update();
        section->unlock();
        updates++;
        std::this_thread::yield();
    }
    for (std::thread &thread : threads)
        thread.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(updates, 20);
}

}  // namespace
