// The header filtering section (see headersection.h).
#include "headersection.h"

#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "profiles.h"
#include "regexp.h"

HeaderSection *header_section = nullptr;

// Item field positions of the three subsections.
enum {
    HEADER_FIELD_ENABLED = 0,
    HEADER_FIELD_COMMENT = 1,
    HEADER_FIELD_GROUPS = 2,
    HEADER_FIELD_PROFILES = 3,
    HEADER_FIELD_NAME = 4,
    HEADER_FIELD_VALUE = 5,
    HEADER_FIELD_DIRECTION = 6,
    HEADER_FIELD_COUNT = 7,
};

Header::Header(const Item &item)
    : enabled(0), direction(0), name_regex(nullptr), value_regex(nullptr)
{
    // The definitions give every rule item these seven fields.
    if (item.fields.size() < HEADER_FIELD_COUNT)
        FATAL_ASSERT();

    enabled = item.fields[HEADER_FIELD_ENABLED].ivalue;
    comment = item.fields[HEADER_FIELD_COMMENT].text;
    groups = item.fields[HEADER_FIELD_GROUPS].strlist;
    profiles = item.fields[HEADER_FIELD_PROFILES].strlist;
    name = item.fields[HEADER_FIELD_NAME].text;
    value = item.fields[HEADER_FIELD_VALUE].text;
    direction = item.fields[HEADER_FIELD_DIRECTION].ivalue;
    compile();
}

Header::Header(const Header &header)
    : enabled(header.enabled), comment(header.comment), groups(header.groups),
      profiles(header.profiles), name(header.name), value(header.value),
      direction(header.direction), name_regex(nullptr), value_regex(nullptr)
{
    compile();
}

Header &Header::operator=(const Header &header)
{
    if (this == &header)
        return *this;
    release();
    enabled = header.enabled;
    comment = header.comment;
    groups = header.groups;
    profiles = header.profiles;
    name = header.name;
    value = header.value;
    direction = header.direction;
    compile();
    return *this;
}

Header::~Header()
{
    release();
}

// An empty pattern is not compiled; one that does not compile is logged by
// reg_compile and stays null, so it matches everything.
void Header::compile()
{
    name_regex = name.empty() ? nullptr : reg_compile(name.c_str(), REGEXP_ICASE);
    value_regex = value.empty() ? nullptr : reg_compile(value.c_str(), REGEXP_ICASE);
}

void Header::release()
{
    if (name_regex)
        reg_free(name_regex);
    if (value_regex)
        reg_free(value_regex);
    name_regex = nullptr;
    value_regex = nullptr;
}

int Header::applies(CONNECTION_T *connection, int direction) const
{
    if (enabled == 0 || (this->direction & direction) == 0)
        return 0;
    if (!profile_find(connection->dirlist, groups))
        return 0;
    return profile_find(connection->profiles, profiles);
}

int Header::matches(CONNECTION_T *connection, int direction, const HTTP_HEADER &line) const
{
    if (!applies(connection, direction))
        return 0;
    // reg_exec: 0 is a match. A match-limit error counts as no match.
    if (name_regex && reg_exec(name_regex, line.name.c_str()) != 0)
        return 0;
    if (value_regex && reg_exec(value_regex, line.value.c_str()) != 0)
        return 0;
    return 1;
}

int Header::insertable() const
{
    if (name.empty() || value.empty())
        return 0;
    return name.find_first_of("\r\n") == std::string::npos &&
           value.find_first_of("\r\n") == std::string::npos;
}

// The first rule of the list that matches the line decides: 1 when there
// is one.
static int header_list_match(const HeaderList &list, CONNECTION_T *connection, int direction,
                             const HTTP_HEADER &line)
{
    for (const Header &rule : list) {
        if (rule.matches(connection, direction, line))
            return 1;
    }
    return 0;
}

// The value of option k. The definitions give the section both options, so
// a shorter vector is a broken invariant.
static int &header_option(FieldVector &options, size_t k)
{
    if (options.size() <= k)
        FATAL_ASSERT();
    return options[k].ivalue;
}

HeaderSection::HeaderSection()
    : Section("header-filtering", SECTION_RWLOCK),
      enabled(header_option(options, HEADER_OPTION_ENABLED)),
      policy(header_option(options, HEADER_OPTION_POLICY))
{
}

HeaderSection::~HeaderSection()
{
    allow_list.clear();
    deny_list.clear();
    insert_list.clear();
}

// Disabled items are taken too: enabled is tested when filtering.
void HeaderSection::update()
{
    HeaderList *lists[] = {&allow_list, &deny_list, &insert_list};

    for (size_t k = 0; k < 3; k++) {
        lists[k]->clear();
        if (k >= subsections.size())
            continue;
        for (const Item &item : subsections[k].items)
            lists[k]->emplace_back(item);
    }
}

// With policy 0 a line is removed only when a deny rule matches and no
// allow rule does; with any other policy it passes only when an allow rule
// matches and no deny rule does. The second list is walked only when the
// first one matched. The caller holds the read lock.
int HeaderSection::line_passes(CONNECTION_T *connection, int direction,
                               const HTTP_HEADER &line) const
{
    if (policy == 0) {
        if (!header_list_match(deny_list, connection, direction, line))
            return 1;
        return header_list_match(allow_list, connection, direction, line);
    }
    if (!header_list_match(allow_list, connection, direction, line))
        return 0;
    return !header_list_match(deny_list, connection, direction, line);
}

void HeaderSection::filter(CONNECTION_T *connection, int direction)
{
    read_lock();
    if ((connection->bypass & BYPASS_HEADERFILTER) || enabled == 0) {
        unlock();
        return;
    }

    HEADER *header = direction == HEADER_DIRECTION_REQUEST ? connection->request
                                                           : connection->response;
    if (!header) {
        unlock();
        return;
    }
    const char *side = direction == HEADER_DIRECTION_REQUEST ? "client" : "server";

    header->flags |= HEADER_FILTERED;
    for (const HTTP_HEADER &line : header->lines) {
        if (line_passes(connection, direction, line)) {
            header->filtered_lines.push_back(line);
            continue;
        }
        putlog(LOG_HEADER, "removed: from %s: %s: %s", side, line.name.c_str(),
               line.value.c_str());
    }

    for (const Header &rule : insert_list) {
        if (!rule.insertable() || !rule.applies(connection, direction))
            continue;
        header->filtered_lines.push_back(HTTP_HEADER{1, rule.name, rule.value});
        putlog(LOG_HEADER, "added: to %s: %s: %s", side, rule.name.c_str(), rule.value.c_str());
    }
    unlock();
}
