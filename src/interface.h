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
// Nothing here outlives a request: the CGIMap, the page buffer and the
// response header belong to the worker that holds the connection. The
// diagnostic pages send a short escaped HTML page each, through
// interface_send_response; none of them writes an access-log line.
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
class Filebuf;
class Item;

// Seconds a login cookie lives; every accepted page renews it.
#define INTERFACE_LOGIN_LIFETIME 3600
// Longest "user:password" text the login token is made from, with its NUL.
#define INTERFACE_LOGIN_TEXT_MAX 1024
// Longest Referer prefix ("http://" and a host name) compared, with its NUL.
#define INTERFACE_REFERER_PREFIX_MAX 128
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
// interface's name or the proxy host name, then ":" or "/"), else 0 after
// one security line.
int interface_check_referer(CONNECTION_T *connection);
// true when the client may see the pages: no web login is set, or the
// "login" cookie or the posted username and password match (a Set-Cookie
// line then goes into response). false after the login form was appended
// to page.
bool interface_login(CONNECTION_T *connection, CGIMap &arguments, HEADER *response, Filebuf *page);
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

// Diagnostic pages; each sends its page, and the request ends after it.
void limits_show(CONNECTION_T *connection);
void cache_show(CONNECTION_T *connection);
void show_profiles(CONNECTION_T *connection);
void show_proxytest(CONNECTION_T *connection);
void show_variables(CONNECTION_T *connection);
void show_headers(CONNECTION_T *connection);
void show_htmltree(CONNECTION_T *connection);
void show_filebuf(CONNECTION_T *connection, Filebuf *body);
// The "filter" and "mime" pages: title and heading are what followed by the
// request's host and path; the rows of the refusing rule's item, or the
// refusal by policy alone (refused and no item), or "None". blank_close
// writes the closing line with a blank between the table ends. The caller
// holds the filter section's read lock, which keeps the item alive.
void interface_rule_page(CONNECTION_T *connection, const char *what, const Item *item,
                         bool refused, bool blank_close);
// The "score" page: the keyword score of the held body.
void score_show(CONNECTION_T *connection, int score);
// entries: the directory listing's dir_t list, unchanged.
void show_dirlist(CONNECTION_T *connection, void *entries);
