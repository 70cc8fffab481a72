// The configuration document and the section definition document.
#include "xml.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "field.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "protocol.h"
#include "section.h"
#include "urlfetch.h"

// Lines of the fatal stops of the start-up load ("src/main", "config_load")
// and of section_select ("src/xml").
#define CONFIG_LINE_LOAD 1822
#define XML_LINE_SELECT 1858

std::unique_ptr<tinyxml2::XMLDocument> document;
pthread_mutex_t documentlock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<time_t> documentsynctime{0};

// The last stamp that left the process (as "/xml"'s Last-Modified) or was
// taken from a master: a later change must not carry it again.
static std::atomic<time_t> documentsync_published{-1};

void config_stamp_at(time_t now)
{
    time_t current = documentsynctime.load();
    time_t next;

    do {
        next = now;
        if (now <= current)
            next = documentsync_published.load() == current ? current + 1 : current;
    } while (!documentsynctime.compare_exchange_weak(current, next));
}

void config_stamp(void)
{
    config_stamp_at(time(nullptr));
}

time_t config_stamp_publish(void)
{
    time_t current = documentsynctime.load();

    documentsync_published.store(current);
    return current;
}

bool config_stamp_take(time_t expected, time_t stamp)
{
    if (!documentsynctime.compare_exchange_strong(expected, stamp))
        return false;
    documentsync_published.store(stamp);
    return true;
}
std::unique_ptr<tinyxml2::XMLDocument> sectionxml;
int slave = 0;

std::unique_ptr<tinyxml2::XMLDocument> xml_document_new(void)
{
    return std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
}

std::unique_ptr<tinyxml2::XMLDocument> sectionxml_load(const char *path, std::string *error)
{
    std::unique_ptr<tinyxml2::XMLDocument> doc = xml_document_new();

    if (doc->LoadFile(path) == tinyxml2::XML_SUCCESS)
        return doc;

    if (error != nullptr)
        *error = doc->ErrorStr() ? doc->ErrorStr() : "";
    return nullptr;
}

tinyxml2::XMLElement *section_select(tinyxml2::XMLDocument *doc, const std::string &name)
{
    tinyxml2::XMLElement *root, *element;

    root = doc ? doc->FirstChildElement(CONFIG_ROOT) : nullptr;
    if (root == nullptr)
        fatal_assert("src/xml", XML_LINE_SELECT, "section_select");

    element = root->FirstChildElement(name.c_str());
    if (element == nullptr)
        throw ConfigError();
    return element;
}

// ---------------------------------------------------------------- XmlElement

XmlElement::XmlElement(tinyxml2::XMLDocument *doc, const std::string &section)
    : node(section_select(doc, section)), section(section)
{
}

XmlElement::XmlElement(tinyxml2::XMLDocument *doc, const std::string &section,
                       const std::string &element)
    : node(nullptr), section(section), element(element)
{
    node = section_select(doc, section)->FirstChildElement(element.c_str());
}

int XmlElement::full() const
{
    return node != nullptr;
}

int XmlElement::next()
{
    if (node != nullptr)
        node = node->NextSiblingElement(element.c_str());
    return node != nullptr;
}

std::string XmlElement::string_read(const std::string &name) const
{
    const tinyxml2::XMLElement *child;
    const char *text;

    if (node == nullptr)
        return "";
    child = node->FirstChildElement(name.c_str());
    if (child == nullptr)
        return "";
    text = field_xml_text(child);
    return text ? text : "";
}

bool XmlElement::check_active(const std::string &name) const
{
    const tinyxml2::XMLElement *child;
    const char *active;

    child = node ? node->FirstChildElement(name.c_str()) : nullptr;
    if (child == nullptr)
        throw ConfigError();

    active = child->Attribute("active");
    if (active == nullptr || strcasecmp(active, "true") == 0)
        return true;
    if (strcasecmp(active, "false") == 0)
        return false;
    throw ConfigError();
}

std::string XmlElement::element_get() const
{
    return element;
}

std::string XmlElement::section_get() const
{
    return section;
}

// ---------------------------------------------------------------- loading

// 1 when location is a URL: ":" splits it into two or more non-empty parts
// (runs of ":" count as one).
int config_location_is_url(const std::string &location)
{
    char **parts = string_break(location.c_str(), ':');
    int n = array_length(parts);

    array_free(parts);
    return n >= 2;
}

const char *config_document_flaw(const tinyxml2::XMLDocument *doc)
{
    const tinyxml2::XMLElement *root = doc->FirstChildElement(CONFIG_ROOT);

    if (root == nullptr)
        return "no root element " CONFIG_ROOT;
    // The parser lets some text through after the root ("<r></r>></n>"),
    // which it then prints in a form it refuses: such a document could
    // never be saved and loaded again. Text before the root (what is left
    // of a DOCTYPE's internal subset) prints back as it came.
    for (const tinyxml2::XMLNode *node = root->NextSibling(); node != nullptr;
         node = node->NextSibling()) {
        if (node->ToText() != nullptr)
            return "text after the root element " CONFIG_ROOT;
    }
    return nullptr;
}

int config_document_apply(std::unique_ptr<tinyxml2::XMLDocument> doc, int replace)
{
    std::vector<std::pair<Section *, SectionItems>> prepared;

    // Every section the document names is read and checked first, so a
    // refused value leaves every section and the current document alone.
    for (auto &entry : Section::map) {
        SectionItems items;
        try {
            entry.second->load_prepare(doc.get(), items);
        } catch (ConfigValueError &) {
            return 0;
        } catch (ConfigError &) {
            continue;
        }
        prepared.emplace_back(entry.second, std::move(items));
    }

    pthread_mutex_lock(&documentlock);
    document = std::move(doc);
    for (auto &entry : prepared) {
        try {
            entry.first->load_commit(document.get(), replace, entry.second);
        } catch (ConfigError &) {
        }
    }
    pthread_mutex_unlock(&documentlock);
    protocol_bodies_report();
    return 1;
}

// A failed load: one error line naming the location; at start-up the fatal
// stop instead of the result 0.
static int config_load_failed(const std::string &location, const char *reason)
{
    putlog(LOG_ERROR, "failed to load configuration from %s: %s", location.c_str(), reason);
    if (config_startup.load())
        fatal_assert("src/main", CONFIG_LINE_LOAD, "config_load");
    return 0;
}

int config_load(int replace, const std::string &location)
{
    std::unique_ptr<tinyxml2::XMLDocument> doc;

    if (config_location_is_url(location))
        return config_url_load(location, replace);

    doc = xml_document_new();
    if (doc->LoadFile(location.c_str()) != tinyxml2::XML_SUCCESS)
        return config_load_failed(location, doc->ErrorStr() ? doc->ErrorStr() : "");
    if (const char *flaw = config_document_flaw(doc.get()))
        return config_load_failed(location, flaw);

    // At start-up a refused value has already stopped the process here.
    if (!config_document_apply(std::move(doc), replace))
        return config_load_failed(location, "flawed value");

    if (!slave)
        config_stamp();
    return 1;
}

// A fetched load never stops the process, also during start-up.
static int config_url_load_run(const std::string &location, int replace)
{
    std::string cut = location.substr(0, CONFIG_URL_MAX);
    std::unique_ptr<tinyxml2::XMLDocument> doc;
    std::string body;
    int status = 0, fetched;
    URL *url;
    char reason[64];

    url = url_parse(cut.c_str());
    if (url == nullptr)
        return config_load_failed(cut, "not a URL");

    fetched = urlfetch_get(url, &status, &body);
    url_free(url);
    if (!fetched)
        return config_load_failed(cut, "no reply");
    if (status != 200) {
        snprintf(reason, sizeof(reason), "status %d", status);
        return config_load_failed(cut, reason);
    }

    doc = xml_document_new();
    if (doc->Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS)
        return config_load_failed(cut, doc->ErrorStr() ? doc->ErrorStr() : "");
    if (const char *flaw = config_document_flaw(doc.get()))
        return config_load_failed(cut, flaw);

    if (!config_document_apply(std::move(doc), replace))
        return config_load_failed(cut, "flawed value");
    return 1;
}

int config_url_load(const std::string &location, int replace)
{
    bool startup = config_startup.exchange(false);
    int result = config_url_load_run(location, replace);

    config_startup.store(startup);
    return result;
}

// ---------------------------------------------------------------- building and saving

void config_xml_build(void)
{
    if (!document || config_document_flaw(document.get()) != nullptr) {
        document = xml_document_new();
        tinyxml2::XMLElement *root = document->NewElement(CONFIG_ROOT);
        if (root == nullptr || document->InsertEndChild(root) == nullptr)
            fatal_assert("src/xml", __LINE__, "config_xml_build");
    }

    for (auto &entry : Section::map)
        entry.second->save(document.get());
}

std::string config_xml_print(void)
{
    tinyxml2::XMLPrinter printer(nullptr, false, 0);

    if (!document)
        return "";
    document->Print(&printer);
    return std::string(printer.CStr(), printer.CStrSize() - 1);
}

// Writes every byte of data to fd; 0 on the first failure.
static int config_write_all(int fd, const char *data, size_t size)
{
    ssize_t n;

    while (size > 0) {
        n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        data += n;
        size -= n;
    }
    return 1;
}

// The printed document goes into a temporary file beside path, which is
// synced and then renamed over path, so a failed save leaves the old file.
static int config_save_file(const std::string &path, const char *data, size_t size)
{
    std::string tmpl;
    struct stat st;
    size_t slash;
    int fd, ok;

    slash = path.rfind('/');
    tmpl = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
           ".tallowfen.xml.XXXXXX";

    fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd == -1)
        return 0;

    ok = fchmod(fd, stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644) == 0;
    ok = ok && config_write_all(fd, data, size) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmpl.c_str());
    return ok;
}

int config_save(const std::string &path)
{
    std::string text;

    pthread_mutex_lock(&documentlock);
    config_xml_build();
    text = config_xml_print();
    pthread_mutex_unlock(&documentlock);
    return config_save_file(path, text.data(), text.size());
}
