// The cookie filter (see cookies.h).
#include "cookies.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "log.h"

CookieSection *cookie_section = nullptr;

// ---------------------------------------------------------------------------
// CookieHeader

// Characters skipped at the start of every part.
#define COOKIE_PART_SKIP " \t$"

static bool cookie_name_is(std::string_view name, const char *attribute)
{
    size_t length = strlen(attribute);
    return name.size() == length && strncasecmp(name.data(), attribute, length) == 0;
}

// The value's leading decimal number (after blanks), saturated at the
// 32-bit maximum; 0 when it has none.
static uint32_t cookie_version_read(std::string_view value)
{
    size_t at = value.find_first_not_of(" \t");
    uint64_t version = 0;

    if (at == std::string_view::npos)
        return 0;
    for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; at++) {
        version = version * 10 + (uint64_t) (value[at] - '0');
        if (version > UINT32_MAX)
            return UINT32_MAX;
    }
    return (uint32_t) version;
}

// Reads an expiry in either format, from the start of the value (text
// after the date is ignored). false when neither matches.
static bool cookie_expiry_read(const std::string &value, struct tm *expires)
{
    for (const char *format : { COOKIE_EXPIRES_FORMAT, COOKIE_EXPIRES_FORMAT2 }) {
        struct tm read = {};
        if (strptime(value.c_str(), format, &read) == nullptr)
            continue;
        *expires = read;
        return true;
    }
    return false;
}

// One part of the text, between two ";".
static void cookie_part_parse(CookieHeader *cookie, std::string_view part)
{
    size_t start = part.find_first_not_of(COOKIE_PART_SKIP);
    if (start == std::string_view::npos)
        return;
    part.remove_prefix(start);

    size_t equals = part.find('=');
    if (equals == std::string_view::npos) {
        cookie->pairs.push_back({ std::string(part), "", true });
        return;
    }
    std::string_view name = part.substr(0, equals);
    std::string value(part.substr(equals + 1));
    if (value.empty()) {
        cookie->pairs.push_back({ std::string(name), "", false });
        return;
    }
    if (cookie_name_is(name, "version")) {
        cookie->version = cookie_version_read(value);
        cookie->version_text = value;
    } else if (cookie_name_is(name, "domain")) {
        cookie->domain = value;
    } else if (cookie_name_is(name, "path")) {
        cookie->path = value;
    } else if (!cookie_name_is(name, "expires")) {
        cookie->pairs.push_back({ std::string(name), value, false });
    } else if (cookie_expiry_read(value, &cookie->expires)) {
        cookie->expires_set = 1;
    } else {
        putlog(LOG_WARNING, "failed to parse cookie expiry time: %s", value.c_str());
        cookie->pairs.push_back({ std::string(name), value, false });
    }
}

CookieHeader::CookieHeader() : expires_set(0), version(0), expires()
{
}

CookieHeader::CookieHeader(const std::string &text) : CookieHeader()
{
    Parse(text);
}

void CookieHeader::Parse(const std::string &text)
{
    std::string_view rest(text);

    version = 0;
    version_text.clear();
    expires_set = 0;
    while (!rest.empty()) {
        size_t end = rest.find(';');
        cookie_part_parse(this, rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
}

std::string CookieHeader::Build() const
{
    std::string text;

    if (pairs.empty())
        return text;
    for (const CookiePair &pair : pairs) {
        if (&pair != &pairs.front())
            text += "; ";
        text += pair.name;
        if (pair.flag)
            continue;
        text += '=';
        text += pair.value;
    }
    if (!domain.empty())
        text += "; domain=" + domain;
    if (!path.empty())
        text += "; path=" + path;
    if (expires_set) {
        char date[128];
        size_t length = strftime(date, sizeof(date), COOKIE_EXPIRES_FORMAT, &expires);
        text += "; expires=";
        text.append(date, length);
    }
    if (!version_text.empty())
        text += "; version=" + version_text;
    else if (version != 0)
        text += "; version=" + std::to_string(version);
    return text;
}

int CookieHeader::Expired() const
{
    if (!expires_set)
        return 1;
    struct tm local = expires;
    local.tm_isdst = -1;
    time_t when = mktime(&local);
    return when != (time_t) -1 && when >= time(nullptr) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// CookieSection

CookieSection::CookieSection() : Section("cookies-filtering", SECTION_RWLOCK)
{
}

void CookieSection::update()
{
}

bool CookieSection::check(int direction, CONNECTION_T *connection, CookieHeader *cookie)
{
    (void) direction;
    (void) connection;
    (void) cookie;
    return true;
}
