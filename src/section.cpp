// Sections, subsections and items: the common base of every configuration
// section.
#include "section.h"

#include <cerrno>
#include <cstring>

#include "filebuf.h"
#include "log.h"
#include "misc.h"
#include "mem.h"
#include "xml.h"

#define SECTION_FILE "src/section"

// Most section locks one thread records at once; beyond it the check simply
// stops recording (no thread holds more than a few).
#define SECTION_HELD_MAX 16

std::map<std::string, Section *> Section::map;
std::atomic<int> Item::count{0};
thread_local int FLG = 0;

#ifdef NDEBUG
std::atomic<bool> section_lock_check{false};
#else
std::atomic<bool> section_lock_check{true};
#endif

// The sections whose lock the calling thread holds, while
// section_lock_check is set. Plain words, so the record needs no set-up.
static thread_local const Section *section_held[SECTION_HELD_MAX];
static thread_local int section_held_count;

// The SECTION_MUTEX sections (cache, prefetch) whose lock the calling
// thread holds, kept whatever section_lock_check says: mutex_held() reads
// it to check the lock order at run time.
#define SECTION_MUTEX_HELD_MAX 4
static thread_local const Section *section_mutex_held[SECTION_MUTEX_HELD_MAX];
static thread_local int section_mutex_held_count;

// ---------------------------------------------------------------- items

// One field of an item reads its value. A missing optional element or a bad
// "active" word is absorbed (the field keeps the template's state, with the
// text the load stored); a refused value is not.
static void item_field_load(Field &field, XmlElement &cursor)
{
    try {
        field.load(cursor);
    } catch (ConfigValueError &) {
        throw;
    } catch (ConfigError &) {
    }
}

Item::Item(const Subsection &subsection, XmlElement *element)
    : id(count.fetch_add(1)), section(subsection.section),
      subsection(subsection.name), fields(subsection.templ)
{
    if (element == nullptr)
        return;

    for (Field &field : fields)
        item_field_load(field, *element);
}

Item::Item(const Item &item)
    : id(count.fetch_add(1)), section(item.section), subsection(item.subsection),
      fields(item.fields)
{
}

Item *ItemList::find(const std::string &text)
{
    for (Item &item : *this) {
        for (const Field &field : item.fields) {
            if (field.type == Field::UNIQUE_ID && field.text == text)
                return &item;
        }
    }
    return nullptr;
}

Subsection::Subsection(bool enabled, const std::string &section, const std::string &name,
                       const std::string &comment, const std::string &desc,
                       const FieldVector &templ)
    : enabled(enabled), section(section), name(name), comment(comment), desc(desc),
      templ(templ)
{
}

// ---------------------------------------------------------------- construction

// The text of a required child of a definition element; a missing child or
// one without text is the fatal stop at line.
static std::string section_required_text(const tinyxml2::XMLElement *parent,
                                         const char *child, int line)
{
    const tinyxml2::XMLElement *element = parent->FirstChildElement(child);
    const char *text;

    if (element == nullptr)
        fatal_assert(SECTION_FILE, line, "Section");
    text = field_xml_text(element);
    if (text == nullptr)
        fatal_assert(SECTION_FILE, line, "Section");
    return text;
}

// The templates of a section: each child element of `template` is one field
// list named by its tag; a later one of the same name wins.
static void section_templates_parse(const tinyxml2::XMLElement *parent,
                                    const StringSelectMap &lists, const std::string &section,
                                    std::map<std::string, FieldVector> &templates)
{
    const tinyxml2::XMLElement *list = parent->FirstChildElement("template");

    if (list == nullptr)
        return;

    for (const tinyxml2::XMLElement *t = list->FirstChildElement(); t;
         t = t->NextSiblingElement())
        templates[t->Name()] = FieldVector(t, lists, section);
}

// One subsection definition element.
static Subsection section_subsection_parse(const tinyxml2::XMLElement *element,
                                           const std::string &section,
                                           const std::map<std::string, FieldVector> &templates)
{
    const tinyxml2::XMLElement *enabled_element;
    const char *enabled_text;
    bool enabled = true;
    std::string comment, templ, desc;

    comment = section_required_text(element, "comment", SECTION_LINE_SUB_COMMENT);
    templ = section_required_text(element, "template", SECTION_LINE_SUB_TEMPLATE);
    desc = section_required_text(element, "desc", SECTION_LINE_SUB_DESC);

    enabled_element = element->FirstChildElement("enabled");
    if (enabled_element != nullptr) {
        enabled_text = field_xml_text(enabled_element);
        if (enabled_text == nullptr)
            fatal_assert(SECTION_FILE, SECTION_LINE_SUB_ENABLED, "Section");
        enabled = strcasecmp(enabled_text, "true") == 0;
    }

    auto found = templates.find(templ);
    return Subsection(enabled, section, element->Name(), comment, desc,
                      found == templates.end() ? FieldVector() : found->second);
}

// Construction: registered first, then the lock, then everything the
// definition document says about the section. The choice lists and the
// templates are temporary: they are dropped when this returns.
Section::Section(std::string name, int lock_kind) : lock_kind(lock_kind), name(name)
{
    const tinyxml2::XMLElement *root, *element, *select, *global, *subs;
    StringSelectMap lists;
    std::map<std::string, FieldVector> templates;

    Section::map[this->name] = this;

    if (lock_kind != SECTION_RWLOCK)
        pthread_mutex_init(&mutex, nullptr);
    else
        pthread_rwlock_init(&rwlock, nullptr);

    putlog(LOG_DEBUG, "Validating Section: %s", this->name.c_str());

    root = sectionxml ? sectionxml->FirstChildElement(SECTIONXML_ROOT) : nullptr;
    if (root == nullptr)
        fatal_assert(SECTION_FILE, SECTION_LINE_ROOT, "Section");
    element = root->FirstChildElement(this->name.c_str());
    if (element == nullptr)
        fatal_assert(SECTION_FILE, SECTION_LINE_ELEMENT, "Section");

    comment = section_required_text(element, "comment", SECTION_LINE_COMMENT);
    desc = section_required_text(element, "desc", SECTION_LINE_DESC);

    select = element->FirstChildElement("select");
    if (select != nullptr)
        choicelists_parse(select, lists);

    global = element->FirstChildElement("global");
    if (global == nullptr)
        fatal_assert(SECTION_FILE, SECTION_LINE_GLOBAL, "Section");
    options.parse(global, lists, this->name);

    section_templates_parse(element, lists, this->name, templates);

    subs = element->FirstChildElement("subsection");
    if (subs == nullptr)
        return;
    for (const tinyxml2::XMLElement *s = subs->FirstChildElement(); s; s = s->NextSiblingElement())
        subsections.push_back(section_subsection_parse(s, this->name, templates));
}

// Sections live until the process ends; a section destroyed earlier (a
// test) leaves the map when the entry is still its own.
Section::~Section()
{
    auto found = Section::map.find(name);
    if (found != Section::map.end() && found->second == this)
        Section::map.erase(found);

    if (lock_kind != SECTION_RWLOCK)
        pthread_mutex_destroy(&mutex);
    else
        pthread_rwlock_destroy(&rwlock);
}

Section *Section::map_get(const std::string &name)
{
    auto found = Section::map.find(name);
    return found == Section::map.end() ? nullptr : found->second;
}

// ---------------------------------------------------------------- locks

// Before a lock is taken: a thread that already holds this section's lock
// would deadlock (or, for a reader lock, deadlock once a writer waits).
void Section::lock_enter(const char *function)
{
    if (!section_lock_check.load(std::memory_order_relaxed))
        return;

    for (int i = 0; i < section_held_count; i++) {
        if (section_held[i] == this) {
            putlog(LOG_ERROR, "section %s: %s by a thread that already holds its lock",
                   name.c_str(), function);
            fatal_assert(SECTION_FILE, SECTION_LINE_LOCK_TWICE, function);
        }
    }
    if (section_held_count < SECTION_HELD_MAX)
        section_held[section_held_count++] = this;
}

void Section::mutex_mark()
{
    if (section_mutex_held_count < SECTION_MUTEX_HELD_MAX)
        section_mutex_held[section_mutex_held_count++] = this;
}

int Section::mutex_take()
{
    int rc = pthread_mutex_lock(&mutex);
    if (rc == 0)
        mutex_mark();
    return rc;
}

bool Section::mutex_held() const
{
    for (int i = 0; i < section_mutex_held_count; i++)
        if (section_mutex_held[i] == this)
            return true;
    return false;
}

void Section::lock_leave()
{
    if (lock_kind == SECTION_MUTEX) {
        for (int i = section_mutex_held_count - 1; i >= 0; i--) {
            if (section_mutex_held[i] == this) {
                section_mutex_held[i] = section_mutex_held[--section_mutex_held_count];
                break;
            }
        }
    }
    for (int i = section_held_count - 1; i >= 0; i--) {
        if (section_held[i] == this) {
            section_held[i] = section_held[--section_held_count];
            return;
        }
    }
}

int Section::read_lock()
{
    lock_enter("read_lock");
    if (lock_kind != SECTION_RWLOCK)
        return mutex_take();
    return pthread_rwlock_rdlock(&rwlock);
}

int Section::write_lock()
{
    lock_enter("write_lock");
    if (lock_kind != SECTION_RWLOCK)
        return mutex_take();
    return pthread_rwlock_wrlock(&rwlock);
}

int Section::unlock()
{
    lock_leave();
    if (lock_kind != SECTION_RWLOCK)
        return pthread_mutex_unlock(&mutex);
    return pthread_rwlock_unlock(&rwlock);
}

int Section::mutex_lock()
{
    if (lock_kind == SECTION_RWLOCK)
        fatal_assert(SECTION_FILE, SECTION_LINE_MUTEX_LOCK, "mutex_lock");
    lock_enter("mutex_lock");
    return mutex_take();
}

int Section::cond_wait(pthread_cond_t *condition)
{
    if (lock_kind == SECTION_RWLOCK)
        fatal_assert(SECTION_FILE, SECTION_LINE_COND_WAIT, "cond_wait");
    return pthread_cond_wait(condition, &mutex);
}

int Section::cond_timedwait(pthread_cond_t *condition, const struct timespec *deadline)
{
    if (lock_kind == SECTION_RWLOCK)
        fatal_assert(SECTION_FILE, SECTION_LINE_COND_TIMEDWAIT, "cond_timedwait");
    return pthread_cond_timedwait(condition, &mutex, deadline);
}

// A copy of *value taken under the section's read lock.
template <typename T>
static T section_locked_copy(Section *section, const T *value)
{
    T copy;

    section->read_lock();
    copy = *value;
    section->unlock();
    return copy;
}

int Section::atomic_read(int *value)
{
    return section_locked_copy(this, value);
}

long Section::atomic_read(long *value)
{
    return section_locked_copy(this, value);
}

unsigned long Section::atomic_read(unsigned long *value)
{
    return section_locked_copy(this, value);
}

unsigned Section::atomic_read(unsigned *value)
{
    return section_locked_copy(this, value);
}

std::string Section::name_get()
{
    return section_locked_copy(this, &name);
}

std::string Section::comment_get()
{
    return section_locked_copy(this, &comment);
}

// ---------------------------------------------------------------- look-ups

ItemList::iterator Section::item_iterator_get(int id, Subsection **owner)
{
    for (Subsection &subsection : subsections) {
        for (auto it = subsection.items.begin(); it != subsection.items.end(); ++it) {
            if (it->id == id) {
                FLG = 1;
                if (owner != nullptr)
                    *owner = &subsection;
                return it;
            }
        }
    }

    FLG = 0;
    if (owner != nullptr)
        *owner = nullptr;
    if (subsections.empty())
        return ItemList::iterator();
    return subsections.back().items.end();
}

Item *Section::item_get(int id)
{
    ItemList::iterator it = item_iterator_get(id);
    return FLG ? &*it : nullptr;
}

Subsection *Section::subsection_get(const std::string &name)
{
    for (Subsection &subsection : subsections) {
        if (subsection.name == name)
            return &subsection;
    }
    return nullptr;
}

// ---------------------------------------------------------------- load and save

// Reads the section's element into copies: the options (copied under the
// read lock) and, without any lock (templates never change after
// construction), one new item per item element. A refused value leaves with
// ConfigValueError; a missing or switched-badly optional option is left for
// load_commit to meet again.
void Section::load_prepare(tinyxml2::XMLDocument *doc, SectionItems &items)
{
    XmlElement cursor(doc, name);
    FieldVector copy;

    read_lock();
    copy = options;
    unlock();

    for (Field &field : copy) {
        try {
            field.load(cursor);
        } catch (ConfigValueError &) {
            throw;
        } catch (ConfigError &) {
        }
    }

    items.clear();
    items.resize(subsections.size());
    for (size_t k = 0; k < subsections.size(); k++) {
        XmlElement element(doc, name, subsections[k].name);
        for (; element.full(); element.next()) {
            Item item(subsections[k], &element);
            items[k].push_back(item);
        }
    }
}

// Applies a prepared load under the write lock. The options are read again
// into a copy and assigned in place (derived classes hold pointers into
// them); an optional option that cannot be read ends the load there, with
// the options before it (and its text) taken. Otherwise the items join or
// replace the subsections' items and update() runs. Replaced items are
// freed after the lock is released (update() has let go of them).
void Section::load_commit(tinyxml2::XMLDocument *doc, int replace, SectionItems &items)
{
    XmlElement cursor(doc, name);
    SectionItems replaced(subsections.size());
    FieldVector copy;
    size_t taken, i;
    bool partial = false;

    write_lock();
    try {
        copy = options;
        taken = copy.size();
        for (i = 0; i < copy.size(); i++) {
            try {
                copy[i].load(cursor);
            } catch (ConfigValueError &) {
                throw;
            } catch (ConfigError &) {
                taken = i + 1;
                partial = true;
                break;
            }
        }

        for (i = 0; i < taken; i++)
            options[i] = copy[i];

        if (!partial) {
            for (size_t k = 0; k < subsections.size() && k < items.size(); k++) {
                if (replace)
                    replaced[k].swap(subsections[k].items);
                subsections[k].items.splice(subsections[k].items.end(), items[k]);
            }
            update();
        }
    } catch (...) {
        unlock();
        throw;
    }
    unlock();

    if (partial)
        throw ConfigError();
}

void Section::load(tinyxml2::XMLDocument *doc, int replace)
{
    SectionItems items;

    load_prepare(doc, items);
    load_commit(doc, replace, items);
}

// A new element named name, or the fatal stop.
static tinyxml2::XMLElement *section_element_new(tinyxml2::XMLDocument *doc,
                                                 const std::string &name)
{
    tinyxml2::XMLElement *element = doc->NewElement(name.c_str());

    if (element == nullptr)
        fatal_assert(SECTION_FILE, SECTION_LINE_SAVE_ELEMENT, "save");
    return element;
}

static void section_element_link(tinyxml2::XMLElement *parent, tinyxml2::XMLElement *child)
{
    if (parent->InsertEndChild(child) == nullptr)
        fatal_assert(SECTION_FILE, SECTION_LINE_SAVE_LINK, "save");
}

int Section::save(tinyxml2::XMLDocument *doc)
{
    tinyxml2::XMLElement *root, *element;

    read_lock();

    root = doc ? doc->FirstChildElement(CONFIG_ROOT) : nullptr;
    if (root == nullptr)
        fatal_assert(SECTION_FILE, SECTION_LINE_SAVE_ROOT, "save");

    try {
        element = section_select(doc, name);
    } catch (ConfigError &) {
        element = section_element_new(doc, name);
        section_element_link(root, element);
    }

    element->DeleteChildren();
    options.save(element);

    for (const Subsection &subsection : subsections) {
        for (const Item &item : subsection.items) {
            tinyxml2::XMLElement *child = section_element_new(doc, subsection.name);
            item.fields.save(child);
            section_element_link(element, child);
        }
    }

    return unlock();
}

// The row's two cells, each escaped.
static void item_display_cell(Filebuf *page, const std::string &text)
{
    char *html = string_to_html(text.c_str(), 0);
    if (html == nullptr)
        return;
    page->Add(html, strlen(html));
    free(html);
}

void Item::display(Filebuf *page, int move_links) const
{
    (void) move_links;
    for (const Field &field : fields) {
        if (!field.enabled)
            continue;
        page->Add("<tr><td>", 8);
        item_display_cell(page, field.label);
        page->Add("</td><td>", 9);
        item_display_cell(page, field.text);
        page->Add("</td></tr>\n", 11);
    }
}
