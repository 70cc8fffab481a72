// The access section: its rules, the rule search, the application of a
// rule to a connection, and the admission without credentials (see
// access.h). The login itself is in access_auth.cpp.
#include "access.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "atom.h"
#include "connection.h"
#include "filebuf.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "processors.h"
#include "profiles.h"
#include "ranges.h"
#include "refusal.h"
#include "regexp.h"
#include "stats.h"
#include "templates.h"

AccessSection *access_section = nullptr;

// Item field positions of both subsections.
enum {
    ACCESS_FIELD_ENABLED = 0,
    ACCESS_FIELD_COMMENT = 1,
    ACCESS_FIELD_LOG = 2,
    ACCESS_FIELD_GROUPS = 3,
    ACCESS_FIELD_INTERFACES = 4,
    ACCESS_FIELD_SOURCES = 5,
    ACCESS_FIELD_AUTHTYPE = 6,
    ACCESS_FIELD_USER = 7,
    ACCESS_FIELD_PASSWORD = 8,
    ACCESS_FIELD_PERMISSIONS = 9,
    ACCESS_FIELD_BYPASS = 10,
    ACCESS_FIELD_WEBUSER = 11,
    ACCESS_FIELD_WEBPASSWORD = 12,
    ACCESS_FIELD_PROFILES = 13,
    ACCESS_FIELD_COUNT = 14,
};

// ---------------------------------------------------------------------------
// Rules

Access::Access()
{
    stats = userstats_init();
}

Access::Access(const Item &item)
{
    // The definitions give every rule item these fourteen fields.
    if (item.fields.size() < ACCESS_FIELD_COUNT)
        FATAL_ASSERT();

    enabled = item.fields[ACCESS_FIELD_ENABLED].ivalue;
    comment = item.fields[ACCESS_FIELD_COMMENT].text;
    log = item.fields[ACCESS_FIELD_LOG].ivalue;
    groups = item.fields[ACCESS_FIELD_GROUPS].strlist;
    interfaces = item.fields[ACCESS_FIELD_INTERFACES].strlist;
    sources = item.fields[ACCESS_FIELD_SOURCES].iprange;
    authtype = item.fields[ACCESS_FIELD_AUTHTYPE].ivalue;
    user = item.fields[ACCESS_FIELD_USER].text;
    password = item.fields[ACCESS_FIELD_PASSWORD].text;
    permissions = static_cast<uint32_t>(item.fields[ACCESS_FIELD_PERMISSIONS].ivalue);
    bypass = static_cast<uint32_t>(item.fields[ACCESS_FIELD_BYPASS].ivalue);
    webuser = item.fields[ACCESS_FIELD_WEBUSER].text;
    webpassword = item.fields[ACCESS_FIELD_WEBPASSWORD].text;
    profiles = StringList(item.fields[ACCESS_FIELD_PROFILES].text, ',');
    compile();
    stats = userstats_init();
}

Access::Access(const Access &rule)
    : enabled(rule.enabled), comment(rule.comment), log(rule.log), groups(rule.groups),
      interfaces(rule.interfaces), sources(rule.sources), authtype(rule.authtype),
      user(rule.user), password(rule.password), permissions(rule.permissions),
      bypass(rule.bypass), webuser(rule.webuser), webpassword(rule.webpassword),
      profiles(rule.profiles)
{
    compile();
    pthread_mutex_lock(&atomlock);
    stats = rule.stats;
    if (stats != nullptr)
        stats->New();
    pthread_mutex_unlock(&atomlock);
}

Access &Access::operator=(const Access &rule)
{
    if (this == &rule)
        return *this;
    release();
    enabled = rule.enabled;
    comment = rule.comment;
    log = rule.log;
    groups = rule.groups;
    interfaces = rule.interfaces;
    sources = rule.sources;
    authtype = rule.authtype;
    user = rule.user;
    password = rule.password;
    permissions = rule.permissions;
    bypass = rule.bypass;
    webuser = rule.webuser;
    webpassword = rule.webpassword;
    profiles = rule.profiles;
    compile();
    pthread_mutex_lock(&atomlock);
    stats = rule.stats;
    if (stats != nullptr)
        stats->New();
    pthread_mutex_unlock(&atomlock);
    return *this;
}

Access::~Access()
{
    release();
}

// A pattern that does not compile is logged by reg_compile and stays null:
// the rule then has no user test.
void Access::compile()
{
    user_regex = user.empty() ? nullptr : reg_compile(user.c_str(), REGEXP_ICASE);
}

void Access::release()
{
    if (user_regex != nullptr)
        reg_free(user_regex);
    user_regex = nullptr;

    pthread_mutex_lock(&atomlock);
    if (stats != nullptr && stats->Delete())
        delete stats;
    pthread_mutex_unlock(&atomlock);
    stats = nullptr;
}

int Access::demands_credentials() const
{
    if (authtype == ACCESS_AUTH_EXTERNAL)
        return 1;
    return !user.empty() && !password.empty();
}

int Access::verifies_user() const
{
    return authtype == ACCESS_AUTH_EXTERNAL || !user.empty();
}

// ---------------------------------------------------------------------------
// Matching

// One interface entry against the connection: "*:*" accepts; otherwise the
// port follows the first ":" ("*" or the listening port) and the address
// before it ("*" or the local address text, at most 15 characters).
static int access_interface_accepts(std::string_view entry, const CONNECTION_T *connection)
{
    if (entry == "*:*")
        return 1;
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos)
        return 0;

    std::string_view address = entry.substr(0, colon);
    std::string_view port = entry.substr(colon + 1);
    if (port != "*") {
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos)
            return 0;
        int number = 0;
        for (char c : port)
            number = number * 10 + (c - '0');
        if (number != connection->port)
            return 0;
    }
    if (address == "*")
        return 1;
    if (address.size() > ACCESS_INTERFACE_ADDRESS_MAX || connection->interface == nullptr)
        return 0;
    return address == connection->interface;
}

static int access_interfaces_accept(const StringList &interfaces, const CONNECTION_T *connection)
{
    if (interfaces.empty())
        return 1;
    for (const std::string &entry : interfaces) {
        if (access_interface_accepts(entry, connection))
            return 1;
    }
    return 0;
}

// The addresses of one search, converted on the first rule that has
// sources and logged once when they do not parse.
struct access_sources_t {
    bool converted = false;
    bool forwarded = false;   // the X-Forwarded-For value is one address
    bool client = false;      // the client address parses
    uint32_t forwarded_address = 0;
    uint32_t client_address = 0;
};

static void access_sources_convert(CONNECTION_T *connection, access_sources_t &sources)
{
    const char *forwarded =
        connection->request != nullptr ? connection->request->x_forwarded_for : nullptr;

    sources.converted = true;
    if (forwarded != nullptr) {
        try {
            sources.forwarded_address = address_to_int(forwarded);
            sources.forwarded = true;
        } catch (const ConfigError &) {
            putlog(LOG_ERROR, "malformatted xforwardedfor header: %s", forwarded);
        }
    }
    try {
        sources.client_address = address_to_int(connection_ip(connection));
        sources.client = true;
    } catch (const ConfigError &) {
        putlog(LOG_ERROR, "malformatted connection ip: %s", connection_ip(connection));
    }
}

static int access_sources_accept(const IpRangeList &list, CONNECTION_T *connection,
                                 access_sources_t &sources)
{
    if (list.empty())
        return 1;
    if (!sources.converted)
        access_sources_convert(connection, sources);
    if (sources.forwarded && list.has(sources.forwarded_address))
        return 1;
    return sources.client && list.has(sources.client_address);
}

// The credential test of a rule. Without credentials every rule passes;
// so does a rule that names no user (see Access::verifies_user): made-up
// credentials can neither slip past a deny rule nor be refused by a rule
// that admits the client without a login.
static int access_credentials_accept(const Access &rule, CONNECTION_T *connection,
                                     const char *user, const char *password)
{
    if (user == nullptr)
        return 1;
    if (rule.authtype == ACCESS_AUTH_EXTERNAL) {
        // reg_exec: 0 is a match.
        if (rule.user_regex != nullptr && reg_exec(rule.user_regex, user) != 0)
            return 0;
        // dn is a prefix of dirlist: the groups are tested on dirlist alone,
        // so a negated group refuses whoever holds it.
        return profile_find(connection->dirlist, rule.groups);
    }
    if (!rule.verifies_user())
        return 1;
    if (rule.user != user)
        return 0;
    if (rule.authtype != ACCESS_AUTH_LOCAL)
        return 1;
    return rule.password.empty() || rule.password == password;
}

static int access_rule_matches(const Access &rule, CONNECTION_T *connection, const char *user,
                               const char *password, access_sources_t &sources)
{
    if (rule.enabled == 0)
        return 0;
    if (!access_interfaces_accept(rule.interfaces, connection))
        return 0;
    if (!access_sources_accept(rule.sources, connection, sources))
        return 0;
    return access_credentials_accept(rule, connection, user, password);
}

// ---------------------------------------------------------------------------
// The section

// The value of option k. The definitions give the section both options, so
// a shorter vector is a broken invariant.
static int &access_option(FieldVector &options, size_t k)
{
    if (options.size() <= k)
        FATAL_ASSERT();
    return options[k].ivalue;
}

AccessSection::AccessSection()
    : Section("access", SECTION_RWLOCK),
      order(access_option(options, ACCESS_OPTION_ORDER)),
      ntlm(access_option(options, ACCESS_OPTION_NTLM))
{
    processors.Add(access_auth, PROCESSOR_AUTH);
}

AccessSection::~AccessSection()
{
    allow_list.clear();
    deny_list.clear();
}

void AccessSection::update()
{
    AccessList *lists[] = {&allow_list, &deny_list};

    for (size_t k = 0; k < 2; k++) {
        lists[k]->clear();
        if (k >= subsections.size())
            continue;
        for (const Item &item : subsections[k].items)
            lists[k]->emplace_back(item);
    }
}

int AccessSection::is_ntlm_enabled()
{
    read_lock();
    int on = ntlm != 0;
    unlock();
    return on;
}

int access_ntlm_enabled(void)
{
    return access_section != nullptr ? access_section->is_ntlm_enabled() : 0;
}

// The first rule of the list that matches, or null.
const Access *AccessSection::list_match(const AccessList &list, CONNECTION_T *connection,
                                        const char *user, const char *password)
{
    access_sources_t sources;

    for (const Access &rule : list) {
        if (access_rule_matches(rule, connection, user, password, sources))
            return &rule;
    }
    return nullptr;
}

// Allow first: an allow match grants unless a deny rule matches too. Deny
// first: no deny match gives the default rule (the allow list is not
// read); a deny match is overruled only by an allow match.
const Access *AccessSection::check(CONNECTION_T *connection, const char *user,
                                   const char *password)
{
    if (order != 0) {
        const Access *allowed = list_match(allow_list, connection, user, password);
        if (allowed == nullptr)
            return nullptr;
        return list_match(deny_list, connection, user, password) == nullptr ? allowed : nullptr;
    }
    if (list_match(deny_list, connection, user, password) == nullptr)
        return &default_rule;
    return list_match(allow_list, connection, user, password);
}

// The X-Forwarded-For value of the request, else the client address.
static const char *access_client_name(const CONNECTION_T *connection)
{
    const HEADER *request = connection->request;

    if (request != nullptr && request->x_forwarded_for != nullptr)
        return request->x_forwarded_for;
    return connection_ip(connection);
}

void access_user_set(CONNECTION_T *connection, const char *name)
{
    char text[ACCESS_USER_MAX + 1];

    snprintf(text, sizeof(text), "%s@%s", name, access_client_name(connection));
    free(connection->user);
    connection->user = xstrdup(text);
}

void AccessSection::setup(CONNECTION_T *connection, const Access *rule)
{
    if (rule->demands_credentials())
        connection->authflags |= AUTH_REQUIRED;
    else
        access_user_set(connection, "anonymous");

    connection->profiles.clear();
    for (const std::string &name : rule->profiles) {
        StringList &have = connection->profiles;
        if (std::find(have.begin(), have.end(), name) != have.end())
            continue;
        have.append(name);
        if (rule->log == 1)
            StringList::show_p("Added", name);
    }

    // The rule's bits serve the requests it admits, not the connection's
    // later users: a parent proxy sends many users over one connection.
    connection->bypass = rule->bypass;
    connection->permissions = rule->permissions;
    connection->interface_user = rule->webuser;
    connection->interface_password = rule->webpassword;

    // The set the connection holds already (the same rule as its last
    // request) stays as it is, without atomlock.
    if (connection->userstats == rule->stats)
        return;
    pthread_mutex_lock(&atomlock);
    if (connection->userstats != nullptr && connection->userstats->Delete())
        delete connection->userstats;
    connection->userstats = rule->stats;
    if (rule->stats != nullptr)
        rule->stats->New();
    pthread_mutex_unlock(&atomlock);
}

int AccessSection::check_and_setup(CONNECTION_T *connection)
{
    read_lock();
    const Access *rule = check(connection, nullptr, nullptr);
    if (rule != nullptr) {
        setup(connection, rule);
        unlock();
        return 1;
    }
    unlock();

    putlog(LOG_SECURITY, "[IP:%s] access policy has refused connection on port %d",
           connection_ip(connection), connection->port);
    refusal_send(connection, { .cache_code = CACHE_CODE_DENIED, .filter = "access-section",
                               .reason = "access policy restrictions" });
    return 0;
}

void access_block(CONNECTION_T *connection)
{
    int status = -1;
    Filebuf *page = nullptr;

    putlog(LOG_SECURITY, "[IP:%s] Access Denied by Access Restrictions",
           connection_ip(connection));
    if (template_section != nullptr)
        page = template_section->get(connection, "noaccess", &status);

    // A program template may have left a response of its own.
    http_header_free(connection->response);
    HEADER *header = header_new();
    header->type = HEADER_RESPONSE;
    header->status = status != -1 ? status : 200;
    header->cache_control = xstrdup("no-cache");
    connection->response = header;

    if (connection->body == nullptr)
        connection->body = new Filebuf();
    if (page == nullptr) {
        connection->body->Swap(nullptr);
        return;
    }
    header->content_type =
        xstrdup(page->extra != nullptr ? static_cast<const char *>(page->extra) : "text/html");
    connection->body->Swap(page);
    delete page;
}
