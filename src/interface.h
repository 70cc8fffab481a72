// The web interface and the diagnostic pages behind URL commands, as the
// engine calls them.
//
// No interface is served yet: interface_request answers false. CGIMap is
// complete, since it is plain parsing. The diagnostic pages send a short
// escaped HTML page each, through interface_send_response; none of them
// writes an access-log line.
#pragma once

#include <map>
#include <string>

// The host name the web interface answers to. The built-in pages point
// their base element at it, so their relative links ("/template/logo")
// reach the interface.
#define INTERFACE_HOSTNAME "tallowfen.proxy"

struct CONNECTION_T;
class Filebuf;
class Item;

// true when the request is for the web interface.
bool interface_request(CONNECTION_T *connection);
// Serves a web-interface request; the request ends after it.
void interface_handle_request(CONNECTION_T *connection);

// The submitted form or query of a web-interface request: name -> value,
// URL-decoded. Looking up a missing name gives "" and records it.
class CGIMap : public std::map<std::string, std::string> {
public:
    CGIMap() = default;
    explicit CGIMap(const std::string &text);
    // Adds the pairs of text ("a=1&b=2").
    void parse(const std::string &text);
};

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
