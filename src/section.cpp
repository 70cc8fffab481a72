// Sections, subsections and items: the common base of every configuration
// section.
#include "section.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "filebuf.h"
#include "interface.h"
#include "log.h"
#include "misc.h"
#include "mem.h"
#include "regexp.h"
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

// ---------------------------------------------------------------- web editing
//
// Fixed markup goes through field_markup_add (Addf where it formats a
// number); every name, label and value goes through field_html_add
// (escaped, never cut).

// A name as it goes into a link: URL-encoded, then escaped.
static std::string section_link_name(const std::string &name)
{
    char *encoded = url_encode(name.c_str(), name.size());
    std::string text;

    if (encoded == nullptr)
        FATAL_ALLOC(3 * name.size() + 1);
    char *html = string_to_html(encoded, 0);
    if (html == nullptr)
        FATAL_ALLOC(strlen(encoded));
    text = html;
    free(html);
    free(encoded);
    return text;
}

static void section_add(Filebuf *page, const std::string &text)
{
    page->Add(text.data(), text.size());
}

// The request's item identifier: -1 when the argument is empty, else its
// decimal value clamped to int (a text without digits reads 0).
static int section_form_id(CGIMap &form)
{
    const std::string &text = form["id"];

    if (text.empty())
        return -1;
    long value = strtol(text.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return (int)value;
}

// The error list of a form, each text escaped; blanks is what goes before
// "<br>".
static void section_errors_add(Filebuf *page, const StringList &errors, const char *blanks)
{
    page->Addf("<tr><td colspan=\"2\"><span style=\"color: rgb(102, 0, 0);\">%s<br><ul>\n", blanks);
    for (const std::string &error : errors) {
        field_markup_add(page, "<li>");
        field_html_add(page, error, 0);
        field_markup_add(page, "</li>\n");
    }
    field_markup_add(page, "</ul></span></td></tr>\n");
}

// One link of an item's foot: config?section=..&subsection=..&<what>&id=N<tail>.
static void item_link_add(Filebuf *page, const std::string &section, const std::string &subsection,
                          const char *what, int id, const char *tail, const char *label)
{
    field_markup_add(page, "<a href=\"config?section=");
    section_add(page, section);
    field_markup_add(page, "&amp;subsection=");
    section_add(page, subsection);
    field_markup_add(page, "&amp;");
    field_markup_add(page, what);
    field_markup_add(page, "&amp;id=");
    section_add(page, std::to_string(id));
    field_markup_add(page, tail);
    field_markup_add(page, "\">");
    field_markup_add(page, label);
    field_markup_add(page, "</a>");
}

void Item::display(Filebuf *page, int move_links) const
{
    std::string section_link = section_link_name(section);
    std::string subsection_link = section_link_name(subsection);

    field_markup_add(page, "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n");
    fields.display(page);
    field_markup_add(page, "<tr><td colspan=\"2\" align=\"center\"><table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n");

    field_markup_add(page, "<tr class=\"entrydialogfoot\"><td align=\"center\">");
    item_link_add(page, section_link, subsection_link, "dialog=show", id, "", "Edit");
    field_markup_add(page, " ");
    item_link_add(page, section_link, subsection_link, "action=delete", id, "", "Delete");
    field_markup_add(page, " ");
    item_link_add(page, section_link, subsection_link, "action=clone", id, "", "Clone");
    field_markup_add(page, " </td>\n");

    if (move_links != 0) {
        field_markup_add(page, "<td align=\"center\">");
        item_link_add(page, section_link, subsection_link, "action=shift", id, "&amp;direction=up", "Up");
        field_markup_add(page, " ");
        item_link_add(page, section_link, subsection_link, "action=shift", id, "&amp;direction=down", "Down");
        field_markup_add(page, "</td>\n<td align=\"center\">");
        item_link_add(page, section_link, subsection_link, "action=shift", id, "&amp;direction=top", "Top");
        field_markup_add(page, " ");
        item_link_add(page, section_link, subsection_link, "action=shift", id, "&amp;direction=bottom", "Bottom");
        field_markup_add(page, "</td></tr>\n");
    }
    field_markup_add(page, "</table></td></tr>\n");
}

int Item::match(regexp_t *name_pattern, regexp_t *value_pattern) const
{
    for (const Field &field : fields) {
        if (name_pattern != nullptr && reg_exec(name_pattern, field.name.c_str()) != 0)
            continue;
        if (value_pattern != nullptr && reg_exec(value_pattern, field.text.c_str()) != 0)
            continue;
        return 1;
    }
    return 0;
}

StringList Item::read(CGIMap &form)
{
    return fields.read(form);
}

// The global options form of the section page. The caller holds the lock.
static void section_options_form_add(Section *section, Filebuf *page, CGIMap &form,
                                     const StringList &errors)
{
    field_markup_add(page, "<tr><td align=\"center\"><table class=\"entryeditdialog\"  cellspacing=\"0\" cellpadding=\"0\">");
    field_markup_add(page, "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n");
    if (!errors.empty())
        section_errors_add(page, errors, " ");
    field_markup_add(page, "<tr></td><form action=\"config\" method=\"POST\">\n");
    field_markup_add(page, "<input type=\"hidden\" name=\"section\" value=\"");
    field_html_add(page, section->name, 0);
    field_markup_add(page, "\">\n<input type=\"hidden\" name=\"action\" value=\"global\">\n");
    section->options.dialog_display(page, form);
    field_markup_add(page, "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n");
    field_markup_add(page, "</form></td></tr></table></td></tr> <tr><td><br></td></tr>\n");
}

// One subsection of the section page with the items that match. The
// caller holds the lock.
static void section_subsection_add(const std::string &section_link, const Subsection &subsection,
                                   Filebuf *page, regexp_t *name_pattern, regexp_t *value_pattern)
{
    field_markup_add(page, "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n");
    field_markup_add(page, "<tr><td align=\"center\"><table class=\"subsectionheader\">\n");
    field_markup_add(page, "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\" onMouseOver=\"EnterContent('");
    field_html_add(page, subsection.comment, 0);
    field_markup_add(page, "', '");
    field_html_add(page, subsection.desc, 5);
    field_markup_add(page, "'); Activate();\" onMouseOut=\"deActivate();\"><b>");
    field_html_add(page, subsection.comment, 0);
    field_markup_add(page, "</b></td></tr>\n");

    field_markup_add(page, "<tr><td colspan=\"2\" align=\"center\"><a href=\"config?section=");
    section_add(page, section_link);
    field_markup_add(page, "&amp;subsection=");
    section_add(page, section_link_name(subsection.name));
    field_markup_add(page, "&amp;dialog=show\">Add</a></td></tr>\n");
    field_markup_add(page, "</table></td></tr> <tr><td><br></td></tr>\n");

    for (const Item &item : subsection.items) {
        if (!item.match(name_pattern, value_pattern))
            continue;
        field_markup_add(page, "<tr><td align=\"center\">\n");
        field_markup_add(page, "<table class=\"entrydialog\"  cellspacing=\"0\" cellpadding=\"0\" >\n");
        item.display(page, 1);
        field_markup_add(page, "</table></td></tr> <tr><td><br></td></tr>\n");
    }
    field_markup_add(page, "</table>\n");
}

// A search pattern of the request, or null when the argument is empty or
// does not compile (reg_compile logs it).
static regexp_t *section_pattern(CGIMap &form, const char *argument)
{
    const std::string &text = form[argument];

    if (text.empty())
        return nullptr;
    return reg_compile(text.c_str(), REGEXP_ICASE);
}

void Section::interface(Filebuf *page, CGIMap &form, CONNECTION_T *connection,
                        const StringList &errors)
{
    (void)connection;
    bool searching = !form["matchname"].empty() || !form["matchvalue"].empty();

    read_lock();
    field_markup_add(page, "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n");
    field_markup_add(page, "<tr><td align=\"center\"><table class=\"sectiondesc\"><tr class=\"listhead1\"><td align=\"center\">");
    field_html_add(page, name, 0);
    field_markup_add(page, " section</td></tr><tr><td>");
    field_html_add(page, desc, 0);
    field_markup_add(page, "</tr></td></table> <tr><td><br></td></tr>\n");

    if (!options.empty() && !searching)
        section_options_form_add(this, page, form, errors);

    regexp_t *name_pattern = section_pattern(form, "matchname");
    regexp_t *value_pattern = section_pattern(form, "matchvalue");
    std::string section_link = section_link_name(name);
    for (const Subsection &subsection : subsections) {
        if (subsection.enabled)
            section_subsection_add(section_link, subsection, page, name_pattern, value_pattern);
    }
    if (name_pattern != nullptr)
        reg_free(name_pattern);
    if (value_pattern != nullptr)
        reg_free(value_pattern);

    field_markup_add(page, "</table>\n");
    unlock();
}

// The form of one item, or of a new item from the template. The caller
// holds the lock.
static void section_item_form_add(Section *section, Filebuf *page, CGIMap &form,
                                  const Subsection &subsection, const Item *item)
{
    field_markup_add(page, "<form action=\"config\" method=\"POST\">\n");
    field_markup_add(page, "<input type=\"hidden\" name=\"section\" value=\"");
    field_html_add(page, section->name, 0);
    field_markup_add(page, "\">\n<input type=\"hidden\" name=\"subsection\" value=\"");
    field_html_add(page, subsection.name, 0);
    field_markup_add(page, "\">\n");
    if (item == nullptr) {
        field_markup_add(page, "<input type=\"hidden\" name=\"action\" value=\"add\">\n");
        subsection.templ.dialog_display(page, form);
    } else {
        field_markup_add(page, "<input type=\"hidden\" name=\"action\" value=\"edit\">\n");
        page->Addf("<input type=\"hidden\" name=\"id\" value=\"%d\">\n", item->id);
        item->fields.dialog_display(page, form);
    }
    field_markup_add(page, "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" value=\"Submit\"></td></tr>\n");
    field_markup_add(page, "</form></table></td></tr>\n");
}

void Section::interface_dialog(Filebuf *page, CGIMap &form, CONNECTION_T *connection,
                               const StringList &errors)
{
    (void)connection;
    int id = section_form_id(form);
    const std::string &subsection_name = form["subsection"];

    read_lock();
    Subsection *subsection = subsection_get(subsection_name);
    // An unknown subsection shows nothing, as a disabled one does.
    if (subsection == nullptr || !subsection->enabled) {
        unlock();
        return;
    }

    const Item *item = id == -1 ? nullptr : item_get(id);
    StringList shown = errors;
    if (shown.empty() && id != -1 && item == nullptr)
        shown.append("Entry ID doesn't exist");

    field_markup_add(page, "<tr><td align=\"center\"><table class=\"entryeditdialog\"  cellspacing=\"0\" cellpadding=\"0\">\n");
    field_markup_add(page, "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n");
    if (shown.empty())
        section_item_form_add(this, page, form, *subsection, item);
    else
        section_errors_add(page, shown, "  ");
    unlock();
}

// "shift" of the item at it within list by direction. Removed items go to
// removed, so they are freed after the lock is released.
static void section_item_shift(ItemList &list, ItemList::iterator it,
                               const std::string &direction, ItemList &removed)
{
    if (direction == "up") {
        if (it == list.begin())
            return;
        // The moved item is a copy (a new identifier) in the previous
        // place; the previous item keeps its own.
        list.insert(std::prev(it), Item(*it));
    } else if (direction == "down") {
        if (std::next(it) == list.end())
            return;
        list.insert(std::next(it, 2), Item(*it));
    } else if (direction == "top") {
        if (it == list.begin())
            return;
        list.push_front(Item(*it));
    } else if (direction == "bottom") {
        if (std::next(it) == list.end())
            return;
        list.push_back(Item(*it));
    } else {
        return;
    }
    removed.splice(removed.end(), list, it);
}

// The actions on one found item. Returns nothing: every such action runs
// update() and stamps, whatever it changed.
static void section_item_action(ItemList &list, ItemList::iterator it, const std::string &action,
                                CGIMap &form, StringList &errors, ItemList &removed,
                                FieldVector &replaced)
{
    if (action == "delete") {
        removed.splice(removed.end(), list, it);
    } else if (action == "edit") {
        FieldVector copy = it->fields;
        errors = copy.read(form);
        if (errors.empty()) {
            replaced.swap(it->fields);
            it->fields.swap(copy);
        }
    } else if (action == "clone") {
        list.insert(it, Item(*it));
    } else if (action == "shift") {
        section_item_shift(list, it, form["direction"], removed);
    }
}

StringList Section::interface_action(Filebuf *page, CGIMap &form, CONNECTION_T *connection)
{
    (void)page;
    (void)connection;
    StringList errors;
    ItemList removed;        // freed after the lock is released
    FieldVector replaced;    // the fields an edit replaced, likewise
    int id = section_form_id(form);
    std::string action = form["action"];
    std::string subsection_name = form["subsection"];
    bool applied = false;

    write_lock();
    try {
        Subsection *subsection = subsection_get(subsection_name);
        if ((subsection != nullptr && !subsection->enabled) || action.empty()) {
            // Nothing asked, or a hidden subsection.
        } else if (id == -1 && action != "add") {
            FieldVector copy = options;
            errors = copy.read(form);
            if (errors.empty()) {
                for (size_t i = 0; i < options.size(); i++)
                    options[i] = copy[i];
            }
            applied = true;
        } else if (action == "add") {
            if (subsection != nullptr) {
                Item item(*subsection);
                errors = item.read(form);
                if (errors.empty())
                    subsection->items.push_back(item);
                applied = true;
            }
        } else {
            Subsection *owner = nullptr;
            ItemList::iterator it = item_iterator_get(id, &owner);
            if (!FLG) {
                errors.append("Entry ID doesn't exist");
            } else if (action != "shift" || subsection != nullptr) {
                if (owner == nullptr)
                    FATAL_ASSERT(); // a found item has its subsection
                section_item_action(owner->items, it, action, form, errors, removed, replaced);
                applied = true;
            }
        }
        if (applied) {
            update();
            config_stamp();
        }
    } catch (...) {
        unlock();
        throw;
    }
    unlock();
    return errors;
}

void Section::display_enabled(Filebuf *page)
{
    read_lock();
    if (options.empty() || options[0].name != "enabled") {
        unlock();
        return;
    }
    bool on = options[0].ivalue == 1;
    field_markup_add(page, "<tr><td>");
    field_html_add(page, comment, 0);
    field_markup_add(page, "</td><td><input type=\"radio\" name=\"");
    field_html_add(page, name, 0);
    page->Addf("\" value=\"on\" %s></td><td><input type=\"radio\" name=\"", on ? "checked" : "");
    field_html_add(page, name, 0);
    page->Addf("\" value=\"off\" %s></td></tr>\n", on ? "" : "checked");
    unlock();
}
