// PAM verification: auth_pam against a real PAM service that the test
// writes (pam_pwdfile with SHA-512 hashes, nodelay), compared with what
// pamtester reports for the same service; the logged failure texts and
// which of them store a refusal in the password cache; the conversation.
//
// Writing /etc/pam.d needs root: without it the cases that call PAM are
// skipped, saying so. The service files are removed when the suite ends,
// also after failures, and the next run removes those of a run that
// crashed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "global.h"
#include "globals.h"
#include "password_cache.h"
#include "pam.h"
#include "test_util.h"

namespace {

// The standard output of a shell command and its exit status.
struct CommandResult {
    std::string output;
    int status = -1;
};

CommandResult run_command(const std::string &command)
{
    CommandResult result;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char block[512];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), pipe)) > 0)
        result.output.append(block, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// "user:<openssl passwd -6 hash>\n", or "" when openssl fails.
std::string password_line(const char *user, const char *password)
{
    CommandResult r = run_command(std::string("openssl passwd -6 '") + password + "'");
    if (r.status != 0 || r.output.empty())
        return "";
    return std::string(user) + ":" + r.output;
}

// Two PAM services over one password file (alice/Secret9, bob/hunter2):
// "tallowfen-test-<pid>" accepts every account, and
// "tallowfen-test-<pid>-noaccount" refuses every account after a good
// password.
class PamService {
public:
    // Writes the files; "" on success, else why not.
    std::string create()
    {
        std::string pid = std::to_string(getpid());
        service = "tallowfen-test-" + pid;
        noaccount = service + "-noaccount";
        service_file = "/etc/pam.d/" + service;
        noaccount_file = "/etc/pam.d/" + noaccount;

        char tmpl[] = "/tmp/pam_auth_test.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return "mkdtemp failed";
        dir = tmpl;
        password_file = dir + "/passwd";
        std::string alice = password_line("alice", "Secret9");
        std::string bob = password_line("bob", "hunter2");
        if (alice.empty() || bob.empty())
            return "openssl passwd -6 failed";
        write_file(password_file, alice + bob);

        std::string auth = "auth required pam_pwdfile.so pwdfile=" + password_file + " nodelay\n";
        if (!write_service(service_file, auth + "account required pam_permit.so\n")
            || !write_service(noaccount_file, auth + "account required pam_deny.so\n"))
            return "cannot write " + service_file;
        return "";
    }

    void remove()
    {
        if (!service_file.empty())
            unlink(service_file.c_str());
        if (!noaccount_file.empty())
            unlink(noaccount_file.c_str());
        if (!password_file.empty())
            unlink(password_file.c_str());
        if (!dir.empty())
            rmdir(dir.c_str());
    }

    std::string service, noaccount;

private:
    static bool write_service(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        if (f == nullptr)
            return false;
        bool ok = fputs(text.c_str(), f) >= 0;
        return fclose(f) == 0 && ok;
    }

    std::string dir, password_file, service_file, noaccount_file;
};

// Service files of this test left by a run that died before its teardown
// (a crash skips it): "tallowfen-test-<pid>[-noaccount]" whose process is
// gone, with the password file of this test that they name.
void remove_stale_services()
{
    const std::string prefix = "tallowfen-test-";
    DIR *dir = opendir("/etc/pam.d");
    if (dir == nullptr)
        return;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        char *end = nullptr;
        long pid = strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || (*end != '\0' && strcmp(end, "-noaccount") != 0))
            continue;
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH)
            continue;
        std::string path = "/etc/pam.d/" + name;
        std::string text = read_file(path);
        size_t at = text.find("pwdfile=/tmp/pam_auth_test.");
        if (at != std::string::npos) {
            std::string file = text.substr(at + 8, text.find(' ', at) - at - 8);
            unlink(file.c_str());
            rmdir(file.substr(0, file.rfind('/')).c_str());
        }
        unlink(path.c_str());
    }
    closedir(dir);
}

// What pamtester prints for the service, the user and the password on its
// standard input.
std::string pamtester(const std::string &service, const char *user, const char *password,
                      const char *operations)
{
    std::string command = std::string("printf '%s\\n' '") + password + "' | pamtester "
                          + service + " " + user + " " + operations + " 2>&1";
    return run_command(command).output;
}

// The process's password cache replaced by a fresh table for each case.
class PamCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        global_create();
        saved_table = global->password_cache;
        global->password_cache = password_cache_create(8111);
    }

    void TearDown() override
    {
        password_cache_expire(global->password_cache, 0);
        free(global->password_cache->bucket);
        free(global->password_cache);
        global->password_cache = saved_table;
    }

    LogCapture capture;

private:
    PASSWORD_CACHE_TABLE *saved_table = nullptr;
};

// The cases that call PAM: the service files exist for the whole suite.
class PamAuth : public PamCache {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        remove_stale_services();
        fixture = new PamService();
        setup_error = fixture->create();
        if (!setup_error.empty())
            return;
        std::string check = pamtester(fixture->service, "alice", "Secret9", "authenticate");
        if (check.find("successfully authenticated") == std::string::npos)
            setup_error = "pamtester does not accept the service: " + check;
    }

    static void TearDownTestSuite()
    {
        if (fixture == nullptr)
            return;
        fixture->remove();
        delete fixture;
        fixture = nullptr;
    }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "writing the PAM service to /etc/pam.d needs root";
        ASSERT_TRUE(setup_error.empty()) << setup_error;
        PamCache::SetUp();
        memcpy(saved_pamfile, pamfile, sizeof(pamfile));
        use_service(fixture->service);
    }

    void TearDown() override
    {
        if (geteuid() != 0 || !setup_error.empty())
            return;
        memcpy(pamfile, saved_pamfile, sizeof(pamfile));
        PamCache::TearDown();
    }

    static void use_service(const std::string &name)
    {
        snprintf(pamfile, sizeof(pamfile), "%s", name.c_str());
    }

    static PamService *fixture;
    static std::string setup_error;

private:
    char saved_pamfile[sizeof(pamfile)] = "";
};

PamService *PamAuth::fixture = nullptr;
std::string PamAuth::setup_error;

struct PamCase {
    const char *label;
    bool noaccount;        // the service that refuses every account
    const char *user;
    const char *password;
    int status;
};

TEST_F(PamAuth, AnswersAsPamtesterDoes)
{
    const PamCase cases[] = {
        {"right password", false, "alice", "Secret9", PAM_SUCCESS},
        {"second user", false, "bob", "hunter2", PAM_SUCCESS},
        {"wrong password", false, "alice", "wrong", PAM_AUTH_ERR},
        {"password in other case", false, "alice", "SECRET9", PAM_AUTH_ERR},
        {"another user's password", false, "bob", "Secret9", PAM_AUTH_ERR},
        {"unknown user", false, "carol", "x", PAM_USER_UNKNOWN},
        {"account refused after a good password", true, "alice", "Secret9", PAM_AUTH_ERR},
    };
    for (const PamCase &c : cases) {
        SCOPED_TRACE(c.label);
        std::string service = c.noaccount ? fixture->noaccount : fixture->service;
        use_service(service);
        int status = auth_pam(c.user, c.password);
        EXPECT_EQ(status, c.status);

        std::string expected = status == PAM_SUCCESS ? "successfully authenticated"
                                                     : pam_strerror(nullptr, status);
        EXPECT_NE(pamtester(service, c.user, c.password, "authenticate acct_mgmt").find(expected),
                  std::string::npos)
            << expected;
    }
}

// An empty password is refused before any module could accept it.
TEST_F(PamAuth, EmptyPasswordIsRefused)
{
    EXPECT_NE(auth_pam("alice", ""), PAM_SUCCESS);
}

// PAM itself keeps nothing in the password cache; only the logged failure
// does.
TEST_F(PamAuth, VerificationStoresNothing)
{
    EXPECT_EQ(auth_pam("alice", "wrong"), PAM_AUTH_ERR);
    EXPECT_EQ(auth_pam("alice", "Secret9"), PAM_SUCCESS);
    EXPECT_EQ(check_password_cache("alice", "wrong"), PASSWORD_CACHE_NONE);
    EXPECT_EQ(check_password_cache("alice", "Secret9"), PASSWORD_CACHE_NONE);
}

class PamMessages : public PamCache {};

struct MessageCase {
    int code;
    const char *text;     // after "security: system: "; "error: " names the category
    bool cached;          // stores the pair as refused
};

TEST_F(PamMessages, LogsTheCodesTextAndStoresWrongCredentials)
{
    const MessageCase cases[] = {
        {1, "[pam: 1: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module", false},
        {6, "[pam: 6: PAM_PERM_DENIED] Permission denied", true},
        {7, "[pam: 7: PAM_AUTH_ERR] Authentication failure", true},
        {9, "[pam: 9: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve "
            "authentication information", false},
        {10, "[pam: 10: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module", true},
        {11, "[pam: 11: PAM_MAXTRIES] An authentication service has maintained a retry count which "
             "has been reached. No further retries should be attempted", true},
        {12, "[pam: 12: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally "
             "returned if the machine security policies require that the password should be "
             "changed beccause the password is NULL or it has aged", true},
        {13, "[pam: 13: PAM_ACCT_EXPIRED] User account has expired", false},
        {26, "[pam: 26: PAM_ABORT] Critical error (?module fail now request) ", false},
        {32, "[pam: 32: _PAM_RETURN_VALUES] this is the number of return values", false},
        {33, "", false},
        {0, "", false},
        {-1, "", false},
    };
    // Without remember the line is the same and nothing is stored.
    for (bool remember : {true, false}) {
        for (const MessageCase &c : cases) {
            SCOPED_TRACE(std::to_string(c.code) + (remember ? " remembered" : " not remembered"));
            capture.start(LOG_ERROR);
            display_pam_msg(c.code, "alice", "pw", remember);

            EXPECT_EQ(ring_texts(),
                      std::vector<std::string>{std::string("error: security: system: ") + c.text});
            EXPECT_EQ(check_password_cache("alice", "pw"),
                      remember && c.cached ? PASSWORD_CACHE_REFUSED : PASSWORD_CACHE_NONE);
            password_cache_expire(global->password_cache, 0);
        }
    }
}

// Every row's text names its own code and a PAM status.
TEST_F(PamMessages, EveryRowCarriesItsCode)
{
    for (int code = 1; code <= 32; code++) {
        SCOPED_TRACE(code);
        capture.start(LOG_ERROR);
        display_pam_msg(code, "alice", "pw", true);
        std::vector<std::string> texts = ring_texts();
        ASSERT_EQ(texts.size(), 1u);
        std::string prefix = "error: security: system: [pam: " + std::to_string(code) + ": ";
        EXPECT_EQ(texts[0].compare(0, prefix.size(), prefix), 0) << texts[0];
        EXPECT_NE(texts[0].find("PAM_"), std::string::npos);
    }
}

// PAM would prompt for a missing user name and get the password.
TEST(AuthPam, MissingTextIsRefusedWithoutAskingPam)
{
    EXPECT_EQ(auth_pam(nullptr, "Secret9"), PAM_AUTH_ERR);
    EXPECT_EQ(auth_pam("alice", nullptr), PAM_AUTH_ERR);
}

// The conversation answers every message with its own copy of the password,
// whatever the style.
TEST(PamTalker, AnswersEveryMessageWithACopyOfThePassword)
{
    char password[] = "Secret9";
    AUTH_PAM_CONV data = {"alice", password};
    const struct pam_message styles[] = {
        {PAM_PROMPT_ECHO_OFF, "Password: "},
        {PAM_PROMPT_ECHO_ON, "Login: "},
        {PAM_ERROR_MSG, "error"},
        {PAM_TEXT_INFO, "info"},
    };
    const struct pam_message *messages[] = {&styles[0], &styles[1], &styles[2], &styles[3]};
    struct pam_response *answers = nullptr;

    ASSERT_EQ(auth_pam_talker(4, messages, &answers, &data), PAM_SUCCESS);
    ASSERT_NE(answers, nullptr);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(answers[i].resp, nullptr);
        EXPECT_STREQ(answers[i].resp, "Secret9");
        EXPECT_NE(answers[i].resp, password);
        EXPECT_EQ(answers[i].resp_retcode, 0);
        for (int j = 0; j < i; j++)
            EXPECT_NE(answers[i].resp, answers[j].resp);
    }
    for (int i = 0; i < 4; i++)
        free(answers[i].resp);
    free(answers);
}

TEST(PamTalker, RefusesAConversationWithoutMessagesOrData)
{
    const struct pam_message prompt = {PAM_PROMPT_ECHO_OFF, "Password: "};
    const struct pam_message *messages[] = {&prompt};
    AUTH_PAM_CONV data = {"alice", "pw"};
    struct pam_response *answers = nullptr;

    EXPECT_EQ(auth_pam_talker(0, messages, &answers, &data), PAM_CONV_ERR);
    EXPECT_EQ(auth_pam_talker(1, messages, &answers, nullptr), PAM_CONV_ERR);
    EXPECT_EQ(answers, nullptr);
}

} // namespace
