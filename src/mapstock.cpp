// The map stock: released maps of memory-only cache objects, kept for the
// next new object of the same page count (see mapstock.h).
#include "mapstock.h"

#include <algorithm>
#include <cassert>
#include <sys/mman.h>
#include <unistd.h>

// The page size is read once, on the first call, and cached in a function-local static; every
// length and run in the stock is rounded to it.
static size_t mapstock_page_size()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

size_t MapStock::pages_of(uint64_t length)
{
    size_t page = mapstock_page_size();
    // Rounds up to whole pages: with 4096-byte pages, 4097 bytes gives 2 and 0 bytes gives 0,
    // which take and keep reject.
    return static_cast<size_t>((length + page - 1) / page);
}

// The advice before the unmap: it drops the pages holding the address
// space's lock for reading only, where an unmap of populated pages drops
// them under the writing side, which every other thread's page fault and
// new map waits for.
static void mapstock_release_run(char *start, size_t length)
{
    madvise(start, length, MADV_DONTNEED);
    munmap(start, length);
}

void mapstock_release(MapRuns &maps)
{
    // Sorting by address puts neighbours side by side, so the loop can join them into runs.
    std::sort(maps.begin(), maps.end());
    size_t page = mapstock_page_size();
    char *start = nullptr;
    size_t length = 0;
    for (const auto &[mapping, bytes] : maps) {
        // Each length is rounded up to whole pages so that a run's end lands on the next map's
        // start: one-page maps at A and A+4096 make one run of 8192 bytes.
        size_t whole = MapStock::pages_of(bytes) * page;
        if (start != nullptr && start + length == mapping) {
            length += whole;
            continue;
        }
        // Not adjacent: the run built so far is released and a new one starts at this map.
        if (start != nullptr)
            mapstock_release_run(start, length);
        start = mapping;
        length = whole;
    }
    // The last run is never released inside the loop.
    if (start != nullptr)
        mapstock_release_run(start, length);
}

// max_pages starts at 0 and the lock is set up before bound, which takes it.
MapStock::MapStock(size_t max_pages) : max_pages(0)
{
    pthread_mutex_init(&lock, nullptr);
    bound(max_pages);
}

MapStock::~MapStock()
{
    clear();
    pthread_mutex_destroy(&lock);
}

// Room for every map the bound allows is reserved now, so that keep never
// allocates.
void MapStock::bound(size_t pages)
{
    pthread_mutex_lock(&lock);
    max_pages = pages;
    // The index is the page count, so kept[0] stays unused; a list of count-page maps can hold at
    // most max_pages / count of them.
    for (size_t count = 1; count <= MAPSTOCK_CLASSES; count++)
        kept[count].reserve(max_pages / count);
    pthread_mutex_unlock(&lock);
}

char *MapStock::take(uint64_t length)
{
    size_t pages = pages_of(length);
    if (pages == 0 || pages > MAPSTOCK_CLASSES)
        return nullptr;
    pthread_mutex_lock(&lock);
    char *mapping = nullptr;
    // The newest map of the class is taken from the back, which leaves the longest kept at the
    // front for age_take.
    if (!kept[pages].empty()) {
        mapping = kept[pages].back();
        kept[pages].pop_back();
        assert(kept_pages >= pages && kept_maps > 0);
        kept_pages -= pages;
        kept_maps--;
        // fewest_pages is the low point of kept_pages since the last aging turn; keep leaves it
        // alone, so it counts pages that no take reached.
        fewest_pages = std::min(fewest_pages, kept_pages);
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
    // Only the room is read under the lock, and the lock is dropped before the mmap, so other
    // threads may fill that room before the keeps below.
    pthread_mutex_lock(&lock);
    size_t room = max_pages > kept_pages ? max_pages - kept_pages : 0;
    pthread_mutex_unlock(&lock);
    // The caller's map plus the room, capped: room 24 makes 25 maps, room 100 makes
    // MAPSTOCK_BATCH.
    size_t count = room + 1 < MAPSTOCK_BATCH ? room + 1 : MAPSTOCK_BATCH;
    size_t page = mapstock_page_size();
    void *batch = mmap(nullptr, count * page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (batch == MAP_FAILED)
        return nullptr;
    char *first = static_cast<char *>(batch);
    MapRuns unkept;
    // Map 0 goes to the caller; maps that no longer fit are gathered and unmapped together, so
    // neighbours go back as one run.
    for (size_t n = 1; n < count; n++)
        if (!keep(first + n * page, page))
            unkept.emplace_back(first + n * page, page);
    mapstock_release(unkept);
    return first;
}

bool MapStock::keep(char *mapping, uint64_t length, size_t most_maps)
{
    size_t pages = pages_of(length);
    if (mapping == nullptr || pages == 0 || pages > MAPSTOCK_CLASSES)
        return false;
    pthread_mutex_lock(&lock);
    // kept_maps is compared before this map is added, so a stock holding exactly most_maps maps
    // still takes one more.
    bool room = kept_pages + pages <= max_pages && kept_maps <= most_maps;
    if (room) {
        kept[pages].push_back(mapping);
        kept_pages += pages;
        kept_maps++;
    }
    pthread_mutex_unlock(&lock);
    return room;
}

// Takes the longest kept maps, pages pages at least, off the lists (lock
// held).
MapRuns MapStock::age_take(size_t pages)
{
    MapRuns taken;
    size_t page = mapstock_page_size();
    // Walks from the largest page count down, taking each list's front; the division rounds up, so
    // asking 5 pages with 16-page maps kept takes one 16-page map and leaves nothing asked.
    for (size_t count = MAPSTOCK_CLASSES; count >= 1 && pages > 0; count--) {
        std::vector<char *> &list = kept[count];
        size_t maps = std::min(list.size(), (pages + count - 1) / count);
        for (size_t n = 0; n < maps; n++)
            taken.emplace_back(list[n], (uint32_t) (count * page));
        list.erase(list.begin(), list.begin() + (ptrdiff_t) maps);
        assert(kept_pages >= maps * count && kept_maps >= maps);
        pages -= std::min(maps * count, pages);
        kept_pages -= maps * count;
        kept_maps -= maps;
    }
    return taken;
}

size_t MapStock::age()
{
    pthread_mutex_lock(&lock);
    // With fewest 1500, kept 1600 and a floor of 1024, 476 pages are asked back; a rounded-up take
    // may give back more.
    size_t unused = std::min(fewest_pages, kept_pages);
    MapRuns taken;
    if (unused > MAPSTOCK_FLOOR)
        taken = age_take(unused - MAPSTOCK_FLOOR);
    // The next turn measures its low point from what stays kept now.
    fewest_pages = kept_pages;
    pthread_mutex_unlock(&lock);
    // Pages are counted and the runs unmapped after the lock is dropped, so no system call runs
    // under it.
    size_t pages = 0;
    for (const auto &map : taken)
        pages += pages_of(map.second);
    mapstock_release(taken);
    return pages;
}

void MapStock::clear()
{
    MapRuns maps;
    size_t page = mapstock_page_size();
    pthread_mutex_lock(&lock);
    // Maps are gathered under the lock and unmapped only after it is released.
    for (size_t pages = 1; pages <= MAPSTOCK_CLASSES; pages++) {
        for (char *mapping : kept[pages])
            maps.emplace_back(mapping, (uint32_t) (pages * page));
        kept[pages].clear();
    }
    kept_pages = 0;
    kept_maps = 0;
    fewest_pages = 0;
    pthread_mutex_unlock(&lock);
    mapstock_release(maps);
}

size_t MapStock::pages()
{
    pthread_mutex_lock(&lock);
    // A snapshot: other threads may change the count right after the unlock.
    size_t count = kept_pages;
    pthread_mutex_unlock(&lock);
    return count;
}

size_t MapStock::maps()
{
    pthread_mutex_lock(&lock);
    size_t count = kept_maps;
    pthread_mutex_unlock(&lock);
    return count;
}
