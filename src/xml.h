// The configuration document and the section definition document.
//
// document holds the values of every section (root element `tallowfen`):
// it is read from a file or fetched over HTTP by config_load, every
// registered section takes its values from it (Section::load), and it is
// rebuilt from the sections (config_xml_build) for "/xml" and for saving
// (config_save). XmlElement is the cursor through which sections and fields
// read it. sectionxml is the section definition document that section
// constructors read (root element `section`).
//
// Lock order: documentlock first, then one section lock at a time. No thread
// takes documentlock while it holds a section lock; documentsynctime is
// atomic and needs no lock.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <pthread.h>
#include <string>

#include <tinyxml2.h>

// The current configuration document; null until the first load. Replaced
// whole by a successful load, fetch or sync, rebuilt in place by
// config_xml_build. Guarded by documentlock; never freed while the process
// runs (a replaced document is freed when it is replaced).
extern std::unique_ptr<tinyxml2::XMLDocument> document;
extern pthread_mutex_t documentlock;

// Time of the configuration in force (seconds): stamped by a run-time or
// start-up load from a file (not on a slave), by every web edit and by a
// master sync. Read and written by any thread without a lock.
extern std::atomic<time_t> documentsynctime;

// Stamps documentsynctime with the current time. Takes no lock, so it may
// be called while a section lock is held. A stamp that has been published
// (config_stamp_publish, config_stamp_take) never stands for a later
// change: when the clock is not past it, the change gets the stamp + 1.
// Stamps of one change within one second stay one value until published.
void config_stamp(void);
// config_stamp with the clock at now.
void config_stamp_at(time_t now);
// The current stamp, marked as published (sent to a client, or read by a
// sync that is about to take a master's stamp in its place).
time_t config_stamp_publish(void);
// Sets documentsynctime to stamp, marked as published, only while it still
// holds expected: false (and nothing changed) after a change between.
bool config_stamp_take(time_t expected, time_t stamp);

// The current section definition document. Loaded at start-up before any
// section is made; while a plug-in's entry point runs it is the plug-in's
// own definition document. Changed by the main thread during start-up only.
extern std::unique_ptr<tinyxml2::XMLDocument> sectionxml;

// 1 when the process takes its configuration from a master (-M). Set by
// the command line; a slave's file loads do not stamp documentsynctime.
extern int slave;

// Root element of the configuration document.
#define CONFIG_ROOT "tallowfen"
// Root element of a section definition document.
#define SECTIONXML_ROOT "section"
// A configuration URL is cut to this many characters before it is parsed.
#define CONFIG_URL_MAX 254

// A new empty document that keeps white space as read, so a value is
// exactly the text between its tags.
std::unique_ptr<tinyxml2::XMLDocument> xml_document_new(void);

// Reads a section definition document (the -s file or a plug-in's .xml).
// Returns the document; on failure null, with *error set to the parser's
// error description. Start-up and the module loader both use it.
std::unique_ptr<tinyxml2::XMLDocument> sectionxml_load(const char *path, std::string *error);

// The section's element under the root of doc. No document, or one without
// the root `tallowfen`, is the fatal stop ("src/xml", "section_select");
// a root without such a child element throws ConfigError.
tinyxml2::XMLElement *section_select(tinyxml2::XMLDocument *doc, const std::string &name);

// A cursor over one section's element of a configuration document, or over
// the elements of one of its subsections. Lives on the caller's stack for
// the length of one load; it points into the document and must not outlive
// it. The caller holds documentlock or owns the document.
class XmlElement {
public:
    // On the section's element; ConfigError when the document has none.
    XmlElement(tinyxml2::XMLDocument *doc, const std::string &section);
    // On the first child element of the section's element named element
    // (empty when there is none); ConfigError when the document has no
    // element for the section.
    XmlElement(tinyxml2::XMLDocument *doc, const std::string &section,
               const std::string &element);

    // 1 while the cursor is on an element.
    int full() const;
    // Moves to the next sibling element named element: 1, or 0 and empty.
    int next();
    // Text of the current element's first child element called name: its
    // first text or CDATA child (comments skipped), "" when it has none or
    // there is no such child.
    std::string string_read(const std::string &name) const;
    // The "active" state of the first child element called name: absent or
    // "true" (any case) on, "false" (any case) off; ConfigError for any
    // other word and when there is no such child.
    bool check_active(const std::string &name) const;
    std::string element_get() const;
    std::string section_get() const;

    tinyxml2::XMLElement *node;  // current element, or null
    std::string section;         // the section element's name
    std::string element;         // what next() looks for; "" on a section
};

// Loads the configuration from location into every registered section.
// A location that ":" splits into two or more non-empty parts is a URL
// (config_url_load); anything else is a file. replace non-zero replaces the
// items of every section the document names, 0 appends. Every section the
// document names is checked first; a malformed value, a file that cannot be
// read or parsed, or a document config_document_flaw refuses changes
// nothing (the previous document stays) and gives 0, after one error line.
// At start-up (config_startup set) those cases are the fatal stop instead.
// 1 when the document was taken.
int config_load(int replace, const std::string &location);

// 1 when location names a URL to fetch rather than a file: it holds a ":"
// with text on both sides.
int config_location_is_url(const std::string &location);

// Fetches location over HTTP and loads it as config_load does: 1 when the
// document was taken, 0 for a location url_parse refuses, no reply, a
// status other than 200, a body that does not parse, a body
// config_document_flaw refuses, or a malformed value. Never fatal. Does
// not stamp documentsynctime.
int config_url_load(const std::string &location, int replace);

// Why a parsed document cannot be a configuration (no root, or text after
// it), or nullptr when it can. Every load asks it before applying.
const char *config_document_flaw(const tinyxml2::XMLDocument *doc);

// Takes doc as the new configuration: every section it names is checked,
// then, under documentlock, doc becomes document and every registered
// section loads from it in name order. 0 when the check refused it (doc is
// dropped, nothing changed). Shared by the file and URL loads.
int config_document_apply(std::unique_ptr<tinyxml2::XMLDocument> doc, int replace);

// Every registered section, in name order, rewrites its element of
// document. With no document, or one without the root, a fresh document
// with that root is made first. The caller holds documentlock.
void config_xml_build(void);

// The text of document (non-compact, depth 0), as "/xml" sends it; "" with
// no document. The caller holds documentlock and has run config_xml_build.
std::string config_xml_print(void);

// Under documentlock: config_xml_build and the printed text; after the
// lock is released the text is written to path through a temporary file in
// the same directory (every write checked,
// flushed, synced, then renamed over path). 1 written, 0 failed (the old
// file untouched).
int config_save(const std::string &path);
