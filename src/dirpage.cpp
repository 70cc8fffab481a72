// The listing page of an FTP directory: the dir_t list the FTP gateway
// parsed, as an HTML page on the diagnostic pages' common frame with
// sorting links and a form for the file actions (see show_dirlist in
// interface.h).
//
// Names from the server are HTML-escaped wherever they are shown and
// percent-encoded in links, so that any name opens the entry it names.
// Runs in the worker that owns the connection; the page buffer lives for
// one call.
#include <cstdlib>
#include <string>

#include "connection.h"
#include "dirlist.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "mem.h"
#include "misc.h"

// Where the interface serves its templates (the sorting arrows).
#define DIRPAGE_TEMPLATE_URL "http://" INTERFACE_HOSTNAME "/template/"

// The escaped copy of text.
static std::string dirpage_html(const std::string &text)
{
    char *html = string_to_html(text.c_str(), 0);
    std::string out = html != nullptr ? html : "";

    free(html);
    return out;
}

// Every byte but letters, digits, "-", ".", "_", "~" and "/" as "%XX": a
// link that names exactly the entry, whatever its name holds.
static std::string dirpage_encode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;

    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || c == '/') {
            out += (char) c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The column head of one sort field: its label and the two sort links.
static void dirpage_head(Filebuf *page, const char *label, const char *field)
{
    page->Addf("<td>%s <a href=\"?order=descending&amp;field=%s\"><img src=\"%suparrow\" "
               "alt=\"descending\" border=\"0\"></a>"
               "<a href=\"?order=ascending&amp;field=%s\"><img src=\"%sdownarrow\" "
               "alt=\"ascending\" border=\"0\"></a></td>\n",
               label, field, DIRPAGE_TEMPLATE_URL, field, DIRPAGE_TEMPLATE_URL);
}

static void dirpage_add(Filebuf *page, const std::string &text)
{
    page->Add(text.data(), text.size());
}

static void dirpage_row(Filebuf *page, const dir_t *entry)
{
    std::string name = dirpage_html(entry->name);
    std::string link = dirpage_html(dirpage_encode(entry->name));
    char when[64];

    dir_time_format(entry, when, sizeof(when));
    dirpage_add(page, "<tr><td><input type=\"checkbox\" name=\"filename\" value=\"" + name +
                          "\"></td><td><a href=\"" + link + "\">" + name + "</a></td>");
    if (entry->type == 1) {
        page->Addf("<td>DIR</td>");
    } else {
        char *size = filesize(entry->size);
        page->Addf("<td>%s</td>", size != nullptr ? size : "");
        free(size);
    }
    page->Addf("<td>%s</td></tr>\n", when);
}

static void dirpage_form_foot(Filebuf *page)
{
    static const char *const actions[][2] = {
        {"Delete:", "delete"}, {"Rename:", "rename"}, {"Mkdir:", "mkdir"},
        {"Rmdir:", "rmdir"}, {"Regexp match:", "rematch"}, {"Raw command:", "raw"},
    };

    page->Addf("<tr class=\"dialogfoot\"><td colspan=\"4\">");
    for (const auto &a : actions)
        page->Addf("%s <input type=\"radio\" name=\"action\" value=\"%s\"> ", a[0], a[1]);
    page->Addf("Argument: <input type=\"text\" name=\"argument\" size=\"80\"> "
               "<input type=\"submit\" value=\"Submit\"></td></tr>\n");
}

void show_dirlist_build(Filebuf *page, CONNECTION_T *connection, const void *entries)
{
    HEADER *request = connection->request;
    std::string path = request != nullptr && request->path != nullptr ? request->path : "/";
    const char *host = request != nullptr && request->host != nullptr ? request->host : "";
    int port = request != nullptr ? request->port : 0;

    path.erase(path.find('?') == std::string::npos ? path.size() : path.find('?'));
    interface_document_open(page, connection, "Directory listing for ftp://" + std::string(host) + ":" +
                                                  std::to_string(port) + path);
    char *links = path_to_url(path.c_str());
    dirpage_add(page, "<table class=\"ftphead\"><tr><td>" + std::string(links != nullptr ? links : "") +
                          "</td></tr></table>\n");
    free(links);

    dirpage_add(page, "<form method=\"GET\" action=\"" + dirpage_html(path) +
                          "\">\n<table class=\"list\">\n");
    page->Addf("<tr class=\"dialoghead\"><td></td>\n");
    dirpage_head(page, "Name", "name");
    dirpage_head(page, "Size", "size");
    dirpage_head(page, "Date", "date");
    page->Addf("</tr>\n");
    for (const dir_t *e = static_cast<const dir_t *>(entries); e != nullptr; e = e->next)
        dirpage_row(page, e);
    dirpage_form_foot(page);
    page->Addf("</table>\n</form>\n");
    interface_document_close(page);
}

void show_dirlist(CONNECTION_T *connection, void *entries)
{
    Filebuf page;
    show_dirlist_build(&page, connection, entries);
    interface_send_response(connection, &page);
}
