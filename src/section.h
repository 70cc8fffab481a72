// Sections, subsections and items: the common base of every configuration
// section.
//
// A Section holds its lock, its name and texts from the section definition
// document, its global options (a FieldVector, option k is element k) and
// its subsections, each a named, ordered list of Items made from a field
// template. The base builds all of this from sectionxml when a derived
// section is constructed and registers the section by name in
// Section::map. What an option or an item field means is known only to the
// derived class, which reads it by position.
//
// Sections are made once, by the main thread during start-up, and live
// until the process ends. Section::map, and the options and subsections
// vectors of every section, change only then; afterwards they are read
// without a lock. Values and items change only under the section's write
// lock, followed by update().
#pragma once

#include <atomic>
#include <ctime>
#include <list>
#include <map>
#include <pthread.h>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "field.h"

class XmlElement;
class Subsection;
class Filebuf;
class CGIMap;
struct CONNECTION_T;
struct regexp_t;

// Lock kinds.
enum {
    SECTION_RWLOCK = 0,  // one reader/writer lock
    SECTION_MUTEX = 1,   // one mutex for readers and writers, usable with
                         // condition variables (cache, prefetch)
};

// The line numbers that the fatal stops of this component print with the
// file "src/section".
enum {
    SECTION_LINE_SAVE_ELEMENT = 540,    // save: element not created
    SECTION_LINE_SAVE_LINK = 552,       // save: element not linked
    SECTION_LINE_SAVE_ROOT = 556,       // save: document without its root
    SECTION_LINE_ROOT = 993,            // Section: no root `section`
    SECTION_LINE_ELEMENT = 997,         // Section: no element for the name
    SECTION_LINE_COMMENT = 1001,        // Section: no `comment` or no text
    SECTION_LINE_DESC = 1005,           // Section: no `desc` or no text
    SECTION_LINE_GLOBAL = 1036,         // Section: no `global`
    SECTION_LINE_SUB_COMMENT = 1056,    // Section: subsection `comment`
    SECTION_LINE_SUB_TEMPLATE = 1059,   // Section: subsection `template`
    SECTION_LINE_SUB_DESC = 1062,       // Section: subsection `desc`
    SECTION_LINE_SUB_ENABLED = 1066,    // Section: subsection `enabled` without text
    SECTION_LINE_MUTEX_LOCK = 1140,     // mutex_lock on a SECTION_RWLOCK section
    SECTION_LINE_COND_WAIT = 1150,      // cond_wait on a SECTION_RWLOCK section
    SECTION_LINE_COND_TIMEDWAIT = 1160, // cond_timedwait on a SECTION_RWLOCK section
    SECTION_LINE_LOCK_TWICE = 1170,     // a thread locks a section it holds
};

// One rule item: a copy of its subsection's template holding this item's
// values. Made by a load, a web edit or a copy, under the owning section's
// write lock (or during start-up); freed with its list or when it is
// removed from it.
class Item {
public:
    // A new item of the subsection: fields from its template. With an
    // element (a cursor on one item element) every field reads its value
    // from it; a field whose optional element is missing or whose "active"
    // word is neither true nor false keeps the template's state (its text is
    // what the load stored). A value that its type refuses is not absorbed:
    // ConfigValueError passes to the caller (or the start-up stop).
    Item(const Subsection &subsection, XmlElement *element = nullptr);
    // A copy with a new identifier.
    Item(const Item &item);
    // Takes everything, the identifier included (the web editing exchanges
    // items this way).
    Item &operator=(const Item &item) = default;

    int id_get() const { return id; }

    // Appends the item's rows to page: a head row, the listing of its
    // fields, and its Edit, Delete and Clone links (with the Up, Down, Top
    // and Bottom links when move_links is not 0). The caller holds the
    // section's lock.
    void display(Filebuf *page, int move_links) const;
    // 1 when one field (disabled ones included) has a name that
    // name_pattern matches and a text that value_pattern matches; an
    // absent pattern matches anything. An item without fields gives 0.
    int match(regexp_t *name_pattern, regexp_t *value_pattern) const;
    // FieldVector::read of the item's fields: the error texts.
    StringList read(CGIMap &form);

    int id;                  // unique within the process, never 0 in a list
    std::string section;     // names of the section and subsection whose
    std::string subsection;  // template it was made from
    FieldVector fields;      // field k is element k

    // The next identifier. Every construction and every copy takes one.
    static std::atomic<int> count;
};

// The items of a subsection in the order the section walks its rules.
class ItemList : public std::list<Item> {
public:
    // The first item holding a UNIQUE_ID field whose text equals text
    // exactly, or null.
    Item *find(const std::string &text);
};

// A named list of items and the template they are made from. Part of its
// section; its items are guarded by the section's lock.
class Subsection {
public:
    Subsection(bool enabled, const std::string &section, const std::string &name,
               const std::string &comment, const std::string &desc,
               const FieldVector &templ);
    // The default copy copies every item with Item(item), so the copies get
    // new identifiers.

    bool enabled;          // a disabled subsection is hidden by the web editing
    std::string section;   // name of the owning section
    std::string name;      // also the element name of each item
    std::string comment;
    std::string desc;
    ItemList items;
    FieldVector templ;     // the fields every new item starts from
};

// Items read from a document for one section, one list per subsection,
// before they replace or join the section's items (Section::load_prepare,
// Section::load_commit).
typedef std::vector<ItemList> SectionItems;

// The base of every configuration section.
class Section {
public:
    // Registers the section in Section::map (taking over an entry of the
    // same name), initialises its lock and builds its texts, options and
    // subsections from sectionxml. Every defect of the definition is a fatal
    // stop ("src/section", function "Section" or "parse").
    Section(std::string name, int lock_kind);

    // Rebuilds the derived section's rule records from its items and
    // options; called with the write lock held after every change.
    virtual void update() = 0;
    virtual ~Section();

    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;

    // Locks; each returns the result of the underlying pthread call. Every
    // lock is paired with unlock() by the same thread. A thread must never
    // take the lock of a section it already holds (in test builds this is a
    // fatal stop naming the section). mutex_lock, cond_wait and
    // cond_timedwait are fatal stops on a SECTION_RWLOCK section.
    // unlock is virtual: a section with work to do once its lock is let go
    // (the cache's queued journal records) has it done by every release,
    // the section's own ones (load, save, atomic_read) included.
    int read_lock();
    int write_lock();
    virtual int unlock();
    int mutex_lock();
    int cond_wait(pthread_cond_t *condition);
    // Waits until the absolute deadline; ETIMEDOUT on a time-out.
    int cond_timedwait(pthread_cond_t *condition, const struct timespec *deadline);
    // True when the calling thread holds this SECTION_MUTEX section's lock
    // (false for a SECTION_RWLOCK section). Kept in every build, so a
    // broken lock order can be refused at run time.
    bool mutex_held() const;

    // Read one value under the section's lock (taken and released here).
    int atomic_read(int *value);
    long atomic_read(long *value);
    unsigned long atomic_read(unsigned long *value);
    unsigned atomic_read(unsigned *value);
    std::string name_get();
    std::string comment_get();

    // Look-ups; the caller holds the lock. item_iterator_get sets FLG to 1
    // and returns the position of the first item with the identifier (and,
    // when owner is given, its subsection), or sets FLG to 0 and returns a
    // position that designates no item.
    ItemList::iterator item_iterator_get(int id, Subsection **owner = nullptr);
    // The item with the identifier, or null (FLG as above).
    Item *item_get(int id);
    // The first subsection of exactly that name, or null.
    Subsection *subsection_get(const std::string &name);

    // Reads options and items from doc (replace non-zero: the subsections'
    // items are replaced, else appended) under the write lock, then
    // update(). Everything is read and checked before anything changes:
    //  - no element for the section: ConfigError, nothing locked;
    //  - a value its type refuses: ConfigValueError (the line is logged),
    //    the section untouched (at start-up the fatal stop instead);
    //  - an optional option that is missing or has a bad "active" word: the
    //    options before it (and its text) take their new values, the rest,
    //    the items and the rules stay, no update(), then ConfigError.
    // The caller holds documentlock or owns doc.
    void load(tinyxml2::XMLDocument *doc, int replace);
    // The two halves of load(). load_prepare reads and checks the section's
    // element into items without changing the section (it takes the read
    // lock only to copy the options); load_commit applies it.
    void load_prepare(tinyxml2::XMLDocument *doc, SectionItems &items);
    void load_commit(tinyxml2::XMLDocument *doc, int replace, SectionItems &items);

    // Rewrites the section's element of doc (appended at the end of the
    // root when missing; attributes kept, every child replaced) from its
    // options and then the items of subsection 0, 1, ... under the read
    // lock. Returns the result of unlock().
    int save(tinyxml2::XMLDocument *doc);

    // Web editing. form holds the request's arguments (section,
    // subsection, action, dialog, id, direction, matchname, matchvalue and
    // the field inputs); connection is not used. Every text of the
    // configuration written into a page is escaped.
    //
    // The section's page: its head, the global options form (unless a
    // search is asked, or the section has no option) with errors listed
    // above it, and every enabled subsection with its Add link and the
    // items that match the search. Under the read lock.
    void interface(Filebuf *page, CGIMap &form, CONNECTION_T *connection,
                   const StringList &errors);
    // The form of one item (id) or of a new item (no id) of subsection, or
    // the error list instead when errors is not empty. Nothing for a
    // disabled or unknown subsection. Under the read lock.
    void interface_dialog(Filebuf *page, CGIMap &form, CONNECTION_T *connection,
                          const StringList &errors);
    // Applies the action of the request under the write lock: "global"
    // (any action without id other than "add"), "add", "edit", "delete",
    // "clone", "shift" (direction "up", "down", "top", "bottom"). Every
    // action that found its item runs update() and stamps the
    // configuration time, even when its values were refused. Returns the
    // error texts; empty when applied or nothing was asked. Never takes
    // documentlock.
    StringList interface_action(Filebuf *page, CGIMap &form, CONNECTION_T *connection);
    // An on/off radio row for the section when its option 0 is named
    // "enabled". Under the read lock.
    void display_enabled(Filebuf *page);

    // The registered section of that name, or null; never adds an entry.
    static Section *map_get(const std::string &name);

    // Every section by name, ordered byte-wise. Filled by the constructors
    // during start-up; does not own the sections.
    static std::map<std::string, Section *> map;

    pthread_rwlock_t rwlock;       // SECTION_RWLOCK only
    pthread_mutex_t mutex;         // SECTION_MUTEX only
    int lock_kind;
    std::string name;
    std::string comment;
    std::string desc;
    FieldVector options;           // never resized after construction
    std::vector<Subsection> subsections;

private:
    void lock_enter(const char *function);
    void lock_leave();
    int mutex_take();
    void mutex_mark();
};

// 1 when the calling thread's last item_iterator_get found its item. One
// word per thread, so concurrent look-ups in two sections do not mix.
extern thread_local int FLG;

// When set, each thread records the sections whose lock it holds, and a
// second lock of a held section is a fatal stop naming it. On by default
// in builds without NDEBUG; tests switch it on.
extern std::atomic<bool> section_lock_check;
