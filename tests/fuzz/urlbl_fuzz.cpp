// Feeds each input to the URL blacklist's list reader and map build, then
// matches hosts and paths against the map. The input is cut at NUL bytes
// into a "domains" body, a "urls" body, a request host and a request path
// (missing parts are empty). The two bodies are also written as the files
// of one category of a blacklist tree and read back by the daemon's own
// tree reader, in its read blocks; the request path is matched as written
// and in its normal form. Besides the sanitizers' checks it stops when:
//  - a listed host is longer than a line, a "urls" host longer than its
//    bound, or holds a line feed or a capital letter;
//  - a prefix does not start with "/" (or is not empty), or is too long;
//  - a whole-host entry of "domains" is not found for itself, or a match
//    names a category the rule does not name;
//  - the files read back give another map than the bodies;
//  - a normal path is longer than the path and its end, does not start
//    with "/", or holds an empty, "." or ".." segment before its query.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "header.h"
#include "urlbl.h"

#include "fuzz_input.h"

// The blacklist tree the files are written in: ROOT/c/{domains,urls}.
static std::string fuzz_root;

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
        for (char c : host.first)
            CHECK(c < 'A' || c > 'Z');
        for (const std::string &prefix : host.second) {
            CHECK(prefix.empty() || prefix[0] == '/');
            CHECK(prefix.size() <= URLBL_PATH_MAX);
            CHECK(host.first.size() <= URLBL_HOST_MAX);
        }
        if (host.second.empty() && fuzz_plain_host(host.first))
            CHECK(urlbl_find(map, named, host.first.c_str(), "/") != nullptr);
    }
}

// Replaces the file ROOT/c/name with the bytes of body.
static void fuzz_file_write(const char *name, std::string_view body)
{
    std::string path = fuzz_root + "/c/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    CHECK(fd >= 0);
    for (size_t done = 0; done < body.size();) {
        ssize_t n = write(fd, body.data() + done, body.size() - done);
        CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// The lists of the bodies as the daemon reads them from its tree.
static URLBLMap fuzz_tree_read(std::string_view domains, std::string_view urls)
{
    URLBLMap map;

    fuzz_file_write("domains", domains);
    fuzz_file_write("urls", urls);
    CHECK(urlbl_tree_read(fuzz_root, map) == 1);
    return map;
}

// The normal form of path, checked.
static std::string fuzz_path_normal(const std::string &path)
{
    std::vector<char> out(path.size() + 2);
    size_t n = header_path_normalise(path.c_str(), out.data());
    std::string normal(out.data(), n);

    CHECK(n == strlen(out.data()));
    CHECK(n <= path.size() + 1);
    CHECK(normal[0] == '/');
    std::string before = normal.substr(0, normal.find('?'));
    CHECK(before.find("//") == std::string::npos);
    CHECK(before.find("/./") == std::string::npos && before.find("/../") == std::string::npos);
    CHECK(before.size() < 2 || before.compare(before.size() - 2, 2, "/.") != 0);
    CHECK(before.size() < 3 || before.compare(before.size() - 3, 3, "/..") != 0);
    return normal;
}

// Removes the tree when the run ends.
static void fuzz_tree_remove(void)
{
    for (const char *name : { "/c/domains", "/c/urls" })
        unlink((fuzz_root + name).c_str());
    rmdir((fuzz_root + "/c").c_str());
    rmdir(fuzz_root.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_log_nowhere();
    char pattern[] = "/tmp/urlbl_fuzz.XXXXXX";
    CHECK(mkdtemp(pattern) != nullptr);
    fuzz_root = pattern;
    CHECK(mkdir((fuzz_root + "/c").c_str(), 0700) == 0);
    atexit(fuzz_tree_remove);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string_view> parts = fuzz_parts(data, size, 4);
    URLBLMap map;

    urlbl_category_build(map["c"], parts[0], parts[1]);
    fuzz_map_check(map);
    CHECK(fuzz_tree_read(parts[0], parts[1]) == map);

    std::string host(parts[2]), path(parts[3]);
    const std::string *found = urlbl_find(map, { "c" }, host.c_str(), path.c_str());
    CHECK(found == nullptr || *found == "c");
    if (!path.empty() && path[0] == '/') {
        std::string normal = fuzz_path_normal(path);
        found = urlbl_find(map, { "c" }, host.c_str(), normal.c_str());
        CHECK(found == nullptr || *found == "c");
    }
    CHECK(urlbl_find(map, { "other" }, host.c_str(), path.c_str()) == nullptr);
    CHECK(urlbl_find(map, {}, host.c_str(), path.c_str()) == nullptr);
    return 0;
}
