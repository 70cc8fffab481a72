// The web interface: entry points serving nothing yet, the form parser,
// the page sender and the diagnostic pages (see interface.h).
#include "interface.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "connection.h"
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

bool interface_request(CONNECTION_T *connection)
{
    (void) connection;
    return false;
}

void interface_handle_request(CONNECTION_T *connection)
{
    (void) connection;
}

// The URL-decoded copy of text.
static std::string cgimap_decode(const std::string &text)
{
    char *decoded = url_decode(text.c_str(), text.size());
    std::string result;

    if (decoded == nullptr)
        return text;
    result = decoded;
    free(decoded);
    return result;
}

CGIMap::CGIMap(const std::string &text)
{
    parse(text);
}

void CGIMap::parse(const std::string &text)
{
    size_t start = 0;

    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            size_t equal = pair.find('=');
            std::string name = pair.substr(0, equal);
            std::string value = equal == std::string::npos ? "" : pair.substr(equal + 1);
            (*this)[cgimap_decode(name)] = cgimap_decode(value);
        }
        start = end + 1;
    }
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
// Diagnostic pages. Each builds a whole document in a page of its own,
// sends it and frees it; nothing is written to the access log.

// text HTML-escaped (flags as string_to_html) and appended to page.
static void interface_add_escaped(Filebuf *page, const char *text, int flags)
{
    char *html = string_to_html(text != nullptr ? text : "", flags);
    if (html == nullptr)
        return;
    page->Add(html, strlen(html));
    free(html);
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

// The document up to the content cell: title (escaped here), stylesheet,
// the full-width table with one centred cell.
static void interface_page_begin(CONNECTION_T *connection, Filebuf *page, const std::string &title)
{
    interface_add(page, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    interface_add(page, "<html><head><title>");
    interface_add_escaped(page, title.c_str(), 0);
    interface_add(page, "</title></head><body>\n");
    interface_stylesheet(connection, page);
    interface_add(page, "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n"
                        "<tr><td align=\"center\">\n");
}

// Closes the document and sends it.
static void interface_page_end(CONNECTION_T *connection, Filebuf *page)
{
    interface_add(page, "</td></tr></table></body></html>\n");
    interface_send_response(connection, page);
}

// A dialog head row.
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

// One line of text in a centred dialog: the whole body of the simple pages.
static void interface_message_page(CONNECTION_T *connection, const std::string &title,
                                   const std::string &message)
{
    Filebuf page;

    interface_page_begin(connection, &page, title);
    interface_add(&page, "<table class=\"centerdialog\" width=\"60%\">\n");
    interface_dialog_head(&page, title);
    interface_add(&page, "<tr><td colspan=\"2\">");
    interface_add_escaped(&page, message.c_str(), 0);
    interface_add(&page, "</td></tr></table>\n");
    interface_page_end(connection, &page);
}

// An allowance as the limits page shows it.
static std::string interface_allowance(uint32_t allowance)
{
    if (allowance == CONNECTION_UNLIMITED)
        return "unlimited";
    char *text = filesize(allowance);
    std::string result = text != nullptr ? text : "";
    free(text);
    return result;
}

void limits_show(CONNECTION_T *connection)
{
    Filebuf page;
    std::string title = "Transfer limits for " + interface_target(connection);

    interface_page_begin(connection, &page, title);
    interface_add(&page, "<table class=\"dialog\" width=\"60%\">\n");
    interface_dialog_head(&page, title);
    interface_pair_row(&page, "Download limit",
                       interface_allowance(connection->download_allowance).c_str(), 0, "listodd");
    interface_pair_row(&page, "Upload limit",
                       interface_allowance(connection->upload_allowance).c_str(), 0, "listeven");
    interface_add(&page, "</table>\n");
    interface_page_end(connection, &page);
}

void score_show(CONNECTION_T *connection, int score)
{
    Filebuf page;
    std::string title = "Keyword score for " + interface_target(connection);
    char number[16];

    snprintf(number, sizeof(number), "%d", score);
    interface_page_begin(connection, &page, title);
    interface_add(&page, "<table class=\"dialog\" width=\"60%\">\n");
    interface_dialog_head(&page, title);
    interface_add(&page, "<tr><td colspan=\"2\" align=\"center\">");
    interface_add(&page, number);
    interface_add(&page, "</td></tr></table>\n");
    interface_page_end(connection, &page);
}

void interface_rule_page(CONNECTION_T *connection, const char *what, const Item *item,
                         bool refused, bool blank_close)
{
    Filebuf page;
    std::string title = what + interface_target(connection);

    interface_page_begin(connection, &page, title);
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

void cache_show(CONNECTION_T *connection)
{
    HEADER *request = connection->request;
    char title[8192];

    snprintf(title, sizeof(title), "Cache information for %s://%s:%d%s",
             request != nullptr && request->scheme != nullptr ? request->scheme : "",
             request != nullptr && request->host != nullptr ? request->host : "",
             request != nullptr ? request->port : 0,
             request != nullptr && request->path != nullptr ? request->path : "");
    interface_message_page(connection, title, "No cache information is kept for this URL");
}

void show_profiles(CONNECTION_T *connection)
{
    Filebuf page;
    int row = 0;

    interface_page_begin(connection, &page, "Active profiles for " + interface_target(connection));
    interface_add(&page, "<table class=\"list\" width=\"60%\">\n");
    interface_dialog_head(&page, "Active profiles");
    for (const std::string &profile : connection->profiles) {
        page.Addf("<tr class=\"%s\"><td colspan=\"2\">", row++ % 2 ? "listeven" : "listodd");
        interface_add_escaped(&page, profile.c_str(), 0);
        interface_add(&page, "</td></tr>\n");
    }
    interface_add(&page, "</table>\n");
    interface_page_end(connection, &page);
}

void show_proxytest(CONNECTION_T *connection)
{
    std::string title = "Proxy test for " + interface_target(connection);
    char line[1024];

    if (connection->forward_type != FORWARD_HTTP_PROXY) {
        interface_message_page(connection, title, "Not forwarding through HTTP proxy");
        return;
    }
    proxy_test(connection);
    const char *host = connection->forward_host != nullptr ? connection->forward_host : "";
    HEADER *received = connection->response;
    connection->response = nullptr;
    if (received == nullptr) {
        snprintf(line, sizeof(line), "%s:%d failed to connect back", host, connection->forward_port);
        interface_message_page(connection, title, line);
        return;
    }

    Filebuf page;
    snprintf(line, sizeof(line), "Headers received from %s:%d", host, connection->forward_port);
    interface_page_begin(connection, &page, title);
    interface_add(&page, "<table class=\"centerdialog\" width=\"60%\">\n");
    interface_dialog_head(&page, line);
    interface_pre_row(&page, received->header);
    interface_add(&page, "</table>\n");
    http_header_free(received);
    interface_page_end(connection, &page);
}

void show_variables(CONNECTION_T *connection)
{
    Filebuf page;
    int row = 0;

    interface_page_begin(connection, &page, "Variables for " + interface_target(connection));
    interface_add(&page, "<table class=\"list\" width=\"90%\">\n"
                         "<tr class=\"listhead\"><td>Name</td><td>Value</td></tr>\n");
    for (const auto &variable : connection->variables)
        interface_pair_row(&page, variable.first.c_str(), variable.second.c_str(), 3,
                           row++ % 2 ? "listeven" : "listodd");
    interface_add(&page, "</table>\n");
    interface_page_end(connection, &page);
}

void show_headers(CONNECTION_T *connection)
{
    Filebuf page;

    interface_page_begin(connection, &page, "HTTP headers to/from " + interface_target(connection));
    interface_add(&page, "<table class=\"dialog\" width=\"90%\">\n");
    interface_dialog_head(&page, "Client header");
    interface_pre_row(&page, connection->request != nullptr ? connection->request->header : "");
    interface_dialog_head(&page, "Server header");
    interface_pre_row(&page, connection->response != nullptr ? connection->response->header : "");
    interface_add(&page, "</table>\n");
    interface_page_end(connection, &page);
}

// One row of the tree: the spacer, then the tag with its attributes or the
// text in quotes.
static void interface_tree_row(Filebuf *page, const htmlstream_node *node, int depth)
{
    page->Addf("<tr><td><table cellspacing=\"0\" cellpadding=\"0\" border=\"0\"><tr>"
               "<td width=\"%d\"></td><td>", 36 * depth);
    if (node->tag != nullptr) {
        interface_add_escaped(page, node->tag->name, 0);
        interface_add(page, " ");
        for (const htmlstream_attr *attr = node->tag->attr; attr != nullptr; attr = attr->next) {
            interface_add_escaped(page, attr->name, 0);
            interface_add(page, "=&quot;");
            interface_add_escaped(page, attr->value, 0);
            interface_add(page, "&quot; ");
        }
    } else {
        interface_add(page, "&quot;");
        interface_add_escaped(page, node->text, 3);
        interface_add(page, "&quot;");
    }
    interface_add(page, "</td></tr></table></td></tr>\n");
}

// The node, its children one level deeper, then its following siblings,
// walked with a stack of the siblings still to come (no recursion, so a
// deep tree cannot exhaust the worker's stack).
static void interface_tree_rows(Filebuf *page, const htmlstream_node *root)
{
    std::vector<const htmlstream_node *> pending;
    const htmlstream_node *node = root;

    while (node != nullptr || !pending.empty()) {
        if (node == nullptr) {
            node = pending.back();
            pending.pop_back();
            continue;
        }
        interface_tree_row(page, node, static_cast<int>(pending.size()));
        if (node->child != nullptr) {
            pending.push_back(node->next);
            node = node->child;
        } else {
            node = node->next;
        }
    }
}

void show_htmltree(CONNECTION_T *connection)
{
    Filebuf page;

    interface_page_begin(connection, &page, "HTML tree for " + interface_target(connection));
    interface_add(&page, "<table class=\"list\" width=\"90%\">\n");
    if (connection->htmlstream != nullptr)
        interface_tree_rows(&page, connection->htmlstream->root);
    interface_add(&page, "</table>\n");
    interface_page_end(connection, &page);
}

void show_filebuf(CONNECTION_T *connection, Filebuf *body)
{
    Filebuf page;
    std::string text;

    if (body != nullptr && body->data != nullptr)
        text.assign(body->data, strnlen(body->data, static_cast<size_t>(body->size)));
    interface_page_begin(connection, &page, "Raw contents of " + interface_target(connection));
    interface_add(&page, "<table class=\"bigdialog\">\n");
    interface_pre_row(&page, text.c_str());
    interface_add(&page, "</table>\n");
    interface_page_end(connection, &page);
}
