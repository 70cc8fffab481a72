// Access control: the access section, its rules, and the authentication
// callback of the request road.
//
// The section decides for every request which rule applies to the client:
// by the local interface and listening port it came in on, by its address
// (or the request's X-Forwarded-For address) and, when the request carries
// credentials, by the user name and password. The rule grants the request
// its permission and bypass bits, sets the starting profiles, the
// web-interface login and the per-rule statistics set, or demands a login
// (AUTH_REQUIRED). access_auth, registered at stage 7, reads the client's
// credentials, verifies Basic logins (password cache, then PAM or LDAP),
// hands NTLM and Negotiate logins to the outside service, and leaves a
// 401/407 challenge or the "noaccess" page for process_request to send.
//
// AccessSection is made once by system construction as the 1st built-in
// section (so access_auth is the first stage-7 callback) and stored in
// access_section; never freed. Its reader/writer lock guards both options
// and both rule lists: update() runs under the write lock held by the
// configuration framework; check(), setup() and a rule returned by check()
// are used only under the read lock. During a login the read lock is held
// across the search, the verification and setup(); the password cache
// lock, atomlock and the profiles and general sections' read locks are
// taken inside it, one after another.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
struct HEADER;
struct regexp_t;
class Filebuf;
class Item;
class Stats;

// Option positions.
enum {
    ACCESS_OPTION_ORDER = 0,   // non-zero: allow first; 0: deny first
    ACCESS_OPTION_NTLM = 1,    // non-zero: offer Negotiate and NTLM logins
};

// Subsection positions.
enum {
    ACCESS_RULES_ALLOW = 0,
    ACCESS_RULES_DENY = 1,
};

// Authentication types of a rule (field 6).
#define ACCESS_AUTH_LOCAL     0   // the rule's own user and password
#define ACCESS_AUTH_EXTERNAL  1   // PAM or LDAP; the user field is a pattern
#define ACCESS_AUTH_USERNAME  2   // only the user name is compared (any other value too)

// Longest address part of an interface entry ("255.255.255.255").
#define ACCESS_INTERFACE_ADDRESS_MAX 15
// Longest "%s@%s" user name of a connection.
#define ACCESS_USER_MAX              511
// Longest user name or password verified by PAM or LDAP.
#define ACCESS_LOGIN_MAX             510
// Size of the decoded Basic credential text, with its terminating zero.
#define ACCESS_CREDENTIALS_SIZE      8192
// Longest Base64 text decoded: 10920 characters give at most 8190 bytes.
#define ACCESS_BASE64_MAX            10920
// Longest scheme word of a credential line that is recognised.
#define ACCESS_SCHEME_MAX            9
// Longest proxy host name written into a challenge.
#define ACCESS_HOST_MAX              255

// One access rule, built from an item of the allow or deny subsection by
// AccessSection::update() (or the section's default rule), destroyed with
// its list under the write lock. Read under the read lock only.
//
// The rule holds one reference on its statistics set (made with the rule
// from an item; a copy shares it); reference counts change under atomlock,
// and the set is freed with its last reference, which may be a
// connection's.
class Access {
public:
    // The default rule: every permission bit, no test, no login.
    Access();
    explicit Access(const Item &item);
    // Copies the fields, compiles the pattern anew, takes one more
    // reference on the same statistics set.
    Access(const Access &rule);
    Access &operator=(const Access &rule);
    // Frees the pattern and gives up the reference.
    ~Access();

    // 1 when the rule is of type 1, or has both a user and a password.
    int demands_credentials() const;
    // 1 when the rule tests the user name of a login: type 1, or a user
    // of its own. A search with credentials tests a rule without one on
    // interfaces and sources alone, and the name it was given stays
    // unrecorded.
    int verifies_user() const;

    int enabled = 1;
    std::string comment;
    int log = 0;                     // 1: log each profile that setup() adds
    StringList groups;               // type 1: tested against the connection's dirlist
    StringList interfaces;           // "address:port" entries; empty: any
    IpRangeList sources;             // empty: any address
    int authtype = ACCESS_AUTH_LOCAL;
    std::string user;                // type 1: pattern; else the exact name
    std::string password;            // type 0: the exact password, empty: any
    uint32_t permissions = 0xFFFFFFFFu; // PERMIT_* bits
    uint32_t bypass = 0;             // BYPASS_* bits
    std::string webuser;
    std::string webpassword;
    StringList profiles;             // field 13 cut at ",", empty items kept
    regexp_t *user_regex = nullptr;  // owned; null: no user test
    Stats *stats = nullptr;          // one reference held (atomlock)

private:
    void compile();
    void release();
};

typedef std::list<Access> AccessList;

class AccessSection : public Section {
public:
    // "access" with a reader/writer lock, empty lists and the default
    // rule; registers access_auth at stage 7.
    AccessSection();
    // Releases both lists, the default rule, then the base.
    ~AccessSection() override;

    // Rebuilds both lists from subsections 0 and 1, disabled items
    // included; new rules get new, empty statistics sets. The caller holds
    // the write lock.
    void update() override;

    // 1 when the NTLM switch is on; takes the read lock.
    int is_ntlm_enabled();

    // The rule that applies to the connection, or null (refused). user and
    // password are both null (search without credentials) or both given.
    // The caller holds the read lock; the rule is valid while it does.
    const Access *check(CONNECTION_T *connection, const char *user, const char *password);
    // Applies the rule to the connection: AUTH_REQUIRED or the anonymous
    // user name, profiles, permission bits, bypass bits (replacing the
    // previous rule's), web login, statistics set. The caller holds the
    // read lock.
    void setup(CONNECTION_T *connection, const Access *rule);

    // Admission without credentials: 1 admitted; 0 refused, with its
    // security line and both log records written. Takes the read lock.
    int check_and_setup(CONNECTION_T *connection);
    // Admission with credentials: 1 when the login succeeded and its rule
    // was applied; else 0 (AUTH_REQUIRED tells whether to challenge).
    // Takes the read lock; set_connection_dn runs before it.
    int check_and_setup(CONNECTION_T *connection, const char *user, const char *password);

    AccessList allow_list;   // guarded by the section lock
    AccessList deny_list;
    Access default_rule;     // never changed
    int &order;              // option 0
    int &ntlm;               // option 1

private:
    int login_verify(CONNECTION_T *connection, const char *user, const char *password,
                     int entries);
    const Access *list_match(const AccessList &list, CONNECTION_T *connection,
                             const char *user, const char *password);
};

extern AccessSection *access_section;

// Replaces the connection's user name with "name@address" (the request's
// X-Forwarded-For value, else the client address), cut at ACCESS_USER_MAX
// characters.
void access_user_set(CONNECTION_T *connection, const char *name);

// The NTLM switch through access_section: 0 while the section is absent.
int access_ntlm_enabled(void);

// Stage-7 callback: 0 when the request goes on, 1 when a response (a
// challenge or the "noaccess" page) was left in the connection for
// process_request to send. A challenge empties buffer, so it goes out
// without the client's body.
int access_auth(CONNECTION_T *connection, Filebuf *buffer);

// The refusal page: the "noaccess" template becomes the connection's
// response (status 200, or the template's) and the contents of its body
// buffer. Writes no record: check_and_setup(connection) has.
void access_block(CONNECTION_T *connection);

// The login challenge: 401 with WWW-Authenticate lines for an origin-form
// request, else 407 with Proxy-Authenticate lines; "Negotiate" and "NTLM"
// when ntlm is set, then the Basic realm of host; Content-Length 0.
HEADER *auth_header(bool origin_form, bool ntlm, const char *host);

// What one credential line gave (access_credentials_read).
enum {
    ACCESS_LINE_INVALID = 0,   // no blank in the value
    ACCESS_LINE_UNUSABLE = 1,  // Basic, but no usable user and password
    ACCESS_LINE_BASIC = 2,     // user and password are set
    ACCESS_LINE_OTHER = 3,     // the recorded scheme is not Basic
};

// A credential line read: the scheme recorded after it, and for Basic the
// decoded text split into user and password (both pointing into text).
struct access_credentials_t {
    int scheme;                           // AUTH_SCHEME_*
    char text[ACCESS_CREDENTIALS_SIZE];   // decoded, zero-ended
    const char *user;                     // null unless ACCESS_LINE_BASIC
    const char *password;
};

// Reads the value of an Authorization or Proxy-Authorization line, given
// the scheme the connection recorded so far. The scheme word (before the
// first blank, at most ACCESS_SCHEME_MAX characters) records Basic or NTLM
// by prefix and Negotiate exactly; any other word keeps the scheme. With
// Basic recorded, the rest is decoded as Base64 (at most ACCESS_BASE64_MAX
// characters; decoding keeps what came before a bad group) and split at
// the first ":". A user name holding a control byte is unusable. No lock,
// no logging, no allocation.
int access_credentials_read(const char *value, int scheme, access_credentials_t *credentials);

// Test seam: the verifications a login calls. access_calls holds the
// system's; tests and benchmarks swap members and put
// access_calls_default back. Not a run-time feature.
struct access_calls_t {
    int (*pam)(const char *user, const char *password);
    int (*cache_check)(const char *user, const char *password);
    void (*cache_update)(const char *user, const char *password, int result);
};
extern access_calls_t access_calls;
extern const access_calls_t access_calls_default;
