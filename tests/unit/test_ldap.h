// What the LDAP tests share: a private slapd started once per test binary
// (through tests/peers/slapd_fixture.py, the starter the e2e module uses
// too), its stats log, and an "ldap" section built from conf/section.xml
// with items of the tests' choosing.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "blowfish.h"
#include "global.h"
#include "globals.h"
#include "ldap_profile.h"
#include "section.h"
#include "xml.h"

#include "test_sections.h"
#include "test_util.h"

// The key the tests' key file holds, and a stored form of a password.
#define TEST_LDAP_KEY "testkey123"
inline std::string test_ldap_stored(const char *password)
{
    char *text = blowfish_encrypt(TEST_LDAP_KEY, password);
    std::string stored = text != nullptr ? text : "";
    free(text);
    return stored;
}

// One slapd for the whole binary. start() runs the starter, which stays
// (as this process's child) until stop(); restart() brings slapd back on
// the same port with the same database.
class TestSlapd {
public:
    ~TestSlapd() { stop(); remove(); }

    bool start(int sizelimit)
    {
        char tmpl[] = "/tmp/tallowfen-slapd.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        dir = tmpl;
        this->sizelimit = sizelimit;
        return run(0);
    }
    bool restart() { return run(port); }

    void stop()
    {
        if (runner <= 0)
            return;
        kill(runner, SIGTERM);
        int status;
        waitpid(runner, &status, 0);
        runner = 0;
    }
    void remove()
    {
        if (!dir.empty()) {
            std::error_code error;
            std::filesystem::remove_all(dir, error);
            dir.clear();
        }
    }
    bool running() const { return runner > 0; }

    std::string log_path() const { return dir + "/slapd.log"; }
    size_t mark() const { return read_file(log_path()).size(); }
    std::string text_since(size_t mark) const
    {
        std::string text = read_file(log_path());
        return mark < text.size() ? text.substr(mark) : "";
    }
    // Stats lines since mark holding word (" ACCEPT ", " BIND dn=", " SRCH ").
    // slapd writes a line from its own threads, at times after the client
    // has had its answer: the count waits, 3 s at most, for least lines.
    int count(size_t mark, const char *word, int least = 0) const
    {
        for (int tries = 0;; tries++) {
            int n = 0;
            std::string text = text_since(mark);
            for (size_t at = text.find(word); at != std::string::npos;
                 at = text.find(word, at + 1))
                n++;
            if (n >= least || tries == 300)
                return n;
            usleep(10000);
        }
    }
    // The first stats line since mark holding word, or "" (after waiting
    // for it as count does).
    std::string line(size_t mark, const std::string &word) const
    {
        count(mark, word.c_str(), 1);
        std::string text = text_since(mark);
        size_t at = text.find(word);
        if (at == std::string::npos)
            return "";
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return text.substr(start, text.find('\n', at) - start);
    }

    std::string dir;
    int port = 0;
    int sizelimit = 500;
    pid_t runner = 0;

private:
    bool run(int known_port)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        std::string script = TALLOWFEN_SOURCE_DIR "/tests/peers/slapd_fixture.py";
        std::string limit = std::to_string(sizelimit);
        std::string portarg = std::to_string(known_port);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            if (known_port > 0)
                execl("/usr/bin/python3", "python3", script.c_str(), "run", dir.c_str(),
                      limit.c_str(), portarg.c_str(), (char *)nullptr);
            else
                execl("/usr/bin/python3", "python3", script.c_str(), "run", dir.c_str(),
                      limit.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return false;
        }
        runner = pid;
        char buffer[64] = "";
        ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
        close(fds[0]);
        int slapd_pid = 0;
        if (n <= 0 || sscanf(buffer, "%d %d", &port, &slapd_pid) != 2) {
            stop();
            return false;
        }
        return true;
    }
};

inline TestSlapd &test_slapd()
{
    static TestSlapd slapd;
    return slapd;
}

// Starts the binary's slapd before the first test and stops it after the
// last. Register with
//   static auto *env = testing::AddGlobalTestEnvironment(new SlapdEnvironment(N));
class SlapdEnvironment : public testing::Environment {
public:
    explicit SlapdEnvironment(int sizelimit) : sizelimit(sizelimit) {}
    void SetUp() override { ASSERT_TRUE(test_slapd().start(sizelimit)) << "slapd did not start"; }
    void TearDown() override
    {
        test_slapd().stop();
        test_slapd().remove();
    }

private:
    int sizelimit;
};

// Values of one "ldap" item; the defaults name the binary's slapd, bind
// anonymously and search the seed.
struct TestLdapItem {
    int enabled = 1;
    std::string proxyhost;
    std::string server = "127.0.0.1";
    int port = -1;             // -1: the slapd's port
    int connection = 0;
    int ldapmethod = 0;
    int sizelimit = 1024;
    std::string binddn;
    std::string password;      // stored (encrypted) text
    std::string basedn = "dc=example";
    std::string userattr = "uid";
    std::string groupattr = "businessCategory";
};

// An "ldap" section of conf/section.xml in ldap_section, LDAP on, a key
// file holding TEST_LDAP_KEY, `global` with an empty DN cache and a pool.
// Tear down with finish().
class LdapFixture {
public:
    void begin()
    {
        ASSERT_NO_FATAL_FAILURE(sections_conf_load());
        config_startup = false;
        section_lock_check = true;
        keydir = std::make_unique<TempDir>("tallowfen-ldapkey");
        std::string keyfile = keydir->file("ldap.key");
        write_file(keyfile, TEST_LDAP_KEY "\n");
        snprintf(ldap_keyfile, sizeof(ldap_keyfile), "%s", keyfile.c_str());
        global_create();
        if (global->dn_cache == nullptr)
            global->dn_cache = dn_cache_create(GLOBAL_DN_CACHE_SIZE);
        ldap_section = new LdapSection();
        ldappool = new LdapPool();
        set_enabled(1);
        items({});
    }

    void finish()
    {
        delete ldappool;
        ldappool = nullptr;
        delete ldap_section;
        ldap_section = nullptr;
        ldap_keyfile[0] = '\0';
        proxyhost[0] = '\0';
        cache_clear();
        keydir.reset();
        sectionxml.reset();
    }

    void set_enabled(int on)
    {
        ldap_section->write_lock();
        ldap_section->options[0].ivalue = on;
        ldap_section->unlock();
    }

    // Replaces the items and rebuilds the section.
    void items(const std::vector<TestLdapItem> &list)
    {
        ldap_section->write_lock();
        Subsection &sub = ldap_section->subsections[0];
        sub.items.clear();
        for (const TestLdapItem &t : list) {
            Item item(sub);
            FieldVector &f = item.fields;
            f[LDAP_F_ENABLED].ivalue = t.enabled;
            f[LDAP_F_PROXYHOST].text = t.proxyhost;
            f[LDAP_F_SERVER].text = t.server;
            f[LDAP_F_PORT].ivalue = t.port == -1 ? test_slapd().port : t.port;
            f[LDAP_F_CONNECTION].ivalue = t.connection;
            f[LDAP_F_METHOD].ivalue = t.ldapmethod;
            f[LDAP_F_SIZELIMIT].ivalue = t.sizelimit;
            f[LDAP_F_BINDDN].text = t.binddn;
            f[LDAP_F_PASSWORD].text = t.password;
            f[LDAP_F_BASEDN].text = t.basedn;
            f[LDAP_F_USERATTR].text = t.userattr;
            f[LDAP_F_GROUPATTR].text = t.groupattr;
            sub.items.push_back(item);
        }
        ldap_section->update();
        ldap_section->unlock();
    }

    // Empties the DN cache and closes every pooled handle.
    static void cache_clear()
    {
        if (global != nullptr && global->dn_cache != nullptr) {
            dn_cache_free(global->dn_cache);
            global->dn_cache = dn_cache_create(GLOBAL_DN_CACHE_SIZE);
        }
    }
    static void pool_clear()
    {
        if (ldappool == nullptr)
            return;
        delete ldappool;
        ldappool = new LdapPool();
    }

    std::unique_ptr<TempDir> keydir;
};
