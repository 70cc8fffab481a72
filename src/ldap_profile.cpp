// LDAP directories, the DN cache, its dump and sync, and the LDAP pages
// (see ldap_profile.h).
#define LDAP_DEPRECATED 1
#include "ldap_profile.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ldap.h>
#include <openssl/rand.h>

#include "blowfish.h"
#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "globals.h"
#include "httpfetch.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "processors.h"
#include "xml.h"

// Stays null until the section is built. ldap_enabled and check_dn_cache treat null as LDAP being
// off.
LdapSection *ldap_section = nullptr;
// The configure hook creates this on its first run. While it is null, ldappool_return unbinds
// handles instead of pooling them, and get_ld goes straight to opening a new one.
LdapPool *ldappool = nullptr;
// Guards only the section's key text: set_our_key writes it and get_our_key reads it. The section
// lock and the DN cache lock are separate locks.
pthread_rwlock_t ldap_lock = PTHREAD_RWLOCK_INITIALIZER;
// Pool ages, the timer's due test and the sync's refresh stamp read the time through this pointer.
// DN cache entries and the section's starting refresh time call time() directly.
time_t (*ldap_clock)(time_t *) = time;
// When non-empty, this is the key file's path. Otherwise ldap_key_path puts the key beside the
// configuration file.
char ldap_keyfile[4096] = "";

// Letters of a new key, and its length.
#define LDAP_KEY_NEW_LENGTH 32
// ldap_key_create takes each key character as a random byte modulo the 62 characters here. sizeof
// also counts the NUL, hence the - 1.
static const char ldap_key_alphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Longest credentials text, URL and host of a sync.
#define LDAP_SYNC_CREDENTIALS_MAX 1022
// ldap_sync_url cuts the credentials and the URL text to these lengths, and ldap_sync cuts the
// host. A cut that changes the host, port or credentials makes the parsed URL fail its exact
// check, so the sync is not made.
#define LDAP_SYNC_URL_MAX 510
#define LDAP_SYNC_HOST_MAX 254
// Most characters of a key or password the "/password" page encrypts.
#define LDAP_PAGE_INPUT_MAX 1022

// Copies text into a size-byte buffer, cut and terminated.
static void ldap_copy(char *out, const char *text, size_t size)
{
    // snprintf keeps at most size - 1 characters and always terminates. For example, size 4 and
    // "abcdef" give "abc", and a null text gives "".
    snprintf(out, size, "%s", text != nullptr ? text : "");
}

// True when the code means the server is gone or did not answer in time:
// the handle must not be used again.
static bool ldap_code_lost(int code)
{
    // Callers unbind a handle that failed this way instead of putting it back in the pool. Other
    // failure codes leave the handle to be pooled again.
    return code == LDAP_SERVER_DOWN || code == LDAP_TIMEOUT;
}

int ldap_call_timeout(void)
{
    // For example, a pool timeout of 30 and a minimum of 10 give 40 seconds. When the sum is not
    // above the minimum (a pool timeout of 0 or less), the minimum is used.
    int seconds = CLIENT_POOL_TIMEOUT + LDAP_CALL_TIMEOUT_MIN;
    return seconds > LDAP_CALL_TIMEOUT_MIN ? seconds : LDAP_CALL_TIMEOUT_MIN;
}

// ---------------------------------------------------------------------------
// The pool

static int ldappool_capacity(void)
{
    // For example, 100 worker threads allow 5 pooled handles. Fewer than 20 threads give 0, and
    // then Add unbinds every handle it is given.
    return MAXTHREADS / 20;
}

static void ldappool_drop(ldappool_t *entry)
{
    // The entry owns its handle, so dropping the entry unbinds the handle before the entry is
    // deleted.
    assert(entry != nullptr && entry->ld != nullptr);
    ldap_unbind_ext_s(entry->ld, nullptr, nullptr);
    delete entry;
}

LdapPool::LdapPool()
{
    // The mutex guards the entries list. Every member takes it except CleanUnlocked, whose caller
    // must already hold it.
    pthread_mutex_init(&mutex, nullptr);
}

LdapPool::~LdapPool()
{
    // Any handles still pooled are unbound under the mutex before the mutex is destroyed.
    pthread_mutex_lock(&mutex);
    for (ldappool_t *entry : entries)
        ldappool_drop(entry);
    entries.clear();
    pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
}

void LdapPool::Add(LDAP *ld, const char *basedn, const char *userattr, const char *groupattr,
                   int kind)
{
    assert(ld != nullptr);
    assert(kind == LDAP_HANDLE_USER || kind == LDAP_HANDLE_SEARCH);
    // With a capacity of 0 or less, the handle is unbound at once and nothing is stored.
    int capacity = ldappool_capacity();
    if (capacity <= 0) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return;
    }
    // The entry keeps its own copies of the three texts (null becomes ""), so the caller's buffers
    // can be reused right away.
    ldappool_t *entry = new ldappool_t{ld, ldap_clock(nullptr), basedn ? basedn : "",
                                       userattr ? userattr : "", groupattr ? groupattr : "",
                                       kind};
    pthread_mutex_lock(&mutex);
    // When the pool is full, the oldest entry (at the front) is unbound to make room. For example,
    // with capacity 5 the sixth Add drops the first handle added.
    if ((int)entries.size() >= capacity) {
        ldappool_drop(entries.front());
        entries.pop_front();
    }
    entries.push_back(entry);
    pthread_mutex_unlock(&mutex);
}

// Takes the first pooled handle, oldest first, whose kind is at least the requested kind, and
// removes it from the pool. The caller then owns it until ldappool_return. The three buffers must
// hold LDAP_TEXT_SIZE bytes and are left untouched when null is returned.
LDAP *LdapPool::Find(char *basedn, char *userattr, char *groupattr, int kind)
{
    LDAP *ld = nullptr;

    pthread_mutex_lock(&mutex);
    if (!entries.empty())
        putlog(LOG_ALWAYS, "ldap: pool size: %d", (int)entries.size());
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        ldappool_t *entry = *it;
        if (entry->ld == nullptr || entry->kind < kind)
            continue;
        ldap_copy(basedn, entry->basedn.c_str(), LDAP_TEXT_SIZE);
        ldap_copy(userattr, entry->userattr.c_str(), LDAP_TEXT_SIZE);
        ldap_copy(groupattr, entry->groupattr.c_str(), LDAP_TEXT_SIZE);
        ld = entry->ld;
        // The entry is erased before it is deleted, and the loop stops at once, so the invalidated
        // iterator is never advanced.
        entries.erase(it);
        delete entry;
        break;
    }
    pthread_mutex_unlock(&mutex);
    return ld;
}

// The caller holds the mutex. An entry is dropped when added + CLIENT_POOL_TIMEOUT is at or before
// now, or when its position in the original list is past capacity. The for step also runs after
// continue, so position keeps counting dropped entries. For example, capacity 5 and 8 young
// entries drop positions 6 and 7 and keep 6.
void LdapPool::CleanUnlocked()
{
    int count = (int)entries.size();
    int dropped = 0;
    int position = 0;
    int capacity = ldappool_capacity();
    time_t now = ldap_clock(nullptr);

    for (auto it = entries.begin(); it != entries.end(); position++) {
        ldappool_t *entry = *it;
        if (entry->added + CLIENT_POOL_TIMEOUT <= now || position > capacity) {
            ldappool_drop(entry);
            it = entries.erase(it);
            dropped++;
            continue;
        }
        ++it;
    }
    // The count line is written only when the pool held something, even if nothing was dropped.
    if (count > 0)
        putlog(LOG_NETWORK, "ldap: deleted %d out of % d connections", dropped, count);
}

void LdapPool::Clean()
{
    pthread_mutex_lock(&mutex);
    CleanUnlocked();
    pthread_mutex_unlock(&mutex);
}

size_t LdapPool::Size()
{
    pthread_mutex_lock(&mutex);
    size_t size = entries.size();
    pthread_mutex_unlock(&mutex);
    return size;
}

// Returns a snapshot taken under the mutex, oldest entry first. It may be stale as soon as the
// mutex is released.
std::vector<int> LdapPool::Kinds()
{
    std::vector<int> kinds;
    pthread_mutex_lock(&mutex);
    for (const ldappool_t *entry : entries)
        kinds.push_back(entry->kind);
    pthread_mutex_unlock(&mutex);
    return kinds;
}

// A handle goes back to the pool, or is unbound when there is none.
static void ldappool_return(LDAP *ld, const char *basedn, const char *userattr,
                            const char *groupattr, int kind)
{
    // With no pool yet, the handle is unbound instead, so it is never leaked.
    if (ldappool == nullptr) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return;
    }
    ldappool->Add(ld, basedn, userattr, groupattr, kind);
}

// ---------------------------------------------------------------------------
// The key and stored passwords

// Path of the key file.
static std::string ldap_key_path(void)
{
    // An explicit ldap_keyfile takes precedence over the path derived from the configuration file.
    if (ldap_keyfile[0] != '\0')
        return ldap_keyfile;
    // A configuration fetched from a URL has no file to put the key beside.
    if (configfile[0] == '\0' || strchr(configfile, ':') != nullptr)
        return "";
    // For example, a configuration file "proxy.conf" gives "proxy.conf.key", passed through
    // start_path.
    return start_path(std::string(configfile) + ".key");
}

// A key must be non-empty and made only of ASCII letters, digits and '_'. Any other byte, a space
// included, makes the whole key unusable.
static bool ldap_key_valid(const char *key)
{
    if (*key == '\0')
        return false;
    for (const char *p = key; *p != '\0'; p++)
        if (!isalnum((unsigned char)*p) && *p != '_')
            return false;
    return true;
}

// Writes a new key of random letters and digits to path (mode 0600, never
// replacing a file); false when it cannot.
static bool ldap_key_create(const std::string &path)
{
    // 32 random bytes give 32 key characters. The buffer has 2 more bytes for the newline and the
    // NUL.
    unsigned char random[LDAP_KEY_NEW_LENGTH];
    char key[LDAP_KEY_NEW_LENGTH + 2];

    // RAND_bytes returns 1 only on success. When randomness is unavailable no file is written, so
    // no weak key is stored.
    if (RAND_bytes(random, sizeof(random)) != 1) {
        putlog(LOG_ERROR, "ldap: RAND_bytes failed, no key made for %s", path.c_str());
        return false;
    }
    for (int i = 0; i < LDAP_KEY_NEW_LENGTH; i++)
        key[i] = ldap_key_alphabet[random[i] % (sizeof(ldap_key_alphabet) - 1)];
    key[LDAP_KEY_NEW_LENGTH] = '\n';
    key[LDAP_KEY_NEW_LENGTH + 1] = '\0';

    // O_EXCL makes open fail when the file already exists, so an existing key is never replaced.
    // Mode 0600 limits the file to its owner.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        putlog(LOG_ERROR, "ldap: open:%d:%s, cannot create key file %s", errno, strerror(errno),
               path.c_str());
        return false;
    }
    // errno is saved before close(), which may change it. A short write removes the partial file,
    // so a later read can create a whole key.
    ssize_t written = write(fd, key, LDAP_KEY_NEW_LENGTH + 1);
    int error = errno;
    close(fd);
    if (written != LDAP_KEY_NEW_LENGTH + 1) {
        putlog(LOG_ERROR, "ldap: write:%d:%s, cannot write key file %s", error, strerror(error),
               path.c_str());
        unlink(path.c_str());
        return false;
    }
    return true;
}

// Reads the key of path into out (LDAP_KEY_SIZE), creating the file when
// it is missing; out is empty when there is no usable key.
static void ldap_key_read(const std::string &path, char *out)
{
    // out starts empty, and that is what every failure below leaves. An empty path (a
    // configuration fetched from a URL, with no ldap_keyfile) gives no key.
    out[0] = '\0';
    if (path.empty())
        return;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a missing file is created and then opened again. Any other open failure, or a failed
    // create, is logged below.
    if (fd < 0 && errno == ENOENT && ldap_key_create(path))
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        putlog(LOG_ERROR, "ldap: open:%d:%s, cannot read key file %s", errno, strerror(errno),
               path.c_str());
        return;
    }
    char buffer[LDAP_KEY_SIZE];
    // At most LDAP_KEY_SIZE - 1 bytes are read, so a longer file is cut, and the text is then cut
    // at its first CR or LF. For example, "abc123\n" gives "abc123", and a read error gives "",
    // which fails the check.
    ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
    close(fd);
    if (n <= 0)
        n = 0;
    buffer[n] = '\0';
    buffer[strcspn(buffer, "\r\n")] = '\0';
    // A rejected key leaves out empty, and then ldap_password_decrypt refuses every stored
    // password.
    if (!ldap_key_valid(buffer)) {
        putlog(LOG_ERROR, "ldap: key file %s holds no key of letters and digits", path.c_str());
        return;
    }
    ldap_copy(out, buffer, LDAP_KEY_SIZE);
}

// True when text could have come from blowfish_encrypt: whole groups of
// 12 alphabet characters, the sixth of each half standing for two bits.
static bool ldap_cipher_text_valid(const char *text)
{
    // For example, 24 characters are accepted as two groups of 12, but 20 are not. Each character
    // must appear in the base64 table, and positions 5, 11, 17 and so on must be one of the
    // table's first four characters.
    size_t length = strlen(text);
    if (length == 0 || length % 12 != 0)
        return false;
    for (size_t i = 0; i < length; i++) {
        const char *at = strchr(base64, text[i]);
        if (at == nullptr)
            return false;
        if (i % 6 == 5 && at - base64 > 3)
            return false;
    }
    return true;
}

// out must hold LDAP_PASSWORD_MAX + 1 bytes and is "" after any failure. A plaintext longer than
// LDAP_PASSWORD_MAX is refused instead of cut, and the buffer from blowfish_decrypt is freed on
// both paths.
int ldap_password_decrypt(const char *key, const char *stored, char *out)
{
    out[0] = '\0';
    if (key == nullptr || *key == '\0' || stored == nullptr || !ldap_cipher_text_valid(stored))
        return -1;
    char *plain = blowfish_decrypt(key, stored);
    if (plain == nullptr)
        return -1;
    size_t length = strlen(plain);
    if (length > LDAP_PASSWORD_MAX) {
        free(plain);
        return -1;
    }
    memcpy(out, plain, length + 1);
    free(plain);
    return 0;
}

// ---------------------------------------------------------------------------
// The section

LdapSection::LdapSection() : Section("ldap", SECTION_RWLOCK)
{
    // enabled points into options[0], so it always reads the options as currently loaded. It is
    // read under the section lock.
    enabled = &options[0].ivalue;
    key[0] = '\0';
    // The refresh clock starts at construction, so the timer's first refresh waits a full
    // password_cachexpire.
    dn_refresh_time = time(nullptr);
    hooks.Add(ldap_configure, HOOK_CONFIGURE);
}

void LdapSection::update()
{
    // The item list is rebuilt from scratch, and the key file is read again, so a changed key
    // takes effect on the next update.
    items.clear();
    set_our_key();
    for (const Item &item : subsections[0].items) {
        const FieldVector &f = item.fields;
        LdapAuth a;
        a.enabled = f[LDAP_F_ENABLED].ivalue;
        a.proxyhost = f[LDAP_F_PROXYHOST].text;
        a.server = f[LDAP_F_SERVER].text;
        a.port = f[LDAP_F_PORT].ivalue;
        a.connection = f[LDAP_F_CONNECTION].ivalue;
        a.ldapmethod = f[LDAP_F_METHOD].ivalue;
        a.sizelimit = f[LDAP_F_SIZELIMIT].ivalue;
        a.binddn = f[LDAP_F_BINDDN].text;
        a.password = f[LDAP_F_PASSWORD].text;
        // The texts are cut to LDAP_TEXT_SIZE - 1, so ldap_copy into LDAP_TEXT_SIZE buffers never
        // shortens them further, and pooled entries carry the same texts as the items.
        a.basedn = f[LDAP_F_BASEDN].text.substr(0, LDAP_TEXT_SIZE - 1);
        a.userattr = f[LDAP_F_USERATTR].text.substr(0, LDAP_TEXT_SIZE - 1);
        a.groupattr = f[LDAP_F_GROUPATTR].text.substr(0, LDAP_TEXT_SIZE - 1);
        items.push_back(a);
    }
}

bool LdapSection::is_ldap_enabled()
{
    read_lock();
    bool on = *enabled != 0;
    unlock();
    return on;
}

int ldap_enabled(void)
{
    // Gives 0 when the section does not exist yet.
    return ldap_section != nullptr && ldap_section->is_ldap_enabled() ? 1 : 0;
}

void LdapSection::set_our_key()
{
    // The file is read before ldap_lock is taken, so no file I/O happens under the lock, and
    // readers see either the old key or the new one whole.
    char fresh[LDAP_KEY_SIZE];
    ldap_key_read(ldap_key_path(), fresh);
    pthread_rwlock_wrlock(&ldap_lock);
    memcpy(key, fresh, sizeof(key));
    pthread_rwlock_unlock(&ldap_lock);
}

int LdapSection::get_our_key(char *out)
{
    pthread_rwlock_rdlock(&ldap_lock);
    ldap_copy(out, key, LDAP_KEY_SIZE);
    pthread_rwlock_unlock(&ldap_lock);
    // Returns the key's length, where 0 means no usable key.
    return (int)strlen(out);
}

int LdapSection::password_extract(const std::string &stored, char *out)
{
    char ourkey[LDAP_KEY_SIZE];
    get_our_key(ourkey);
    // On failure out is "", and the log line shows the stored encrypted text, never a plaintext.
    if (ldap_password_decrypt(ourkey, stored.c_str(), out) == 0)
        return 0;
    putlog(LOG_ERROR, "security: failed to extract ldap password from privatised string [%s]",
           stored.c_str());
    return -1;
}

int LdapSection::do_auth_ldap(LDAP *ld, void *spare, const char *dn, const char *password,
                              int method)
{
    (void)spare;
    // Method values 0 to 2 bind as dn. Any other value binds with an empty DN and the password.
    // Every case is a simple bind.
    if (method >= 0 && method <= 2)
        return ldap_simple_bind_s(ld, dn, password);
    return ldap_simple_bind_s(ld, "", password);
}

// Opens and binds a handle for one item; null after logging the failure.
LDAP *LdapSection::item_open(const LdapAuth &item, const char *password)
{
    const char *server = item.server.c_str();
    // ldap_init only builds the handle. The server is first contacted by the bind below, so an
    // unreachable server shows up as a bind failure. connection only changes the log text here.
    LDAP *ld = ldap_init(server, item.port);
    if (ld == nullptr) {
        if (item.connection == 0)
            putlog(LOG_ERROR, "[LDAP] ldap: init failed for server %s:%d", server, item.port);
        else
            putlog(LOG_ERROR, "[LDAP] ssl init failed for server %s:%d", server, item.port);
        return nullptr;
    }

    // A silent server must not hold a login or start-up for ever.
    struct timeval bound = {ldap_call_timeout(), 0};
    // The connect timeout and the per-operation timeout are both set to ldap_call_timeout()
    // seconds.
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &bound);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &bound);

    int version = LDAP_VERSION3;
    int code = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (code != LDAP_OPT_SUCCESS) {
        putlog(LOG_ERROR, "[LDAP:%d:%s] incompatible version, server %s:%d", code,
               ldap_err2string(code), server, item.port);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }

    int sizelimit = item.sizelimit;
    int current = 0;
    // A lower non-zero limit already on the handle wins. For example, a configured 500 with 100 on
    // the handle gives 100, while 0 on the handle keeps 500.
    if (ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &current) == LDAP_OPT_SUCCESS &&
        current < sizelimit) {
        putlog(LOG_ALWAYS, "[LDAP: max record query limit] supported: %d, server %s:%d", current,
               server, item.port);
        if (current > 0)
            sizelimit = current;
    }
    ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &sizelimit);

    // A handle that refuses the time limit is unbound and the next item is tried.
    int timelimit = CLIENT_POOL_TIMEOUT;
    code = ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &timelimit);
    if (code != LDAP_OPT_SUCCESS) {
        putlog(LOG_ERROR, "[LDAP:%d:%s] incompatible timelimit, server %s:%d", code,
               ldap_err2string(code), server, item.port);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }

    // An empty binddn binds with a null DN and a null password. Otherwise binddn binds with the
    // decrypted password.
    code = do_auth_ldap(ld, nullptr, item.binddn.empty() ? nullptr : item.binddn.c_str(),
                        item.binddn.empty() ? nullptr : password, item.ldapmethod);
    if (code != LDAP_SUCCESS) {
        putlog(LOG_ERROR, "[LDAP:%d:%s]  server %s:%d", code, ldap_err2string(code), server,
               item.port);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

// The section's read lock is held throughout, including the network bind in item_open. A pooled
// handle is preferred. The three buffers (LDAP_TEXT_SIZE bytes each) are filled only when a handle
// is returned.
LDAP *LdapSection::get_ld(char *basedn, char *userattr, char *groupattr, int kind)
{
    read_lock();
    if (*enabled == 0) {
        unlock();
        return nullptr;
    }
    LDAP *ld = ldappool != nullptr ? ldappool->Find(basedn, userattr, groupattr, kind) : nullptr;
    if (ld != nullptr) {
        unlock();
        return ld;
    }

    for (const LdapAuth &item : items) {
        if (!item.enabled)
            continue;
        // The item's proxy host, cut to LDAP_PROXYHOST_MAX, must equal this proxy's host name. An
        // empty one matches any proxy.
        std::string host = item.proxyhost.substr(0, LDAP_PROXYHOST_MAX);
        if (!host.empty() && host != proxyhost)
            continue;
        if (item.server.empty() || item.basedn.empty() || item.userattr.empty() || item.port <= 0)
            continue;

        char password[LDAP_TEXT_SIZE] = "";
        // An item with a bind DN is skipped, and the next one tried, unless its stored password
        // decrypts with the current key.
        if (!item.binddn.empty()) {
            if (item.password.empty())
                continue;
            if (password_extract(item.password, password) != 0)
                continue;
        }
        if (item.connection != 0 && item.connection != 1)
            continue;

        ld = item_open(item, password);
        // The decrypted password is wiped as soon as the bind is done, whether or not it
        // succeeded.
        explicit_bzero(password, sizeof(password));
        if (ld == nullptr)
            continue;
        ldap_copy(basedn, item.basedn.c_str(), LDAP_TEXT_SIZE);
        ldap_copy(userattr, item.userattr.c_str(), LDAP_TEXT_SIZE);
        ldap_copy(groupattr, item.groupattr.c_str(), LDAP_TEXT_SIZE);
        break;
    }
    unlock();
    return ld;
}

// Returns 0 when dn binds with password, -1 for invalid credentials, and 1 when no handle could be
// had or the bind failed for another reason.
int LdapSection::do_auth_ldap(const char *dn, const char *password, CONNECTION_T *connection)
{
    const char *ip = connection_ip(connection);
    char basedn[LDAP_TEXT_SIZE], userattr[LDAP_TEXT_SIZE], groupattr[LDAP_TEXT_SIZE];

    LDAP *ld = get_ld(basedn, userattr, groupattr, LDAP_HANDLE_USER);
    if (ld == nullptr)
        return 1;

    // A handle taken from the pool may carry another search's limits, so both limits are set again
    // on each call.
    int timelimit = CLIENT_POOL_TIMEOUT;
    int code = ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &timelimit);
    if (code != LDAP_OPT_SUCCESS) {
        putlog(LOG_ERROR, "[IP:%s] [LDAP:%d:%s] failed to set response timelimit", ip, code,
               ldap_err2string(code));
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return 1;
    }
    int sizelimit = 1;
    code = ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &sizelimit);
    if (code != LDAP_OPT_SUCCESS) {
        putlog(LOG_ERROR, "[IP: %s] [LDAP:%d:%s] failed to set sizelimit", ip, code,
               ldap_err2string(code));
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return 1;
    }

    int result = 1;
    // Method 0 binds as dn itself.
    code = do_auth_ldap(ld, nullptr, dn, password, 0);
    if (code == LDAP_SUCCESS) {
        result = 0;
    } else if (code == LDAP_INVALID_CREDENTIALS) {
        // The password itself is never written to the log.
        putlog(LOG_SECURITY, "[IP:%s] [LDAP:%d:%s] warn: authentication failed [%s:*****]", ip,
               code, ldap_err2string(code), dn);
        result = -1;
    } else if (ldap_code_lost(code)) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        putlog(LOG_SECURITY, "[IP:%s] [LDAP:%d:%s] warn: failed to bind DN [%s]", ip, code,
               ldap_err2string(code), dn);
        return 1;
    }
    // After success, invalid credentials or a failure that did not lose the server, the handle
    // goes back to the pool as a user-kind handle. Only a lost handle is unbound, above.
    ldappool_return(ld, basedn, userattr, groupattr, LDAP_HANDLE_USER);
    return result;
}

// user is not used. The bind DN is the connection's DN parts joined with commas, so parts "cn=ann"
// and "dc=ex" give "cn=ann,dc=ex". Returns 1 when LDAP is off.
int auth_ldap(const char *user, const char *password, CONNECTION_T *connection)
{
    (void)user;
    if (!ldap_enabled())
        return 1;
    // The DN whole, as the cache holds it (at most DN_CACHE_TEXT_MAX).
    std::string dn;
    bool first = true;
    for (const std::string &component : connection->dn) {
        if (!first)
            dn += ",";
        dn += component;
        first = false;
    }
    if (dn.size() > DN_CACHE_TEXT_MAX)
        dn.resize(DN_CACHE_TEXT_MAX);
    return ldap_section->do_auth_ldap(dn.c_str(), password, connection);
}

// ---------------------------------------------------------------------------
// Hook 0 and the timer

int ldap_configure(void *first, void *second)
{
    (void)first;
    (void)second;
    // The pool is created on the first run even when LDAP is off, so later returns have somewhere
    // to go.
    if (ldappool == nullptr)
        ldappool = new LdapPool();
    if (!ldap_enabled())
        return -1;
    // Gives 0 only when ldap_init_routine returns 1, that is, when a sync got an answer. A full
    // search, or LDAP being off, gives -1.
    return ldap_section->ldap_init_routine() == 1 ? 0 : -1;
}

// Runs from the timer. It cleans the pool on every call while LDAP is on, and refreshes the cache
// only when due.
void ldap_configure(void *argument)
{
    (void)argument;
    if (!ldap_enabled())
        return;
    if (ldappool != nullptr)
        ldappool->Clean();
    time_t now = ldap_clock(nullptr);
    pthread_mutex_lock(&documentlock);
    // For example, with password_cachexpire 600, a last refresh at 1000 and now 1700, 700 >= 600,
    // so a refresh runs.
    bool due = now - ldap_section->dn_refresh_time >= password_cachexpire;
    pthread_mutex_unlock(&documentlock);
    if (!due)
        return;
    ldap_section->ldap_init_routine();
}

// ---------------------------------------------------------------------------
// The DN cache table

DN_CACHE_TABLE *dn_cache_create(uint32_t buckets)
{
    // At least one bucket exists, so dn_cache_key never takes a remainder by zero.
    if (buckets == 0)
        buckets = 1;
    DN_CACHE_TABLE *table = (DN_CACHE_TABLE *)xmalloc(sizeof(DN_CACHE_TABLE));
    if (table == nullptr)
        FATAL_ALLOC(sizeof(DN_CACHE_TABLE));
    table->buckets = (DN_CACHE_ENTRY **)calloc(buckets, sizeof(DN_CACHE_ENTRY *));
    if (table->buckets == nullptr)
        FATAL_ALLOC(buckets * sizeof(DN_CACHE_ENTRY *));
    table->size = buckets;
    return table;
}

static void dn_cache_entry_free(DN_CACHE_ENTRY *entry)
{
    free(entry->name);
    free(entry->dn);
    free(entry->groups);
    free(entry);
}

void dn_cache_free(DN_CACHE_TABLE *table)
{
    if (table == nullptr)
        return;
    for (uint32_t i = 0; i < table->size; i++) {
        DN_CACHE_ENTRY *entry = table->buckets[i];
        while (entry != nullptr) {
            DN_CACHE_ENTRY *next = entry->next;
            dn_cache_entry_free(entry);
            entry = next;
        }
    }
    free(table->buckets);
    free(table);
}

// a–z are raised to A–Z, so names differing only in ASCII case share a bucket, which strcasecmp in
// the lookups relies on. Example: "a" becomes 65, and 20*65 + 4 + 16 + 8111 = 9431, which is
// bucket 31 of 100.
uint32_t dn_cache_key(uint32_t buckets, const char *name)
{
    uint32_t sum = 0;
    for (const char *p = name; *p != '\0'; p++) {
        int c = (signed char)*p;
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        sum += (uint32_t)(20 * c + (c >> 4) + (c >> 2) + 8111);
    }
    return buckets > 0 ? sum % buckets : 0;
}

// Returns the first entry in the name's bucket that matches without regard to case, or null for a
// null name.
DN_CACHE_ENTRY *dn_cache_search(DN_CACHE_TABLE *table, const char *name)
{
    assert(table != nullptr);
    if (name == nullptr)
        return nullptr;
    DN_CACHE_ENTRY *entry = table->buckets[dn_cache_key(table->size, name)];
    for (; entry != nullptr; entry = entry->next)
        if (strcasecmp(entry->name, name) == 0)
            return entry;
    return nullptr;
}

// Appends at the end of the bucket's chain without checking for duplicates, and copies all three
// texts. A failed allocation is fatal.
DN_CACHE_ENTRY *dn_cache_insert(DN_CACHE_TABLE *table, const char *name, const char *dn,
                                const char *groups)
{
    assert(table != nullptr && name != nullptr && dn != nullptr && groups != nullptr);
    DN_CACHE_ENTRY *entry = (DN_CACHE_ENTRY *)xmalloc(sizeof(DN_CACHE_ENTRY));
    if (entry == nullptr)
        FATAL_ALLOC(sizeof(DN_CACHE_ENTRY));
    entry->next = nullptr;
    entry->added = time(nullptr);
    entry->name = xstrdup(name);
    entry->dn = xstrdup(dn);
    entry->groups = xstrdup(groups);
    if (entry->name == nullptr || entry->dn == nullptr || entry->groups == nullptr)
        FATAL_ALLOC(strlen(name) + strlen(dn) + strlen(groups) + 3);

    DN_CACHE_ENTRY **link = &table->buckets[dn_cache_key(table->size, name)];
    while (*link != nullptr)
        link = &(*link)->next;
    *link = entry;
    return entry;
}

// Removes only the first matching entry of the bucket. A null name does nothing.
void dn_cache_purge(DN_CACHE_TABLE *table, const char *name)
{
    assert(table != nullptr);
    if (name == nullptr)
        return;
    DN_CACHE_ENTRY **link = &table->buckets[dn_cache_key(table->size, name)];
    for (; *link != nullptr; link = &(*link)->next) {
        if (strcasecmp((*link)->name, name) == 0) {
            DN_CACHE_ENTRY *entry = *link;
            *link = entry->next;
            dn_cache_entry_free(entry);
            return;
        }
    }
}

// The purge and the insert happen under one write hold, so a reader never sees the name missing
// between them. This also keeps one entry per name when names come in only this way.
void dn_cache_update(DN_CACHE_TABLE *table, pthread_rwlock_t *lock, const char *name,
                     const char *dn, const char *groups)
{
    pthread_rwlock_wrlock(lock);
    dn_cache_purge(table, name);
    dn_cache_insert(table, name, dn, groups);
    pthread_rwlock_unlock(lock);
}

void update_dn_cache(const char *name, const char *dn, const char *groups)
{
    assert(global != nullptr && global->dn_cache != nullptr);
    dn_cache_update(global->dn_cache, &global->dn_cache_lock, name, dn, groups);
}

bool dn_cache_entry_unknown(const DN_CACHE_ENTRY *entry)
{
    assert(entry != nullptr && entry->dn != nullptr);
    // An entry whose DN is the LDAP_NOT_FOUND marker records that the server had no such person.
    return strcmp(entry->dn, LDAP_NOT_FOUND) == 0;
}

// Drops every not-found marker under one write hold and returns how many went, so those names are
// searched again.
int dn_cache_forget_unknown(DN_CACHE_TABLE *table, pthread_rwlock_t *lock)
{
    assert(table != nullptr);
    int removed = 0;
    pthread_rwlock_wrlock(lock);
    for (uint32_t i = 0; i < table->size; i++) {
        DN_CACHE_ENTRY **link = &table->buckets[i];
        while (*link != nullptr) {
            DN_CACHE_ENTRY *entry = *link;
            if (!dn_cache_entry_unknown(entry)) {
                link = &entry->next;
                continue;
            }
            *link = entry->next;
            dn_cache_entry_free(entry);
            removed++;
        }
    }
    pthread_rwlock_unlock(lock);
    return removed;
}

// Gives 0 on a cache hit, the not-found marker included. Otherwise it asks the server. dn and
// groups need DN_CACHE_TEXT_SIZE bytes. The read lock is released before re_check_dn_cache, whose
// update_dn_cache takes the write lock itself.
int check_dn_cache(const char *name, char *dn, char *groups)
{
    assert(global != nullptr && global->dn_cache != nullptr);
    pthread_rwlock_rdlock(&global->dn_cache_lock);
    DN_CACHE_ENTRY *entry = dn_cache_search(global->dn_cache, name);
    if (entry != nullptr) {
        ldap_copy(dn, entry->dn, DN_CACHE_TEXT_SIZE - 1);
        ldap_copy(groups, entry->groups, DN_CACHE_TEXT_SIZE - 1);
        pthread_rwlock_unlock(&global->dn_cache_lock);
        return 0;
    }
    pthread_rwlock_unlock(&global->dn_cache_lock);
    if (ldap_section == nullptr)
        return -1;
    return ldap_section->re_check_dn_cache(name, dn, groups);
}

// ---------------------------------------------------------------------------
// Look-ups

std::string ldap_filter_escape(const char *value)
{
    // Only these four characters are escaped. For example, "a*(b)" becomes "a\2a\28b\29".
    std::string out;
    for (const char *p = value; *p != '\0'; p++) {
        switch (*p) {
        case '*': out += "\\2a"; break;
        case '(': out += "\\28"; break;
        case ')': out += "\\29"; break;
        case '\\': out += "\\5c"; break;
        default: out += *p; break;
        }
    }
    return out;
}

// The person filter of one user (value escaped) or, with no value, of every
// person; cut to LDAP_FILTER_MAX characters.
static std::string ldap_filter(const char *attribute, const char *value)
{
    // For example, attribute "uid" and value "jo*" give "(&(objectclass=person)(uid=jo\2a))". A
    // null value gives "(uid=*)", which matches every person that has the attribute. The result is
    // cut to LDAP_FILTER_MAX.
    std::string filter = std::string("(&(objectclass=person)(") + attribute + "=" +
                         (value != nullptr ? ldap_filter_escape(value) : std::string("*")) +
                         "))";
    if (filter.size() > LDAP_FILTER_MAX)
        filter.resize(LDAP_FILTER_MAX);
    return filter;
}

// The text of a value up to its first NUL, at most max characters.
static std::string ldap_value_text(const struct berval *value, size_t max)
{
    // A value holding a NUL is cut there, and every value is cut to max.
    size_t length = strnlen(value->bv_val, value->bv_len);
    return std::string(value->bv_val, length < max ? length : max);
}

// The entry's group values joined with ",", each cut to
// LDAP_GROUP_VALUE_MAX, the whole to DN_CACHE_TEXT_MAX.
static std::string ldap_entry_groups(LDAP *ld, LDAPMessage *entry, const char *groupattr)
{
    std::string groups;
    if (groupattr == nullptr || *groupattr == '\0')
        return groups;
    struct berval **values = ldap_get_values_len(ld, entry, groupattr);
    if (values == nullptr)
        return groups;
    // The join stops once the text reaches DN_CACHE_TEXT_MAX, so the remaining values are not
    // read.
    int count = ldap_count_values_len(values);
    for (int i = 0; i < count; i++) {
        groups += ldap_value_text(values[i], LDAP_GROUP_VALUE_MAX);
        if (i + 1 < count)
            groups += ",";
        if (groups.size() >= DN_CACHE_TEXT_MAX)
            break;
    }
    ldap_value_free_len(values);
    if (groups.size() > DN_CACHE_TEXT_MAX)
        groups.resize(DN_CACHE_TEXT_MAX);
    return groups;
}

static std::string ldap_entry_dn(LDAP *ld, LDAPMessage *entry)
{
    // The DN text from the library is freed with ldap_memfree after it is copied, cut at
    // DN_CACHE_TEXT_MAX. A null DN gives "".
    char *dn = ldap_get_dn(ld, entry);
    if (dn == nullptr)
        return "";
    std::string text(dn, strnlen(dn, DN_CACHE_TEXT_MAX));
    ldap_memfree(dn);
    return text;
}

static int ldap_search(LDAP *ld, const char *basedn, const std::string &filter,
                       LDAPMessage **result)
{
    *result = nullptr;
    // Searches the whole subtree under basedn and asks for every attribute (a null attribute list,
    // attrsonly 0).
    return ldap_search_ext_s(ld, basedn, LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0,
                             nullptr, nullptr, nullptr, 0, result);
}

int LdapSection::re_check_dn_cache(const char *name, char *dn, char *groups)
{
    char basedn[LDAP_TEXT_SIZE], userattr[LDAP_TEXT_SIZE], groupattr[LDAP_TEXT_SIZE];

    if (!is_ldap_enabled())
        return -1;
    LDAP *ld = get_ld(basedn, userattr, groupattr, LDAP_HANDLE_SEARCH);
    if (ld == nullptr)
        return -1;
    // dn holds the not-found marker until an entry is read, so the marker is the answer when the
    // search finds nobody.
    ldap_copy(dn, LDAP_NOT_FOUND, DN_CACHE_TEXT_SIZE);

    std::string filter = ldap_filter(userattr, name);
    LDAPMessage *result = nullptr;
    int code = ldap_search(ld, basedn, filter, &result);
    if (code != LDAP_SUCCESS) {
        putlog(LOG_ERROR, "[LDAP:%d:%s] search [%s]", code, ldap_err2string(code),
               filter.c_str());
        ldap_msgfree(result);
        // A lost handle is unbound. After any other failure the handle is pooled again.
        if (ldap_code_lost(code))
            ldap_unbind_ext_s(ld, nullptr, nullptr);
        else
            ldappool_return(ld, basedn, userattr, groupattr, LDAP_HANDLE_SEARCH);
        return -1;
    }

    int count = ldap_count_entries(ld, result);
    if (count < 0) {
        putlog(LOG_ERROR, "[LDAP:%d:%s] search [%s], unexpected result count [%d]", count,
               ldap_err2string(count), filter.c_str(), count);
    } else if (count == 0) {
        putlog(LOG_ERROR, "[LDAP:%d:%s] search [%s], user %s not found", 0, ldap_err2string(0),
               filter.c_str(), name);
    }
    if (count <= 0) {
        // The answer "no such person" holds until the next refresh; an
        // answer that cannot be counted is not an answer.
        if (count == 0)
            update_dn_cache(name, LDAP_NOT_FOUND, "");
        ldap_msgfree(result);
        // When the count is 0 or negative, the handle is unbound instead of pooled. The return of
        // 0 makes callers take dn (the marker) as the answer.
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return 0;
    }

    // Each entry found replaces the name's cache entry and the outputs, so with several entries
    // the last one wins.
    for (LDAPMessage *entry = ldap_first_entry(ld, result); entry != nullptr;
         entry = ldap_next_entry(ld, entry)) {
        std::string entry_groups = ldap_entry_groups(ld, entry, groupattr);
        std::string entry_dn = ldap_entry_dn(ld, entry);
        update_dn_cache(name, entry_dn.c_str(), entry_groups.c_str());
        ldap_copy(dn, entry_dn.c_str(), DN_CACHE_TEXT_SIZE);
        ldap_copy(groups, entry_groups.c_str(), DN_CACHE_TEXT_SIZE);
    }
    ldappool_return(ld, basedn, userattr, groupattr, LDAP_HANDLE_SEARCH);
    ldap_msgfree(result);
    return 0;
}

// Returns the number of entries in dirlist, LDAP_DN_UNANSWERED when no DN could be had, and -1
// when LDAP is off or the user is empty. Both lists are cleared first in every case.
int set_connection_dn(const char *user, CONNECTION_T *connection)
{
    connection->dn.clear();
    connection->dirlist.clear();
    if (!ldap_enabled() || user == nullptr || *user == '\0')
        return -1;

    char dn[DN_CACHE_TEXT_SIZE] = "";
    char groups[DN_CACHE_TEXT_SIZE] = "";
    if (check_dn_cache(user, dn, groups) != 0) {
        putlog(LOG_SECURITY, "ldap: [IP: %s] DN not found for user %s", connection_ip(connection),
               user);
        return LDAP_DN_UNANSWERED;
    }
    connection->dn.parse(dn, ',');
    // dirlist starts as a copy of the DN's parts and then gets the group names added to it.
    connection->dirlist = connection->dn;
    connection->dirlist.parse(groups, ',');
    return (int)connection->dirlist.size();
}

int getdnfor_authentication(LDAP *ld, void *spare1, void *spare2, const char *userattr,
                            const char *groupattr, const char *basedn)
{
    (void)spare1;
    (void)spare2;
    // Returns 1, with no search, when there is no user attribute.
    if (userattr == nullptr || *userattr == '\0')
        return 1;

    std::string filter = ldap_filter(userattr, nullptr);
    LDAPMessage *result = nullptr;
    int code = ldap_search(ld, basedn, filter, &result);
    if (code != LDAP_SUCCESS) {
        putlog(LOG_ERROR, "[LDAP:%d:%s] search [%s]", code, ldap_err2string(code),
               filter.c_str());
        // Only a lost server stops here. After any other failure, whatever result holds is still
        // read, and 0 is returned.
        if (ldap_code_lost(code)) {
            ldap_msgfree(result);
            return 1;
        }
    }

    int count = result != nullptr ? ldap_count_entries(ld, result) : 0;
    int refreshed = 0;
    for (LDAPMessage *entry = result != nullptr ? ldap_first_entry(ld, result) : nullptr;
         entry != nullptr; entry = ldap_next_entry(ld, entry)) {
        struct berval **values = ldap_get_values_len(ld, entry, userattr);
        int n = values != nullptr ? ldap_count_values_len(values) : 0;
        if (n <= 0) {
            ldap_value_free_len(values);
            continue;
        }
        // The last value of the user attribute becomes the name the entry is cached under.
        std::string name = ldap_value_text(values[n - 1], DN_CACHE_TEXT_MAX);
        ldap_value_free_len(values);
        std::string entry_groups = ldap_entry_groups(ld, entry, groupattr);
        std::string entry_dn = ldap_entry_dn(ld, entry);
        update_dn_cache(name.c_str(), entry_dn.c_str(), entry_groups.c_str());
        refreshed++;
    }
    putlog(LOG_ALWAYS, "ldap: cache: entries returned [%d] refreshed [%d]", count, refreshed);
    ldap_msgfree(result);
    return 0;
}

int LdapSection::ldap_init_routine()
{
    char basedn[LDAP_TEXT_SIZE], userattr[LDAP_TEXT_SIZE], groupattr[LDAP_TEXT_SIZE];

    if (!is_ldap_enabled())
        return -1;
    // When a sync got an answer, the dump replaces the local search. The not-found markers are
    // then dropped in both cases.
    if (ldap_sync() > 0) {
        dn_cache_forget_unknown(global->dn_cache, &global->dn_cache_lock);
        return 1;
    }
    LDAP *ld = get_ld(basedn, userattr, groupattr, LDAP_HANDLE_SEARCH);
    if (ld == nullptr)
        return -1;
    // A return of 1 (no user attribute, or the server lost) unbinds the handle, and the routine
    // gives 0.
    if (getdnfor_authentication(ld, nullptr, nullptr, userattr, groupattr, basedn) == 1) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return 0;
    }
    ldappool_return(ld, basedn, userattr, groupattr, LDAP_HANDLE_SEARCH);
    dn_cache_forget_unknown(global->dn_cache, &global->dn_cache_lock);
    return -1;
}

// ---------------------------------------------------------------------------
// The dump and the sync

// A dump line cannot carry a text holding one of these.
static bool ldap_dump_carries(const char *text)
{
    // Tabs separate the fields of a dump line and newlines end it, so a text holding either cannot
    // be carried.
    return strpbrk(text, "\t\r\n") == nullptr;
}

// Writes one line per known name: "name<TAB>dn", then "<TAB>groups" only when groups is non-empty,
// then a newline. This is the form ldap_dump_apply reads: an empty field would vanish in its
// split. Not-found markers and entries whose texts cannot be carried are left out.
void LdapSection::interface_page_sendldap(Filebuf *out)
{
    assert(global != nullptr && global->dn_cache != nullptr);
    DN_CACHE_TABLE *table = global->dn_cache;
    pthread_rwlock_rdlock(&global->dn_cache_lock);
    for (uint32_t i = 0; i < table->size; i++) {
        for (DN_CACHE_ENTRY *e = table->buckets[i]; e != nullptr; e = e->next) {
            if (dn_cache_entry_unknown(e) || !ldap_dump_carries(e->name) ||
                !ldap_dump_carries(e->dn) || !ldap_dump_carries(e->groups))
                continue;
            out->Add(e->name, strlen(e->name));
            out->Add("\t", 1);
            out->Add(e->dn, strlen(e->dn));
            if (e->groups[0] != '\0') {
                out->Add("\t", 1);
                out->Add(e->groups, strlen(e->groups));
            }
            out->Add("\n", 1);
        }
    }
    pthread_rwlock_unlock(&global->dn_cache_lock);
}

// Splits text at runs of any of separators; empty parts are skipped.
static std::vector<std::string> ldap_split(const char *text, size_t length, char separator)
{
    // Runs of separators are skipped and empty parts dropped. For example, ",a,,b," split at ','
    // gives "a" and "b".
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < length) {
        while (i < length && text[i] == separator)
            i++;
        size_t start = i;
        while (i < length && text[i] != separator)
            i++;
        if (i > start)
            parts.emplace_back(text + start, i - start);
    }
    return parts;
}

int ldap_dump_apply(DN_CACHE_TABLE *table, pthread_rwlock_t *lock, const char *body,
                    size_t length)
{
    int stored = 0;
    if (body == nullptr)
        return 0;
    // The body is read only up to its first NUL.
    length = strnlen(body, length);
    for (const std::string &line : ldap_split(body, length, '\n')) {
        std::vector<std::string> fields = ldap_split(line.data(), line.size(), '\t');
        // Lines with other field counts are skipped. For example, "ann<TAB>cn=ann,dc=ex<TAB>staff"
        // gives three fields, and the commas inside the DN are kept.
        if (fields.size() != 2 && fields.size() != 3)
            continue;
        std::string name = fields[0].substr(0, LDAP_DUMP_USER_MAX);
        std::string dn = fields[1].substr(0, LDAP_DUMP_TEXT_MAX);
        std::string groups = fields.size() == 3 ? fields[2].substr(0, LDAP_DUMP_TEXT_MAX) : "";
        // Each line takes the write lock on its own. The return value counts stored lines,
        // duplicates included.
        dn_cache_update(table, lock, name.c_str(), dn.c_str(), groups.c_str());
        stored++;
    }
    return stored;
}

// Where and how to fetch another proxy's dump.
struct LdapSyncSource {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    bool credentials = false;
};

// True when the sync URL can carry the parts unchanged.
static bool ldap_sync_parts_valid(const LdapSyncSource &source)
{
    // The host may not hold '@', '/' or ':'. The user may not hold ':' or '/', and the password
    // may not hold '@' or '/'. Any of these would move the URL's parts, so for example host "a@b"
    // is refused.
    if (source.host.find_first_of("@/:") != std::string::npos)
        return false;
    if (source.credentials && (source.user.find_first_of(":/") != std::string::npos ||
                               source.password.find_first_of("@/") != std::string::npos))
        return false;
    return true;
}

// The parsed sync URL, or null after the error line when it cannot be
// built so that it reaches exactly the item's host and port.
static URL *ldap_sync_url(const LdapSyncSource &source)
{
    URL *url = nullptr;
    if (ldap_sync_parts_valid(source)) {
        std::string text = "http://";
        if (source.credentials) {
            std::string credentials = source.user + ":" + source.password + "@";
            text += credentials.substr(0, LDAP_SYNC_CREDENTIALS_MAX);
            explicit_bzero(credentials.data(), credentials.size());
        }
        text += source.host + ":" + std::to_string(source.port) + "/" INTERFACE_HOSTNAME
                "/ldapcache";
        if (text.size() > LDAP_SYNC_URL_MAX)
            text.resize(LDAP_SYNC_URL_MAX);
        url = url_parse(text.c_str());
        explicit_bzero(text.data(), text.size());
    }
    // The parsed URL must name the same host (without regard to case) and port, and the same
    // credentials when they were given. A cut or an unexpected parse therefore yields null instead
    // of another target.
    bool exact = url != nullptr && url->host != nullptr && url->port == source.port &&
                 strcasecmp(url->host, source.host.c_str()) == 0 &&
                 (!source.credentials ||
                  (url->user != nullptr && url->password != nullptr &&
                   source.user == url->user && source.password == url->password));
    if (!exact) {
        url_free(url);
        putlog(LOG_ERROR, "Ldap: invalid sync URL for %s:%d", source.host.c_str(), source.port);
        return nullptr;
    }
    return url;
}

// Returns 1 on any 200 answer, applied or not, and -1 when no item qualifies, the URL cannot be
// built or the fetch fails.
int LdapSection::ldap_sync()
{
    putlog(LOG_ALWAYS, "debug: ldap: checking if we must sync with proxy server");

    LdapSyncSource source;
    bool chosen = false;
    read_lock();
    int number = 0;
    for (const LdapAuth &item : items) {
        number++;
        if (!item.enabled)
            continue;
        // Method 0 items are never used as sync sources.
        if (item.ldapmethod == 0) {
            putlog(LOG_ALWAYS, "debug: ldap: entry:%d ldapmethod:%d ", number, item.ldapmethod);
            continue;
        }
        if (item.server.empty() || item.port <= 0)
            continue;
        // The proxy host test applies only when this proxy and the item both have one, unlike
        // get_ld, which skips a named item when this proxy's name differs.
        if (proxyhost[0] != '\0' && !item.proxyhost.empty() &&
            item.proxyhost.substr(0, LDAP_PROXYHOST_MAX) != proxyhost)
            continue;
        if (!item.binddn.empty()) {
            if (item.password.empty()) {
                putlog(LOG_ERROR, "ldap: ldap user name is specified, but no password specified");
                continue;
            }
            char password[LDAP_TEXT_SIZE];
            if (password_extract(item.password, password) != 0)
                continue;
            // The sync user is the bind DN up to its first '@', so "ann@ex" gives "ann".
            source.user = item.binddn.substr(0, item.binddn.find('@'));
            source.password = password;
            source.credentials = true;
            explicit_bzero(password, sizeof(password));
        }
        source.host = item.server.substr(0, LDAP_SYNC_HOST_MAX);
        source.port = item.port;
        chosen = true;
        break;
    }
    unlock();
    if (!chosen)
        return -1;

    URL *url = ldap_sync_url(source);
    if (url == nullptr)
        return -1;
    putlog(LOG_ALWAYS, "debug: ldap: syncing with proxy server");
    HTTPRESPONSE *response = http_fetch(url, nullptr);
    url_free(url);
    const char *host = source.host.c_str();
    if (response == nullptr || response->header == nullptr) {
        putlog(LOG_ERROR, "Ldap: No Response from %s:%d", host, source.port);
        httpresponse_free(response);
        return -1;
    }
    // A non-200 answer leaves the refresh time unchanged, so the timer tries again on its next due
    // check.
    if (response->header->status != 200) {
        putlog(LOG_ERROR, "Ldap: %s:%d responded with %d", host, source.port,
               response->header->status);
        httpresponse_free(response);
        return -1;
    }

    bool apply = true;
    const char *modified = response->header->last_modified;
    struct tm tm = {};
    // Last-Modified is parsed as "%a, %d %b %Y %T GMT". mktime reads the fields as local time,
    // with tm_isdst -1 letting it decide daylight saving.
    const char *end = modified != nullptr ? strptime(modified, "%a, %d %b %Y %T GMT", &tm)
                                          : nullptr;
    if (end != nullptr) {
        tm.tm_isdst = -1;
        time_t stamp = mktime(&tm);
        pthread_mutex_lock(&documentlock);
        time_t refreshed = dn_refresh_time;
        pthread_mutex_unlock(&documentlock);
        // A dump stamped at or after the last refresh is not applied. A missing or unparsable
        // stamp lets the dump be applied.
        if (stamp >= refreshed) {
            putlog(LOG_DEBUG, "Ldap: already syncronized with %s:%d at %d", host, source.port,
                   (int)refreshed);
            apply = false;
        }
    } else {
        putlog(LOG_ERROR, "Ldap: Cannot estimate last configuration update of %s", host);
    }
    if (apply && response->body != nullptr && response->body->size > 0)
        ldap_dump_apply(global->dn_cache, &global->dn_cache_lock, response->body->data,
                        (size_t)response->body->size);

    // The refresh time moves to now on every 200 answer, whether or not the dump was applied.
    time_t now = ldap_clock(nullptr);
    pthread_mutex_lock(&documentlock);
    dn_refresh_time = now;
    pthread_mutex_unlock(&documentlock);
    httpresponse_free(response);
    return 1;
}

// ---------------------------------------------------------------------------
// Pages

static const char *ldap_row_class(int row)
{
    // Row 0 is "listeven", and rows alternate from there.
    return row % 2 == 0 ? "listeven" : "listodd";
}

static const char LDAP_PAGE_HEAD_ROW[] =
    "<tr class=\"listhead\"><td width=\"25%\">User Name</td><td>LDAP Profiles</td></tr>\n";

// Appends text escaped for the page (mode 1).
static std::string ldap_html(const char *text)
{
    // A null result from string_to_html gives "", and the buffer it returns is freed.
    char *html = string_to_html(text, 1);
    std::string out = html != nullptr ? html : "";
    free(html);
    return out;
}

// Lists every known cached name, skipping not-found markers, with the DN and groups in the second
// cell.
static void ldap_page_listing(Filebuf *page)
{
    page->Addf("<table class=\"bigdialog\">\n");
    page->Addf("<tr><td align=\"center\">\n");
    page->Addf("<tr><td><table class=\"list\">\n");
    page->Addf("%s", LDAP_PAGE_HEAD_ROW);
    DN_CACHE_TABLE *table = global->dn_cache;
    int row = 0;
    for (uint32_t i = 0; i < table->size; i++) {
        // The read lock is held for one bucket at a time, so the listing is not a single snapshot:
        // entries may change between buckets.
        pthread_rwlock_rdlock(&global->dn_cache_lock);
        for (DN_CACHE_ENTRY *e = table->buckets[i]; e != nullptr; e = e->next) {
            if (dn_cache_entry_unknown(e))
                continue;
            std::string name = ldap_html(e->name), dn = ldap_html(e->dn);
            std::string line = std::string("<tr class=\"") + ldap_row_class(row++) +
                               "\"><td width=\"25%\">" + name + "</td><td>" + dn;
            if (e->groups[0] != '\0')
                line += "," + ldap_html(e->groups);
            line += "</td</tr>\n";
            page->Add(line.data(), line.size());
        }
        pthread_rwlock_unlock(&global->dn_cache_lock);
    }
    page->Addf("</td></tr></table>\n");
    page->Addf("<tr><td><br></td></tr>\n");
}

static void ldap_page_lookups(Filebuf *page, const std::string &upn)
{
    page->Addf("<table class=\"bigdialog\">\n");
    page->Addf("<tr><td align=\"center\">\n");
    page->Addf("</table></td></tr>\n");
    page->Addf("<tr><td><table class=\"list\">\n");
    page->Addf("%s", LDAP_PAGE_HEAD_ROW);
    int row = 0;
    // upn is split at commas and empty names are skipped. A name not cached is searched on the
    // server by check_dn_cache, and the answer, including a not-found marker, is cached.
    for (const std::string &name : ldap_split(upn.data(), upn.size(), ',')) {
        char dn[DN_CACHE_TEXT_SIZE] = "";
        char groups[DN_CACHE_TEXT_SIZE] = "";
        int result = check_dn_cache(name.c_str(), dn, groups);
        std::string line = std::string("<tr class=\"") + ldap_row_class(row++) +
                           "\"><td width=\"25%\">" + ldap_html(name.c_str()) + "</td><td>";
        // -1 comes only when no handle could be had or the search failed. A server's "no such
        // person" returns 0 with the marker as the DN, which is shown as text.
        if (result == -1)
            line += "User not found!";
        else if (groups[0] != '\0')
            line += ldap_html(dn) + "," + ldap_html(groups);
        else
            line += ldap_html(dn);
        line += "</td></tr>\n";
        page->Add(line.data(), line.size());
    }
    page->Addf("</table></td></tr>\n");
}

void interface_page_ldap(Filebuf *page, CGIMap &args, CONNECTION_T *connection)
{
    (void)connection;
    // Looking up "upn" records the name in args when it was missing.
    const std::string upn = args["upn"];
    page->Addf("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%%\">"
               "<tr><td align=\"center\">\n");
    if (upn.empty()) {
        page->Addf("<table class=\"bigdialog\">\n");
        page->Addf("<tr class=\"dialoghead\"><td colspan=\"2\">Ldap</td></tr>\n");
        page->Addf("<form action=\"ldap\" method=\"POST\">\n");
        page->Addf("<tr><td>Enter the User Principal Name to identify DN</td><td><input "
                   "type=\"text\" name=\"upn\" value=\"\" size=\"125\"></td></tr>\n");
        page->Addf("<input type=\"hidden\" name=\"show\" value=\"yes\"\n");
        page->Addf("<tr><td><br></td></tr> <tr class=\"dialogfoot\"><td colspan=\"2\" "
                   "align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n");
        page->Addf("</form></table>\n");
        page->Addf("</td></tr></table>\n");
        // The cache listing follows the form only when the form's hidden "show" field came back as
        // "yes".
        if (args["show"] != "yes")
            return;
        ldap_page_listing(page);
    } else {
        ldap_page_lookups(page, upn);
    }
    page->Addf("</td></tr></table></td></tr></table>\n");
}

static void ldap_page_password_form(Filebuf *page, const char *key)
{
    // This proxy's key is escaped before it goes into the field's value.
    std::string html = ldap_html(key);
    page->Addf("<form action=\"password\" method=\"POST\">\n");
    page->Addf("<tr> <td colspan=\"2\" class=\"entryfieldodd\"><b>Key</b><br>The key of this "
               "proxy is filled in. Change it only to encrypt a password for another proxy, "
               "with that proxy's key.</td> </tr>");
    page->Addf("<tr><td>Key: </td><td><input type=\"text\" name=\"active\" value=\"%s\" "
               "size=\"80\"></td></tr>\n", html.c_str());
    page->Addf("<tr> <td colspan=\"2\" class=\"entryfieldodd\"><b>Password</b><br>Please use "
               "only <B>Alpahnumeric Characters</B></td> </tr>");
    page->Addf("<tr><td>Password To Encrypt: </td><td><input type=\"password\" name=\"scode\" "
               "value=\"\" size=\"80\">\n");
    page->Addf("<tr> <td colspan=\"2\" class=\"entryfieldodd\"><b>Please be sure that you are "
               "entering here the same password, that you have entered above.</b></td> </tr>");
    page->Addf("<tr><td>Re-enter the Password: </td><td><input type=\"password\" "
               "name=\"scode1\" value=\"\" size=\"80\">\n");
    page->Addf("<tr><td><br></td></tr> <tr class=\"dialogfoot\"><td colspan=\"2\" "
               "align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n");
    page->Addf("</form></table>\n");
    page->Addf("</td></tr></table>\n");
}

void interface_page_password(Filebuf *page, CGIMap &args, CONNECTION_T *connection)
{
    (void)connection;
    page->Addf("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%%\">"
               "<tr><td align=\"center\">\n");
    page->Addf("<table class=\"bigdialog\">\n");
    page->Addf("<tr class=\"dialoghead\"><td colspan=\"2\">Generate Encrypted Password</td>"
               "</tr>\n");
    page->Addf("<tr class=\"entryfieldeven\"><td colspan=\"2\">");
    page->Addf("Sections such as LDAP need passwords to reach other servers. This page "
               "encrypts a password, so that the configuration files do not reveal it; the "
               "proxy decrypts it with its key when it needs it. The key of this proxy is "
               "filled in below. A password meant for another proxy (several proxies, or a "
               "master and its slaves) must be encrypted with that proxy's key.");
    page->Addf("</td></tr>\n");

    char ourkey[LDAP_KEY_SIZE] = "";
    if (ldap_section != nullptr)
        ldap_section->get_our_key(ourkey);

    // The submitted key is cut to LDAP_PAGE_INPUT_MAX characters.
    std::string key = args["active"].substr(0, LDAP_PAGE_INPUT_MAX);
    std::string scode = args["scode"];
    std::string scode1 = args["scode1"];
    // While any field is empty the form is shown again, prefilled with this proxy's key. The stack
    // copy of the key is wiped on both paths.
    if (key.empty() || scode.empty() || scode1.empty()) {
        ldap_page_password_form(page, ourkey);
        explicit_bzero(ourkey, sizeof(ourkey));
        return;
    }
    explicit_bzero(ourkey, sizeof(ourkey));

    page->Addf("<table class=\"bigdialog\">\n");
    page->Addf("<tr><td align=\"center\">\n");
    // The same character rule as ldap_key_valid: letters, digits and '_' only.
    for (char c : key) {
        if (!isalnum((unsigned char)c) && c != '_') {
            page->Addf("Please use only <font><B>Alphanumeric Characters.</b></font>\n<BR>"
                       "<a href=\"/password\">Click here to try again.</a>\n");
            return;
        }
    }
    if (scode != scode1) {
        page->Addf("The Entered <font><B>\"Password\"</b></font> and the <font><B>\"Confirm "
                   "Password\"</b></font> fields do not match or, are empty.<BR><a "
                   "href=\"/password\">Click here to try again.</a>\n");
        return;
    }
    // The password is cut to LDAP_PAGE_INPUT_MAX and encrypted with the submitted key. The output
    // is the stored form that ldap_password_decrypt reads back with that same key.
    std::string password = scode.substr(0, LDAP_PAGE_INPUT_MAX);
    char *encrypted = blowfish_encrypt(key.c_str(), password.c_str());
    page->Addf("<table class=\"bigdialog\">\n");
    page->Addf("<tr><td align=\"center\">\n");
    page->Addf("<tr class=\"%s\"><td align=\"center\" width=\"25%%\">%s</td></tr>\n", "listeven",
               encrypted != nullptr ? encrypted : "");
    page->Addf("</table></td></tr>\n");
    free(encrypted);
}
