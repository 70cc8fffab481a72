// What the category add-on's tests share: MX answers built byte by byte, a
// category service in place of the resolver (canned answers by query name,
// queries counted), and a fixture holding the section built from
// conf/section.xml as zonetags_section.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connection.h"
#include "header.h"
#include "mem.h"
#include "zonetags.h"

#include "test_sections.h"
#include "test_util.h"

typedef std::vector<uint8_t> Bytes;

// A domain name in wire form, uncompressed.
inline Bytes dns_name(const std::string &name)
{
    Bytes out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back((uint8_t) (dot - start));
        out.insert(out.end(), name.begin() + start, name.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

inline void dns_put16(Bytes &out, int value)
{
    out.push_back((uint8_t) (value >> 8));
    out.push_back((uint8_t) value);
}

// One resource record: an owner name (wire bytes), type, and data.
inline void dns_record(Bytes &out, const Bytes &owner, int type, const Bytes &data)
{
    out.insert(out.end(), owner.begin(), owner.end());
    dns_put16(out, type);
    dns_put16(out, 1);       // class IN
    dns_put16(out, 0);       // TTL
    dns_put16(out, 3600);
    dns_put16(out, (int) data.size());
    out.insert(out.end(), data.begin(), data.end());
}

// MX data: the preference, then the exchange (wire bytes).
inline Bytes mx_data(int preference, const Bytes &exchange)
{
    Bytes data;
    dns_put16(data, preference);
    data.insert(data.end(), exchange.begin(), exchange.end());
    return data;
}

struct Mx {
    std::string exchange;
    int preference;
};

// A whole answer to the MX question for name: a header with one question
// and the records as answers, each owner a pointer to the question name.
inline Bytes mx_answer(const std::string &name, const std::vector<Mx> &records)
{
    Bytes out = { 0x12, 0x34, 0x81, 0x80, 0, 1 };
    dns_put16(out, (int) records.size());
    dns_put16(out, 0);
    dns_put16(out, 0);
    Bytes question = dns_name(name);
    out.insert(out.end(), question.begin(), question.end());
    dns_put16(out, ZT_MX_TYPE);
    dns_put16(out, 1);
    for (const Mx &mx : records)
        dns_record(out, { 0xc0, 0x0c }, ZT_MX_TYPE, mx_data(mx.preference, dns_name(mx.exchange)));
    return out;
}

// The category service of the tests: answers by query name, -1 (no such
// name) for the rest; every query counted.
struct FakeService {
    static std::mutex lock;
    static std::map<std::string, Bytes> answers;
    static std::atomic<int> queries;
    static std::vector<std::string> asked;

    static int query(const char *name, unsigned char *answer, int length)
    {
        std::lock_guard<std::mutex> hold(lock);
        queries++;
        asked.push_back(name);
        auto found = answers.find(name);
        if (found == answers.end())
            return -1;
        int n = (int) found->second.size();
        memcpy(answer, found->second.data(), std::min(n, length));
        return n;  // the whole length, as the resolver reports it
    }

    // site gets the records, asked under the build's zone.
    static void serve(const std::string &site, const std::vector<Mx> &records)
    {
        std::string name = site + "." ZONETAGS_ZONE;
        std::lock_guard<std::mutex> hold(lock);
        answers[name] = mx_answer(name, records);
    }

    static void reset()
    {
        std::lock_guard<std::mutex> hold(lock);
        answers.clear();
        asked.clear();
        queries = 0;
    }
};

inline std::mutex FakeService::lock;
inline std::map<std::string, Bytes> FakeService::answers;
inline std::atomic<int> FakeService::queries;
inline std::vector<std::string> FakeService::asked;

// The section made from conf/section.xml, the add-on on and the service in
// place; zonetags_section points at it for the free functions. Each test
// gets a new one; the seams are put back afterwards.
class ZonetagsFixture : public ::testing::Test {
protected:
    ZONETAGS_Section *section = nullptr;
    LogCapture capture;
    zonetags_seams_t saved_seams = zonetags_seams;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        config_startup = false;
        capture.start(0xffffffff);
        FakeService::reset();
        zonetags_seams.query = FakeService::query;
        section = new ZONETAGS_Section();
        zonetags_section = section;
        set_enabled(1);
    }

    void TearDown() override
    {
        zonetags_section = nullptr;
        delete section;
        zonetags_seams = saved_seams;
        sectionxml.reset();
    }

    void set_enabled(int on)
    {
        section->write_lock();
        section->option_enabled.ivalue = on;
        section->update();
        section->unlock();
    }

    void set_hints(const std::string &path)
    {
        section->write_lock();
        section->option_hints.text = path;
        section->unlock();
    }

    // 32 scores of value, with the given ones changed.
    static std::vector<int> scores(int value, const std::map<int, int> &changes = {})
    {
        std::vector<int> out(CATEGORY_SCORES, value);
        for (const auto &change : changes)
            out[change.first] = change.second;
        return out;
    }

    std::vector<int> search(const char *site, int *found = nullptr)
    {
        int values[CATEGORY_SCORES];
        int ok = section->zt_cache_search(site, values);
        if (found != nullptr)
            *found = ok;
        if (!ok)
            return {};
        return std::vector<int>(values, values + CATEGORY_SCORES);
    }

    // Records of the table as "site" lines, bucket by bucket.
    std::vector<std::string> sites()
    {
        std::vector<std::string> out;
        for (int i = 0; i < section->zt_cache->size; i++)
            for (ZT_SITE *r = section->zt_cache->buckets[i]; r; r = r->next)
                out.push_back(r->site);
        return out;
    }
};
