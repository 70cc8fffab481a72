// The web interface and the diagnostic pages behind URL commands, as the
// engine calls them.
//
// The engine hands every request that names INTERFACE_HOSTNAME (the host of
// an absolute URL, the Host line of an origin-form request, or the first
// path segment: the "path form") to interface_handle_request, which answers
// it whole: templates under "/template/" for anyone, the "noaccess" page
// without the interface permission, "/ldapcache" and "/xml" for slaves and
// peers, and otherwise a page in the common frame, behind the Referer check
// (arguments only from interface pages) and the web login (the access
// rule's webuser/webpassword, then the "login" cookie for an hour). The page
// functions of the table pages write into the frame's content cell.
//
// The diagnostic pages answer a URL command in place of the object: the
// active profiles, the template variables, the headers exchanged, the raw
// body, the parsed HTML tree, the cache entry of the URL, the transfer
// limits, the keyword score, a test of the upstream HTTP proxy, and the
// FTP gateway's directory listing (dirpage.cpp). Each is a builder that
// appends a whole document (interface_document_open, the content,
// interface_document_close) to a page the caller owns, and a show function
// that builds into a page of its own and sends it with
// interface_send_response; the engine ends the request after it. Every text
// from the network, a file or the configuration is escaped on its way into
// a page. None of them refuses or writes an access-log line.
//
// Nothing here outlives a request: the CGIMap, the page buffer and the
// response header belong to the worker that holds the connection. Only
// cache_build takes a lock (the cache lock, while it formats the entry's
// rows; it writes nothing to the socket under it).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

// The host name the web interface answers to. The built-in pages point
// their base element at it, so their relative links ("/template/logo")
// reach the interface.
#define INTERFACE_HOSTNAME "tallowfen.proxy"

struct CONNECTION_T;
struct HEADER;
struct htmlstream_node;
class Filebuf;
class Item;

// Seconds a login cookie lives; every accepted page renews it.
#define INTERFACE_LOGIN_LIFETIME 3600
// Longest "user:password" text the login token is made from, with its NUL.
#define INTERFACE_LOGIN_TEXT_MAX 1024
// Longest Referer prefix ("http://" and a host name) compared, with its NUL.
#define INTERFACE_REFERER_PREFIX_MAX 128
// The port a Referer without one names.
#define INTERFACE_REFERER_PORT_DEFAULT 80
// Longest proxy host name the page title shows.
#define INTERFACE_TITLE_HOST_MAX 255

// true when the request is for the web interface. An origin-form request
// whose Host line is the interface's name becomes HEADER_PROXY_REQUEST.
// Never true for CONNECT.
bool interface_request(CONNECTION_T *connection);
// Serves a web-interface request; the request ends after it.
void interface_handle_request(CONNECTION_T *connection);

// The submitted form or query of a web-interface request: name -> value,
// URL-decoded. Looking up a missing name gives "" and records it.
class CGIMap : public std::map<std::string, std::string> {
public:
    CGIMap() = default;
    explicit CGIMap(const std::string &text);
    explicit CGIMap(const char *text);   // null: an empty map
    // Adds the pairs of text (cgimap_split), each name and value
    // URL-decoded and cut at its first NUL; a later pair replaces an
    // earlier one of the same name. Logs the text as a debug line.
    void parse(const std::string &text);
    void parse(const char *text);         // null: nothing
};

// Splits an argument text into its raw (still encoded) pairs, as CGIMap
// reads them: "&" ends a segment, the last "=" of a segment splits name
// and value, a segment without "=" becomes the front of the next name
// (with its "&"), and a final one is dropped. Called once per pair, in
// order. Everything that judges argument names uses it.
// The views point into text.
void cgimap_split(const std::string &text,
                  const std::function<void(std::string_view name, std::string_view value)> &pair);

// A page function: appends HTML to the page inside the frame's content
// cell, taking the locks of what it shows. It runs in the worker that
// holds the connection.
typedef void (*interface_page_t)(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);

// One row of the page table.
struct interface_page_row {
    const char *path;          // "/config"; null ends the table
    interface_page_t function;
};

// The page table: every row whose path equals the request's (any case)
// runs, in this order.
extern const interface_page_row pages[];

// 1 when the request's Referer is an interface page ("http://" and the
// interface's name, then ":" or "/"; or "http://" and the proxy host name
// with a port the proxy listens on, or with none when it listens on 80),
// else 0 after one security line.
int interface_check_referer(CONNECTION_T *connection);
// true when the client may see the pages: no web login is set, or the
// "login" cookie or the posted username and password match (a Set-Cookie
// line then goes into response). false after the login form was appended
// to page.
bool interface_login(CONNECTION_T *connection, CGIMap &arguments, HEADER *response, Filebuf *page);
// true when no web login is set, or the request carries it: the "login"
// cookie, or the user and password as Basic credentials in its
// Authorization line. "/xml" and "/ldapcache" need it; nothing is renewed.
bool interface_login_present(CONNECTION_T *connection);
// The login cookie's value for these credentials.
std::string interface_login_token(const std::string &user, const std::string &password);

// -1 for "", else the leading decimal number of text (0 when there is
// none), clamped to int.
int xatoi(const std::string &text);

// The configuration pages: the section editor, saving and loading.
void interface_page_config(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);
void interface_page_save(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);
void interface_page_load(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection);

// Appends the "interface.css" template; the result of TemplateSection::insert.
int interface_stylesheet(CONNECTION_T *connection, Filebuf *buffer);
// Sends a generated page (status 200, "text/html", "no-cache") and records
// status, size and MIME type in the log entry. Nothing without a client.
void interface_send_response(CONNECTION_T *connection, Filebuf *page);
// Answers the "cookies" URL command.
void interface_cookies_show(CONNECTION_T *connection);

// The common frame of the diagnostic documents: the document type line,
// the title (escaped here), the stylesheet and a full-width table with one
// centred cell, which interface_document_close closes with the document.
void interface_document_open(Filebuf *page, CONNECTION_T *connection, const std::string &title);
void interface_document_close(Filebuf *page);

// Pixels of spacer per level of depth in the rows of the HTML tree.
#define INTERFACE_TREE_INDENT 36

// Diagnostic pages; each show function sends its page, and the request
// ends after it. The builders append the same document to page.
void limits_show(CONNECTION_T *connection);
void limits_build(Filebuf *page, CONNECTION_T *connection);
// Looks the request's URL up in the cache (violations too) and holds one
// reference while it reads the entry.
void cache_show(CONNECTION_T *connection);
void cache_build(Filebuf *page, CONNECTION_T *connection);
void show_profiles(CONNECTION_T *connection);
void show_profiles_build(Filebuf *page, CONNECTION_T *connection);
// With an HTTP peer proxy, sends the request through it (proxy_test) and
// shows what came back, else says it does not forward so.
void show_proxytest(CONNECTION_T *connection);
void show_proxytest_build(Filebuf *page, CONNECTION_T *connection);
void show_variables(CONNECTION_T *connection);
void show_variables_build(Filebuf *page, CONNECTION_T *connection);
void show_headers(CONNECTION_T *connection);
void show_headers_build(Filebuf *page, CONNECTION_T *connection);
// The tree of the connection's HTML parser. When the connection has none
// and body is given, a parser is made (owned by the connection from then
// on) and fed the whole body first.
void show_htmltree(CONNECTION_T *connection, const Filebuf *body = nullptr);
void show_htmltree_build(Filebuf *page, CONNECTION_T *connection, const Filebuf *body);
// Appends the rows of node, its following siblings and, below each, its
// children one level deeper; node is at depth. Walks without recursion.
void show_htmltree_node(Filebuf *page, const htmlstream_node *node, int depth);
// The body up to its first NUL, escaped; the body is left as it was.
void show_filebuf(CONNECTION_T *connection, Filebuf *body);
void show_filebuf_build(Filebuf *page, CONNECTION_T *connection, const Filebuf *body);
// The "filter" and "mime" pages: title and heading are what followed by the
// request's host and path; the rows of the refusing rule's item, or the
// refusal by policy alone (refused and no item), or "None". blank_close
// writes the closing line with a blank between the table ends. The caller
// holds the filter section's read lock, which keeps the item alive.
void interface_rule_page(CONNECTION_T *connection, const char *what, const Item *item,
                         bool refused, bool blank_close);
// The "score" page: the keyword score of the held body.
void score_show(CONNECTION_T *connection, int score);
void score_build(Filebuf *page, CONNECTION_T *connection, int score);
// entries: the directory listing's dir_t list, unchanged.
void show_dirlist(CONNECTION_T *connection, void *entries);
void show_dirlist_build(Filebuf *page, CONNECTION_T *connection, const void *entries);
