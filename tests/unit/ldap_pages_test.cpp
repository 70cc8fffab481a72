// The "/ldap" and "/password" pages, byte for byte against the golden
// files of tests/fixtures/ldap_pages/ (TALLOWFEN_GOLDEN_WRITE=1 rewrites
// them), with look-ups against a private slapd, escaping of hostile names
// and DNs, and an encrypted password that decrypts back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "filebuf.h"
#include "interface.h"

#include "test_ldap.h"

namespace {

// Each test renders a page into a Filebuf with interface_page_ldap or interface_page_password,
// using a CGIMap of query arguments, and turns the page into a string. golden() then compares that
// string with its stored file. DN cache entries seeded with update_dn_cache feed the listing. The
// /password page's output is also fed back into ldap_password_decrypt and into an item's stored
// password.
auto *const slapd_env = testing::AddGlobalTestEnvironment(new SlapdEnvironment(500));

std::string golden_path(const char *name)
{
    // For example, "ldap_form" maps to <source dir>/tests/fixtures/ldap_pages/ldap_form.html. The
    // files are read from the source tree, not the build tree.
    return std::string(TALLOWFEN_SOURCE_DIR "/tests/fixtures/ldap_pages/") + name + ".html";
}

class LdapPages : public testing::Test {
protected:
    LogCapture log_capture;
    LdapFixture ldap;

    void SetUp() override
    {
        log_capture.start(0x7FFFFFFF);
        ASSERT_NO_FATAL_FAILURE(ldap.begin());
        ldap.items({TestLdapItem()});
    }
    void TearDown() override { ldap.finish(); }

    static std::string page_ldap(CGIMap args)
    {
        Filebuf page;
        interface_page_ldap(&page, args, nullptr);
        // A page that never got data becomes an empty string, so std::string is not built from a
        // null pointer.
        return std::string(page.data != nullptr ? page.data : "", page.size);
    }
    static std::string page_password(CGIMap args)
    {
        Filebuf page;
        interface_page_password(&page, args, nullptr);
        return std::string(page.data != nullptr ? page.data : "", page.size);
    }
    static void golden(const char *name, const std::string &page)
    {
        if (getenv("TALLOWFEN_GOLDEN_WRITE") != nullptr)
            write_file(golden_path(name), page);
        EXPECT_EQ(page, read_file(golden_path(name))) << name;
    }
};

TEST_F(LdapPages, LdapPagesLdapFormOnly)
{
    golden("ldap_form", page_ldap(CGIMap()));
    // "show=no" must give exactly the same page as no arguments.
    golden("ldap_form", page_ldap(CGIMap("show=no")));
}

TEST_F(LdapPages, LdapPagesLdapFormAndListing)
{
    update_dn_cache("bob", "uid=bob,ou=staff,dc=example", "admins,web");
    update_dn_cache("carol", "uid=carol,ou=staff,dc=example", "");
    update_dn_cache("alice", "uid=alice,ou=staff,dc=example", "staff");
    // A remembered unknown user is no row of the listing.
    update_dn_cache("ghost", LDAP_NOT_FOUND, "");
    golden("ldap_listing", page_ldap(CGIMap("show=yes")));
}

TEST_F(LdapPages, LdapPagesLdapLookUps)
{
    // The list holds an empty name between the two commas, next to a known and an unknown user.
    golden("ldap_upn_on", page_ldap(CGIMap("upn=bob,,nobody")));
    // Cached look-ups from the enabled run are cleared, so the disabled page cannot reuse them.
    LdapFixture::cache_clear();
    ldap.set_enabled(0);
    golden("ldap_upn_off", page_ldap(CGIMap("upn=bob,,nobody")));
}

TEST_F(LdapPages, LdapPagesLdapRowsAreEscaped)
{
    // The cached DN and groups hold markup, as do the names asked for; none of it may reach the
    // page or the listing unescaped.
    update_dn_cache("evil", "\"><img src=x>", "<b>g</b>");
    std::string page = page_ldap(CGIMap("upn=%3Cscript%3Ex%3C%2Fscript%3E,evil"));
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    EXPECT_EQ(page.find("<b>g"), std::string::npos);
    golden("ldap_escaped", page);
    std::string listing = page_ldap(CGIMap("show=yes"));
    EXPECT_EQ(listing.find("<img"), std::string::npos);
}

TEST_F(LdapPages, LdapPagesPasswordForm)
{
    golden("password_form", page_password(CGIMap()));
    // A key with only one of the two password fields still gives the plain form.
    golden("password_form", page_password(CGIMap("active=k&scode=a")));
}

TEST_F(LdapPages, LdapPagesPasswordRefusals)
{
    // A key containing '-' and one containing '+' are both refused with the same key page.
    golden("password_key", page_password(CGIMap("active=a-b&scode=x&scode1=x")));
    golden("password_key", page_password(CGIMap("active=a+b&scode=x&scode1=x")));
    golden("password_mismatch", page_password(CGIMap("active=abc&scode=x&scode1=y")));
}

TEST_F(LdapPages, LdapPagesPasswordResultDecryptsBack)
{
    std::string page = page_password(CGIMap("active=" TEST_LDAP_KEY "&scode=s3cret&scode1=s3cret"));
    golden("password_result", page);
    std::string marker = "<td align=\"center\" width=\"25%\">";
    size_t at = page.find(marker);
    ASSERT_NE(at, std::string::npos);
    at += marker.size();
    // The stored password is the text of the first cell after the marker, up to the next '<'.
    std::string stored = page.substr(at, page.find('<', at) - at);
    TestLdapItem item;
    item.binddn = "cn=admin,dc=example";
    // The same offset and length are cut from the adminpw page, so that password's stored text is
    // taken from the same place.
    item.password = page_password(CGIMap("active=" TEST_LDAP_KEY "&scode=adminpw&scode1=adminpw"))
                        .substr(at, stored.size());
    char plain[LDAP_TEXT_SIZE];
    ASSERT_EQ(ldap_password_decrypt(TEST_LDAP_KEY, stored.c_str(), plain), 0);
    EXPECT_STREQ(plain, "s3cret");
    // A stored password from the page opens the item.
    ldap.items({item});
    char base[LDAP_TEXT_SIZE], user[LDAP_TEXT_SIZE], group[LDAP_TEXT_SIZE];
    LDAP *ld = ldap_section->get_ld(base, user, group, LDAP_HANDLE_SEARCH);
    EXPECT_NE(ld, nullptr);
    // The opened handle goes to the pool rather than being left open.
    if (ld != nullptr)
        ldappool->Add(ld, base, user, group, LDAP_HANDLE_SEARCH);
}

TEST_F(LdapPages, LdapPagesLongInputsComplete)
{
    // 2000-byte key and password inputs must still produce a complete result page.
    std::string key(2000, 'k');
    std::string password(2000, 'p');
    std::string page = page_password(CGIMap("active=" + key + "&scode=" + password +
                                            "&scode1=" + password));
    EXPECT_NE(page.find("listeven"), std::string::npos);
    // An encoded space in the key is refused with the alphanumeric message.
    page = page_password(CGIMap("active=a%20b&scode=x&scode1=x"));
    EXPECT_NE(page.find("Alphanumeric Characters."), std::string::npos);
}

// Stored passwords the cipher cannot have made are refused.
TEST_F(LdapPages, LdapPagesStoredPasswordsThatCannotBeDecrypted)
{
    char plain[LDAP_TEXT_SIZE];
    std::string over = test_ldap_stored(std::string(511, 'x').c_str());
    std::string half = test_ldap_stored("abc");
    // Changing byte 5 gives a stored text that is otherwise well formed.
    half[5] = 'z';
    const std::string texts[] = {"", "abc", "abcdefghijklm", "abcdefghij!.", half, over};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ldap_password_decrypt(TEST_LDAP_KEY, text.c_str(), plain), -1);
    }
    // An empty key is refused, while the same stored text under the right key decrypts.
    EXPECT_EQ(ldap_password_decrypt("", test_ldap_stored("abc").c_str(), plain), -1);
    EXPECT_EQ(ldap_password_decrypt(TEST_LDAP_KEY, test_ldap_stored("abc").c_str(), plain), 0);
}

}  // namespace
