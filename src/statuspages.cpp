// The status pages of the web interface (see statuspages.h).
#include "statuspages.h"

#include <pthread.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clientpool.h"
#include "connection.h"
#include "field.h"
#include "filebuf.h"
#include "global.h"
#include "globals.h"
#include "hash.h"
#include "header.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "prefetch.h"
#include "protocol.h"
#include "regexp.h"
#include "serverpool.h"
#include "stats.h"
#include "threads.h"
#include "urlbl.h"

// Categories of the URL blacklist's search form in one row.
#define STATUS_CHECKLIST_COLUMNS 8

// ---------------------------------------------------------------------------
// Markup shared by the pages

// The class of data row number row (from 0): "listeven" first.
static const char *status_row_class(int row)
{
    return row % 2 == 0 ? "listeven" : "listodd";
}

// Text that came from outside, escaped with string_to_html's flags; null
// writes nothing.
static void status_text(Filebuf *page, const char *text, int flags)
{
    if (text != nullptr)
        field_html_add(page, text, flags);
}

// Opens a list: its table and a head row of one cell per column, with a
// title row spanning them when title is not null.
static void status_list_open(Filebuf *page, const char *title, const char *const *columns)
{
    int count = 0;

    while (columns[count] != nullptr)
        count++;
    field_markup_add(page, "<table class=\"list\">\n");
    if (title != nullptr)
        page->Addf("<tr class=\"listhead\"><td colspan=\"%d\" align=\"center\">%s</td></tr>\n",
                   count, title);
    field_markup_add(page, "<tr class=\"listhead\">");
    for (int i = 0; i < count; i++)
        page->Addf("<td>%s</td>", columns[i]);
    field_markup_add(page, "</tr>\n");
}

static void status_list_close(Filebuf *page)
{
    field_markup_add(page, "</table>\n");
}

static void status_row_open(Filebuf *page, int row)
{
    page->Addf("<tr class=\"%s\">", status_row_class(row));
}

static void status_row_close(Filebuf *page)
{
    field_markup_add(page, "</tr>\n");
}

// One cell holding text escaped with flags.
static void status_cell(Filebuf *page, const char *text, int flags)
{
    field_markup_add(page, "<td>");
    status_text(page, text, flags);
    field_markup_add(page, "</td>");
}

static void status_cell_number(Filebuf *page, long long number)
{
    page->Addf("<td>%lld</td>", number);
}

// A form posting to action, with its head row.
static void status_form_open(Filebuf *page, const char *action, const char *head)
{
    page->Addf("<form action=\"%s\" method=\"POST\"><table class=\"bigdialog\">\n"
               "<tr class=\"dialoghead\"><td colspan=\"2\">%s</td></tr>\n",
               action, head);
}

// The "Submit" row and the form's end; hidden is markup put beside the
// button ("" for none).
static void status_form_close(Filebuf *page, const char *hidden)
{
    page->Addf("<tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\">%s"
               "<input type=\"submit\" value=\"Submit\"></td></tr>\n"
               "</table></form>\n",
               hidden);
}

// A labelled text field holding value (escaped).
static void status_text_field(Filebuf *page, const char *label, const char *name, int size,
                              const std::string &value)
{
    page->Addf("<tr><td>%s</td><td><input type=\"text\" name=\"%s\" size=\"%d\" value=\"",
               label, name, size);
    field_html_add(page, value, 0);
    field_markup_add(page, "\"></td></tr>\n");
}

// The argument called name, or "" (without adding it to the map).
static const std::string &status_argument(const CGIMap &arguments, const char *name)
{
    static const std::string empty;
    CGIMap::const_iterator found = arguments.find(name);

    return found != arguments.end() ? found->second : empty;
}

// ---------------------------------------------------------------------------
// "/connections"

static const char *const status_connection_columns[] = {
    "Client ID", "IP", "Requests", "Method", "URL", nullptr,
};

// The rows of the transferring slots. The caller holds threadlistlock:
// nothing here may log.
static void status_connection_rows(Filebuf *page)
{
    int row = 0;

    for (int i = 0; i < MAXTHREADS && i < THREADS_MAX; i++) {
        const thread_slot_t &slot = threads[i];

        if (slot.state != THREAD_BUSY && slot.state != THREAD_PREFETCH)
            continue;
        status_row_open(page, row++);
        page->Addf("<td>%u</td>", slot.clientid.load());
        status_cell(page, slot.ip != nullptr ? slot.ip : "", 0);
        status_cell_number(page, slot.requests);
        status_cell(page, slot.method != nullptr ? slot.method : "NONE", 0);
        status_cell(page, slot.url != nullptr ? slot.url : "NONE", 1);
        status_row_close(page);
    }
}

void interface_page_connections(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) arguments;
    (void) connection;

    // A thread's first log line looks its slot up under threadlistlock;
    // looking it up now keeps any line raised below from waiting on the
    // lock this thread holds.
    thread_find();
    status_list_open(page, "Transferring", status_connection_columns);
    pthread_mutex_lock(&threadlistlock);
    status_connection_rows(page);
    pthread_mutex_unlock(&threadlistlock);
    status_list_close(page);

    field_markup_add(page, "<br>\n");
    if (global != nullptr && global->clientpool != nullptr)
        global->clientpool->show_connections(page);
}

// ---------------------------------------------------------------------------
// "/dnscache"

static const char *const status_dnscache_columns[] = {
    "Hostname", "IP address", "Age", nullptr,
};

void interface_page_dnscache(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) arguments;
    (void) connection;
    int row = 0;

    status_list_open(page, "DNS cache", status_dnscache_columns);
    if (global != nullptr && global->dnscache != nullptr) {
        HASH_TABLE *table = global->dnscache;

        pthread_mutex_lock(&global->dnscache_lock);
        // The clock that stamps the entries (network.h).
        time_t now = network_calls.time_call(nullptr);
        for (int bucket = 0; bucket < table->size; bucket++) {
            for (HASH_ENTRY *entry = table->buckets[bucket]; entry != nullptr; entry = entry->next) {
                status_row_open(page, row++);
                status_cell(page, entry->key, 0);
                status_cell(page, static_cast<const char *>(entry->value), 0);
                status_cell_number(page, static_cast<long long>(now) - entry->time);
                status_row_close(page);
            }
        }
        pthread_mutex_unlock(&global->dnscache_lock);
    }
    status_list_close(page);
}

// ---------------------------------------------------------------------------
// "/headers"

static const char *const status_header_columns[] = {"Type", "Value", nullptr};

static void status_header_list(Filebuf *page, const char *title, const HTTP_HEADER_LIST &lines)
{
    int row = 0;

    status_list_open(page, title, status_header_columns);
    for (const HTTP_HEADER &line : lines) {
        status_row_open(page, row++);
        status_cell(page, line.name.c_str(), 0);
        status_cell(page, line.value.c_str(), 0);
        status_row_close(page);
    }
    status_list_close(page);
}

void interface_page_headers(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) arguments;
    static const HTTP_HEADER_LIST none;
    const HEADER *request = connection != nullptr ? connection->request : nullptr;

    status_header_list(page, "Unfiltered", request != nullptr ? request->lines : none);
    field_markup_add(page, "<br>\n");
    // Without a header filter run the request goes on with its lines as
    // they came.
    if (request == nullptr)
        status_header_list(page, "Filtered", none);
    else
        status_header_list(page, "Filtered",
                           (request->flags & HEADER_FILTERED) ? request->filtered_lines
                                                              : request->lines);
}

// ---------------------------------------------------------------------------
// "/pool"

static const char *const status_pool_columns[] = {
    "Protocol", "Host", "Port", "Username", "Age", nullptr,
};

void interface_page_pool(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) arguments;
    (void) connection;
    ServerPool *pool = serverpool_get();
    int row = 0;

    status_list_open(page, "Connection pool", status_pool_columns);
    pthread_mutex_lock(&pool->mutex);
    time_t now = serverpool_clock();
    for (const serverpool_t *entry : pool->list) {
        status_row_open(page, row++);
        status_cell(page, entry->scheme, 0);
        status_cell(page, entry->host, 0);
        status_cell_number(page, entry->port);
        status_cell(page, entry->user != nullptr ? entry->user : "(none)", 0);
        status_cell_number(page, static_cast<long long>(now - entry->added));
        status_row_close(page);
    }
    pthread_mutex_unlock(&pool->mutex);
    status_list_close(page);
}

// ---------------------------------------------------------------------------
// "/stats"

// The filters' own counter: bodies passed unread over the hold size, in
// the form of a statistics group.
static void status_filters_table(Filebuf *page)
{
    page->Addf("<tr><td align=\"center\"><table class=\"smalldialog\">\n");
    page->Addf("<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">filters</td></tr>\n");
    page->Addf("<tr class=\"listeven\"><td width=\"40%%\">bodies unread over the hold size"
               "</td><td>%llu</td></tr>\n",
               static_cast<unsigned long long>(protocol_bodies_unread.load()));
    page->Addf("</table></td></tr> <tr><td><br></td></tr>\n");
}

void interface_page_stats(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) arguments;
    (void) connection;

    field_markup_add(page, "<table class=\"list\">\n");
    if (global != nullptr && global->stats != nullptr)
        global->stats->Display(page);
    status_filters_table(page);
    field_markup_add(page, "</table>\n");
}

// ---------------------------------------------------------------------------
// "/log"

int status_log_size(const std::string &text)
{
    int size = xatoi(text);

    return size < 0 ? STATUS_LOG_SIZE_KEEP : size;
}

static const char *const status_log_columns[] = {"Log entries", nullptr};

// The form, with the ring's capacity read under its read lock.
static void status_log_form(Filebuf *page, LOGBUFFER *ring, const std::string &pattern)
{
    pthread_rwlock_rdlock(&ring->lock);
    int capacity = ring->capacity;
    pthread_rwlock_unlock(&ring->lock);

    status_form_open(page, "log", "Regular expression match");
    status_text_field(page, "Pattern:", "pattern", 80, pattern);
    status_text_field(page, "Log buffer size:", "size", 10, std::to_string(capacity));
    field_markup_add(page, "<tr><td>Clear:</td><td><input type=\"checkbox\" name=\"clear\"></td></tr>\n");
    status_form_close(page, "");
}

// The lines, newest first, that regex matches (every line when it is
// null), under the ring's read lock. Nothing here may log: putlog waits
// for the write lock.
static void status_log_lines(Filebuf *page, LOGBUFFER *ring, regexp_t *regex)
{
    int row = 0;

    status_list_open(page, nullptr, status_log_columns);
    pthread_rwlock_rdlock(&ring->lock);
    for (const LOGBUFFER_ENTRY *entry = ring->newest; entry != nullptr; entry = entry->older) {
        if (regex != nullptr && reg_exec(regex, entry->text) != 0)
            continue;
        status_row_open(page, row++);
        status_cell(page, entry->text, 1);
        status_row_close(page);
    }
    pthread_rwlock_unlock(&ring->lock);
    status_list_close(page);
}

void interface_page_log(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) connection;
    LOGBUFFER *ring = log_ring();
    const std::string &pattern = status_argument(arguments, "pattern");
    int size = status_log_size(status_argument(arguments, "size"));

    if (status_argument(arguments, "clear") == "on")
        logbuffer_clear(ring);
    if (size != STATUS_LOG_SIZE_KEEP)
        logbuffer_resize(ring, size);

    status_log_form(page, ring, pattern);
    field_markup_add(page, "<br>\n");
    // Compiled between the two read locks: a pattern that does not compile
    // is logged by the compiler, and every line is shown.
    regexp_t *regex = pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REGEXP_ICASE);
    status_log_lines(page, ring, regex);
    if (regex != nullptr)
        reg_free(regex);
}

// ---------------------------------------------------------------------------
// "/prefetch"

// The URL of the "queue" argument, or null: a text with a control byte or
// that does not parse as a URL with a host is ignored.
static URL *status_prefetch_url(const std::string &text)
{
    if (text.empty())
        return nullptr;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return nullptr;
    URL *url = url_parse(text.c_str());
    if (url != nullptr && (url->host == nullptr || url->host[0] == '\0')) {
        url_free(url);
        return nullptr;
    }
    return url;
}

static const char *const status_prefetch_columns[] = {"Prefetch queue", nullptr};

struct status_prefetch_walk_t {
    Filebuf *page;
    int row;
};

// One queued entry as a row. Runs under the prefetch lock: takes no lock
// and logs nothing.
static void status_prefetch_row(const PREFETCH_QUEUE *entry, void *data)
{
    status_prefetch_walk_t *walk = static_cast<status_prefetch_walk_t *>(data);
    char *text = url_create(entry->url);

    if (text == nullptr)
        FATAL_ALLOC(sizeof(URL));
    status_row_open(walk->page, walk->row++);
    status_cell(walk->page, text, 1);
    status_row_close(walk->page);
    free(text);
}

void interface_page_prefetch(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) connection;
    URL *url = status_prefetch_url(status_argument(arguments, "queue"));

    // queue_add owns the URL from here on, also when it refuses it.
    if (url != nullptr && prefetch_section != nullptr)
        prefetch_section->queue_add(url, HTTP_HEADER_LIST(), PREFETCH_UNLIMITED, 1);
    else
        url_free(url);

    status_form_open(page, "prefetch", "Add URL to prefetch queue");
    status_text_field(page, "URL:", "queue", 80, "");
    status_form_close(page, "");
    field_markup_add(page, "<br>\n");

    status_list_open(page, nullptr, status_prefetch_columns);
    if (prefetch_section != nullptr) {
        status_prefetch_walk_t walk = {page, 0};
        prefetch_section->queue_walk(status_prefetch_row, &walk);
    }
    status_list_close(page);
}

// ---------------------------------------------------------------------------
// "/urlbl"

static const char *const status_urlbl_columns[] = {"Category", "Domain", "Path", nullptr};

// What the search asks for; the expressions are owned, null when absent
// or when they do not compile.
struct status_urlbl_search_t {
    const CGIMap *arguments;
    bool show;
    regexp_t *domain;
    regexp_t *file;
};

static bool status_urlbl_selected(const status_urlbl_search_t &search, const std::string &category)
{
    return !search.show || !status_argument(*search.arguments, category.c_str()).empty();
}

// The checkboxes, one per category in name order, eight to a row.
static void status_urlbl_checklist(Filebuf *page, const status_urlbl_search_t &search,
                                   const URLBLMap &map)
{
    int column = 0;

    field_markup_add(page, "<tr><td colspan=\"2\"><table class=\"checklist\">\n");
    for (const auto &category : map) {
        if (column == 0)
            field_markup_add(page, "<tr>");
        field_markup_add(page, "<td><label><input type=\"checkbox\" name=\"");
        field_html_add(page, category.first, 0);
        field_markup_add(page, status_urlbl_selected(search, category.first) ? "\" checked> " : "\"> ");
        field_html_add(page, category.first, 0);
        field_markup_add(page, "</label></td>");
        if (++column == STATUS_CHECKLIST_COLUMNS) {
            field_markup_add(page, "</tr>\n");
            column = 0;
        }
    }
    if (column != 0)
        field_markup_add(page, "</tr>\n");
    field_markup_add(page, "</table></td></tr>\n");
}

static void status_urlbl_row(Filebuf *page, int *row, const std::string &category,
                             const std::string &host, const std::string &path)
{
    status_row_open(page, (*row)++);
    status_cell(page, category.c_str(), 0);
    status_cell(page, host.c_str(), 0);
    status_cell(page, path.c_str(), 0);
    status_row_close(page);
}

// The rows of one host: "/" for a host listed whole, else each prefix the
// file expression matches.
static void status_urlbl_host(Filebuf *page, int *row, const status_urlbl_search_t &search,
                              const std::string &category, const std::string &host,
                              const URLBLPrefixes &prefixes)
{
    if (prefixes.empty()) {
        if (search.file == nullptr || reg_exec(search.file, "/") == 0)
            status_urlbl_row(page, row, category, host, "/");
        return;
    }
    for (const std::string &prefix : prefixes)
        if (search.file == nullptr || reg_exec(search.file, prefix.c_str()) == 0)
            status_urlbl_row(page, row, category, host, prefix);
}

static void status_urlbl_list(Filebuf *page, const status_urlbl_search_t &search,
                              const URLBLMap &map)
{
    int row = 0;

    status_list_open(page, nullptr, status_urlbl_columns);
    for (const auto &category : map) {
        if (status_argument(*search.arguments, category.first.c_str()).empty())
            continue;
        for (const auto &host : category.second) {
            if (search.domain != nullptr && reg_exec(search.domain, host.first.c_str()) != 0)
                continue;
            status_urlbl_host(page, &row, search, category.first, host.first, host.second);
        }
    }
    status_list_close(page);
}

// The form and, when asked, the list; the caller holds the blacklist's
// read lock.
static void status_urlbl_page(Filebuf *page, const status_urlbl_search_t &search,
                              const URLBLMap &map)
{
    status_form_open(page, "urlbl", "Search URL blacklist");
    status_urlbl_checklist(page, search, map);
    status_text_field(page, "Domain:", "domain", 80, status_argument(*search.arguments, "domain"));
    status_text_field(page, "File:", "file", 80, status_argument(*search.arguments, "file"));
    status_form_close(page, "<input type=\"hidden\" name=\"show\" value=\"true\">");
    if (!search.show)
        return;
    field_markup_add(page, "<br>\n");
    status_urlbl_list(page, search, map);
}

// A case-insensitive expression of the argument, or null when it is empty
// or does not compile (the compiler logs it).
static regexp_t *status_urlbl_compile(const std::string &text)
{
    return text.empty() ? nullptr : reg_compile(text.c_str(), REGEXP_ICASE);
}

void interface_page_urlbl(Filebuf *page, CGIMap &arguments, CONNECTION_T *connection)
{
    (void) connection;
    status_urlbl_search_t search = {&arguments, status_argument(arguments, "show") == "true",
                                    nullptr, nullptr};
    static const URLBLMap none;

    // Compiled before the lock is taken: the compiler may log.
    if (search.show) {
        search.domain = status_urlbl_compile(status_argument(arguments, "domain"));
        search.file = status_urlbl_compile(status_argument(arguments, "file"));
    }
    if (urlbl_section != nullptr)
        urlbl_section->map_read([&](const URLBLMap &map) { status_urlbl_page(page, search, map); });
    else
        status_urlbl_page(page, search, none);
    if (search.domain != nullptr)
        reg_free(search.domain);
    if (search.file != nullptr)
        reg_free(search.file);
}
