// The "/zonetag" page body: the form, the score tables of one and of
// several domains against golden files, refreshes (counted queries),
// escaping of the echoed domain, and hostile domain lists.
#include <gtest/gtest.h>

#include <string>

#include "filebuf.h"
#include "interface.h"

#include "test_zonetags.h"

namespace {

// Fixture files for this page live under the source tree given by TALLOWFEN_SOURCE_DIR, so the
// tests find them from any build directory.
std::string golden_path(const char *name)
{
    return std::string(TALLOWFEN_SOURCE_DIR) + "/tests/fixtures/zonetag/" + name;
}

// The section, the fake service with its queries and asked counters, and the cache helpers used
// below come from ZonetagsFixture.
class zonetag_page : public ZonetagsFixture {
protected:
    std::string page(const std::string &query)
    {
        // Each call parses the query string into CGIMap and renders into a fresh Filebuf with a
        // default connection, so the page reflects only the cache and service state.
        CGIMap arguments(query);
        Filebuf buffer;
        CONNECTION_T connection;
        interface_page_zonetag(&buffer, arguments, &connection);
        // The copy is bounded by buffer.size, so the body need not end in a zero byte; a buffer
        // whose data is still null gives an empty string.
        return std::string(buffer.data ? buffer.data : "", buffer.size);
    }

    // The page against its golden file; TALLOWFEN_GOLDEN_UPDATE=1 rewrites
    // the file instead.
    void golden(const std::string &text, const char *name)
    {
        // With the variable set, the file is written before the comparison, so that run always
        // passes and only rewrites the expectation.
        if (getenv("TALLOWFEN_GOLDEN_UPDATE") != nullptr)
            write_file(golden_path(name), text);
        EXPECT_EQ(text, read_file(golden_path(name))) << name;
    }
};

TEST_F(zonetag_page, FormWithoutADomain)
{
    golden(page(""), "form.html");
    // Refresh without a domain changes nothing: the page equals the bare form, and the service is
    // never asked.
    EXPECT_EQ(page("refresh=yes"), page(""));
    EXPECT_EQ(FakeService::queries, 0);
}

TEST_F(zonetag_page, OneDomain)
{
    FakeService::serve("news.example", { { "news", 7 }, { "ads", 1 } });
    golden(page("domain=news.example&refresh=no"), "one.html");
}

TEST_F(zonetag_page, ThreeDomainsAlternateAndAnUnknownOneShowsZeros)
{
    FakeService::serve("news.example", { { "news", 7 } });
    FakeService::serve("sports.example", { { "sports", 5 }, { "business", 65535 } });
    // The record goes straight into the cache, with -1 at index 0 and 4 at index 31, so the page
    // can show it without asking the service.
    section->update_zt_cache("private.example", scores(-1, { { 31, 4 } }).data());
    // The list holds an empty entry between two commas and a site the fake service does not serve;
    // the golden file holds the table expected for this list.
    std::string text = page("domain=news.example,,sports.example,unknown.example");
    golden(text, "three.html");
    // Rows alternate between two classes, and the first row takes listodd.
    EXPECT_LT(text.find("listodd"), text.find("listeven"));
    // Index 31, set only by files, shows in the last score row.
    EXPECT_NE(page("domain=private.example").find("<td>-1</td><td>4</td><td></td></tr>"),
              std::string::npos);
}

TEST_F(zonetag_page, RefreshYesAsksAgainAndNoDoesNot)
{
    FakeService::serve("a.example", { { "news", 1 } });
    FakeService::serve("b.example", { { "news", 2 } });
    page("domain=a.example,b.example");
    // A first visit asks the service once for each uncached site.
    EXPECT_EQ(FakeService::queries, 2);

    struct {
        const char *refresh;
        int queries;
    } cases[] = { { "no", 0 }, { "YES", 0 }, { "", 0 }, { "yes", 2 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refresh);
        FakeService::queries = 0;
        page(std::string("domain=a.example,b.example&refresh=") + c.refresh);
        EXPECT_EQ(FakeService::queries, c.queries);
    }
    // A refresh takes the new answer.
    FakeService::serve("a.example", { { "news", 9 } });
    // After the fake answer changes to 9, a refresh shows the new score.
    EXPECT_NE(page("domain=a.example&refresh=yes").find("<td>9</td>"), std::string::npos);
    // The site count stays at two, so the refreshed answer does not leave a second record for
    // a.example.
    EXPECT_EQ(sites().size(), 2u);
}

TEST_F(zonetag_page, EchoedDomainIsEscaped)
{
    // The percent escapes decode to a bold tag around x; the page must echo it with its angle
    // brackets turned into entities, never as live markup.
    std::string text = page("domain=%3Cb%3Ex%3C%2Fb%3E");
    EXPECT_NE(text.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(text.find("<b>x"), std::string::npos);
}

TEST_F(zonetag_page, HostileDomainLists)
{
    // A single 2000-character domain is asked once, under a name cut to ZT_QUERY_MAX characters,
    // while the page still echoes the domain.
    std::string text = page("domain=" + std::string(2000, 'd'));
    ASSERT_EQ(FakeService::asked.size(), 1u);
    EXPECT_EQ(FakeService::asked[0].size(), (size_t) ZT_QUERY_MAX);
    EXPECT_NE(text.find("dddd"), std::string::npos);

    std::string many;
    // This builds 500 comma-separated sites, s0.example to s499.example; with refresh=yes each one
    // is asked once, and the last one still appears in the page.
    for (int i = 0; i < 500; i++)
        many += (i ? "," : "") + std::string("s") + std::to_string(i) + ".example";
    FakeService::queries = 0;
    text = page("domain=" + many + "&refresh=yes");
    EXPECT_EQ(FakeService::queries, 500);
    EXPECT_NE(text.find("s499.example"), std::string::npos);
}

} // namespace
