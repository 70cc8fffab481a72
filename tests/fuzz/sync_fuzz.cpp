// The part of a configuration sync run after the fetch: the input's first
// two bytes choose the -S and -E lists, the text up to the first line feed
// is the master's Last-Modified and the rest its body. The body is parsed
// and loaded into sections built from conf/section.xml. Whatever the
// input, the document in force keeps the root element `tallowfen`.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "globals.h"
#include "section.h"
#include "sync.h"
#include "xml.h"

namespace {

// A section of the daemon's definitions with nothing of its own.
class FuzzSection : public Section {
public:
    explicit FuzzSection(const std::string &name) : Section(name, SECTION_RWLOCK) {}
    void update() override {}
};

// The sections of the run, reachable from here until the process ends
// (the registry itself is destroyed at exit, before the leak check).
std::vector<FuzzSection *> *fuzz_sections = new std::vector<FuzzSection *>;

const char *const lists[] = {"", "access", "general,url-filtering", "ACCESS,Cache",
                             "access, cache", ",", ",,", "network"};
const size_t list_count = sizeof(lists) / sizeof(lists[0]);

void fuzz_sections_make(void)
{
    std::string error;
    sectionxml = sectionxml_load(TALLOWFEN_SOURCE_DIR "/conf/section.xml", &error);
    CHECK(sectionxml != nullptr);
    tinyxml2::XMLElement *root = sectionxml->FirstChildElement(SECTIONXML_ROOT);
    CHECK(root != nullptr);
    for (auto *e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        fuzz_sections->push_back(new FuzzSection(e->Name()));
    config_startup = false;
    slave = 1;
    snprintf(masterhost, sizeof(masterhost), "127.0.0.1");
    masterport = 8081;
    // A save always fails at once: nothing is written.
    snprintf(configfile, sizeof(configfile), "/nonexistent/sync_fuzz.xml");
    pthread_mutex_lock(&documentlock);
    config_xml_build();
    pthread_mutex_unlock(&documentlock);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz_log_nowhere(), fuzz_sections_make(), true);
    (void) ready;

    if (size < 2)
        return 0;
    snprintf(syncsections, sizeof(syncsections), "%s", lists[data[0] % list_count]);
    snprintf(nosyncsections, sizeof(nosyncsections), "%s", lists[data[1] % list_count]);
    const char *rest = reinterpret_cast<const char *>(data + 2);
    size_t left = size - 2;
    const char *newline = static_cast<const char *>(memchr(rest, '\n', left));
    std::string modified(rest, newline ? static_cast<size_t>(newline - rest) : left);
    const char *body = newline ? newline + 1 : rest + left;
    size_t body_size = newline ? left - (modified.size() + 1) : 0;

    documentsynctime = 0;
    // An empty first line stands for a reply without Last-Modified.
    sync_reply_apply(modified.empty() ? nullptr : modified.c_str(), body, body_size);

    pthread_mutex_lock(&documentlock);
    CHECK(document != nullptr && document->FirstChildElement(CONFIG_ROOT) != nullptr);
    pthread_mutex_unlock(&documentlock);
    return 0;
}
