// The authentication stage: credentials, Basic logins, the NTLM hand-over
// and the login challenge (see access.h).
#include "access.h"

#include <cstring>

#include "base64.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "globals.h"
#include "header.h"
#include "httpauth.h"
#include "ldap_profile.h"
#include "log.h"
#include "mem.h"
#include "pam.h"
#include "password_cache.h"
#include "profiles.h"
#include "request.h"
#include "stats.h"

const access_calls_t access_calls_default = {
    .pam = auth_pam,
    .cache_check = static_cast<int (*)(const char *, const char *)>(check_password_cache),
    .cache_update = update_password_cache,
};
access_calls_t access_calls = access_calls_default;

// ---------------------------------------------------------------------------
// Credential lines

// The scheme word of a credential line records a scheme, or keeps the one
// recorded before.
static int access_scheme_word(const char *word, size_t length, int scheme)
{
    if (length > ACCESS_SCHEME_MAX)
        return scheme;
    if (length >= 5 && strncmp(word, "Basic", 5) == 0)
        return AUTH_SCHEME_BASIC;
    if (length >= 4 && strncmp(word, "NTLM", 4) == 0)
        return AUTH_SCHEME_NTLM;
    if (length == 9 && strncmp(word, "Negotiate", 9) == 0)
        return AUTH_SCHEME_NEGOTIATE;
    return scheme;
}

// 1 when the text holds a byte below 0x20 or 0x7F: such a name would write
// lines of its own into the native log.
static int access_has_control(const char *text)
{
    for (const unsigned char *p = (const unsigned char *) text; *p != '\0'; p++) {
        if (*p < 0x20 || *p == 0x7F)
            return 1;
    }
    return 0;
}

int access_credentials_read(const char *value, int scheme, access_credentials_t *credentials)
{
    credentials->scheme = scheme;
    credentials->text[0] = '\0';
    credentials->user = nullptr;
    credentials->password = nullptr;

    const char *blank = strchr(value, ' ');
    if (blank == nullptr)
        return ACCESS_LINE_INVALID;
    credentials->scheme = access_scheme_word(value, blank - value, scheme);
    if (credentials->scheme != AUTH_SCHEME_BASIC)
        return ACCESS_LINE_OTHER;

    // A longer text could decode past the buffer.
    const char *base64 = blank + 1;
    if (strlen(base64) > ACCESS_BASE64_MAX)
        return ACCESS_LINE_UNUSABLE;
    // The zeroed buffer ends the text where decoding stopped: a bad group
    // keeps the complete groups before it.
    memset(credentials->text, 0, sizeof(credentials->text));
    from64tobits(credentials->text, base64);

    char *colon = strchr(credentials->text, ':');
    if (colon == nullptr)
        return ACCESS_LINE_UNUSABLE;
    *colon = '\0';
    if (access_has_control(credentials->text))
        return ACCESS_LINE_UNUSABLE;
    credentials->user = credentials->text;
    credentials->password = colon + 1;
    return ACCESS_LINE_BASIC;
}

// The proxy's own host name, cut at ACCESS_HOST_MAX characters.
static void access_host_get(char *host, size_t size)
{
    snprintf(host, size, "%s", proxy_hostname().c_str());
}

// The credential line of the request, or null. An origin-form request
// takes its Authorization line only when it is meant for the proxy: its
// Host line and its host absent or the proxy's name, in any case.
static const char *access_credential_line(const CONNECTION_T *connection, bool origin_form,
                                          const char *host)
{
    const HEADER *request = connection->request;

    if (request == nullptr)
        return nullptr;
    if (!origin_form)
        return request->proxy_authorization;
    if (request->host_header != nullptr && strcasecmp(request->host_header, host) != 0)
        return nullptr;
    if (request->host != nullptr && strcasecmp(request->host, host) != 0)
        return nullptr;
    return request->authorization;
}

// ---------------------------------------------------------------------------
// Logins

// 1 when the outside service authenticated the connection and named its
// user; a login it accepted without a name counts as none.
static int access_service_authenticated(const CONNECTION_T *connection)
{
    return connection->authservice_state == 2 && connection->authservice_user != nullptr;
}

// Verifies the password of a login that a type-1 rule accepted: 1 when it
// is good; else 0 with AUTH_REQUIRED set and the refusal logged. entries is
// what set_connection_dn answered. The caller holds the read lock.
int AccessSection::login_verify(CONNECTION_T *connection, const char *user,
                                const char *password, int entries)
{
    const char *ip = connection_ip(connection);

    size_t user_length = strlen(user), password_length = strlen(password);
    if (user_length == 0 || password_length == 0 || user_length > ACCESS_LOGIN_MAX ||
        password_length > ACCESS_LOGIN_MAX) {
        connection->authflags |= AUTH_REQUIRED;
        putlog(LOG_WARNING, "security: [IP:%s] authentication failed either username or "
               "password is more than 510 characters", ip);
        return 0;
    }
    // The service verified exactly this name; any other name is verified.
    if (access_service_authenticated(connection) &&
        strcmp(user, connection->authservice_user) == 0)
        return 1;

    if (!authflag) {
        int cached = access_calls.cache_check(user, password);
        if (cached == 1)
            return 1;
        if (cached == 2) {
            putlog(LOG_WARNING, "security: [IP:%s] password cache: authentication failed for %s",
                   ip, user);
            connection->authflags |= AUTH_REQUIRED;
            return 0;
        }
    }

    if (entries < 2) {
        int code = access_calls.pam(user, password);
        if (code != 0) {
            // PAM's refusal of a user the directory could not be asked
            // about may be wrong once the directory answers again.
            display_pam_msg(code, user, password, entries != LDAP_DN_UNANSWERED);
            connection->authflags |= AUTH_REQUIRED;
            return 0;
        }
        putlog(LOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", ip, user);
    } else {
        int code = auth_ldap(user, password, connection);
        if (code != 0) {
            // Only a refusal by the directory is remembered.
            if (code == -1)
                access_calls.cache_update(user, password, 2);
            connection->authflags |= AUTH_REQUIRED;
            return 0;
        }
        putlog(LOG_SECURITY, "[IP:%s] LDAP: authentication succeeded for %s", ip, user);
    }
    access_calls.cache_update(user, password, 1);
    return 1;
}

int AccessSection::check_and_setup(CONNECTION_T *connection, const char *user,
                                   const char *password)
{
    const char *ip = connection_ip(connection);
    int entries = set_connection_dn(user, connection);
    int success = 0;
    bool verified = false;   // a rule tested the name and it passed

    read_lock();
    const Access *rule = check(connection, user, password);
    if (rule != nullptr && rule->authtype == ACCESS_AUTH_EXTERNAL) {
        success = login_verify(connection, user, password, entries);
        verified = success != 0;
    } else if (rule != nullptr && rule->verifies_user()) {
        putlog(LOG_DEBUG, "security: [IP:%s] authentication succeeded for %s", ip, user);
        success = 1;
        verified = true;
    } else if (rule != nullptr) {
        // A rule without a user admits the client as it would without
        // credentials; nobody checked the name.
        success = 1;
    } else if (connection->request != nullptr &&
               connection->request->proxy_authorization != nullptr) {
        // No rule takes these credentials: the rule for the client applies
        // (and asks for a login again when it demands one).
        rule = check(connection, nullptr, nullptr);
        if (rule != nullptr)
            setup(connection, rule);
    } else {
        connection->authflags |= AUTH_REQUIRED;
        putlog(LOG_WARNING, "security: [IP:%s] authentication failed for %s@%s", ip, user, ip);
    }

    if (success) {
        setup(connection, rule);
        bypass_check(connection);
        profiles_update(connection);
        connection->authflags &= ~AUTH_REQUIRED;
    }
    unlock();

    // Only a verified name is recorded: otherwise the name stays the one
    // setup() gave.
    if (verified)
        access_user_set(connection, user);
    return success;
}

// ---------------------------------------------------------------------------
// The stage

HEADER *auth_header(bool origin_form, bool ntlm, const char *host)
{
    const char *name = origin_form ? "WWW-Authenticate" : "Proxy-Authenticate";
    char realm[ACCESS_CREDENTIALS_SIZE];
    HEADER *header = header_new();

    header->type = HEADER_RESPONSE;
    header->status = origin_form ? 401 : 407;
    header->flags |= HEADER_LENGTH;
    header->content_length = 0;
    if (ntlm) {
        header->lines.push_back(HTTP_HEADER{1, name, "Negotiate"});
        header->lines.push_back(HTTP_HEADER{1, name, "NTLM"});
    }
    snprintf(realm, sizeof(realm), "Basic realm=\"%s\"", host);
    header->lines.push_back(HTTP_HEADER{1, name, realm});
    return header;
}

// Leaves the challenge as the connection's response, without the client's
// body.
static int access_challenge(CONNECTION_T *connection, bool origin_form, int ntlm,
                            const char *host, Filebuf *buffer)
{
    http_header_free(connection->response);
    connection->response = auth_header(origin_form, ntlm != 0, host);
    if (buffer != nullptr)
        buffer->Swap(nullptr);
    return 1;
}

// A request without credentials: the rule for the client, then a challenge
// when it demands a login that the outside service has not given.
static int access_auth_anonymous(CONNECTION_T *connection, AccessSection *access,
                                 bool origin_form, int ntlm, const char *host, Filebuf *buffer)
{
    if (!access->check_and_setup(connection)) {
        access_block(connection);
        return 1;
    }
    statincr_ipaddresses(connection);
    if ((connection->authflags & AUTH_REQUIRED) == 0)
        return 0;
    if (ntlm && access_service_authenticated(connection)) {
        const char *name = connection->authservice_user;
        access->check_and_setup(connection, name, name);
        if ((connection->authflags & AUTH_REQUIRED) == 0)
            return 0;
        putlog(LOG_SECURITY, "warn: [IP:%s] access restrictions: blocked user[%s]",
               connection_ip(connection), name);
    }
    return access_challenge(connection, origin_form, ntlm, host, buffer);
}

// An NTLM or Negotiate line: the exchange with the outside service, then
// the rule for the name it returned, else the rule for the client. 1 when
// the service's user was admitted (no challenge), else 0.
static int access_auth_service(CONNECTION_T *connection, AccessSection *access)
{
    if (!access_service_authenticated(connection))
        ntlm_communicate(connection, nullptr);
    if (access_service_authenticated(connection)) {
        const char *name = connection->authservice_user;
        access->check_and_setup(connection, name, name);
        if ((connection->authflags & AUTH_REQUIRED) == 0)
            return 1;
        putlog(LOG_SECURITY, "warn: [IP:%s] NTLM user [%s] denied by access restrictions",
               connection_ip(connection), name);
    }
    // A refusal here is not answered with the page: the request goes on
    // without permission bits.
    access->check_and_setup(connection);
    return 0;
}

int access_auth(CONNECTION_T *connection, Filebuf *buffer)
{
    AccessSection *access = access_section;
    char host[ACCESS_HOST_MAX + 1];

    if (access == nullptr || connection == nullptr)
        return 0;
    // The previous request's rule and user do not speak for this one (a
    // parent proxy sends many users over one connection): until a rule
    // admits it, the request bypasses nothing and has no user.
    connection->bypass = 0;
    free(connection->user);
    connection->user = nullptr;
    bool origin_form =
        connection->request != nullptr && connection->request->type == HEADER_DIRECT_REQUEST;
    int ntlm = access->is_ntlm_enabled();
    access_host_get(host, sizeof(host));

    const char *line = access_credential_line(connection, origin_form, host);
    if (line == nullptr)
        return access_auth_anonymous(connection, access, origin_form, ntlm, host, buffer);

    ntlm = access->is_ntlm_enabled();
    access_credentials_t credentials;
    int kind = access_credentials_read(line, connection->auth_scheme, &credentials);
    connection->auth_scheme = credentials.scheme;
    if (kind == ACCESS_LINE_INVALID) {
        putlog(LOG_ERROR, "security: [IP:%s] invalid authorization header",
               connection_ip(connection));
    } else if (kind == ACCESS_LINE_BASIC) {
        access->check_and_setup(connection, credentials.user, credentials.password);
    } else if (kind == ACCESS_LINE_OTHER && ntlm) {
        if (access_auth_service(connection, access))
            return 0;
    }

    if ((connection->authflags & AUTH_REQUIRED) == 0)
        return 0;
    return access_challenge(connection, origin_form, ntlm, host, buffer);
}
