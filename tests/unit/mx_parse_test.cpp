// Reading MX answers of the category service: categories from every
// section, compression, records of other types, and answers that are short,
// cut or hostile, where every read must stay inside the answer (run under
// ASan, with each answer in a heap block of its exact size).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_zonetags.h"

namespace {

// Owner name of the question that header() writes. The records' owner bytes 0xc0 0x0c point back
// at it, because offset 12 is where the question's name starts, right after the 12-byte header.
const std::string QNAME = "site.example." ZONETAGS_ZONE;

// parse_mx over a heap copy of exactly the answer's bytes; length is what
// the resolver reported (the answer's size unless given).
int parse(const Bytes &answer, std::vector<int> *scores, int length = -1)
{
    // A heap block of the answer's exact size lets ASan flag any read past the answer's last byte.
    // An empty answer still gets one byte, so block.get() points at a real allocation.
    std::unique_ptr<uint8_t[]> block(new uint8_t[answer.size() ? answer.size() : 1]);
    if (!answer.empty())
        memcpy(block.get(), answer.data(), answer.size());
    // Every call starts from all-zero scores, so slots left by an earlier answer cannot make an
    // expectation pass.
    scores->assign(CATEGORY_SCORES, 0);
    // A negative length means the answer's own size. A given length may claim more than the block
    // holds, as the last test does.
    return parse_mx(block.get(), length < 0 ? (int) answer.size() : length, scores->data());
}

// Expected scores: every slot is zero except those named in changes, where the key is the slot and
// the value is the score.
std::vector<int> with(const std::map<int, int> &changes)
{
    std::vector<int> out(CATEGORY_SCORES, 0);
    for (const auto &change : changes)
        out[change.first] = change.second;
    return out;
}

// A header with the counts given and the question for QNAME.
Bytes header(int qd, int an, int ns, int ar)
{
    // Two ID bytes and two flag bytes, then the four section counts, written as given whatever
    // records are appended afterwards.
    Bytes out = { 0x12, 0x34, 0x81, 0x80 };
    dns_put16(out, qd);
    dns_put16(out, an);
    dns_put16(out, ns);
    dns_put16(out, ar);
    // The question is type MX, class 1. With qd 0 the first record would start right after the
    // twelve header bytes.
    if (qd > 0) {
        Bytes q = dns_name(QNAME);
        out.insert(out.end(), q.begin(), q.end());
        dns_put16(out, ZT_MX_TYPE);
        dns_put16(out, 1);
    }
    return out;
}

TEST(mx_parse, GoodAnswers)
{
    std::vector<int> scores;

    EXPECT_EQ(parse(mx_answer(QNAME, { { "news", 7 } }), &scores), 1);
    EXPECT_EQ(scores, with({ { 21, 7 } }));

    // The count of 3 covers both ads records and business. Mailhost and the capitalised News add
    // nothing, and the ads slot ends at 4, not 1.
    EXPECT_EQ(parse(mx_answer(QNAME, { { "ads", 1 }, { "mailhost", 9 }, { "business", 3 },
                                       { "ads", 4 }, { "News", 5 } }), &scores), 3);
    EXPECT_EQ(scores, with({ { 0, 4 }, { 30, 3 } }));

    // The largest 16-bit preference, 65535, is stored unchanged.
    EXPECT_EQ(parse(mx_answer(QNAME, { { "sports", 65535 } }), &scores), 1);
    EXPECT_EQ(scores, with({ { 27, 65535 } }));

    EXPECT_EQ(parse(mx_answer(QNAME, {}), &scores), 0);
}

TEST(mx_parse, RecordsOfEverySectionAndOfOtherTypes)
{
    Bytes answer = header(1, 1, 1, 1);
    // The A record is passed over. The authority MX owned by ns.example and the additional MX both
    // count, so neither the section nor the owner name filters a record out.
    dns_record(answer, { 0xc0, 0x0c }, 1, { 127, 0, 0, 1 });               // an A record
    dns_record(answer, dns_name("ns.example"), ZT_MX_TYPE, mx_data(3, dns_name("chat")));
    dns_record(answer, { 0xc0, 0x0c }, ZT_MX_TYPE, mx_data(8, dns_name("jobs")));
    std::vector<int> scores;
    EXPECT_EQ(parse(answer, &scores), 2);
    EXPECT_EQ(scores, with({ { 4, 3 }, { 17, 8 } }));
}

TEST(mx_parse, CompressedExchangeNames)
{
    Bytes answer = header(1, 2, 0, 0);
    dns_record(answer, { 0xc0, 0x0c }, ZT_MX_TYPE, mx_data(2, dns_name("travel")));
    // The second exchange points at the first one's name.
    int first = (int) answer.size() - (int) dns_name("travel").size();
    dns_record(answer, { 0xc0, 0x0c }, ZT_MX_TYPE,
               mx_data(6, { (uint8_t) (0xc0 | (first >> 8)), (uint8_t) first }));
    std::vector<int> scores;
    EXPECT_EQ(parse(answer, &scores), 2);
    EXPECT_EQ(scores, with({ { 29, 6 } }));
}

TEST(mx_parse, MalformedAnswersStopInsideTheirBounds)
{
    Bytes good = mx_answer(QNAME, { { "news", 7 } });
    Bytes loop = header(1, 1, 0, 0);
    // The next record's owner name starts at offset at, so a pointer to at points at itself. The
    // header is far shorter than 256 bytes, so the uint8_t cast keeps the whole offset.
    int at = (int) loop.size();
    dns_record(loop, { 0xc0, (uint8_t) at }, ZT_MX_TYPE, mx_data(1, dns_name("news")));
    Bytes past = header(1, 1, 0, 0);
    // Offset 0xff lies beyond this short answer.
    dns_record(past, { 0xc0, 0xff }, ZT_MX_TYPE, mx_data(1, dns_name("news")));
    Bytes rdlength = mx_answer(QNAME, { { "news", 7 } });
    // The last ten bytes are RDLENGTH, the 2-byte preference and the 6 bytes of news as a name, so
    // this sets RDLENGTH's high byte.
    rdlength[rdlength.size() - 10] = 0x40;                   // RDLENGTH 0x40xx
    Bytes one_byte = header(1, 1, 0, 0);
    // One data byte cannot hold the 2-byte preference.
    dns_record(one_byte, { 0xc0, 0x0c }, ZT_MX_TYPE, { 7 });
    Bytes longer = header(1, 2, 0, 0);
    // The exchange's label has no terminating zero, so the name runs on into the next record. The
    // whole answer still counts 0, although the second record is well formed.
    dns_record(longer, { 0xc0, 0x0c }, ZT_MX_TYPE, mx_data(7, { 4, 'n', 'e', 'w', 's' }));
    dns_record(longer, { 0xc0, 0x0c }, ZT_MX_TYPE, mx_data(5, dns_name("sports")));
    Bytes many = header(1, 200, 0, 0);
    int whole = 0;
    // whole counts the records that end inside ZT_ANSWER_MAX. Only they are expected to count, the
    // last of them giving preference whole - 1.
    for (int i = 0; i < 200; i++) {
        dns_record(many, { 0xc0, 0x0c }, ZT_MX_TYPE, mx_data(i, dns_name("news")));
        if (many.size() <= ZT_ANSWER_MAX)
            whole++;
    }

    struct {
        const char *label;
        Bytes answer;
        int length;
        int count;
        std::vector<int> scores;
    } cases[] = {
        { "0 bytes", {}, -1, 0, with({}) },
        { "11 bytes", Bytes(good.begin(), good.begin() + 11), -1, 0, with({}) },
        { "QDCOUNT 65535", [&] { Bytes b = good; b[4] = b[5] = 0xff; return b; }(), -1, 0, with({}) },
        { "pointer loop", loop, -1, 0, with({}) },
        { "pointer past the end", past, -1, 0, with({}) },
        { "RDLENGTH past the end", rdlength, -1, 0, with({}) },
        { "MX with 1 data byte", one_byte, -1, 0, with({}) },
        { "exchange longer than its record", longer, -1, 0, with({}) },
        { "cut in the exchange", Bytes(good.begin(), good.end() - 2), -1, 0, with({}) },
        { "200 records", many, -1, whole, with({ { 21, whole - 1 } }) },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<int> scores;
        EXPECT_EQ(parse(c.answer, &scores, c.length), c.count);
        EXPECT_EQ(scores, c.scores);
    }
    // These bounds check that the 200-record case really crosses the limit while still counting a
    // good number of records.
    EXPECT_GT(whole, 10);
    EXPECT_LT(whole, 200);
}

TEST(mx_parse, ReportedLengthBeyondTheBufferReadsOnly1024Bytes)
{
    Bytes answer = header(1, 100, 0, 0);
    for (int i = 0; i < 100; i++)
        dns_record(answer, { 0xc0, 0x0c }, ZT_MX_TYPE, mx_data(100 + i, dns_name("games")));
    // The 100 records run well past ZT_ANSWER_MAX, so resize cuts the answer to exactly that size.
    // With a reported length of 3000, ASan fails the test if parse_mx reads past the block.
    answer.resize(ZT_ANSWER_MAX);
    std::vector<int> scores;
    int count = parse(answer, &scores, 3000);
    EXPECT_GT(count, 0);
    EXPECT_LT(count, 100);
    // The slot holds the preference of the last record counted, 100 + count - 1.
    EXPECT_EQ(scores, with({ { 10, 100 + count - 1 } }));
}

} // namespace
