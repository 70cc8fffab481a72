// The URL blacklist: its section, the category map read from disk once at
// start-up, and its stage-0 check.
//
// The blacklist is a directory tree <root>/<category>/{domains,urls}. Each
// line of "domains" lists a host whole; each line of "urls" a host,
// optionally followed by a path prefix starting with "/". Lines end at a
// line feed (nothing else is stripped) and a line longer than
// URLBL_LINE_MAX characters is read as several lines. The tree becomes the
// category map: category name -> host -> path prefixes, where an empty
// prefix list means the whole host and an empty prefix matches every path.
//
// Rules (allow list = subsection 0, deny list = subsection 1) name the
// categories that apply to their groups and profiles; the two lists decide
// in two passes under the policy option. A request matches a rule when a
// suffix of its host (whole labels, from the last label up to the whole
// host) is listed in one of the rule's categories, with a fitting prefix.
//
// URLBLSection is made once by system construction as the 22nd built-in
// section and stored in urlbl_section; never freed. The rule lists and the
// options are guarded by the section's reader/writer lock; the category
// map is filled by load() under the write lock and afterwards only read,
// under the read lock.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
class Filebuf;

// Option positions.
enum {
    URLBL_OPTION_ENABLED = 0,
    URLBL_OPTION_POLICY = 1,
    URLBL_OPTION_ROOT = 2,
    URLBL_OPTION_PAGE = 3,
};

// Longest line of a list file, longest host and path of a "urls" entry,
// and longest path of a category directory, in characters.
#define URLBL_LINE_MAX 1023
#define URLBL_HOST_MAX 511
#define URLBL_PATH_MAX 1023
// The page of a refusal when neither the rule nor option 3 names one.
#define URLBL_PAGE_DEFAULT "blacklisted"

// Path prefixes of one listed host; empty = the whole host.
typedef std::list<std::string> URLBLPrefixes;
// Listed hosts of one category.
typedef std::map<std::string, URLBLPrefixes, std::less<>> URLBLHosts;
// Category name -> its hosts, in ascending name order.
typedef std::map<std::string, URLBLHosts, std::less<>> URLBLMap;

// Cuts the bytes of a list file into lines: a line feed ends a line and is
// dropped; a line reaching URLBL_LINE_MAX characters ends there and the
// rest of it is the next line. Bytes may come in pieces of any size.
class URLBLLines {
public:
    typedef std::function<void(std::string_view line)> Sink;

    void feed(const char *data, size_t size, const Sink &sink);
    // Gives the last line when the bytes did not end with a line feed.
    void finish(const Sink &sink);

private:
    std::string pending;  // the line so far, at most URLBL_LINE_MAX bytes
};

// One line of "domains": the host is listed whole. Listed hosts are kept
// in lower case with one trailing dot removed, the request host's form.
void urlbl_domain_add(URLBLHosts &hosts, std::string_view line);
// One line of "urls": host (cut at URLBL_HOST_MAX) and path from its first
// "/" (cut at URLBL_PATH_MAX; empty without one). A host listed whole
// stays whole.
void urlbl_url_add(URLBLHosts &hosts, std::string_view line);

// Empties hosts, then lists the lines of the two file bodies ("domains"
// first). The list reader that load() runs over the files.
void urlbl_category_build(URLBLHosts &hosts, std::string_view domains, std::string_view urls);

// Reads the tree under root into map (categories already present are
// emptied first). The number of categories found, or -1 when the root
// cannot be opened (map untouched).
int urlbl_tree_read(const std::string &root, URLBLMap &map);

// The first of the categories (sorted ascending, no duplicates) whose
// hosts list a suffix of host with a prefix fitting path, or null. The
// suffixes are tried from the last label up to the whole host; empty
// labels do not count. Hosts compare exactly (both sides are in lower
// case), prefixes without case.
const std::string *urlbl_find(const URLBLMap &map, const std::vector<std::string> &categories,
                              const char *host, const char *path);

// One rule, built from an item by field position; the default rule (no
// item) is enabled with empty lists.
class URLBL {
public:
    URLBL() = default;
    explicit URLBL(const Item &item);

    int enabled = 1;
    std::string comment;
    StringList groups;
    StringList profiles;
    StringList categories;
    std::string page;                  // empty: the section's page
    std::vector<std::string> sorted;   // categories, ascending, no duplicates

    // 1 when enabled and both profile lists match the connection.
    int applies(const CONNECTION_T *connection) const;
};

typedef std::list<URLBL> URLBLList;

class URLBLSection : public Section {
public:
    // Builds "urlblacklist" and registers urlbl_reqcheck at stage 0.
    URLBLSection();
    // Rebuilds both rule lists from the items; under the write lock.
    void update() override;

    // The configuration loads of every section.
    using Section::load;

    // Reads the blacklist directory of option 2 into the category map;
    // called once after the listeners open. Takes the write lock only to
    // install the map; a root that cannot be opened leaves the map as it
    // was.
    void load();

    // The refusing rule, or null when the request passes. Every matching
    // rule sets CATEGORY, FILTER and the log entry's filter and reason on
    // its way. The caller holds the read lock and uses the rule only while
    // it holds it.
    const URLBL *check(CONNECTION_T *connection);

    // Takes the read lock and decides; a refusal sends the page (the
    // caller writes the records and sets the cache code). 1 when refused,
    // else 0.
    int check_and_block(CONNECTION_T *connection);

    // Runs reader over the category map under the read lock (the
    // blacklist's status page).
    void map_read(const std::function<void(const URLBLMap &map)> &reader);

private:
    // Option getters answering the defaults for a missing option; the
    // caller holds the lock.
    bool enabled_get() const;
    int policy_get() const;
    std::string page_get(const URLBL &rule) const;

    // The category in which the rule matches the request's host and its
    // path in the forms named (FILTER_PATH_*), or null; the caller holds
    // the lock.
    const std::string *match(const URLBL &rule, const CONNECTION_T *connection, int forms) const;

    URLBLList allow;      // items of subsection 0, in order
    URLBLList deny;       // items of subsection 1, in order
    URLBL default_rule;   // refuses under allow-first when no allow rule matches
    URLBLMap categories;  // filled by load()
};

extern URLBLSection *urlbl_section;

// load() of urlbl_section; nothing while the section is absent.
void urlbl_load(void);

// Stage-0 callback: 1 when the request was refused (page sent), else 0;
// 0 while the section is absent.
int urlbl_reqcheck(CONNECTION_T *connection, Filebuf *buffer);
