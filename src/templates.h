// Response pages: the templates section and the page service.
//
// Every page the proxy answers with itself (refusals, error pages, the
// "downloading" notice, the web interface's images, stylesheet and page
// header) is a template: a rule of the "templates" section (a file, or the
// output of a program) or one of the built-in pages compiled into the
// program. TemplateSection is both the section and the service that builds
// (get), sends (send) and inserts (insert) pages.
//
// TemplateSection is made once by system construction as the 9th built-in
// section and stored in template_section; never freed. Its rule list is
// guarded by the section's reader/writer lock; the built-in table is
// constant.
#pragma once

#include <list>
#include <string>

#include "section.h"
#include "stringlist.h"

struct CONNECTION_T;
class Filebuf;

// Rule types (Template::type, the choice index of item field 8).
#define TEMPLATE_TYPE_FILE     0
#define TEMPLATE_TYPE_PROGRAM  1

// Longest path of a file template, in characters; a longer one is cut.
#define TEMPLATE_PATH_MAX      254
// Largest file a file template reads, in bytes; a larger file (or one
// that is not a regular file) counts as one that could not be opened.
#define TEMPLATE_FILE_MAX      (16 * 1024 * 1024)

// The statuses a template rule may put on a response; any other value of
// the rule leaves the caller's status.
#define TEMPLATE_STATUS_MIN    100
#define TEMPLATE_STATUS_MAX    599

// One rule of the templates section, built from an item of subsection 0.
// Made by TemplateSection::update() under the write lock, freed with the
// rule list; read under the read lock.
class Template {
public:
    explicit Template(const Item &item);

    // 1 when the rule is enabled, named and matches the connection's
    // directory list and active profiles.
    int applies(CONNECTION_T *connection) const;

    int enabled;
    std::string comment;
    StringList groups;
    StringList profiles;
    std::string name;       // compared without regard to case
    std::string file;       // path (file), command line (program); "" = built-in
    std::string mime;       // Content-Type of a file page; "" = none
    int status;             // status of the response
    int type;               // TEMPLATE_TYPE_*
    int parse;              // 1 = substitute template variables
};

typedef std::list<Template> TemplateList;

// One built-in page. length -1: data is a text, its length is strlen.
struct template_builtin_t {
    const char *name;
    const char *data;
    const char *mime;
    int length;
    int parse;
};

// The built-in pages in look-up order (templates_builtin.cpp).
extern const template_builtin_t template_builtins[];
extern const int template_builtins_count;

// The first built-in row of that name (any letter case), or null.
const template_builtin_t *template_builtin_find(const char *name);
// The row's length in bytes.
int template_builtin_length(const template_builtin_t *row);

class TemplateSection : public Section {
public:
    TemplateSection();
    void update() override;

    // A new page (the caller frees it) or null; *status gets the rule's
    // status when a rule supplied the page and that status lies within
    // TEMPLATE_STATUS_MIN..TEMPLATE_STATUS_MAX. The page's MIME type is an
    // owned text in its extra field (null when it has none). A program
    // template replaces connection->response.
    Filebuf *get(CONNECTION_T *connection, const std::string &name, int *status);
    // 1 when the page was sent, 0 when nothing was sent. Writes no
    // access-log line: the caller does, with the fields filled here.
    int send(const std::string &name, CONNECTION_T *connection, int status);
    // 1 when the page's bytes were appended to buffer.
    int insert(CONNECTION_T *connection, Filebuf *buffer, const std::string &name);

private:
    // The body of get(); the caller holds the read lock.
    Filebuf *page_build(CONNECTION_T *connection, const std::string &name, int *status);
    Filebuf *page_file(const Template &rule);
    Filebuf *page_program(CONNECTION_T *connection, const Template &rule);
    Filebuf *page_builtin(CONNECTION_T *connection, const template_builtin_t *row);

    TemplateList rules;     // guarded by the section lock
};

extern TemplateSection *template_section;

// TemplateSection::send through template_section: 0 (nothing sent) while
// the section is absent.
int template_send(const std::string &name, CONNECTION_T *connection, int status);
