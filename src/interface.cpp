// The web interface: recognition and dispatch, the Referer check and the
// login, the form parser, the frame and menu, the configuration pages, the
// page sender and the diagnostic pages (see interface.h).
#include "interface.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base64.h"
#include "blowfish.h"
#include "cache.h"
#include "cachepage.h"
#include "cmdline.h"
#include "connection.h"
#include "cookies.h"
#include "general.h"
#include "globals.h"
#include "ldap_profile.h"
#include "listen.h"
#include "log.h"
#include "refusal.h"
#include "stats.h"
#include "statuspages.h"
#include "xml.h"
#include "zonetags.h"
#include "filebuf.h"
#include "header.h"
#include "headerio.h"
#include "htmlstream.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "protocol.h"
#include "proto_http.h"
#include "section.h"
#include "templates.h"

static void interface_add(Filebuf *page, const char *text);
static void interface_add_escaped(Filebuf *page, const char *text, int flags);

// Bytes of a long text escaped at a time.
#define INTERFACE_ESCAPE_PIECE 65536
// Bytes of tree rows gathered before they go to the page.
#define INTERFACE_TREE_BATCH (1024 * 1024)

// Characters of the interface's name.
static size_t interface_name_length(void)
{
    return sizeof(INTERFACE_HOSTNAME) - 1;
}

bool interface_request(CONNECTION_T *connection)
{
    HEADER *request = connection->request;

    if (request == nullptr || request->type == HEADER_CONNECT)
        return false;
    if (request->type != HEADER_DIRECT_REQUEST)
        return request->host != nullptr && strcasecmp(request->host, INTERFACE_HOSTNAME) == 0;

    if (request->path != nullptr && request->path[0] != '\0' &&
        strncasecmp(request->path + 1, INTERFACE_HOSTNAME, interface_name_length()) == 0)
        return true;
    if (request->host_header != nullptr && strcasecmp(request->host_header, INTERFACE_HOSTNAME) == 0) {
        request->type = HEADER_PROXY_REQUEST;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Arguments

void cgimap_split(const std::string &text,
                  const std::function<void(std::string_view name, std::string_view value)> &pair)
{
    const char *data = text.data();
    size_t size = text.size();
    size_t name = 0;       // where the pending name begins
    size_t segment = 0;    // where the current segment begins

    while (segment <= size) {
        const char *amp = static_cast<const char *>(memchr(data + segment, '&', size - segment));
        size_t end = amp != nullptr ? static_cast<size_t>(amp - data) : size;
        const char *equal = static_cast<const char *>(memrchr(data + segment, '=', end - segment));

        if (equal != nullptr) {
            size_t split = static_cast<size_t>(equal - data);
            pair(std::string_view(data + name, split - name),
                 std::string_view(data + split + 1, end - split - 1));
            name = end + 1;
        }
        // A segment without "=" stays the front of the next name.
        segment = end + 1;
    }
}

// The URL-decoded text, up to its first NUL.
static std::string cgimap_decode(std::string_view text)
{
    char *decoded = url_decode(text.data(), text.size());
    std::string result;

    if (decoded == nullptr)
        FATAL_ALLOC(text.size() + 1);
    result = decoded;
    free(decoded);
    return result;
}

CGIMap::CGIMap(const std::string &text)
{
    parse(text);
}

CGIMap::CGIMap(const char *text)
{
    parse(text);
}

void CGIMap::parse(const char *text)
{
    if (text != nullptr)
        parse(std::string(text));
}

void CGIMap::parse(const std::string &text)
{
    if (text.empty())
        return;
    putlog(LOG_DEBUG, "cgi arguments: %s", text.c_str());
    cgimap_split(text, [this](std::string_view name, std::string_view value) {
        (*this)[cgimap_decode(name)] = cgimap_decode(value);
    });
}

int xatoi(const std::string &text)
{
    long value;

    if (text.empty())
        return -1;
    errno = 0;
    value = strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// ---------------------------------------------------------------------------
// Referer and login

// 1 when port is the port of an open listener.
static int interface_listening_on(long port)
{
    for (int i = 0; i < LISTEN_MAX; i++)
        if (socklist[i].listening == 1 && socklist[i].port == port)
            return 1;
    return 0;
}

// What may follow the host and port of a Referer: the path, the query,
// the fragment, or nothing.
static int interface_referer_end(char c)
{
    return c == '\0' || c == '/' || c == '?' || c == '#';
}

// 1 when referer begins, in any case, with "http://" and host, and what
// follows is ":" or "/". With any_port unset the host must be followed by
// a port the proxy listens on, or by no port when it listens on the
// default port.
static int interface_referer_from(const char *referer, const std::string &host, bool any_port)
{
    char prefix[INTERFACE_REFERER_PREFIX_MAX];
    const char *rest;
    char *end;
    long port;

    if (host.empty())
        return 0;
    snprintf(prefix, sizeof(prefix), "http://%s", host.c_str());
    if (strncasecmp(referer, prefix, strlen(prefix)) != 0)
        return 0;
    rest = referer + strlen(prefix);
    if (any_port)
        return rest[0] == ':' || rest[0] == '/';
    if (rest[0] != ':')
        return interface_referer_end(rest[0]) && interface_listening_on(INTERFACE_REFERER_PORT_DEFAULT);
    if (!isdigit(static_cast<unsigned char>(rest[1])))
        return 0;
    errno = 0;
    port = strtol(rest + 1, &end, 10);
    if (errno != 0 || port > LISTEN_PORT_MAX || !interface_referer_end(*end))
        return 0;
    return interface_listening_on(port);
}

int interface_check_referer(CONNECTION_T *connection)
{
    const char *referer = connection->request != nullptr ? connection->request->referer : nullptr;

    if (referer == nullptr) {
        putlog(LOG_SECURITY, "web interface request without referer");
        return 0;
    }
    if (interface_referer_from(referer, INTERFACE_HOSTNAME, true) ||
        interface_referer_from(referer, proxy_hostname(), false))
        return 1;
    putlog(LOG_SECURITY, "web interface request from invalid referer (%s)", referer);
    return 0;
}

std::string interface_login_token(const std::string &user, const std::string &password)
{
    char text[INTERFACE_LOGIN_TEXT_MAX];
    char *cipher, *encoded;
    std::string token;

    snprintf(text, sizeof(text), "%s:%s", user.c_str(), password.c_str());
    cipher = blowfish_encrypt(text, text);
    if (cipher == nullptr)
        FATAL_ALLOC(strlen(text));
    encoded = url_encode(cipher, strlen(cipher));
    free(cipher);
    if (encoded == nullptr)
        FATAL_ALLOC(strlen(text));
    token = encoded;
    free(encoded);
    return token;
}

// The value of the first pair named "login", or null. Parts without a
// value (flags, "login=") are not pairs here.
static const std::string *interface_cookie_login(const CookieHeader &cookie)
{
    for (const CookiePair &pair : cookie.pairs)
        if (pair.name == "login" && !pair.flag && !pair.value.empty())
            return &pair.value;
    return nullptr;
}

// A Set-Cookie line in response: cookie with path "/" and an expiry one
// hour from now, in GMT (browsers read the label).
static void interface_set_cookie(HEADER *response, CookieHeader &cookie)
{
    time_t when = time(nullptr) + INTERFACE_LOGIN_LIFETIME;

    memset(&cookie.expires, 0, sizeof(cookie.expires));
    gmtime_r(&when, &cookie.expires);
    cookie.expires_set = 1;
    cookie.path = "/";
    // Out of the pages' scripts' reach, and never sent with a request that
    // another site's page starts.
    response->lines.push_back(HTTP_HEADER{1, "Set-Cookie", cookie.Build() + "; HttpOnly; SameSite=Strict"});
}

// The first line named exactly "Cookie", or null.
static const HTTP_HEADER *interface_cookie_line(CONNECTION_T *connection)
{
    if (connection->request == nullptr)
        return nullptr;
    for (const HTTP_HEADER &line : connection->request->lines)
        if (line.name == "Cookie")
            return &line;
    return nullptr;
}

// Renews the cookie of the first "Cookie" line, with every pair it came
// with, when its first "login" pair is the token: true, with its Set-Cookie
// line in response.
static bool interface_login_cookie(CONNECTION_T *connection, const std::string &token, HEADER *response)
{
    const HTTP_HEADER *line = interface_cookie_line(connection);

    if (line == nullptr)
        return false;
    CookieHeader cookie(line->value);
    const std::string *login = interface_cookie_login(cookie);
    if (login == nullptr || *login != token)
        return false;
    interface_set_cookie(response, cookie);
    return true;
}

// 1 when a and b hold the same bytes; the time taken does not tell where
// they differ.
static int interface_same_text(const std::string &a, const std::string &b)
{
    unsigned char differ = a.size() != b.size();
    size_t size = std::min(a.size(), b.size());

    for (size_t i = 0; i < size; i++)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// 1 when the request's Authorization line holds Basic credentials that are
// user and password.
static int interface_login_basic(CONNECTION_T *connection, const std::string &user,
                                 const std::string &password)
{
    const char *line = connection->request != nullptr ? connection->request->authorization : nullptr;
    char decoded[INTERFACE_LOGIN_TEXT_MAX];
    const char *encoded;
    int size;

    if (line == nullptr || strncasecmp(line, "Basic ", 6) != 0)
        return 0;
    encoded = line + 6;
    while (*encoded == ' ')
        encoded++;
    // Three bytes for every started group of four characters must fit.
    if ((strlen(encoded) + 3) / 4 * 3 > sizeof(decoded))
        return 0;
    size = from64tobits(decoded, encoded);
    if (size < 0)
        return 0;
    return interface_same_text(std::string(decoded, static_cast<size_t>(size)), user + ":" + password);
}

bool interface_login_present(CONNECTION_T *connection)
{
    const std::string &user = connection->interface_user;
    const std::string &password = connection->interface_password;

    if (user.empty() || password.empty())
        return true;
    if (interface_login_basic(connection, user, password))
        return true;
    const HTTP_HEADER *line = interface_cookie_line(connection);
    if (line == nullptr)
        return false;
    CookieHeader cookie(line->value);
    const std::string *login = interface_cookie_login(cookie);
    return login != nullptr && interface_same_text(*login, interface_login_token(user, password));
}

// The login form, posting to the path as received.
static void interface_login_form(CONNECTION_T *connection, Filebuf *page)
{
    const char *path = connection->request != nullptr && connection->request->path != nullptr
                           ? connection->request->path
                           : "/";

    interface_add(page, "<table class=\"bigdialog\"><tr><td><form action=\"");
    interface_add_escaped(page, path, 0);
    interface_add(page, "\" method=\"POST\"><table>\n"
                        "<tr><td class=\"dialoghead\" colspan=\"2\">Web interface login</td></tr>\n"
                        "<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"80\"></td></tr>\n"
                        "<tr><td>Password</td><td><input type=\"password\" name=\"password\" size=\"80\"></td></tr>\n"
                        "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
                        "</table></form></td></tr></table>\n");
}

bool interface_login(CONNECTION_T *connection, CGIMap &arguments, HEADER *response, Filebuf *page)
{
    const std::string &user = connection->interface_user;
    const std::string &password = connection->interface_password;

    if (user.empty() || password.empty())
        return true;

    std::string token = interface_login_token(user, password);
    if (interface_login_cookie(connection, token, response))
        return true;
    if (arguments["username"] == user && arguments["password"] == password) {
        CookieHeader cookie;
        cookie.pairs.push_back(CookiePair{"login", token});
        interface_set_cookie(response, cookie);
        return true;
    }
    interface_login_form(connection, page);
    return false;
}

// ---------------------------------------------------------------------------
// The page table

const interface_page_row pages[] = {
    {"/connections", interface_page_connections},
    {"/dnscache", interface_page_dnscache},
    {"/headers", interface_page_headers},
    {"/config", interface_page_config},
    {"/save", interface_page_save},
    {"/load", interface_page_load},
    {"/log", interface_page_log},
    {"/cache", interface_page_cache},
    {"/pool", interface_page_pool},
    {"/prefetch", interface_page_prefetch},
    {"/stats", interface_page_stats},
    {"/urlbl", interface_page_urlbl},
    {"/ldap", interface_page_ldap},
    {"/password", interface_page_password},
    {"/zonetag", interface_page_zonetag},
    {nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Frame and menu

// The frame up to its content cell.
static void interface_frame_open(CONNECTION_T *connection, Filebuf *page)
{
    char host[INTERFACE_TITLE_HOST_MAX + 1];

    snprintf(host, sizeof(host), "%s", proxy_hostname().c_str());
    interface_add(page, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
                        "<html><head>\n");
    page->Addf("<title>Tallowfen %s web interface for ", TALLOWFEN_VERSION);
    interface_add_escaped(page, host, 0);
    interface_add(page, "</title></head>\n"
                        "<body onmousemove=\"overhere()\"><div id=\"ToolTip\"></div>\n");
    if (template_section != nullptr) {
        template_section->insert(connection, page, "tooltip");
        template_section->insert(connection, page, "interfacehead");
    }
    interface_add(page, "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\">\n"
                        "<tr><td align=\"center\">\n");
}

static void interface_frame_close(Filebuf *page)
{
    interface_add(page, "</td></tr></table></body></html>\n");
}

// The menu rows: link target and label, four to a row.
static const char *const interface_menu[][2] = {
    {"connections", "Active connections"}, {"stats", "Statistics"},
    {"dnscache", "DNS cache"}, {"headers", "Show headers"},
    {"cache", "View cache entries"}, {"pool", "Connection pool"},
    {"prefetch", "Prefetch queue"}, {"urlbl", "URL blacklist"},
    {"config", "Config"}, {"log", "View log entries"},
    {"save", "Save settings"}, {"load", "Load settings"},
    {"ldap", "Show LDAP Groups"}, {"password", "Encrypt Password"},
    {"zonetag", "Test zoneTags"}, {nullptr, nullptr},
};
#define INTERFACE_MENU_COLUMNS 4

// The menu, then a spacer row and the content cell, inside the frame's
// table.
static void interface_menu_add(Filebuf *page)
{
    size_t entries = sizeof(interface_menu) / sizeof(interface_menu[0]);

    interface_add(page, "</td></tr>\n<tr><td>&nbsp;</td></tr>\n"
                        "<tr><td class=\"topmenu\">Top Menu</td></tr>\n"
                        "<tr><td align=\"center\"><table class=\"menu\" width=\"100%\">\n");
    for (size_t i = 0; i < entries; i++) {
        if (i % INTERFACE_MENU_COLUMNS == 0)
            interface_add(page, "<tr>");
        if (interface_menu[i][0] != nullptr)
            page->Addf("<td align=\"center\"><a href=\"%s\">%s</a></td>", interface_menu[i][0],
                       interface_menu[i][1]);
        else
            interface_add(page, "<td>&nbsp;</td>");
        if (i % INTERFACE_MENU_COLUMNS == INTERFACE_MENU_COLUMNS - 1)
            interface_add(page, "</tr>\n");
    }
    interface_add(page, "</table></td></tr>\n<tr><td>&nbsp;</td></tr>\n<tr><td align=\"center\">\n");
}

// ---------------------------------------------------------------------------
// Dispatch

// The path after "/" and the name for a path-form request, else the path.
static std::string interface_working_path(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    std::string path = request->path != nullptr ? request->path : "";

    if (request->type == HEADER_DIRECT_REQUEST)
        return path.size() > interface_name_length() ? path.substr(interface_name_length() + 1) : "";
    return path;
}

// A time as "%a, %d %b %Y %T GMT": local time when local is set (what
// slaves and peers read back), else GMT. false when it cannot be converted.
static bool interface_http_time(time_t when, bool local, char *out, size_t size)
{
    struct tm parts;

    if ((local ? localtime_r(&when, &parts) : gmtime_r(&when, &parts)) == nullptr)
        return false;
    strftime(out, size, "%a, %d %b %Y %T GMT", &parts);
    return true;
}

// Sends header and body as the whole answer and frees the header.
static void interface_answer(CONNECTION_T *connection, HEADER *header, Filebuf *body)
{
    header_send(header, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    http_header_free(header);
    if (body != nullptr)
        http_send_body(connection, body);
}

// A path-form request without "/" after the name: back to the name and "/".
static void interface_redirect(CONNECTION_T *connection, HEADER *header)
{
    header->status = 302;
    header->location = xstrdup(INTERFACE_HOSTNAME "/");
    header->flags |= HEADER_LENGTH;
    header->content_length = 0;
    interface_answer(connection, header, nullptr);
}

// The directory-name cache dump, for peers.
static void interface_send_ldapcache(CONNECTION_T *connection, HEADER *header)
{
    Filebuf dump;
    time_t refreshed = 0;
    char modified[64];

    if (ldap_section != nullptr) {
        ldap_section->interface_page_sendldap(&dump);
        pthread_mutex_lock(&documentlock);
        refreshed = ldap_section->dn_refresh_time;
        pthread_mutex_unlock(&documentlock);
    }
    if (interface_http_time(refreshed, true, modified, sizeof(modified)))
        header->last_modified = xstrdup(modified);
    else
        putlog(LOG_ERROR,
               "[system: [IP: %s] localtime_r 01], in %s, unable to convert time to broken time "
               "representation",
               connection_ip(connection), "interface_handle_request");
    header->content_type = xstrdup("text/xml");
    header->cache_control = xstrdup("no-cache");
    header->flags |= HEADER_LENGTH;
    header->content_length = static_cast<uint32_t>(dump.size);
    connection->keepalive_client = 0;
    interface_answer(connection, header, &dump);
}

// The whole configuration, for slaves. The header goes first; the text is
// made under documentlock and written after it is released, so a client
// that does not read holds no lock. The end of the connection ends it.
static void interface_send_xml(CONNECTION_T *connection, HEADER *header)
{
    char modified[64];
    std::string text;
    Filebuf body;

    connection->keepalive_client = 0;
    if (interface_http_time(config_stamp_publish(), true, modified, sizeof(modified)))
        header->last_modified = xstrdup(modified);
    header->content_type = xstrdup("text/xml");
    header->cache_control = xstrdup("no-cache");
    header_send(header, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    http_header_free(header);

    pthread_mutex_lock(&documentlock);
    config_xml_build();
    text = config_xml_print();
    pthread_mutex_unlock(&documentlock);

    body.Add(text.data(), text.size());
    http_send_body(connection, &body);
}

// The posted form: the buffered body, or a streamed one read now. A body
// that did not arrive whole gives no arguments and ends the connection.
static std::string interface_post_text(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    Filebuf *body = connection->body;
    Filebuf *streamed = nullptr;
    std::string text;

    if (connection->flags & CONN_STREAMED_BODY) {
        if (connection->flags & CONN_BODY_STREAMED)
            return "";
        streamed = http_transfer_filebuf(connection, SIDE_CLIENT);
        connection->flags |= CONN_BODY_STREAMED;
        body = streamed;
        bool short_body = (request->flags & HEADER_LENGTH) && !request->chunked &&
                          static_cast<uint32_t>(streamed->size) < request->content_length;
        if ((connection->flags & CONN_FAILED) || short_body) {
            putlog(LOG_WARNING, "[IP:%s] web interface: form body not received whole, ignored",
                   connection_ip(connection));
            connection->flags &= ~CONN_FAILED;
            connection->keepalive_client = 0;
            delete streamed;
            return "";
        }
    }
    if (body != nullptr && body->size > 0)
        text.assign(body->data, strnlen(body->data, static_cast<size_t>(body->size)));
    delete streamed;
    return text;
}

// Reads the arguments when the Referer allows; question is set to the
// position of the first "?" of a query that was read.
static void interface_arguments(CONNECTION_T *connection, const std::string &working, CGIMap *arguments,
                                size_t *question)
{
    HEADER *request = connection->request;

    *question = std::string::npos;
    if (!interface_check_referer(connection))
        return;
    if (request->method != nullptr && strcasecmp(request->method, "POST") == 0) {
        arguments->parse(interface_post_text(connection));
        return;
    }
    *question = working.find('?');
    if (*question != std::string::npos)
        arguments->parse(working.substr(*question + 1));
}

// A user's own statistics, without login or menu.
static void interface_userstats(CONNECTION_T *connection, Filebuf *page)
{
    if (connection->userstats == nullptr)
        return;
    interface_add(page, "<table class=\"list\">\n");
    connection->userstats->Display(page);
    interface_add(page, "</table>\n");
}

// Runs every page row whose path is match.
static void interface_pages_run(const std::string &match, Filebuf *page, CGIMap &arguments,
                                CONNECTION_T *connection)
{
    for (const interface_page_row *row = pages; row->path != nullptr; row++)
        if (strcasecmp(row->path, match.c_str()) == 0)
            row->function(page, arguments, connection);
}

// An interface page in its frame.
static void interface_send_page(CONNECTION_T *connection, HEADER *header, const std::string &working)
{
    const char *received = connection->request->path != nullptr ? connection->request->path : "";
    char date[64];
    CGIMap arguments;
    size_t question;
    Filebuf content, page;

    if (interface_http_time(time(nullptr), false, date, sizeof(date)))
        header->lines.push_back(HTTP_HEADER{1, "Date", date});
    header->content_type = xstrdup("text/html");

    interface_arguments(connection, working, &arguments, &question);
    if (strcasecmp(received, "/userstats") == 0) {
        interface_userstats(connection, &content);
    } else if (interface_login(connection, arguments, header, &content)) {
        interface_menu_add(&content);
        interface_pages_run(working.substr(0, question), &content, arguments, connection);
    }
    // The frame's title names the proxy as the pages left it.
    interface_frame_open(connection, &page);
    if (content.size > 0)
        page.Add(content.data, static_cast<size_t>(content.size));
    interface_frame_close(&page);

    // A body left on the socket would be read as the next request.
    if (refusal_body_pending(connection))
        connection->keepalive_client = 0;
    header->flags |= HEADER_LENGTH;
    header->content_length = static_cast<uint32_t>(page.size);
    interface_answer(connection, header, &page);
}

void interface_handle_request(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    const char *received = request->path != nullptr ? request->path : "";
    std::string working = interface_working_path(connection);

    if (strncasecmp(working.c_str(), "/template/", 10) == 0) {
        template_send(working.substr(10), connection, 200);
        return;
    }
    if (strcasecmp(received, "/userstats") != 0 && (connection->permissions & PERMIT_INTERFACE) == 0) {
        refusal_send(connection, refusal_t{.page = "noaccess", .page_status = 200,
                                           .cache_code = CACHE_CODE_DENIED, .log_status = 403,
                                           .flags = REFUSAL_SELF | REFUSAL_NO_RECORDS});
        return;
    }

    HEADER *header = header_new();
    header->type = HEADER_RESPONSE;
    header->status = 200;
    if (request->type == HEADER_DIRECT_REQUEST && (working.empty() || working[0] != '/')) {
        interface_redirect(connection, header);
        return;
    }
    bool ldapcache = strcasecmp(working.c_str(), "/ldapcache") == 0;
    bool xml = strcasecmp(working.c_str(), "/xml") == 0;
    if ((ldapcache || xml) && !interface_login_present(connection)) {
        http_header_free(header);
        putlog(LOG_SECURITY, "[IP:%s] web interface: %s without the web login refused",
               connection_ip(connection), working.c_str());
        refusal_send(connection, refusal_t{.page = "badauth", .page_status = 401,
                                           .cache_code = CACHE_CODE_DENIED, .log_status = 401,
                                           .flags = REFUSAL_SELF | REFUSAL_NO_RECORDS});
        return;
    }
    if (ldapcache) {
        interface_send_ldapcache(connection, header);
        return;
    }
    if (xml) {
        interface_send_xml(connection, header);
        return;
    }
    interface_send_page(connection, header, working);
}

// ---------------------------------------------------------------------------
// Configuration pages

// The two dialogs above every "/config" page: the section selection and
// the search, each posting to "config".
static void interface_config_dialogs(Filebuf *page, CGIMap &arguments)
{
    const std::string &current = arguments["section"];

    interface_add(page, "<table width=\"100%\"><tr><td valign=\"top\" align=\"center\">\n"
                        "<form action=\"config\" method=\"POST\"><table class=\"dialog\">\n"
                        "<tr><td class=\"dialoghead\">Select a Section to Configure</td></tr>\n"
                        "<tr><td><select name=\"section\"><option value=\"\">Select a section</option>\n");
    for (auto &[name, section] : Section::map) {
        interface_add(page, "<option value=\"");
        interface_add_escaped(page, name.c_str(), 0);
        interface_add(page, name == current ? "\" selected>" : "\">");
        interface_add_escaped(page, section->comment_get().c_str(), 0);
        interface_add(page, "</option>\n");
    }
    interface_add(page, "</select></td></tr>\n"
                        "<tr><td class=\"dialogfoot\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
                        "</table></form></td><td valign=\"top\" align=\"center\">\n"
                        "<form action=\"config\" method=\"POST\"><table class=\"dialog\">\n"
                        "<tr><td class=\"dialoghead\" colspan=\"2\">Search entries</td></tr>\n"
                        "<tr><td colspan=\"2\"><input type=\"hidden\" name=\"section\" value=\"");
    interface_add_escaped(page, current.c_str(), 0);
    interface_add(page, "\"></td></tr>\n<tr><td>Option:</td><td><input type=\"text\" name=\"matchname\" size=\"20\" value=\"");
    interface_add_escaped(page, arguments["matchname"].c_str(), 0);
    interface_add(page, "\"></td></tr>\n<tr><td>Value:</td><td><input type=\"text\" name=\"matchvalue\" size=\"20\" value=\"");
    interface_add_escaped(page, arguments["matchvalue"].c_str(), 0);
    interface_add(page, "\"></td></tr>\n"
                        "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
                        "</table></form></td></tr>\n");
}

// The named section's page after its action, if any: the page, or the
// errors of an item form, or the page with the errors above its options.
static void interface_config_section(Section *section, Filebuf *page, CGIMap &arguments,
                                     CONNECTION_T *connection)
{
    StringList errors;

    if (!arguments["action"].empty())
        errors = section->interface_action(page, arguments, connection);
    if (!errors.empty() && !arguments["subsection"].empty())
        section->interface_dialog(page, arguments, connection, errors);
    else
        section->interface(page, arguments, connection, errors);
}

void interface_page_config(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection)
{
    const StringList none;

    interface_config_dialogs(page, arguments);
    interface_add(page, "<tr><td colspan=\"2\">&nbsp;</td></tr>\n<tr><td colspan=\"2\" align=\"center\">\n");

    Section *section = Section::map_get(arguments["section"]);
    if (!arguments["dialog"].empty()) {
        if (section != nullptr)
            section->interface_dialog(page, arguments, connection, none);
    } else if (!arguments["section"].empty()) {
        if (section != nullptr)
            interface_config_section(section, page, arguments, connection);
    } else if (!arguments["matchname"].empty() || !arguments["matchvalue"].empty()) {
        for (auto &[name, each] : Section::map)
            each->interface(page, arguments, connection, none);
    }
    interface_add(page, "</td></tr></table>\n");
}

void interface_page_save(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) connection;
    const std::string &filename = arguments["filename"];

    if (!filename.empty()) {
        page->Addf("<table class=\"bigdialog\"><tr><td>%s</td></tr></table>\n",
                   config_save(filename) ? "File saved\n" : "Saved failed\n");
        return;
    }
    interface_add(page, "<form action=\"save\" method=\"POST\"><table class=\"dialog\">\n"
                        "<tr><td class=\"dialoghead\" colspan=\"2\">Save settings</td></tr>\n"
                        "<tr><td>Filename</td><td><input type=\"text\" name=\"filename\" size=\"80\" value=\"");
    interface_add_escaped(page, configfile, 0);
    interface_add(page, "\"></td></tr>\n"
                        "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
                        "</table></form>\n");
}

void interface_page_load(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) connection;
    const std::string &filename = arguments["filename"];

    if (!filename.empty()) {
        int replace = arguments["overwrite"] == "yes" ? 1 : 0;
        page->Addf("<table class=\"bigdialog\"><tr><td>%s</td></tr></table>\n",
                   config_load(replace, filename) ? "File loaded\n" : "Load failed\n");
        return;
    }
    interface_add(page, "<form action=\"load\" method=\"POST\"><table class=\"dialog\">\n"
                        "<tr><td class=\"dialoghead\" colspan=\"2\">Load settings</td></tr>\n"
                        "<tr><td>Filename</td><td><input type=\"text\" name=\"filename\" size=\"80\" value=\"");
    interface_add_escaped(page, configfile, 0);
    interface_add(page, "\"></td></tr>\n"
                        "<tr><td>Overwrite</td><td>"
                        "<input type=\"radio\" name=\"overwrite\" value=\"yes\" checked> yes "
                        "<input type=\"radio\" name=\"overwrite\" value=\"no\"> no</td></tr>\n"
                        "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
                        "</table></form>\n");
}

int interface_stylesheet(CONNECTION_T *connection, Filebuf *buffer)
{
    if (template_section == nullptr)
        return 0;
    return template_section->insert(connection, buffer, "interface.css");
}

void interface_send_response(CONNECTION_T *connection, Filebuf *page)
{
    if ((connection->flags & CONN_NOCLIENT) || connection->client == nullptr)
        return;

    HEADER *header = header_new();
    header->type = HEADER_RESPONSE;
    header->status = 200;
    header->flags |= HEADER_LENGTH;
    header->content_length = static_cast<uint32_t>(page->size);
    header->content_type = xstrdup("text/html");
    header->cache_control = xstrdup("no-cache");
    header_send(header, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    http_header_free(header);
    http_send_body(connection, page);

    connection->logentry.status = 200;
    connection->logentry.size = page->size;
    logentry_set(&connection->logentry.mime, "text/html");
}

// ---------------------------------------------------------------------------
// Diagnostic pages. Each builder appends a whole document (the common
// frame around its content) to a page the caller owns; the show function
// of the same name builds into a page of its own and sends it. Nothing is
// written to the access log.

// The bytes string_to_html replaces under flags 0 and 3, the modes of the
// diagnostic pages; null for the other flags.
static const char *interface_html_specials(int flags)
{
    if (flags == 0)
        return "\"<>&";
    if (flags == 3)
        return "\"<>&\n ";
    return nullptr;
}

// text HTML-escaped (flags as string_to_html) and appended to out. A text
// with nothing to replace goes in as it is.
static void interface_escape_append(std::string *out, const char *text, int flags)
{
    const char *specials = interface_html_specials(flags);
    if (text == nullptr)
        return;
    if (specials != nullptr && strpbrk(text, specials) == nullptr) {
        out->append(text);
        return;
    }
    char *html = string_to_html(text, flags);
    if (html == nullptr)
        return;
    out->append(html);
    free(html);
}

// text HTML-escaped (flags as string_to_html) and appended to page.
static void interface_add_escaped(Filebuf *page, const char *text, int flags)
{
    std::string html;
    interface_escape_append(&html, text, flags);
    page->Add(html.data(), html.size());
}

// The first length bytes of text (no NUL among them), escaped as
// interface_add_escaped does, in pieces: the escaped copy of a held body
// (up to six times its size) is never made whole beside the page. Not for
// flags 1, whose line wrapping runs across the whole text.
static void interface_add_escaped_bytes(Filebuf *page, const char *text, size_t length, int flags)
{
    assert(flags != 1);
    std::string piece;
    for (size_t at = 0; at < length; at += INTERFACE_ESCAPE_PIECE) {
        piece.assign(text + at, std::min(length - at, static_cast<size_t>(INTERFACE_ESCAPE_PIECE)));
        interface_add_escaped(page, piece.c_str(), flags);
    }
}

static void interface_add(Filebuf *page, const char *text)
{
    page->Add(text, strlen(text));
}

// The request's host followed by its path, as the titles show it.
static std::string interface_target(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    if (request == nullptr)
        return "";
    return std::string(request->host != nullptr ? request->host : "") +
           (request->path != nullptr ? request->path : "");
}

void interface_document_open(Filebuf *page, CONNECTION_T *connection, const std::string &title)
{
    interface_add(page, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    interface_add(page, "<html><head><title>");
    interface_add_escaped(page, title.c_str(), 0);
    interface_add(page, "</title></head>");
    interface_add(page, "<body>\n");
    interface_stylesheet(connection, page);
    interface_add(page, "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n"
                        "<tr><td align=\"center\">\n");
}

void interface_document_close(Filebuf *page)
{
    interface_add(page, "</td></tr></table></body></html>\n");
}

// The row class of the n-th row of a list, from "listeven".
static const char *interface_row_class(int n)
{
    return n % 2 == 0 ? "listeven" : "listodd";
}

// A dialog head row; the text is escaped.
static void interface_dialog_head(Filebuf *page, const std::string &head)
{
    interface_add(page, "<tr><td class=\"dialoghead\" colspan=\"2\">");
    interface_add_escaped(page, head.c_str(), 0);
    interface_add(page, "</td></tr>\n");
}

// A preformatted, escaped row.
static void interface_pre_row(Filebuf *page, const char *text)
{
    interface_add(page, "<tr><td colspan=\"2\"><pre>");
    interface_add_escaped(page, text, 0);
    interface_add(page, "</pre></td></tr>\n");
}

// A row of two cells, both escaped with flags.
static void interface_pair_row(Filebuf *page, const char *name, const char *value, int flags,
                               const char *row_class)
{
    page->Addf("<tr class=\"%s\"><td>", row_class);
    interface_add_escaped(page, name, flags);
    interface_add(page, "</td><td>");
    interface_add_escaped(page, value, flags);
    interface_add(page, "</td></tr>\n");
}

// A whole document of one line of text in a centred dialog under a head
// that repeats the title.
static void interface_message_build(Filebuf *page, CONNECTION_T *connection, const std::string &title,
                                    const std::string &message)
{
    interface_document_open(page, connection, title);
    interface_add(page, "<table class=\"centerdialog\" width=\"60%\">\n");
    interface_dialog_head(page, title);
    interface_add(page, "<tr><td colspan=\"2\">");
    interface_add_escaped(page, message.c_str(), 0);
    interface_add(page, "</td></tr></table>\n");
    interface_document_close(page);
}

// An allowance as filesize writes it: all ones is "4.0 GB".
static std::string interface_allowance(uint32_t allowance)
{
    char *text = filesize(allowance);
    std::string result = text != nullptr ? text : "";
    free(text);
    return result;
}

void limits_build(Filebuf *page, CONNECTION_T *connection)
{
    std::string title = "Transfer limits for " + interface_target(connection);

    interface_document_open(page, connection, title);
    interface_add(page, "<table class=\"dialog\" width=\"60%\">\n");
    interface_dialog_head(page, title);
    interface_pair_row(page, "Download limit",
                       interface_allowance(connection->download_allowance).c_str(), 0,
                       interface_row_class(0));
    interface_pair_row(page, "Upload limit",
                       interface_allowance(connection->upload_allowance).c_str(), 0,
                       interface_row_class(1));
    interface_add(page, "</table>\n");
    interface_document_close(page);
}

void limits_show(CONNECTION_T *connection)
{
    Filebuf page;
    limits_build(&page, connection);
    interface_send_response(connection, &page);
}

void score_build(Filebuf *page, CONNECTION_T *connection, int score)
{
    std::string title = "Keyword score for " + interface_target(connection);

    interface_document_open(page, connection, title);
    interface_add(page, "<table class=\"dialog\" width=\"60%\">\n");
    interface_dialog_head(page, title);
    page->Addf("<tr><td colspan=\"2\" align=\"center\">%d</td></tr></table>\n", score);
    interface_document_close(page);
}

void score_show(CONNECTION_T *connection, int score)
{
    Filebuf page;
    score_build(&page, connection, score);
    interface_send_response(connection, &page);
}

void interface_rule_page(CONNECTION_T *connection, const char *what, const Item *item,
                         bool refused, bool blank_close)
{
    Filebuf page;
    std::string title = what + interface_target(connection);

    interface_document_open(&page, connection, title);
    interface_add(&page, "<table class=\"dialog\">\n");
    interface_add(&page, "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">");
    interface_add_escaped(&page, title.c_str(), 0);
    interface_add(&page, "</td></tr>\n");
    if (item != nullptr)
        item->display(&page, 0);
    else if (refused)
        interface_add(&page, "<tr><td align=\"center\" colspan=\"2\">Refused by policy: no allow rule "
                             "matches</td></tr>\n");
    else
        interface_add(&page, "<tr><td align=\"center\" colspan=\"2\">None</td></tr>\n");
    interface_add(&page, blank_close ? "</table></td></tr> </table></body></html>\n"
                                     : "</table></td></tr></table></body></html>\n");
    interface_send_response(connection, &page);
}

// A cache-clock time as the cache page shows it: the local-time rendering
// of a cache time is the true GMT.
static void interface_cache_time_row(Filebuf *page, const char *name, time_t when, int row)
{
    char text[64];
    struct tm parts;

    if (localtime_r(&when, &parts) == nullptr)
        return;
    strftime(text, sizeof(text), "%a, %d %b %Y %T GMT", &parts);
    interface_pair_row(page, name, text, 0, interface_row_class(row));
}

// The rows of an entry. Called with the cache lock held: formats only.
static void interface_cache_rows(Filebuf *page, CACHEMAP *entry, const char *header)
{
    char number[32];
    int row = 0;

    if (entry->store != nullptr)
        interface_pair_row(page, "Path", entry->store->directory.c_str(), 0, interface_row_class(row++));
    snprintf(number, sizeof(number), "%d bytes", static_cast<int>(entry->size));
    interface_pair_row(page, "Size", number, 0, interface_row_class(row++));
    interface_cache_time_row(page, "Retrieved", entry->stored, row++);
    const struct {
        const char *name;
        time_t when;
    } times[] = {
        {"Last modified", entry->lastmodified},
        {"Expires", entry->expires},
        {"Fresh until", entry->heuristic},
    };
    for (const auto &t : times) {
        if (t.when != 0)
            interface_cache_time_row(page, t.name, t.when, row++);
    }
    const struct {
        const char *name;
        uint32_t value;
    } numbers[] = {
        {"Minimum age", entry->min_age},
        {"Maximum age", entry->max_age},
        {"Validate age", entry->validate_age},
        {"Last-Modified time factor", entry->lm_factor},
    };
    for (const auto &n : numbers) {
        snprintf(number, sizeof(number), "%u", n.value);
        interface_pair_row(page, n.name, number, 0, interface_row_class(row++));
    }
    interface_pair_row(page, "MD5 sum", entry->digest, 0, interface_row_class(row++));
    char *flags = cache_section->flag_string(entry);
    interface_pair_row(page, "Flags", flags, 0, interface_row_class(row++));
    free(flags);
    interface_dialog_head(page, "Header");
    interface_pre_row(page, header != nullptr ? header : "");
}

void cache_build(Filebuf *page, CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    std::string title = "Cache information for ";

    if (request != nullptr) {
        title += std::string(request->scheme != nullptr ? request->scheme : "") + "://" +
                 (request->host != nullptr ? request->host : "") + ":" + std::to_string(request->port) +
                 (request->path != nullptr ? request->path : "");
    }
    interface_document_open(page, connection, title);
    interface_add(page, "<table class=\"dialog\" width=\"90%\">\n");
    interface_dialog_head(page, title);

    CACHEMAP *entry = nullptr;
    if (cache_section != nullptr && request != nullptr && request->url != nullptr)
        entry = cache_section->cache_open(nullptr, request->url, nullptr, CACHE_OFFLINE);
    if (entry == nullptr) {
        interface_add(page, "<tr><td colspan=\"2\" align=\"center\">Nothing found</td></tr>\n");
    } else {
        // The header copy takes the cache lock itself: before the lock.
        char *header = cache_section->cachemap_headers(entry);
        cache_section->mutex_lock();
        // The reference from the look-up keeps the entry until the close.
        assert(entry->refcount > 0);
        interface_cache_rows(page, entry, header);
        cache_section->unlock();
        cache_section->cache_close(entry, false);
        free(header);
    }
    interface_add(page, "</table>\n");
    interface_document_close(page);
}

void cache_show(CONNECTION_T *connection)
{
    Filebuf page;
    cache_build(&page, connection);
    interface_send_response(connection, &page);
}

void show_profiles_build(Filebuf *page, CONNECTION_T *connection)
{
    int row = 0;

    interface_document_open(page, connection, "Active profiles for " + interface_target(connection));
    interface_add(page, "<table class=\"list\" width=\"60%\">\n");
    for (const std::string &profile : connection->profiles) {
        page->Addf("<tr class=\"%s\"><td>", interface_row_class(row++));
        interface_add_escaped(page, profile.c_str(), 0);
        interface_add(page, "</td></tr>\n");
    }
    interface_add(page, "</table>\n");
    interface_document_close(page);
}

void show_profiles(CONNECTION_T *connection)
{
    Filebuf page;
    show_profiles_build(&page, connection);
    interface_send_response(connection, &page);
}

void show_proxytest_build(Filebuf *page, CONNECTION_T *connection)
{
    std::string title = "Proxy test for " + interface_target(connection);

    if (connection->forward_type != FORWARD_HTTP_PROXY) {
        interface_message_build(page, connection, title, "Not forwarding through HTTP proxy");
        return;
    }
    proxy_test(connection);
    std::string peer = std::string(connection->forward_host != nullptr ? connection->forward_host : "") +
                       ":" + std::to_string(connection->forward_port);
    HEADER *received = connection->response;
    connection->response = nullptr;
    if (received == nullptr) {
        interface_message_build(page, connection, title, peer + " failed to connect back");
        return;
    }
    interface_document_open(page, connection, title);
    interface_add(page, "<table class=\"centerdialog\" width=\"60%\">\n");
    interface_dialog_head(page, "Headers received from " + peer);
    interface_pre_row(page, received->header);
    interface_add(page, "</table>\n");
    interface_document_close(page);
    http_header_free(received);
}

void show_proxytest(CONNECTION_T *connection)
{
    Filebuf page;
    show_proxytest_build(&page, connection);
    interface_send_response(connection, &page);
}

void show_variables_build(Filebuf *page, CONNECTION_T *connection)
{
    int row = 0;

    interface_document_open(page, connection, "Variables for " + interface_target(connection));
    interface_add(page, "<table class=\"list\" width=\"90%\">\n"
                        "<tr class=\"listhead\"><td>Name</td><td>Value</td></tr>\n");
    for (const auto &variable : connection->variables)
        interface_pair_row(page, variable.first.c_str(), variable.second.c_str(), 3,
                           interface_row_class(row++));
    interface_add(page, "</table>\n");
    interface_document_close(page);
}

void show_variables(CONNECTION_T *connection)
{
    Filebuf page;
    show_variables_build(&page, connection);
    interface_send_response(connection, &page);
}

void show_headers_build(Filebuf *page, CONNECTION_T *connection)
{
    interface_document_open(page, connection, "HTTP headers to/from " + interface_target(connection));
    interface_add(page, "<table class=\"dialog\" width=\"90%\">\n");
    interface_dialog_head(page, "Client header");
    interface_pre_row(page, connection->request != nullptr ? connection->request->header : "");
    interface_dialog_head(page, "Server header");
    interface_pre_row(page, connection->response != nullptr ? connection->response->header : "");
    interface_add(page, "</table>\n");
    interface_document_close(page);
}

void show_headers(CONNECTION_T *connection)
{
    Filebuf page;
    show_headers_build(&page, connection);
    interface_send_response(connection, &page);
}

// One row of the tree: the spacer, then the tag with its attributes or the
// text in quotes.
static void interface_tree_row(std::string *rows, const htmlstream_node *node, int depth)
{
    rows->append("<tr><td><table cellspacing=\"0\" cellpadding=\"0\" border=\"0\"><tr><td width=\"");
    rows->append(std::to_string(INTERFACE_TREE_INDENT * depth));
    rows->append("\"></td><td>");
    if (node->tag != nullptr) {
        interface_escape_append(rows, node->tag->name, 0);
        rows->append(" ");
        for (const htmlstream_attr *attr = node->tag->attr; attr != nullptr; attr = attr->next) {
            interface_escape_append(rows, attr->name, 0);
            rows->append("=&quot;");
            interface_escape_append(rows, attr->value, 0);
            rows->append("&quot; ");
        }
    } else {
        rows->append("&quot;");
        interface_escape_append(rows, node->text, 3);
        rows->append("&quot;");
    }
    rows->append("</td></tr></table></td></tr>\n");
}

// Walked with a stack of the siblings still to come rather than by
// recursion, so that a deep tree cannot exhaust the worker's stack. Every
// descent pushes one entry (null when the node has no next sibling), so
// the stack's height is the depth below the start. The rows gather in a
// batch that goes to the page a megabyte at a time: the page grows in few
// large steps, not one per row.
void show_htmltree_node(Filebuf *page, const htmlstream_node *node, int depth)
{
    std::vector<const htmlstream_node *> pending;
    std::string rows;

    while (node != nullptr || !pending.empty()) {
        if (node == nullptr) {
            node = pending.back();
            pending.pop_back();
            continue;
        }
        interface_tree_row(&rows, node, depth + static_cast<int>(pending.size()));
        if (rows.size() >= INTERFACE_TREE_BATCH) {
            page->Add(rows.data(), rows.size());
            rows.clear();
        }
        if (node->child != nullptr) {
            pending.push_back(node->next);
            node = node->child;
        } else {
            node = node->next;
        }
    }
    page->Add(rows.data(), rows.size());
}

void show_htmltree_build(Filebuf *page, CONNECTION_T *connection, const Filebuf *body)
{
    if (connection->htmlstream == nullptr && body != nullptr) {
        // The response was not parsed on its way: the whole body now.
        connection->htmlstream = new HTMLStream();
        if (body->data != nullptr && body->size > 0)
            connection->htmlstream->Add(body->data, static_cast<size_t>(body->size));
        connection->htmlstream->Add(nullptr, 0);
    }
    interface_document_open(page, connection, "HTML tree for " + interface_target(connection));
    interface_add(page, "<table class=\"list\" width=\"90%\">\n");
    if (connection->htmlstream != nullptr)
        show_htmltree_node(page, connection->htmlstream->root, 0);
    interface_add(page, "</table>\n");
    interface_document_close(page);
}

void show_htmltree(CONNECTION_T *connection, const Filebuf *body)
{
    Filebuf page;
    show_htmltree_build(&page, connection, body);
    interface_send_response(connection, &page);
}

void show_filebuf_build(Filebuf *page, CONNECTION_T *connection, const Filebuf *body)
{
    size_t length = 0;

    if (body != nullptr && body->data != nullptr && body->size > 0)
        length = strnlen(body->data, static_cast<size_t>(body->size));
    interface_document_open(page, connection, "Raw contents of " + interface_target(connection));
    interface_add(page, "<table class=\"bigdialog\">\n<tr><td colspan=\"2\"><pre>");
    if (length > 0)
        interface_add_escaped_bytes(page, body->data, length, 0);
    interface_add(page, "</pre></td></tr>\n</table>\n");
    interface_document_close(page);
}

void show_filebuf(CONNECTION_T *connection, Filebuf *body)
{
    Filebuf page;
    show_filebuf_build(&page, connection, body);
    interface_send_response(connection, &page);
}
