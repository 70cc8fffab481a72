// The prefetcher: the prefetch section, its rules, its queue, the HTML
// link callback and the prefetch threads.
//
// While a client's HTML response passes through the engine, the HTML
// stream reports the elements whose tag a Prefetch rule names; the rule's
// attribute gives a link, which becomes an absolute URL and joins the
// queue. A fixed pool of prefetch threads takes entries off the queue and
// fetches each through the engine on a connection of its own that has no
// client, so that the response lands in the object cache as a
// CACHE_PREFETCHED object and its own links are followed one level deeper.
//
// Ownership. PrefetchSection is made once by system construction as the
// 3rd built-in section and stored in prefetch_section; never freed. A
// PREFETCH_QUEUE entry is made by queue_add, owned by the queue until a
// prefetch thread takes it off, then by that thread, which frees it with
// prefetch_queue_free after protocol_prefetch.
//
// Locks. The section's own lock (SECTION_MUTEX, "the prefetch lock") guards
// the options, the rule list and the queue; its condition wakes one
// prefetch thread per queued entry. Lock order: the prefetch lock before
// the cache lock (queue_add calls exists while holding it), never the other
// way round; the HTML stream is never fed under the cache lock, and
// prefetch_callback refuses to run on a thread that holds it. The prefetch
// threads run the engine holding none of these locks.
#pragma once

#include <cstdint>
#include <list>
#include <pthread.h>
#include <string>

#include "header.h"
#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
struct URL;
struct regexp_t;
struct htmlstream_node;
struct htmlstream_tag;
class HTMLStream;
class Item;

// Option positions of the "prefetch" section.
#define PREFETCH_OPT_ENABLED   0   // 0: no HTML page is watched for links
#define PREFETCH_OPT_THREADS   1   // read once, when the threads start
#define PREFETCH_OPT_QUEUESIZE 2   // the most entries the queue holds
#define PREFETCH_OPT_HOSTLIMIT 3   // the most entries of one host; 0 (or less): no limit

// Size limit of an entry that has none.
#define PREFETCH_UNLIMITED 0xFFFFFFFFu

// One rule, built from an item of subsection 0 by update() and destroyed
// with the rule list (next update()), under the prefetch lock.
class Prefetch {
public:
    explicit Prefetch(const Item &item);
    // Copies the values and compiles the pattern anew.
    Prefetch(const Prefetch &rule);
    Prefetch &operator=(const Prefetch &rule);
    // Frees the compiled pattern.
    ~Prefetch();

    // True when the rule may yield links on this connection for an element
    // of tag name: profiles match, tag and attribute not empty, tag equal
    // (any case). The enabled field is tested by the caller.
    bool applies(CONNECTION_T *connection, const char *name) const;
    // The link of the element for this rule, or null: the first attribute
    // of the rule's name whose URL passes the pattern; a value that makes no
    // URL ends the walk.
    URL *link(const HEADER *page, const htmlstream_tag *tag) const;
    // The entry's size limit: field 6, or all ones when it is 0.
    uint32_t limit() const { return size_limit != 0 ? size_limit : PREFETCH_UNLIMITED; }

    int enabled = 0;
    StringList profiles;
    std::string tag;
    std::string attribute;
    std::string pattern;
    uint32_t size_limit = 0;       // 0: none
    int max_depth = 0;             // 0: no limit
    regexp_t *regex = nullptr;     // owned; null: every link passes

private:
    void compile();
};

// One queued fetch; see Ownership above. lines is null when the entry has
// no header lines of its own.
struct PREFETCH_QUEUE {
    PREFETCH_QUEUE *next = nullptr;
    uint32_t clientid = 0;              // of the thread that queued it
    int depth = 0;                      // prefetch depth of the fetch
    uint32_t size_limit = PREFETCH_UNLIMITED;
    URL *url = nullptr;                 // owned
    HTTP_HEADER_LIST *lines = nullptr;  // owned, or null
};

// Frees the URL, the header lines and the record; null does nothing.
void prefetch_queue_free(PREFETCH_QUEUE *entry);

class PrefetchSection : public Section {
public:
    // "prefetch" with a mutex, its condition and an empty queue.
    PrefetchSection();
    // Frees the queued entries and the condition.
    ~PrefetchSection() override;
    // Rebuilds the rule list from the items of subsection 0, disabled items
    // included. The caller holds the prefetch lock.
    void update() override;

    // Starts as many prefetch threads as option 1 says (none when it is 0
    // or less). Called once after the configuration is loaded.
    void init_threads();
    // Queues a prefetch of url and takes ownership of it (freed when it is
    // not queued). Empty lines: the entry has none. Takes the prefetch lock
    // and, inside it, the cache lock; the caller holds neither.
    void queue_add(URL *url, const HTTP_HEADER_LIST &lines, uint32_t size_limit, int depth);
    // Registers the link callbacks on the connection's HTML stream (made
    // when missing) for an HTML response, when prefetching is on and the
    // connection is not CONN_SSL.
    void setup_callbacks(CONNECTION_T *connection);
    // Takes the head entry off the queue, waiting once on the queue's
    // condition when it is empty; null when it is still empty.
    PREFETCH_QUEUE *queue_take();
    // Calls visit for each queued entry from the head, under the prefetch
    // lock: visit must not take the prefetch or the cache lock.
    void queue_walk(void (*visit)(const PREFETCH_QUEUE *entry, void *data), void *data);
    // Queued entries (taken under the prefetch lock).
    int queue_count();

    std::list<Prefetch> rules;
    PREFETCH_QUEUE *head = nullptr;
    PREFETCH_QUEUE *tail = nullptr;
    int count = 0;
    pthread_cond_t condition;

    int &enabled;           // option 0
    int &threads;           // option 1
    int &queuesize;         // option 2
    int &hostlimit;         // option 3
};

extern PrefetchSection *prefetch_section;

// The HTML stream's callback for a registered tag (data: the connection).
// Queues at most one link of the element; always 0.
int prefetch_callback(HTMLStream *stream, htmlstream_node *node, void *data);
// Body of each prefetch thread (argument: the section); never returns.
void *prefetch_thread(void *section);
// Fetches the entry's URL into the cache on a connection of its own: 1
// after a fetch, 0 when the URL was already cached. The caller still owns
// the entry.
int protocol_prefetch(PREFETCH_QUEUE *entry);

// The absolute URL a link value of the page names, or null: a value with
// ":" is parsed on its own, any other is relative to the page's scheme,
// host, port and path, then normalised.
URL *prefetch_link_url(const HEADER *page, const char *value);
// True for a host the proxy host keeps to itself: "localhost" (any case,
// one trailing dot allowed) and the dotted addresses 0.0.0.0, 127.0.0.0/8
// and 169.254.0.0/16.
bool prefetch_host_local(const char *host);

// Test seam (not a run-time feature): the cache look-up queue_add and
// protocol_prefetch make; the default asks cache_section->exists.
extern int (*prefetch_cache_exists)(const char *key);
