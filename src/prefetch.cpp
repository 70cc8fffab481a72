// The prefetcher (see prefetch.h).
#include "prefetch.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cache.h"
#include "conn.h"
#include "connection.h"
#include "forward.h"
#include "htmlstream.h"
#include "httpfetch.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "misc.h"
#include "profiles.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "protocol.h"
#include "regexp.h"
#include "threads.h"
#include "worker.h"

PrefetchSection *prefetch_section = nullptr;

// Item field positions of a rule.
enum {
    PREFETCH_FIELD_ENABLED = 0,
    PREFETCH_FIELD_COMMENT = 1,
    PREFETCH_FIELD_PROFILES = 2,
    PREFETCH_FIELD_TAG = 3,
    PREFETCH_FIELD_ATTRIBUTE = 4,
    PREFETCH_FIELD_PATTERN = 5,
    PREFETCH_FIELD_SIZE = 6,
    PREFETCH_FIELD_DEPTH = 7,
    PREFETCH_FIELD_COUNT = 8,
};

// The Content-Type whose responses are read for links, compared over its
// length without regard to case.
#define PREFETCH_HTML_TYPE "text/html"

// Stands in for prefetch_cache_exists until it is reassigned; with no cache section every key
// counts as not cached, so nothing is refused as PREFETCH_CACHED and every taken entry is fetched.
static int prefetch_exists_default(const char *key)
{
    return cache_section != nullptr ? cache_section->exists(key) : 0;
}

int (*prefetch_cache_exists)(const char *key) = prefetch_exists_default;

// ---------------------------------------------------------------- rules

Prefetch::Prefetch(const Item &item)
{
    // The definitions give every rule item these eight fields.
    if (item.fields.size() < PREFETCH_FIELD_COUNT)
        FATAL_ASSERT();

    // The fields are copied, not shared, so the rule keeps its values after the configuration item
    // goes away; compile() then builds the regex from the copied pattern.
    enabled = item.fields[PREFETCH_FIELD_ENABLED].ivalue;
    profiles = item.fields[PREFETCH_FIELD_PROFILES].strlist;
    tag = item.fields[PREFETCH_FIELD_TAG].text;
    attribute = item.fields[PREFETCH_FIELD_ATTRIBUTE].text;
    pattern = item.fields[PREFETCH_FIELD_PATTERN].text;
    size_limit = item.fields[PREFETCH_FIELD_SIZE].uvalue;
    max_depth = item.fields[PREFETCH_FIELD_DEPTH].ivalue;
    compile();
}

Prefetch::Prefetch(const Prefetch &rule)
    : enabled(rule.enabled), profiles(rule.profiles), tag(rule.tag),
      attribute(rule.attribute), pattern(rule.pattern), size_limit(rule.size_limit),
      max_depth(rule.max_depth)
{
    compile();
}

Prefetch &Prefetch::operator=(const Prefetch &rule)
{
    // Self-assignment returns early; otherwise the old compiled pattern is freed first so that
    // compile() can replace it without leaking the previous regex.
    if (this == &rule)
        return *this;
    if (regex != nullptr)
        reg_free(regex);
    regex = nullptr;
    enabled = rule.enabled;
    profiles = rule.profiles;
    tag = rule.tag;
    attribute = rule.attribute;
    pattern = rule.pattern;
    size_limit = rule.size_limit;
    max_depth = rule.max_depth;
    compile();
    return *this;
}

Prefetch::~Prefetch()
{
    if (regex != nullptr)
        reg_free(regex);
}

// An empty pattern is not compiled; one that does not compile is logged by
// reg_compile and stays null, so the rule passes every link.
void Prefetch::compile()
{
    // Matching is case-insensitive, so a pattern written in lower case also matches URLs with
    // upper-case hosts or paths.
    regex = pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REGEXP_ICASE);
}

bool Prefetch::applies(CONNECTION_T *connection, const char *name) const
{
    // A rule with no tag or no attribute never applies, so it can neither register a callback nor
    // yield a link.
    if (tag.empty() || attribute.empty() || name == nullptr)
        return false;
    if (strcasecmp(tag.c_str(), name) != 0)
        return false;
    // The match is decided by profile_find on the connection's profiles and the rule's profile
    // list.
    return profile_find(connection->profiles, profiles) != 0;
}

URL *Prefetch::link(const HEADER *page, const htmlstream_tag *element) const
{
    // Attributes are tried in element order; only those whose name equals the rule's attribute, in
    // any case, are looked at.
    for (const htmlstream_attr *attr = element->attr; attr != nullptr; attr = attr->next) {
        if (attr->name == nullptr || strcasecmp(attr->name, attribute.c_str()) != 0)
            continue;
        // A present attribute with no value is treated as an empty link value, which
        // prefetch_link_url resolves against the page's path.
        URL *url = prefetch_link_url(page, attr->value != nullptr ? attr->value : "");
        // With no pattern the first URL made is taken as is; a value that makes no URL returns
        // null at once and skips any later attribute of the same name.
        if (url == nullptr || regex == nullptr)
            return url;
        char *text = url_create(url);
        if (text == nullptr)
            FATAL_ALLOC(sizeof(URL));
        // reg_exec gives 0 on a match; a URL that fails the pattern is freed and the walk goes on
        // to the next attribute of the same name.
        int miss = reg_exec(regex, text);
        free(text);
        if (miss == 0)
            return url;
        url_free(url);
    }
    return nullptr;
}

// ---------------------------------------------------------------- links

static char *prefetch_strdup(const char *text)
{
    // Null becomes an empty string, so callers always get an owned, writable copy; an allocation
    // failure is fatal rather than returned.
    char *copy = xstrdup(text != nullptr ? text : "");
    if (copy == nullptr)
        FATAL_ALLOC(strlen(text != nullptr ? text : "") + 1);
    return copy;
}

// The path a relative value names on a page: the value itself when it
// begins with "/", else the page's directory (up to and including the last
// "/" of its path) followed by the value; normalised, null when refused.
static char *prefetch_link_path(const char *page_path, const char *value)
{
    // An absolute path ignores the page's path entirely and is only normalised.
    if (value[0] == '/')
        return url_path_fix(value);

    // With no page path, or one not starting with "/", the root is the base, so "a.html" becomes
    // "/a.html".
    const char *base = page_path != nullptr && page_path[0] == '/' ? page_path : "/";
    // The directory length includes the last "/": for "/docs/page.html" it is 6, and "img/x.png"
    // joins to "/docs/img/x.png". base always starts with "/", so strrchr finds one.
    size_t directory = strrchr(base, '/') - base + 1;
    size_t length = strlen(value);
    char *joined = static_cast<char *>(xmalloc(directory + length + 1));
    if (joined == nullptr)
        FATAL_ALLOC(directory + length + 1);
    memcpy(joined, base, directory);
    memcpy(joined + directory, value, length + 1);
    char *path = url_path_fix(joined);
    free(joined);
    return path;
}

URL *prefetch_link_url(const HEADER *page, const char *value)
{
    if (page == nullptr || value == nullptr || page->scheme == nullptr || page->host == nullptr)
        return nullptr;
    if (strchr(value, ':') != nullptr)
        return url_parse(value);

    // Only the path is derived from the value; scheme, host and port come from the page, and user
    // and password are left null.
    char *path = prefetch_link_path(page->path, value);
    if (path == nullptr)
        return nullptr;
    URL *url = static_cast<URL *>(xmalloc(sizeof(URL)));
    if (url == nullptr)
        FATAL_ALLOC(sizeof(URL));
    url->user = nullptr;
    url->password = nullptr;
    url->scheme = prefetch_strdup(page->scheme);
    url->host = prefetch_strdup(page->host);
    url->path = path;
    url->port = page->port;
    return url;
}

bool prefetch_host_local(const char *host)
{
    struct in_addr address;

    if (host == nullptr)
        return false;
    // The trailing dot is dropped only for the name test; inet_pton below is given the whole
    // string.
    size_t length = strlen(host);
    if (length > 0 && host[length - 1] == '.')
        length--;
    // "localhost" and "LOCALHOST." both match here, since only the first nine characters are
    // compared and the length must be nine.
    if (length == 9 && strncasecmp(host, "localhost", 9) == 0)
        return true;
    // Only a dotted IPv4 address is tested further; any other name is not local.
    if (inet_pton(AF_INET, host, &address) != 1)
        return false;
    uint32_t value = ntohl(address.s_addr);
    return value == 0 || (value >> 24) == 127 || (value >> 16) == 0xA9FE;
}

// ---------------------------------------------------------------- queue

void prefetch_queue_free(PREFETCH_QUEUE *entry)
{
    if (entry == nullptr)
        return;
    url_free(entry->url);
    delete entry->lines;
    delete entry;
}

static int &prefetch_option(FieldVector &options, size_t k)
{
    // Too few options is fatal; the returned reference points into options, so it stays valid only
    // while that vector is not resized.
    if (options.size() <= k)
        FATAL_ASSERT();
    return options[k].ivalue;
}

// The base Section is built first, so options exists when the four reference members are bound to
// its entries.
PrefetchSection::PrefetchSection()
    : Section("prefetch", SECTION_MUTEX),
      enabled(prefetch_option(options, PREFETCH_OPT_ENABLED)),
      threads(prefetch_option(options, PREFETCH_OPT_THREADS)),
      queuesize(prefetch_option(options, PREFETCH_OPT_QUEUESIZE)),
      hostlimit(prefetch_option(options, PREFETCH_OPT_HOSTLIMIT))
{
    pthread_cond_init(&condition, nullptr);
}

PrefetchSection::~PrefetchSection()
{
    // Each queued entry is freed with its URL and header lines.
    while (head != nullptr) {
        PREFETCH_QUEUE *next = head->next;
        prefetch_queue_free(head);
        head = next;
    }
    tail = nullptr;
    count = 0;
    pthread_cond_destroy(&condition);
}

void PrefetchSection::update()
{
    // Clearing destroys every rule, freeing its compiled pattern; each new rule compiles its own
    // in its constructor.
    rules.clear();
    if (subsections.empty())
        return;
    // Only subsection 0 supplies rules, in item order, which is also the order prefetch_callback
    // tries them.
    for (const Item &item : subsections[0].items)
        rules.emplace_back(item);
}

void PrefetchSection::init_threads()
{
    mutex_lock();
    // The count is read under the lock, and the threads are started after it is released.
    int wanted = threads;
    unlock();

    // A count of zero or less starts no thread, and nothing takes entries off the queue.
    for (int i = 0; i < wanted; i++)
        thread_create(prefetch_thread, this);
}

// Why queue_add refused an entry.
enum {
    PREFETCH_ADDED = 0,
    PREFETCH_QUEUE_FULL,
    PREFETCH_CACHED,
    PREFETCH_DUPLICATE,
    PREFETCH_HOST_FULL,
};

void PrefetchSection::queue_add(URL *url, const HTTP_HEADER_LIST &lines, uint32_t size_limit,
                                int depth)
{
    if (url == nullptr)
        return;

    mutex_lock();
    int size = queuesize;
    // A negative host limit is treated as 0, meaning no per-host limit.
    int limit = hostlimit > 0 ? hostlimit : 0;
    int outcome = PREFETCH_ADDED;

    // When the queue is full the cache is not asked and the loop below does not run.
    if (count >= size) {
        outcome = PREFETCH_QUEUE_FULL;
    } else {
        // The cache is asked while the prefetch lock is held, which gives the lock order prefetch
        // before cache.
        char *key = url_create(url);
        if (key == nullptr)
            FATAL_ALLOC(sizeof(URL));
        if (prefetch_cache_exists(key))
            outcome = PREFETCH_CACHED;
        free(key);
    }

    // same_host counts earlier entries of the same host; the entry is refused when the count
    // reaches the limit. With a limit of 2, a second queued entry for that host refuses a third.
    int same_host = 0;
    // The walk stops at the first refusal, so a duplicate found before the host limit is reached
    // is reported as a duplicate.
    for (PREFETCH_QUEUE *entry = head; outcome == PREFETCH_ADDED && entry != nullptr;
         entry = entry->next) {
        if (urlcmp(entry->url, url)) {
            outcome = PREFETCH_DUPLICATE;
        } else if (limit != 0 && strcasecmp(entry->url->host, url->host) == 0 &&
                   ++same_host >= limit) {
            outcome = PREFETCH_HOST_FULL;
        }
    }

    if (outcome == PREFETCH_ADDED) {
        PREFETCH_QUEUE *entry = new PREFETCH_QUEUE;
        entry->clientid = thread_get_clientid();
        entry->depth = depth;
        entry->size_limit = size_limit;
        entry->url = url;
        // An empty list leaves lines null, so prefetch_request adds its default User-Agent
        // instead.
        if (!lines.empty())
            entry->lines = new HTTP_HEADER_LIST(lines);
        // The entry is appended at the tail, so entries are taken in the order they were queued.
        if (tail != nullptr)
            tail->next = entry;
        else
            head = entry;
        tail = entry;
        count++;
        // One signal per entry wakes at most one waiting prefetch thread.
        pthread_cond_signal(&condition);
        // Clearing url hands ownership to the queue, so the url_free below applies only to a
        // refused URL.
        url = nullptr;
    }
    unlock();

    url_free(url);
    // Logging happens after the lock is released; a duplicate is refused without any message.
    switch (outcome) {
    case PREFETCH_ADDED:
        putlog(LOG_PREFETCH, "url added to queue");
        break;
    case PREFETCH_QUEUE_FULL:
        putlog(LOG_ALWAYS, "prefetch: max quesize: %d cannot add this request into prefetch "
               "queue, consider increasing the queuesize", size);
        break;
    case PREFETCH_CACHED:
        putlog(LOG_DEBUG, "prefetch: url already cached");
        break;
    case PREFETCH_HOST_FULL:
        putlog(LOG_ALWAYS, "prefetch: max hostlimit: %d cannot add this request into prefetch "
               "queue, consider increasing the hostlimit", limit);
        break;
    default:
        break;
    }
}

PREFETCH_QUEUE *PrefetchSection::queue_take()
{
    mutex_lock();
    // The condition is waited on once only; queue_take does not loop back to wait again.
    if (head == nullptr)
        cond_wait(&condition);
    // The head can still be null after the wait, and prefetch_thread then calls queue_take again.
    PREFETCH_QUEUE *entry = head;
    if (entry != nullptr) {
        head = entry->next;
        // Emptying the queue also clears tail so that the next queue_add sets head.
        if (head == nullptr)
            tail = nullptr;
        count--;
        entry->next = nullptr;
    }
    unlock();
    return entry;
}

void PrefetchSection::queue_walk(void (*visit)(const PREFETCH_QUEUE *entry, void *data), void *data)
{
    mutex_lock();
    for (const PREFETCH_QUEUE *entry = head; entry != nullptr; entry = entry->next)
        visit(entry, data);
    unlock();
}

int PrefetchSection::queue_count()
{
    mutex_lock();
    int n = count;
    unlock();
    return n;
}

// ---------------------------------------------------------------- HTML

static bool prefetch_is_html(const char *content_type)
{
    // Only the prefix is compared, so "text/html; charset=utf-8" counts as HTML.
    return content_type != nullptr &&
           strncasecmp(content_type, PREFETCH_HTML_TYPE, strlen(PREFETCH_HTML_TYPE)) == 0;
}

void PrefetchSection::setup_callbacks(CONNECTION_T *connection)
{
    if (connection == nullptr || connection->response == nullptr)
        return;

    mutex_lock();
    // TLS connections and non-HTML responses get no callbacks and no HTML stream from here.
    if (enabled != 0 && !(connection->flags & CONN_SSL) &&
        prefetch_is_html(connection->response->content_type)) {
        for (const Prefetch &rule : rules) {
            if (rule.tag.empty() || rule.attribute.empty() ||
                !profile_find(connection->profiles, rule.profiles))
                continue;
            // The stream is created only when at least one rule fits the connection.
            if (connection->htmlstream == nullptr)
                connection->htmlstream = new HTMLStream();
            // Each fitting rule registers its tag with the connection as data; the rule's enabled
            // flag is tested later, in prefetch_callback.
            connection->htmlstream->Callback(rule.tag.c_str(), prefetch_callback, connection);
        }
    }
    unlock();
}

// A link to the proxy host's own loopback or link-local services is
// followed only from a page of such a host.
static bool prefetch_link_refused(const HEADER *page, const URL *url)
{
    if (!prefetch_host_local(url->host) || prefetch_host_local(page->host))
        return false;
    putlog(LOG_DEBUG, "prefetch: link to local host %s not followed", url->host);
    return true;
}

int prefetch_callback(HTMLStream *stream, htmlstream_node *node, void *data)
{
    CONNECTION_T *connection = static_cast<CONNECTION_T *>(data);
    PrefetchSection *section = prefetch_section;
    (void) stream;

    // queue_add takes the cache lock inside the prefetch lock: a caller
    // that holds the cache lock would deadlock every cache user.
    if (cache_section != nullptr && cache_section->mutex_held()) {
        putlog(LOG_ERROR, "prefetch: link callback called under the cache lock");
        FATAL_ASSERT();
    }
    if (section == nullptr || connection == nullptr || connection->request == nullptr ||
        node == nullptr || node->tag == nullptr)
        return 0;

    URL *url = nullptr;
    uint32_t size_limit = PREFETCH_UNLIMITED;
    // This is the depth of the page being read; a client's own page has the connection's initial
    // depth.
    int depth = connection->prefetch_depth;

    // The rule list is read under the prefetch lock so that update() cannot rebuild it while it is
    // being walked.
    section->mutex_lock();
    for (const Prefetch &rule : section->rules) {
        if (rule.enabled == 0 || !rule.applies(connection, node->tag->name))
            continue;
        // With max_depth 2, links of a depth-0 or depth-1 page are queued, but those of a depth-2
        // page are not.
        if (rule.max_depth != 0 && !(depth < rule.max_depth))
            continue;
        // The first enabled rule that yields a URL wins, and its size limit goes with the entry.
        url = rule.link(connection->request, node->tag);
        if (url != nullptr) {
            size_limit = rule.limit();
            break;
        }
    }
    // The lock is released before queue_add, which takes the prefetch lock again and then the
    // cache lock.
    section->unlock();

    if (url == nullptr)
        return 0;
    if (prefetch_link_refused(connection->request, url)) {
        url_free(url);
        return 0;
    }
    // The queued fetch runs one level deeper than the page, so its own links are checked against
    // max_depth with depth + 1.
    section->queue_add(url, HTTP_HEADER_LIST(), size_limit, depth + 1);
    return 0;
}

// ---------------------------------------------------------------- fetch

void *prefetch_thread(void *argument)
{
    PrefetchSection *section = static_cast<PrefetchSection *>(argument);

    for (;;) {
        PREFETCH_QUEUE *entry = section->queue_take();
        // A wake-up that found the queue empty goes straight back to wait.
        if (entry == nullptr)
            continue;
        // The fetch runs under the client id of the thread that queued it.
        thread_set_clientid(entry->clientid);
        protocol_prefetch(entry);
        prefetch_queue_free(entry);
    }
    return nullptr;
}

// The thread's slot while it fetches: THREAD_PREFETCH with the fetch's
// texts, one request more.
static void prefetch_slot_enter(int slot, const char *text)
{
    pthread_mutex_lock(&threadlistlock);
    thread_slot_t *s = &threads[slot];
    // The slot's old strings are freed before being replaced, and threadlistlock keeps readers
    // from seeing a half-updated slot.
    free(s->ip);
    free(s->url);
    free(s->method);
    s->state = THREAD_PREFETCH;
    s->ip = xstrdup("0.0.0.0");
    s->url = xstrdup(text);
    s->method = xstrdup("PREFETCH");
    s->requests++;
    pthread_mutex_unlock(&threadlistlock);
}

// Back to THREAD_SERVICE, with its URL, method and connection cleared.
static void prefetch_slot_leave(int slot)
{
    pthread_mutex_lock(&threadlistlock);
    thread_slot_t *s = &threads[slot];
    s->state = THREAD_SERVICE;
    free(s->url);
    free(s->method);
    s->url = nullptr;
    s->method = nullptr;
    s->connection = nullptr;
    pthread_mutex_unlock(&threadlistlock);
}

// The fetch's connection: no client, prefetch, "127.0.0.1" on both sides,
// the entry's depth and size limit.
static CONNECTION_T *prefetch_connection(const PREFETCH_QUEUE *entry)
{
    CONNECTION_T *connection = connection_new();

    connection->flags = CONN_NOCLIENT | CONN_PREFETCH;
    connection->prefetch_depth = entry->depth;
    connection->ip = prefetch_strdup("127.0.0.1");
    connection->interface = prefetch_strdup("127.0.0.1");
    // The rule's size limit, or PREFETCH_UNLIMITED, becomes the fetch's download allowance.
    connection->download_allowance = entry->size_limit;
    // Direct is only the starting value; protocol_prefetch lets the forward section change it.
    connection->forward_type = FORWARD_DIRECT;
    return connection;
}

// The GET for the entry's URL as a proxy request from the local host.
static HEADER *prefetch_request(const PREFETCH_QUEUE *entry, const char *text)
{
    HEADER *request = header_new();
    const URL *url = entry->url;

    request->type = HEADER_PROXY_REQUEST;
    request->version = HEADER_HTTP11;
    request->method = prefetch_strdup("GET");
    request->scheme = prefetch_strdup(url->scheme);
    request->host = prefetch_strdup(url->host);
    request->path = prefetch_strdup(url->path != nullptr ? url->path : "/");
    request->port = url->port;
    header_complete(request);
    // The referer is the fetched URL itself.
    request->referer = prefetch_strdup(text);
    request->accept_encoding = prefetch_strdup("gzip, deflate");
    // Queued header lines replace the whole list; without them the only line is the fetcher's
    // User-Agent.
    if (entry->lines != nullptr)
        request->lines = *entry->lines;
    else
        request->lines.push_back(HTTP_HEADER{1, "User-Agent", HTTPFETCH_USER_AGENT});
    if (url->user != nullptr)
        request->url_user = prefetch_strdup(url->user);
    if (url->password != nullptr)
        request->url_password = prefetch_strdup(url->password);
    return request;
}

// The exchange for the request's scheme: the engine's result, or -1 when
// the scheme is neither "http" nor "ftp".
static int prefetch_exchange(CONNECTION_T *connection)
{
    const char *scheme = connection->request->scheme;

    // The scheme is compared in any case.
    if (strcasecmp(scheme, "http") == 0)
        return protocol_http(connection);
    if (strcasecmp(scheme, "ftp") == 0)
        return protocol_ftp(connection);
    return -1;
}

// The end of the fetch: a failed transfer invalidates its object, any
// other is closed; the server socket is pooled only after a whole
// exchange that the server keeps alive.
static void prefetch_release(CONNECTION_T *connection, int result)
{
    if (result != 1)
        connection->keepalive_server = 0;
    worker_cache_release(connection);
    htmlstream_free(connection->htmlstream);
    connection->htmlstream = nullptr;
    worker_server_release(connection);
    http_header_free(connection->request);
    connection->request = nullptr;
    connection_free(connection);
}

int protocol_prefetch(PREFETCH_QUEUE *entry)
{
    // The slot is looked up for the current thread and is reported as a prefetch for the length of
    // the fetch.
    int slot = thread_find();
    char *text = url_create(entry->url);
    if (text == nullptr)
        FATAL_ALLOC(sizeof(URL));

    prefetch_slot_enter(slot, text);
    // The cache is asked again because the URL may have been cached since it was queued; the slot
    // is left and 0 is returned without a fetch.
    if (prefetch_cache_exists(text)) {
        prefetch_slot_leave(slot);
        free(text);
        return 0;
    }

    CONNECTION_T *connection = prefetch_connection(entry);
    connection->request = prefetch_request(entry, text);
    // The forward section may change how the request is sent before any log entry is written or
    // the engine starts.
    if (forward_section != nullptr)
        forward_section->forward_do(connection);

    // The log entry is reset first so that nothing from an earlier request carries over; it is
    // then marked as a prefetch miss.
    connection->logentry.Reset();
    logentry_set(&connection->logentry.client, "prefetch");
    logentry_set(&connection->logentry.method, connection->request->method);
    logentry_set(&connection->logentry.url, text);
    connection->logentry.set_cachecode(CACHE_CODE_MISS);

    int result = -1;
    // When the start fails the exchange is skipped and -1 goes to prefetch_release, which keeps
    // the server socket out of the pool.
    if (protocol_start(connection) >= 0)
        result = prefetch_exchange(connection);
    // The connection is released whatever the result, so the fetch leaves no connection behind.
    prefetch_release(connection, result);

    prefetch_slot_leave(slot);
    free(text);
    // 1 is returned even when the exchange failed; it means only that a fetch was tried.
    return 1;
}
