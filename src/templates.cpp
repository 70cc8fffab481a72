// The templates section and the page service (see templates.h).
#include "templates.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compat.h"
#include "connection.h"
#include "external.h"
#include "filebuf.h"
#include "globals.h"
#include "header.h"
#include "headerio.h"
#include "interface.h"
#include "log.h"
#include "logentry.h"
#include "mem.h"
#include "profiles.h"
#include "proto_http.h"
#include "variables.h"

TemplateSection *template_section = nullptr;

// Item field positions of subsection 0 and the option of the section.
enum {
    TEMPLATE_FIELD_ENABLED = 0,
    TEMPLATE_FIELD_COMMENT = 1,
    TEMPLATE_FIELD_GROUPS = 2,
    TEMPLATE_FIELD_PROFILES = 3,
    TEMPLATE_FIELD_NAME = 4,
    TEMPLATE_FIELD_FILE = 5,
    TEMPLATE_FIELD_MIME = 6,
    TEMPLATE_FIELD_STATUS = 7,
    TEMPLATE_FIELD_TYPE = 8,
    TEMPLATE_FIELD_PARSE = 9,
    TEMPLATE_FIELD_COUNT = 10,
};

enum {
    TEMPLATE_OPTION_DIRECTORY = 0,
};

// How deep the calling thread is in get(). Building a built-in HTML page
// fetches the stylesheet through insert(), which comes back to get() on
// the same thread; only the outermost call takes and releases the read
// lock, so a reader never locks the section twice.
static thread_local int template_depth;

Template::Template(const Item &item)
    : enabled(0), status(0), type(TEMPLATE_TYPE_FILE), parse(0)
{
    // The definitions give every page item these ten fields.
    if (item.fields.size() < TEMPLATE_FIELD_COUNT)
        FATAL_ASSERT();

    enabled = item.fields[TEMPLATE_FIELD_ENABLED].ivalue;
    comment = item.fields[TEMPLATE_FIELD_COMMENT].text;
    groups = item.fields[TEMPLATE_FIELD_GROUPS].strlist;
    profiles = item.fields[TEMPLATE_FIELD_PROFILES].strlist;
    name = item.fields[TEMPLATE_FIELD_NAME].text;
    file = item.fields[TEMPLATE_FIELD_FILE].text;
    mime = item.fields[TEMPLATE_FIELD_MIME].text;
    status = item.fields[TEMPLATE_FIELD_STATUS].ivalue;
    type = item.fields[TEMPLATE_FIELD_TYPE].ivalue;
    parse = item.fields[TEMPLATE_FIELD_PARSE].ivalue;
}

int Template::applies(CONNECTION_T *connection) const
{
    static const StringList none;

    if (enabled != 1 || name.empty())
        return 0;
    if (!profile_find(connection != nullptr ? connection->dirlist : none, groups))
        return 0;
    return profile_find(connection != nullptr ? connection->profiles : none, profiles);
}

TemplateSection::TemplateSection() : Section("templates", SECTION_RWLOCK)
{
}

// Called under the write lock (or before the section is shared).
void TemplateSection::update()
{
    rules.clear();
    if (subsections.empty())
        return;
    for (const Item &item : subsections[0].items)
        rules.emplace_back(item);
}

// 1 when the MIME type text begins with "text/html", in any case.
static int template_is_html(const char *mime)
{
    return mime != nullptr && strncasecmp(mime, "text/html", 9) == 0;
}

static const char *template_mime(const Filebuf *page)
{
    return static_cast<const char *>(page->extra);
}

static void template_mime_set(Filebuf *page, const char *mime)
{
    free(page->extra);
    page->extra = nullptr;
    if (mime == nullptr || mime[0] == '\0')
        return;
    page->extra = xstrdup(mime);
    if (page->extra == nullptr)
        FATAL_ALLOC(strlen(mime) + 1);
}

// Appends a regular file of at most TEMPLATE_FILE_MAX bytes to page. A
// FIFO, a device or a larger file is not read: it would block the worker
// or exhaust memory. -1 when nothing was read.
static int template_file_read(Filebuf *page, const char *path)
{
    struct stat st;
    char block[65536];
    int fd = s_open(path, O_RDONLY | O_NONBLOCK);

    if (fd == -1)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > TEMPLATE_FILE_MAX) {
        close(fd);
        return -1;
    }
    while (page->size < TEMPLATE_FILE_MAX) {
        size_t room = TEMPLATE_FILE_MAX - page->size;
        ssize_t n = read(fd, block, room < sizeof(block) ? room : sizeof(block));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        page->Add(block, static_cast<size_t>(n));
    }
    close(fd);
    return page->size;
}

// A file rule's page: the file's bytes (none when it cannot be read) with
// the rule's MIME type. The caller holds the read lock.
Filebuf *TemplateSection::page_file(const Template &rule)
{
    char path[TEMPLATE_PATH_MAX + 1];
    const std::string directory = start_path(options[TEMPLATE_OPTION_DIRECTORY].text);
    Filebuf *page = new Filebuf;

    if (rule.file[0] == '/' || directory.empty())
        snprintf(path, sizeof(path), "%s", start_path(rule.file).c_str());
    else
        snprintf(path, sizeof(path), "%s/%s", directory.c_str(), rule.file.c_str());
    template_file_read(page, path);
    template_mime_set(page, rule.mime.c_str());
    return page;
}

// A program rule's page: the body of the program's reply, its header
// taking the place of the connection's response. Null when the program
// wrote nothing. The caller holds the read lock.
Filebuf *TemplateSection::page_program(CONNECTION_T *connection, const Template &rule)
{
    Filebuf *page = external_exec(connection, rule.file.c_str(), nullptr, 0, nullptr);

    if (page == nullptr)
        return nullptr;
    if (page->size == 0) {
        delete page;
        return nullptr;
    }

    // A zero after the output, so the header block reads as a string.
    page->Add("", 1);
    page->Resize(page->size - 1);
    size_t length = header_length(page->data, static_cast<size_t>(page->size));
    std::string block(page->data, length);
    HEADER *reply = http_header_parse_response(block.c_str());

    if (connection != nullptr) {
        http_header_free(connection->response);
        connection->response = reply;
    }
    page->Trim(static_cast<int>(length));
    template_mime_set(page, reply != nullptr ? reply->content_type : nullptr);
    if (connection == nullptr)
        http_header_free(reply);
    return page;
}

// A built-in page; an HTML page starts with the stylesheet.
Filebuf *TemplateSection::page_builtin(CONNECTION_T *connection, const template_builtin_t *row)
{
    Filebuf *page = new Filebuf;

    if (template_is_html(row->mime) && strcasecmp(row->name, "interface.css") != 0)
        interface_stylesheet(connection, page);
    page->Add(row->data, static_cast<size_t>(template_builtin_length(row)));
    template_mime_set(page, row->mime);
    return page;
}

Filebuf *TemplateSection::page_build(CONNECTION_T *connection, const std::string &name, int *status)
{
    const Template *rule = nullptr;
    Filebuf *page = nullptr;
    int parse = 0;

    for (const Template &candidate : rules) {
        if (strcasecmp(candidate.name.c_str(), name.c_str()) == 0 && candidate.applies(connection)) {
            rule = &candidate;
            break;
        }
    }

    if (rule != nullptr && !rule->file.empty()) {
        if (rule->type == TEMPLATE_TYPE_FILE)
            page = page_file(*rule);
        else if (rule->type == TEMPLATE_TYPE_PROGRAM)
            page = page_program(connection, *rule);
        parse = rule->parse;
    } else {
        const template_builtin_t *row = template_builtin_find(name.c_str());
        if (row != nullptr) {
            page = page_builtin(connection, row);
            parse = row->parse;
        }
    }
    if (page == nullptr)
        return nullptr;

    if (parse == 1 && connection != nullptr) {
        if (template_is_html(template_mime(page)))
            variables_parse_html(connection->variables.map(), page);
        else
            variables_parse(connection->variables.map(), page);
    }
    if (rule != nullptr && status != nullptr &&
        rule->status >= TEMPLATE_STATUS_MIN && rule->status <= TEMPLATE_STATUS_MAX)
        *status = rule->status;
    return page;
}

Filebuf *TemplateSection::get(CONNECTION_T *connection, const std::string &name, int *status)
{
    Filebuf *page;

    if (template_depth == 0)
        read_lock();
    template_depth++;
    page = page_build(connection, name, status);
    template_depth--;
    if (template_depth == 0)
        unlock();
    return page;
}

int TemplateSection::send(const std::string &name, CONNECTION_T *connection, int status)
{
    int rule_status = -1;

    if ((connection->flags & CONN_NOCLIENT) || connection->client == nullptr)
        return 0;

    Filebuf *page = get(connection, name, &rule_status);
    if (page == nullptr)
        return 0;
    // Taken after get(): a program template has replaced the response.
    HEADER *previous = connection->response;
    HEADER *header = header_new();

    header->type = HEADER_RESPONSE;
    header->status = rule_status >= TEMPLATE_STATUS_MIN && rule_status <= TEMPLATE_STATUS_MAX
                         ? rule_status : status;
    header->flags |= HEADER_LENGTH;
    connection->response = header;

    const char *mime = template_mime(page) != nullptr ? template_mime(page) : "text/plain";
    header->content_length = static_cast<uint32_t>(page->size);
    header->content_type = xstrdup(mime);
    header->cache_control = xstrdup("no-cache");

    LogEntry &entry = connection->logentry;
    entry.set_cachecode(CACHE_CODE_MISS).set_peercode(PEER_CODE_DIRECT);
    logentry_set(&entry.peer, LOGENTRY_PEER_SELF);
    entry.size = page->size;
    entry.status = header->status;
    logentry_set(&entry.mime, mime);

    header_send(header, connection, SIDE_CLIENT, SEND_CLIENT_RESPONSE);
    http_header_free(header);
    connection->response = previous;
    http_send_body(connection, page);

    putlog(LOG_TEMPLATE, "[IP:%s] sent %s", connection_ip(connection),
           name.c_str());
    delete page;
    return 1;
}

int template_send(const std::string &name, CONNECTION_T *connection, int status)
{
    if (template_section == nullptr)
        return 0;
    return template_section->send(name, connection, status);
}

int TemplateSection::insert(CONNECTION_T *connection, Filebuf *buffer, const std::string &name)
{
    Filebuf *page = get(connection, name, nullptr);

    if (page == nullptr)
        return 0;
    if (page->size > 0)
        buffer->Add(page->data, static_cast<size_t>(page->size));
    delete page;
    return 1;
}
