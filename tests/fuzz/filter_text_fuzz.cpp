// Feeds each input to the texts the request filters build from a request:
// the input is cut at its first two NUL bytes into a host, a path and a
// replacement (missing parts are empty). Besides the sanitizers' checks it
// stops when:
//  - the DNS blacklist's query name is longer than its bound, does not end
//    in the zone when there is room for it, or looks up more than the
//    host's last two labels;
//  - the URL blacklist's suffix walk misses a host listed by its last
//    label or whole, or finds a host in a category that does not list it;
//  - the redirect new-URL split puts the host before "://" or the path
//    anywhere but at a "/" after the host, a path conversion changes the
//    text before the path, an encoded path holds a byte encoding does not
//    keep, or the control-byte test disagrees with a plain scan.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dnsbl.h"
#include "redirect.h"
#include "urlbl.h"

#include "fuzz_input.h"

// The input's three parts.
struct FilterText {
    std::string host;
    std::string path;
    std::string replacement;
};

static FilterText fuzz_split(const uint8_t *data, size_t size)
{
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    std::string parts[3];

    for (int i = 0; i < 3; i++) {
        size_t nul = i < 2 ? rest.find('\0') : std::string_view::npos;
        parts[i] = std::string(rest.substr(0, nul));
        if (nul == std::string_view::npos)
            break;
        rest = rest.substr(nul + 1);
    }
    return FilterText{ parts[0], parts[1], parts[2] };
}

// ------------------------------------------------------- the DNS blacklist

static void fuzz_dnsbl(const std::string &host)
{
    static const std::string zone = "bl.test";
    std::string name = dnsbl_query_name(host.c_str(), zone.c_str());
    std::string bare = host;

    CHECK(name.size() <= DNSBL_QUERY_MAX);
    if (!bare.empty() && bare.back() == '.')
        bare.pop_back();
    if (bare.size() + 1 + zone.size() > DNSBL_QUERY_MAX)
        return;
    CHECK(name.size() > zone.size() && name.compare(name.size() - zone.size(), zone.size(), zone) == 0);
    std::string domain = name.substr(0, name.size() - zone.size() - 1);
    CHECK(domain.size() <= bare.size());
    CHECK(bare.compare(bare.size() - domain.size(), domain.size(), domain) == 0);
    size_t dots = 0;
    for (char c : domain)
        dots += c == '.';
    CHECK(dots <= 1 || domain == bare);
}

// ------------------------------------------------------ the URL blacklist

// The host's labels without empty ones.
static std::vector<std::string> fuzz_labels(const std::string &host)
{
    std::vector<std::string> labels;
    size_t start = 0;

    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string::npos)
            dot = host.size();
        if (dot > start)
            labels.push_back(host.substr(start, dot - start));
        start = dot + 1;
    }
    return labels;
}

static void fuzz_urlbl(const std::string &host, const std::string &path)
{
    std::vector<std::string> labels = fuzz_labels(host);
    const std::vector<std::string> named = { "c" };
    URLBLMap map;

    // The C-string views stop at a NUL the parts cannot hold.
    const char *h = host.c_str(), *p = path.c_str();
    CHECK(urlbl_find(map, named, h, p) == nullptr);
    if (labels.empty())
        return;
    std::string whole;
    for (const std::string &label : labels)
        whole += (whole.empty() ? "" : ".") + label;

    map["c"][labels.back()];
    const std::string *found = urlbl_find(map, named, h, p);
    CHECK(found != nullptr && *found == "c");
    CHECK(urlbl_find(map, { "d" }, h, p) == nullptr);

    map.clear();
    map["c"][whole];
    found = urlbl_find(map, named, h, p);
    CHECK(found != nullptr && *found == "c");

    // The whole host with the request's path as its prefix.
    map.clear();
    map["c"][whole].push_back(path);
    CHECK(urlbl_find(map, named, h, p) != nullptr);
    map["c"][whole].front() = path + "x";
    CHECK(urlbl_find(map, named, h, p) == nullptr);
}

// ------------------------------------------------------- the redirect rules

static bool fuzz_encoded_byte(unsigned char c)
{
    return isalnum(c) || c >= 0x80 || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' ||
           c == '%';
}

static void fuzz_new_url(const std::string &url)
{
    redirect_url_t parts = redirect_url_split(url);
    CHECK(parts.host_start <= url.size());
    if (parts.host_start > 0)
        CHECK(url.compare(parts.host_start - 3, 3, "://") == 0);
    if (parts.path != std::string::npos) {
        CHECK(parts.path >= parts.host_start && parts.path < url.size());
        CHECK(url[parts.path] == '/');
    }

    int control = 0;
    for (unsigned char c : url)
        control |= c <= 0x20 || c == 0x7F;
    CHECK(redirect_has_control(url) == control);

    for (int conversion : { REDIRECT_ENCODE_PATH, REDIRECT_DECODE_PATH,
                            REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH }) {
        std::string converted = redirect_url_convert(url, conversion);
        if (parts.path == std::string::npos) {
            CHECK(converted == url);
            continue;
        }
        CHECK(converted.compare(0, parts.path + 1, url, 0, parts.path + 1) == 0);
        if (conversion & REDIRECT_ENCODE_PATH) {
            for (size_t i = parts.path + 1; i < converted.size(); i++)
                CHECK(fuzz_encoded_byte((unsigned char) converted[i]));
        } else {
            CHECK(converted.size() <= url.size());
        }
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_log_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FilterText text = fuzz_split(data, size);

    fuzz_dnsbl(text.host);
    fuzz_urlbl(text.host, text.path);
    fuzz_new_url(text.replacement);
    fuzz_new_url("http://" + text.host + text.path);
    fuzz_new_url(text.host + text.path);
    return 0;
}
