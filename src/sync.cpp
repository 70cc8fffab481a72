// Configuration sync from a master (see sync.h).
#include "sync.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <pthread.h>
#include <strings.h>

#include <tinyxml2.h>

#include "cache.h"
#include "filebuf.h"
#include "general.h"
#include "globals.h"
#include "httpfetch.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "section.h"
#include "startup.h"
#include "xml.h"

void (*sync_before_save)(void) = nullptr;
char masterloginfile[256] = "";

std::string sync_url(const char *host, int port)
{
    return std::string("http://") + host + ":" + std::to_string(port) + "/" INTERFACE_HOSTNAME
           "/xml";
}

// 1 when one of the names of list equals name, case aside.
static int sync_list_names(char **list, const std::string &name)
{
    for (char **entry = list; entry != nullptr && *entry != nullptr; entry++)
        if (strcasecmp(*entry, name.c_str()) == 0)
            return 1;
    return 0;
}

std::vector<std::string> sync_sections_chosen(const char *take, const char *leave)
{
    char **taken = (take != nullptr && take[0] != '\0') ? string_break(take, ',') : nullptr;
    char **left = (leave != nullptr && leave[0] != '\0') ? string_break(leave, ',') : nullptr;
    std::vector<std::string> chosen;

    for (auto &entry : Section::map) {
        if (taken != nullptr && !sync_list_names(taken, entry.first))
            continue;
        if (left != nullptr && sync_list_names(left, entry.first))
            continue;
        chosen.push_back(entry.first);
    }
    array_free(taken);
    array_free(left);
    return chosen;
}

// The failure end of a run.
static int sync_failed(void)
{
    putlog(LOG_ERROR, "sync: failed to syncronize with master");
    return 0;
}

// Makes doc the current document and loads the chosen sections from it,
// under documentlock. *before receives the stamp in force when the lock
// was taken. 1 when every chosen section loaded.
static int sync_sections_load(std::unique_ptr<tinyxml2::XMLDocument> doc, time_t *before)
{
    std::vector<std::string> chosen = sync_sections_chosen(syncsections, nosyncsections);
    int loaded = 1;

    pthread_mutex_lock(&documentlock);
    // Any change from here on stamps anew, so a stamp of the master's never
    // hides it.
    *before = config_stamp_publish();
    document = std::move(doc);
    for (const std::string &name : chosen) {
        Section *section = Section::map_get(name);
        assert(section != nullptr); // the registry is fixed once the system runs
        try {
            section->load(document.get(), 1);
            putlog(LOG_SYNC, "syncronized section: %s", name.c_str());
        } catch (ConfigError &) {
            putlog(LOG_ERROR, "sync: failed to syncronize section: %s ", name.c_str());
            loaded = 0;
        }
    }
    pthread_mutex_unlock(&documentlock);
    return loaded;
}

// The first line of the file at path, its line feed (and a carriage
// return before it) cut: 1, or 0 after an error line.
static int sync_login_line(const char *path, std::string *line)
{
    char text[SYNC_LOGIN_MAX + 1];
    struct stat status;
    ssize_t size;
    int fd = open(path, O_RDONLY | O_CLOEXEC);

    if (fd < 0) {
        putlog(LOG_ERROR, "sync: cannot open the master login file %s: %s", path, strerror(errno));
        return 0;
    }
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        putlog(LOG_ERROR, "sync: the master login file %s must be a file only its owner may read",
               path);
        close(fd);
        return 0;
    }
    do {
        size = read(fd, text, SYNC_LOGIN_MAX);
    } while (size < 0 && errno == EINTR);
    close(fd);
    if (size < 0) {
        putlog(LOG_ERROR, "sync: cannot read the master login file %s: %s", path, strerror(errno));
        return 0;
    }
    line->assign(text, static_cast<size_t>(size));
    line->resize(std::min(line->find('\n'), line->size()));
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return 1;
}

int sync_login_read(const char *path, std::string *user, std::string *password)
{
    std::string line;
    size_t colon;

    if (!sync_login_line(path, &line))
        return 0;
    colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
        putlog(LOG_ERROR, "sync: the master login file %s does not hold \"user:password\"", path);
        return 0;
    }
    *user = line.substr(0, colon);
    *password = line.substr(colon + 1);
    return 1;
}

// Sets the URL's credentials from the -W file, when one is named. 0 after
// an error line when it cannot be used.
static int sync_login_set(URL *url)
{
    std::string user, password;

    if (masterloginfile[0] == '\0')
        return 1;
    if (!sync_login_read(masterloginfile, &user, &password))
        return 0;
    free(url->user);
    free(url->password);
    url->user = xstrdup(user.c_str());
    url->password = xstrdup(password.c_str());
    return 1;
}

int sync_reply_apply(const char *modified, const char *body, size_t size)
{
    std::unique_ptr<tinyxml2::XMLDocument> doc;
    time_t when, before;

    if (modified == nullptr || !http_date_local_parse(modified, &when)) {
        putlog(LOG_SYNC, "error: Cannot estimate last configuration update of %s", masterhost);
        return sync_failed();
    }
    if (when == documentsynctime.load()) {
        putlog(LOG_DEBUG, "sync: already syncronized with %s:%d at %d", masterhost, masterport,
               static_cast<int32_t>(when));
        return 1;
    }

    // Parsed aside: an unusable body leaves the current document in force.
    doc = xml_document_new();
    if (doc->Parse(body != nullptr ? body : "", size) != tinyxml2::XML_SUCCESS ||
        config_document_flaw(doc.get()) != nullptr) {
        putlog(LOG_SYNC, "error: invalid data recieved from %s:%d", masterhost, masterport);
        return sync_failed();
    }

    putlog(LOG_SYNC, "syncronizing with %s:%d", masterhost, masterport);
    if (!sync_sections_load(std::move(doc), &before)) {
        putlog(LOG_SYNC, "error: failed to synchronize local configuration file %s", configfile);
        return sync_failed();
    }

    if (sync_before_save != nullptr)
        sync_before_save();
    if (!config_save(configfile)) {
        putlog(LOG_SYNC, "error: failed to synchronize local configuration file %s", configfile);
        return 1;
    }
    putlog(LOG_SYNC, "synchronized local configuration file %s", configfile);
    // A local change made during the run keeps its own stamp, so the next
    // run applies the master's sections again.
    config_stamp_take(before, when);
    return 1;
}

void config_sync(void *argument)
{
    HTTPRESPONSE *response;
    URL *url;

    (void) argument;
    if (!slave)
        return;

    url = url_parse(sync_url(masterhost, masterport).c_str());
    if (url == nullptr)
        fatal_assert("src/sync", __LINE__, "config_sync");
    // A login the slave cannot send would be refused: no run without it.
    if (!sync_login_set(url)) {
        url_free(url);
        sync_failed();
        return;
    }

    response = http_fetch(url, nullptr);
    url_free(url);
    if (response == nullptr) {
        putlog(LOG_SYNC, "error: No Response from %s:%d", masterhost, masterport);
        sync_failed();
        return;
    }
    if (response->header->status != 200) {
        putlog(LOG_SYNC, "error: %s:%d responded with %d", masterhost, masterport,
               response->header->status);
        httpresponse_free(response);
        sync_failed();
        return;
    }

    sync_reply_apply(response->header->last_modified, response->body->data,
                     static_cast<size_t>(response->body->size));
    httpresponse_free(response);
}

int sync_startup_wait(int is_slave)
{
    if (!is_slave)
        return STARTUP_WAIT_SECONDS;
    return STARTUP_WAIT_SECONDS + GENERAL_CTIMEOUT_DEFAULT + HTTPFETCH_WAIT;
}
