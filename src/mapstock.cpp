// The map stock: released maps of memory-only cache objects, kept for the
// next new object of the same page count (see mapstock.h).
#include "mapstock.h"

#include <cassert>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

static size_t mapstock_page_size()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

size_t MapStock::pages_of(uint64_t length)
{
    size_t page = mapstock_page_size();
    return static_cast<size_t>((length + page - 1) / page);
}

// Room for every map the bound allows is reserved now, so that keep never
// allocates.
MapStock::MapStock(size_t max_pages) : max_pages(max_pages)
{
    pthread_mutex_init(&lock, nullptr);
    for (size_t pages = 1; pages <= MAPSTOCK_CLASSES; pages++)
        kept[pages].reserve(max_pages / pages);
}

MapStock::~MapStock()
{
    clear();
    pthread_mutex_destroy(&lock);
}

char *MapStock::take(uint64_t length)
{
    size_t pages = pages_of(length);
    if (pages == 0 || pages > MAPSTOCK_CLASSES)
        return nullptr;
    pthread_mutex_lock(&lock);
    char *mapping = nullptr;
    if (!kept[pages].empty()) {
        mapping = kept[pages].back();
        kept[pages].pop_back();
        assert(kept_pages >= pages);
        kept_pages -= pages;
    }
    pthread_mutex_unlock(&lock);
    return mapping;
}

char *MapStock::take_or_make(uint64_t length)
{
    if (pages_of(length) != 1)
        return nullptr;
    char *kept_map = take(length);
    if (kept_map != nullptr)
        return kept_map;
    pthread_mutex_lock(&lock);
    size_t room = max_pages - kept_pages;
    pthread_mutex_unlock(&lock);
    size_t count = room + 1 < MAPSTOCK_BATCH ? room + 1 : MAPSTOCK_BATCH;
    size_t page = mapstock_page_size();
    void *batch = mmap(nullptr, count * page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (batch == MAP_FAILED)
        return nullptr;
    char *first = static_cast<char *>(batch);
    for (size_t n = 1; n < count; n++)
        if (!keep(first + n * page, page))
            munmap(first + n * page, page);
    return first;
}

bool MapStock::keep(char *mapping, uint64_t length)
{
    size_t pages = pages_of(length);
    if (mapping == nullptr || pages == 0 || pages > MAPSTOCK_CLASSES)
        return false;
    pthread_mutex_lock(&lock);
    bool room = kept_pages + pages <= max_pages;
    if (room) {
        kept[pages].push_back(mapping);
        kept_pages += pages;
    }
    pthread_mutex_unlock(&lock);
    return room;
}

void MapStock::clear()
{
    std::vector<std::pair<char *, size_t>> maps;
    pthread_mutex_lock(&lock);
    for (size_t pages = 1; pages <= MAPSTOCK_CLASSES; pages++) {
        for (char *mapping : kept[pages])
            maps.emplace_back(mapping, pages);
        kept[pages].clear();
    }
    kept_pages = 0;
    pthread_mutex_unlock(&lock);
    for (const auto &map : maps)
        munmap(map.first, map.second * mapstock_page_size());
}

size_t MapStock::pages()
{
    pthread_mutex_lock(&lock);
    size_t count = kept_pages;
    pthread_mutex_unlock(&lock);
    return count;
}

size_t MapStock::maps()
{
    pthread_mutex_lock(&lock);
    size_t count = 0;
    for (size_t pages = 1; pages <= MAPSTOCK_CLASSES; pages++)
        count += kept[pages].size();
    pthread_mutex_unlock(&lock);
    return count;
}
