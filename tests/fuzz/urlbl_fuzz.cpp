// Feeds each input to the URL blacklist's list reader and map build, then
// matches hosts and paths against the map. The input is cut at NUL bytes
// into a "domains" body, a "urls" body, a request host and a request path
// (missing parts are empty). Besides the sanitizers' checks it stops when:
//  - a listed host is longer than a line, a "urls" host longer than its
//    bound, or holds a line feed;
//  - a prefix does not start with "/" (or is not empty), or is too long;
//  - a whole-host entry of "domains" is not found for itself, or a match
//    names a category the rule does not name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "urlbl.h"

#include "fuzz_input.h"

// The input's parts between NUL bytes, at most count of them.
static std::vector<std::string_view> fuzz_parts(const uint8_t *data, size_t size, size_t count)
{
    std::vector<std::string_view> parts;
    std::string_view rest(reinterpret_cast<const char *>(data), size);

    while (parts.size() + 1 < count) {
        size_t nul = rest.find('\0');
        if (nul == std::string_view::npos)
            break;
        parts.push_back(rest.substr(0, nul));
        rest = rest.substr(nul + 1);
    }
    parts.push_back(rest);
    parts.resize(count);
    return parts;
}

// 1 when a host as a request would carry it: no empty label, no NUL.
static int fuzz_plain_host(const std::string &host)
{
    if (host.empty() || host.front() == '.' || host.back() == '.')
        return 0;
    return host.find("..") == std::string::npos && host.find('\0') == std::string::npos;
}

static void fuzz_map_check(const URLBLMap &map)
{
    const std::vector<std::string> named = { "c" };

    for (const auto &host : map.at("c")) {
        CHECK(host.first.size() <= URLBL_LINE_MAX);
        CHECK(host.first.find('\n') == std::string::npos);
        for (const std::string &prefix : host.second) {
            CHECK(prefix.empty() || prefix[0] == '/');
            CHECK(prefix.size() <= URLBL_PATH_MAX);
            CHECK(host.first.size() <= URLBL_HOST_MAX);
        }
        if (host.second.empty() && fuzz_plain_host(host.first))
            CHECK(urlbl_find(map, named, host.first.c_str(), "/") != nullptr);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_log_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string_view> parts = fuzz_parts(data, size, 4);
    URLBLMap map;

    urlbl_category_build(map["c"], parts[0], parts[1]);
    fuzz_map_check(map);

    std::string host(parts[2]), path(parts[3]);
    const std::string *found = urlbl_find(map, { "c" }, host.c_str(), path.c_str());
    CHECK(found == nullptr || *found == "c");
    CHECK(urlbl_find(map, { "other" }, host.c_str(), path.c_str()) == nullptr);
    CHECK(urlbl_find(map, {}, host.c_str(), path.c_str()) == nullptr);
    return 0;
}
