// The URL blacklist (see urlbl.h).
#include "urlbl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connection.h"
#include "filter.h"
#include "log.h"
#include "logentry.h"
#include "processors.h"
#include "refusal.h"

URLBLSection *urlbl_section = nullptr;

// Item field positions of the rules.
enum {
    URLBL_FIELD_ENABLED = 0,
    URLBL_FIELD_COMMENT = 1,
    URLBL_FIELD_GROUPS = 2,
    URLBL_FIELD_PROFILES = 3,
    URLBL_FIELD_CATEGORIES = 4,
    URLBL_FIELD_PAGE = 5,
    URLBL_FIELD_COUNT = 6,
};

// Bytes read from a list file at a time.
#define URLBL_READ_BLOCK 65536

/* ------------------------------------------------------------ the lists --- */

void URLBLLines::feed(const char *data, size_t size, const Sink &sink)
{
    while (size > 0) {
        size_t room = URLBL_LINE_MAX - pending.size();
        size_t take = std::min(size, room);
        const char *end = static_cast<const char *>(memchr(data, '\n', take));
        if (end != nullptr) {
            pending.append(data, end - data);
            sink(pending);
            pending.clear();
            size -= end - data + 1;
            data = end + 1;
            continue;
        }
        pending.append(data, take);
        size -= take;
        data += take;
        if (pending.size() == URLBL_LINE_MAX) {
            sink(pending);
            pending.clear();
        }
    }
}

void URLBLLines::finish(const Sink &sink)
{
    if (!pending.empty())
        sink(pending);
    pending.clear();
}

// A listed host in the form the request's host is compared in: lower
// case, one trailing dot removed.
static std::string urlbl_host_key(std::string_view host)
{
    if (host.size() > 1 && host.back() == '.')
        host.remove_suffix(1);
    std::string key(host);
    for (char &c : key)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return key;
}

void urlbl_domain_add(URLBLHosts &hosts, std::string_view line)
{
    hosts[urlbl_host_key(line)].clear();
}

void urlbl_url_add(URLBLHosts &hosts, std::string_view line)
{
    size_t slash = line.find('/');
    std::string_view host = line.substr(0, std::min(slash, line.size()));
    std::string_view path;

    if (slash != std::string_view::npos)
        path = line.substr(slash, URLBL_PATH_MAX);
    std::string key = urlbl_host_key(host.substr(0, URLBL_HOST_MAX));
    auto found = hosts.find(key);
    if (found == hosts.end()) {
        hosts[key].emplace_back(path);
        return;
    }
    // A host listed whole stays whole.
    if (found->second.empty())
        return;
    found->second.emplace_back(path);
}

void urlbl_category_build(URLBLHosts &hosts, std::string_view domains, std::string_view urls)
{
    URLBLLines lines;

    hosts.clear();
    URLBLLines::Sink domain = [&hosts](std::string_view line) { urlbl_domain_add(hosts, line); };
    lines.feed(domains.data(), domains.size(), domain);
    lines.finish(domain);
    URLBLLines::Sink url = [&hosts](std::string_view line) { urlbl_url_add(hosts, line); };
    lines.feed(urls.data(), urls.size(), url);
    lines.finish(url);
}

// Lists every line of a file; a file that is missing or cannot be read
// counts as empty (what was read before a failed read stays listed).
static void urlbl_file_read(const char *path, const URLBLLines::Sink &sink)
{
    URLBLLines lines;
    std::vector<char> block(URLBL_READ_BLOCK);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t got;

    if (fd < 0)
        return;
    while ((got = read(fd, block.data(), block.size())) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        lines.feed(block.data(), static_cast<size_t>(got), sink);
    }
    close(fd);
    lines.finish(sink);
}

// A path under a category directory, cut at URLBL_PATH_MAX characters.
static std::string urlbl_path(const char *directory, const char *name)
{
    std::string path = std::string(directory) + "/" + name;
    if (path.size() > URLBL_PATH_MAX)
        path.resize(URLBL_PATH_MAX);
    return path;
}

// One category directory: the host map emptied, then "domains" and "urls".
static void urlbl_category_read(const char *directory, URLBLHosts &hosts)
{
    hosts.clear();
    urlbl_file_read(urlbl_path(directory, "domains").c_str(),
                    [&hosts](std::string_view line) { urlbl_domain_add(hosts, line); });
    urlbl_file_read(urlbl_path(directory, "urls").c_str(),
                    [&hosts](std::string_view line) { urlbl_url_add(hosts, line); });
}

int urlbl_tree_read(const std::string &root, URLBLMap &map)
{
    struct dirent *entry;
    struct stat st;
    int count = 0;
    DIR *dir = opendir(root.c_str());

    if (dir == nullptr)
        return -1;
    while ((entry = readdir(dir)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        std::string directory = urlbl_path(root.c_str(), entry->d_name);
        // stat follows links; a loop or a dangling link fails and is no
        // category.
        if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        urlbl_category_read(directory.c_str(), map[entry->d_name]);
        count++;
    }
    closedir(dir);
    return count;
}

/* ------------------------------------------------------------ the match --- */

// The host's labels without empty ones, joined by ".".
static std::string urlbl_host_labels(const char *host)
{
    std::string joined;

    for (const char *p = host; *p != '\0';) {
        const char *dot = strchr(p, '.');
        size_t length = dot != nullptr ? static_cast<size_t>(dot - p) : strlen(p);
        if (length > 0) {
            if (!joined.empty())
                joined += '.';
            joined.append(p, length);
        }
        p += length;
        if (*p == '.')
            p++;
    }
    return joined;
}

// 1 when prefix starts path, letter case aside.
static int urlbl_prefix_fits(const std::string &prefix, const char *path, size_t length)
{
    if (prefix.size() > length)
        return 0;
    for (size_t i = 0; i < prefix.size(); i++) {
        if (tolower(static_cast<unsigned char>(prefix[i])) !=
            tolower(static_cast<unsigned char>(path[i])))
            return 0;
    }
    return 1;
}

// 1 when the hosts list this suffix with a prefix fitting the path.
static int urlbl_hosts_fit(const URLBLHosts &hosts, std::string_view suffix, const char *path,
                           size_t length)
{
    auto found = hosts.find(suffix);
    if (found == hosts.end())
        return 0;
    if (found->second.empty())
        return 1;
    for (const std::string &prefix : found->second) {
        if (urlbl_prefix_fits(prefix, path, length))
            return 1;
    }
    return 0;
}

const std::string *urlbl_find(const URLBLMap &map, const std::vector<std::string> &categories,
                              const char *host, const char *path)
{
    std::string labels = urlbl_host_labels(host);
    std::string_view whole(labels);
    size_t length = strlen(path);

    if (labels.empty())
        return nullptr;
    for (const std::string &name : categories) {
        auto category = map.find(name);
        if (category == map.end())
            continue;
        // Suffixes from the last label to the whole host: each starts after
        // a dot, found from the end, and the last one at 0.
        size_t end = whole.size();
        while (true) {
            size_t dot = whole.rfind('.', end);
            size_t start = dot == std::string_view::npos ? 0 : dot + 1;
            if (urlbl_hosts_fit(category->second, whole.substr(start), path, length))
                return &category->first;
            if (start == 0)
                break;
            end = dot - 1;
        }
    }
    return nullptr;
}

/* ------------------------------------------------------------ the rules --- */

URLBL::URLBL(const Item &item)
{
    enabled = filter_item_field(item, URLBL_FIELD_ENABLED).ivalue;
    comment = filter_item_field(item, URLBL_FIELD_COMMENT).text;
    groups = filter_item_field(item, URLBL_FIELD_GROUPS).strlist;
    profiles = filter_item_field(item, URLBL_FIELD_PROFILES).strlist;
    categories = filter_item_field(item, URLBL_FIELD_CATEGORIES).strlist;
    page = filter_item_field(item, URLBL_FIELD_PAGE).text;
    // Looking the rule's names up in ascending order gives the map's
    // order without walking every category.
    sorted.assign(categories.begin(), categories.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

int URLBL::applies(const CONNECTION_T *connection) const
{
    return filter_rule_applies(connection, enabled, groups, profiles);
}

/* ---------------------------------------------------------- the section --- */

URLBLSection::URLBLSection() : Section("urlblacklist", SECTION_RWLOCK)
{
    processors.Add(urlbl_reqcheck, PROCESSOR_REQCHECK);
}

void URLBLSection::update()
{
    allow.clear();
    deny.clear();
    if (subsections.size() > 0) {
        for (const Item &item : subsections[0].items)
            allow.emplace_back(item);
    }
    if (subsections.size() > 1) {
        for (const Item &item : subsections[1].items)
            deny.emplace_back(item);
    }
}

bool URLBLSection::enabled_get() const
{
    return filter_option_int(*this, URLBL_OPTION_ENABLED, 0) != 0;
}

int URLBLSection::policy_get() const
{
    return filter_option_int(*this, URLBL_OPTION_POLICY, 0);
}

std::string URLBLSection::page_get(const URLBL &rule) const
{
    if (!rule.page.empty())
        return rule.page;
    return filter_option_text(*this, URLBL_OPTION_PAGE, URLBL_PAGE_DEFAULT);
}

void URLBLSection::load()
{
    URLBLMap map;
    std::string root;
    int count;

    read_lock();
    root = filter_option_text(*this, URLBL_OPTION_ROOT, "");
    unlock();
    // The tree is read into a map of its own, so no lock is held while the
    // files are read; categories already present are replaced whole.
    count = urlbl_tree_read(root, map);
    if (count < 0) {
        putlog(LOG_URLBL, "failed to load URL blacklist from %s", root.c_str());
        return;
    }
    write_lock();
    for (auto &category : map)
        categories[category.first] = std::move(category.second);
    unlock();
    putlog(LOG_URLBL, "loaded %d categories", count);
}

void URLBLSection::map_read(const std::function<void(const URLBLMap &map)> &reader)
{
    read_lock();
    reader(categories);
    unlock();
}

// The category of the rule's first listed suffix, or null.
const std::string *URLBLSection::match(const URLBL &rule, const CONNECTION_T *connection,
                                       int forms) const
{
    if (!rule.applies(connection))
        return nullptr;
    const char *host = filter_request_host(connection);
    const char *normal = filter_request_path_normal(connection);
    const std::string *found = urlbl_find(categories, rule.sorted, host, normal);
    const char *raw = filter_request_path(connection);
    if (found != nullptr || forms != FILTER_PATH_EITHER || strcmp(raw, normal) == 0)
        return found;
    return urlbl_find(categories, rule.sorted, host, raw);
}

// The side effects of a match: the category becomes the page's and the
// records' reason.
static void urlbl_matched(CONNECTION_T *connection, const std::string &category)
{
    refusal_filter_set(connection, "URL BlackList", nullptr);
    connection->variables["CATEGORY"] = category;
    putlog(LOG_URLBL, "[IP:%s] match found in %s category", connection_ip(connection),
           category.c_str());
    logentry_set(&connection->logentry.filter, "urlbl");
    logentry_set(&connection->logentry.reason, category.c_str());
}

const URLBL *URLBLSection::check(CONNECTION_T *connection)
{
    const std::string *category = nullptr;

    if (!enabled_get() || (connection->bypass & BYPASS_URLBL))
        return nullptr;
    // The hook runs right after the match it reports, so category is that
    // rule's.
    return filter_decide_sides(
        policy_get(), allow, deny, default_rule,
        [&](const URLBL &rule) {
            return (category = match(rule, connection, FILTER_PATH_NORMAL)) != nullptr;
        },
        [&](const URLBL &rule) {
            return (category = match(rule, connection, FILTER_PATH_EITHER)) != nullptr;
        },
        [&](const URLBL &) { urlbl_matched(connection, *category); });
}

int URLBLSection::check_and_block(CONNECTION_T *connection)
{
    const char *host = filter_request_host(connection);
    const URLBL *rule;

    if (host[0] == '\0')
        return 0;
    read_lock();
    rule = check(connection);
    if (rule == nullptr) {
        unlock();
        return 0;
    }
    putlog(LOG_URLBL, "blocked %s%s", host, filter_request_path(connection));
    std::string page = page_get(*rule);
    refusal_send(connection, { .page = page.c_str(), .page_status = 200, .log_status = 403,
                               .flags = REFUSAL_NO_RECORDS });
    unlock();
    return 1;
}

void urlbl_load(void)
{
    if (urlbl_section != nullptr)
        urlbl_section->load();
}

int urlbl_reqcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) buffer;
    if (urlbl_section == nullptr)
        return 0;
    return urlbl_section->check_and_block(connection);
}
