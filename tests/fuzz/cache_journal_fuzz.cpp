// Store journals: the input is the "journal" file of one temporary store,
// read by journal_read into an empty table. Whatever it holds, the objects
// left are the store's and nobody's, on disk only, with keys free of control
// bytes, and the store counts exactly them; then they and the deletion queue
// are emptied for the next input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cache.h"
#include "field.h"
#include "fuzz_input.h"
#include "xml.h"

namespace {

char store_dir[64];
char journal_path[96];

// The daemon's own definitions, from the source tree the target was built
// from, whatever the working directory.
void fuzz_definitions(void)
{
    std::string path = std::string(TALLOWFEN_SOURCE_DIR) + "/conf/section.xml";
    std::string error;
    sectionxml = sectionxml_load(path.c_str(), &error);
    if (!sectionxml)
        abort();
}

void fuzz_remove(void)
{
    unlink(journal_path);
    rmdir(store_dir);
}

// The cache section with one store in a temporary directory.
void fuzz_setup(void)
{
    fuzz_log_nowhere();
    config_startup = false;
    fuzz_definitions();
    snprintf(store_dir, sizeof(store_dir), "/tmp/cache_journal_fuzz.%d", (int)getpid());
    if (mkdir(store_dir, 0755) != 0)
        abort();
    snprintf(journal_path, sizeof(journal_path), "%s/journal", store_dir);
    atexit(fuzz_remove);

    cache_section = new CacheSection;
    cache_section->mutex_lock();
    cache_section->options[CACHE_OPT_ENABLED].ivalue = 1;
    Item item(cache_section->subsections[0]);
    item.fields[0].ivalue = 1;
    item.fields[3].text = store_dir;
    item.fields[4].lvalue = 1u << 30;
    cache_section->subsections[0].items.push_back(item);
    cache_section->update();
    cache_section->unlock();
}

void fuzz_write(const uint8_t *data, size_t size)
{
    FILE *file = fopen(journal_path, "w");
    if (file == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);
}

bool key_clean(const char *key)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; p++)
        if (*p < 0x20 || *p == 0x7F)
            return false;
    return true;
}

// Every object left is the store's and nobody's, on disk only; the store
// counts exactly them. Each is freed once checked.
void fuzz_check(Store *store)
{
    int entries = 0;
    uint64_t used = 0;
    for (int chain = 0; chain < CACHE_TABLE_SIZE; chain++) {
        CACHEMAP *next = nullptr;
        for (CACHEMAP *e = cache_section->table[chain].head; e != nullptr; e = next) {
            next = e->chain_next;
            CHECK(e->store == store);
            CHECK(e->refcount == 0);
            CHECK(e->mapping == nullptr);
            CHECK((e->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD |
                               CACHE_MEM)) == CACHE_DISK);
            CHECK(e->key != nullptr && e->key[0] != '\0' && key_clean(e->key));
            CHECK(strlen(e->digest) <= 32);
            entries++;
            used += e->size;
            cache_section->hash_remove(e);
            cache_section->cache_free(e);
        }
    }
    CHECK(store->entries == entries);
    CHECK(store->used == used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        fuzz_setup();
        ready = true;
    }
    fuzz_write(data, size);

    cache_section->mutex_lock();
    Store *store = &cache_section->stores.front();
    store->entries = 0;
    store->used = 0;
    cache_section->journal_read(store);
    fuzz_check(store);
    cache_section->unlock();
    cache_section->unlink_list_clear();
    return 0;
}
