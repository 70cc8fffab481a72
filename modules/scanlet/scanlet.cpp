// The scanner plug-in: entry point, section, callbacks and the scan of a
// held body by the F-Prot daemon (see scanlet.h).
#include "scanlet.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cache.h"
#include "coding.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "httpfetch.h"
#include "log.h"
#include "logentry.h"
#include "misc.h"
#include "processors.h"
#include "profiles.h"
#include "refusal.h"

// Set once by scanlet_load and never freed; both callbacks return 0 while it is still null.
ScanletSection *scanlet_section = nullptr;

namespace {

// Atomic so that scanlet_port_wait_set can change it while scans run; daemon_ask loads it once per
// scan, so every port of one scan gets the same wait.
std::atomic<int> port_wait{SCANLET_PORT_WAIT};

// The temporary file of one scan: made 0600 and close-on-exec, removed
// when the scan no longer needs it, whichever way it ends.
class ScanFile {
public:
    ScanFile() = default;
    // The destructor makes each early return of check_and_block unlink the file.
    ~ScanFile() { remove(); }
    // A copy would unlink the same path a second time.
    ScanFile(const ScanFile &) = delete;
    ScanFile &operator=(const ScanFile &) = delete;

    // Creates "<directory>/scanletXXXXXX" and writes the body; false (the
    // file removed) when either fails. Only a write failure is logged.
    bool write(const std::string &directory, Filebuf *body);
    void remove();
    const std::string &path_get() const { return path; }

private:
    std::string path;  // empty while no file exists
};

bool ScanFile::write(const std::string &directory, Filebuf *body)
{
    // An absolute path: the daemon reads the file by name from elsewhere.
    char *resolved = realpath(directory.c_str(), nullptr);
    // Fails, returning false without a log line, when the directory does not resolve, including
    // the empty name used when there is no general section.
    if (resolved == nullptr)
        return false;
    std::string name = std::string(resolved) + "/scanletXXXXXX";
    free(resolved);

    // mkostemp replaces the six X's in place, so it needs a writable, NUL-terminated copy of the
    // name.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The path is set before the body is written so that remove() and the destructor can unlink a
    // partly written file.
    path = buffer.data();

    int written = body->Save(fd);
    // Saved before close, which may overwrite errno.
    int error = errno;
    // A failed close counts only when Save wrote everything, so the first error is the one logged;
    // Save returning size and close failing gives -1 with close's errno.
    if (close(fd) != 0 && written == body->size) {
        written = -1;
        error = errno;
    }
    if (written != body->size) {
        // A cut file would be scanned as clean and then cached as clean.
        putlog(LOG_ERROR, "could not write temporary file %s: %s", path.c_str(), strerror(error));
        remove();
        return false;
    }
    return true;
}

void ScanFile::remove()
{
    // Clearing the path makes a second call, such as the destructor's after the explicit one in
    // check_and_block, do nothing.
    if (path.empty())
        return;
    unlink(path.c_str());
    path.clear();
}

// What a scan takes from the section under its lock.
struct ScanPlan {
    // Copied while the read lock is held, so the HTTP exchange can run unlocked even if update()
    // replaces the rules meanwhile.
    std::string options;
    std::string page;
};

// The first port's response, or null when no port gave one.
HTTPRESPONSE *daemon_ask(const std::string &path, const std::string &options, bool *bad_url)
{
    // For example "/tmp/scanletAb12Cd?-packed%20-remote-dtd%20"; '/' is left unescaped, so the
    // file's path becomes the URL path.
    std::string target = scanlet_path_escape(path) + "?" + options;
    int wait = port_wait.load();
    for (int port = SCANLET_PORT_FIRST; port <= SCANLET_PORT_LAST; port++) {
        std::string text = "http://127.0.0.1:" + std::to_string(port) + target;
        URL *url = url_parse(text.c_str());
        // The texts differ only in the port, so a parse failure would repeat on every port;
        // bad_url tells the caller not to log a connection failure.
        if (url == nullptr) {
            *bad_url = true;
            return nullptr;
        }
        HTTPRESPONSE *response = http_fetch_wait(url, nullptr, wait);
        url_free(url);
        // The first port that gives any response ends the loop; later ports are not tried.
        if (response != nullptr)
            return response;
    }
    return nullptr;
}

// The refusal of an infected body: the variables of the page, then the
// page and the log entry's fields through the one refusal path. The
// caller of stage 2 writes the records.
void refuse(CONNECTION_T *connection, const std::string &page, const scanlet_verdict_t &verdict)
{
    connection->variables["AVSCANNER"] = "F-Prot";
    // Null unless the verdict set one; a virus name, when present, replaces it.
    const char *reason = verdict.reason;
    if (verdict.has_name) {
        connection->variables["VIRUSNAME"] = verdict.name;
        reason = verdict.name.c_str();
    }
    refusal_t refusal;
    refusal.page = page.c_str();
    // The page goes out with status 200 while the log entry records 403.
    refusal.page_status = 200;
    refusal.cache_code = CACHE_CODE_DENIED;
    refusal.log_status = 403;
    refusal.filter = "f-prot";
    refusal.reason = reason;
    refusal.flags = REFUSAL_SELF | REFUSAL_NO_RECORDS;
    refusal_send(connection, refusal);
}

// A cache hit whose body was scanned clean before.
bool cached_clean(CONNECTION_T *connection)
{
    // A body fetched on this connection did not come from the cache, so the entry's clean flag
    // says nothing about it.
    if ((connection->flags & CONN_FETCHED) != 0)
        return false;
    if (connection->cache_entry == nullptr || cache_section == nullptr)
        return false;
    return (cache_section->flag_get(connection->cache_entry) & CACHE_CLEAN) != 0;
}

}  // namespace

extern "C" void scanlet_port_wait_set(int seconds)
{
    port_wait.store(seconds);
}

// Options SCANLET_ARCHIVE|SCANLET_AI with depth 5 give "-archive=5%20-ai%20-remote-dtd%20":
// archive first, the table words in table order, "-remote-dtd" always last.
std::string scanlet_options_text(int options, int depth)
{
    static const struct {
        int bit;
        const char *word;
    } words[] = {
        {SCANLET_PACKED, "-packed%20"},
        {SCANLET_AI, "-ai%20"},
        {SCANLET_NOHEUR, "-noheur%20"},
        {SCANLET_NOMACRO, "-nomacro%20"},
        {SCANLET_ONLYMACRO, "-onlymacro%20"},
    };
    std::string text;
    if ((options & SCANLET_ARCHIVE) != 0)
        text += "-archive=" + std::to_string(depth) + "%20";
    for (const auto &w : words) {
        if ((options & w.bit) != 0)
            text += w.word;
    }
    return text + "-remote-dtd%20";
}

std::string scanlet_page_choose(const std::string &rule_page, const std::string &section_page)
{
    // Rule page, else section page, else "virus".
    if (!rule_page.empty())
        return rule_page;
    if (!section_page.empty())
        return section_page;
    return "virus";
}

std::string scanlet_path_escape(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Each byte is read as unsigned so that bytes from 0x80 index the table correctly: 0xE9
    // becomes "%E9" and a space "%20".
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '/' || c == '.' || c == '_' || c == '~' || c == '-') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
    return out;
}

// Reads fields by position; update() passes only items with at least SCANLET_FIELD_COUNT fields.
Scanlet::Scanlet(const Item &item)
{
    enabled = item.fields[SCANLET_FIELD_ENABLED].ivalue;
    comment = item.fields[SCANLET_FIELD_COMMENT].text;
    profiles = item.fields[SCANLET_FIELD_PROFILES].strlist;
    page = item.fields[SCANLET_FIELD_PAGE].text;
    depth = item.fields[SCANLET_FIELD_DEPTH].ivalue;
    options = item.fields[SCANLET_FIELD_OPTIONS].ivalue;
}

ScanletSection::ScanletSection() : Section("scanlet", SECTION_RWLOCK)
{
    // The callbacks are registered before update() builds the first rules.
    processors.Add(scanlet_respcheck, PROCESSOR_RESPCHECK);
    processors.Add(scanlet_buffcheck, PROCESSOR_BUFFCHECK);
    update();
}

void ScanletSection::update()
{
    // Cleared first, so a reload drops rules whose items are gone; only the first subsection is
    // read, and short items are skipped without a log.
    rules.clear();
    if (subsections.empty())
        return;
    for (const Item &item : subsections[0].items) {
        if (item.fields.size() < SCANLET_FIELD_COUNT)
            continue;
        rules.emplace_back(item);
    }
}

int ScanletSection::enabled_get() const
{
    if (options.size() <= SCANLET_OPTION_ENABLED)
        return 0;
    return options[SCANLET_OPTION_ENABLED].ivalue;
}

std::string ScanletSection::page_get() const
{
    if (options.size() <= SCANLET_OPTION_PAGE)
        return "";
    return options[SCANLET_OPTION_PAGE].text;
}

const Scanlet *ScanletSection::find(CONNECTION_T *connection) const
{
    // Off globally or bypassed: no rule. Otherwise the first enabled rule whose profiles match
    // wins, so the order of items decides.
    if (enabled_get() == 0 || (connection->bypass & BYPASS_ANTIVIRUS) != 0)
        return nullptr;
    for (const Scanlet &rule : rules) {
        if (rule.enabled != 0 && profile_find(connection->profiles, rule.profiles))
            return &rule;
    }
    return nullptr;
}

int ScanletSection::check_match(CONNECTION_T *connection)
{
    read_lock();
    bool applies = find(connection) != nullptr;
    // Released before cached_clean, which reads only the connection and the cache section.
    unlock();
    if (!applies)
        return 0;
    if (cached_clean(connection)) {
        putlog(LOG_ANTIVIRUS, "cached file already checked for viruses");
        return 0;
    }
    return 1;
}

int ScanletSection::check_and_block(CONNECTION_T *connection, Filebuf *body)
{
    if (body == nullptr || cached_clean(connection))
        return 0;

    ScanFile file;
    ScanPlan plan;
    read_lock();
    // The rule pointer is valid only under the lock, so the page and options are copied out before
    // the unlock.
    const Scanlet *rule = find(connection);
    if (rule == nullptr) {
        unlock();
        return 0;
    }
    // A body still in a coding the proxy cannot read is not scanned but
    // refused.
    const char *coding = connection->response != nullptr ? connection->response->content_encoding
                                                          : nullptr;
    // An unreadable coding is refused with the page and returns 1 without writing a temporary
    // file.
    if (coding_unreadable(coding)) {
        std::string page = scanlet_page_choose(rule->page, page_get());
        unlock();
        putlog(LOG_ANTIVIRUS, "F-Prot: " CODING_UNREADABLE_REASON ": %s", coding);
        scanlet_verdict_t unreadable;
        unreadable.reason = CODING_UNREADABLE_REASON;
        refuse(connection, page, unreadable);
        return 1;
    }
    // A rule applies: a scan that gives no clean answer leaves the body
    // not known clean (CONN_SCAN_UNSURE).
    std::string directory = general_section != nullptr ? general_section->tempdir_get() : "";
    // No file to scan: the body passes, marked unsure.
    if (!file.write(directory, body)) {
        unlock();
        connection->flags |= CONN_SCAN_UNSURE;
        return 0;
    }
    plan.page = scanlet_page_choose(rule->page, page_get());
    plan.options = scanlet_options_text(rule->options, rule->depth);
    unlock();

    bool bad_url = false;
    HTTPRESPONSE *response = daemon_ask(file.path_get(), plan.options, &bad_url);
    // Removed right after the exchange, before the reply is parsed.
    file.remove();
    if (response == nullptr) {
        if (!bad_url)
            putlog(LOG_ANTIVIRUS, "connection to F-Prot daemon scanner failed");
        connection->flags |= CONN_SCAN_UNSURE;
        return 0;
    }

    scanlet_verdict_t verdict;
    Filebuf *reply = response->body;
    bool has_body = reply != nullptr && reply->data != nullptr;
    scanlet_verdict(has_body ? reply->data : "", has_body ? static_cast<size_t>(reply->size) : 0,
                    &verdict);
    // The verdict keeps only copied strings and a reason that is null or a literal, so the
    // response can be freed here.
    httpresponse_free(response);
    if (!verdict.line.empty())
        putlog(LOG_ANTIVIRUS, "%s", verdict.line.c_str());
    // Only a clean verdict marks the body clean; an error verdict passes it but marks it unsure.
    connection->flags |= verdict.verdict == SCANLET_VERDICT_CLEAN ? CONN_SCAN_CLEAN : CONN_SCAN_UNSURE;
    if (verdict.verdict != SCANLET_VERDICT_INFECTED)
        return 0;
    refuse(connection, plan.page, verdict);
    return 1;
}

int scanlet_respcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    if (scanlet_section == nullptr)
        return 0;
    return scanlet_section->check_and_block(connection, buffer);
}

int scanlet_buffcheck(CONNECTION_T *connection, Filebuf *buffer)
{
    (void) buffer;
    if (scanlet_section == nullptr)
        return 0;
    return scanlet_section->check_match(connection);
}

extern "C" bool scanlet_load(void)
{
    putlog(LOG_MODULE, "initializing scanlet module");
    // Built while scanlet.xml is the current definition document, so the section reads its own
    // options and rules.
    scanlet_section = new ScanletSection();
    return true;
}
