// The map stock: released maps of memory-only cache objects, kept for the
// next new object of the same page count.
//
// A memory-only object lives in a private anonymous map of its own. Making
// one costs a system call and, at the first write, a page fault; releasing
// one costs the advice and the unmap, each flushing the address space's
// pages from every processor. A released map kept here is handed whole to
// the next object of its page count: no call, no fault, no flush. It is
// still one map per object: a kept map belongs to the stock until taken,
// then to its one object until released again.
//
// A kept map holds the bytes its last object left. Its new object writes
// from its first byte on and reads only what it wrote (the stored bytes),
// so the old bytes are never seen.
//
// Bounds: maps of MAPSTOCK_CLASSES pages at most, max_pages pages in all
// (the cache sets it to its map bound, so that the objects a trim or a
// cleaning lets go at once fit; resident: the stock keeps its maps'
// pages). A map that does not fit is left to the caller, which releases it
// as before. Pages past MAPSTOCK_FLOOR that no object took for
// an aging turn go back to the kernel (age): the cache's sync thread runs
// a turn every second with its touches. So an idle stock holds
// MAPSTOCK_FLOOR pages at most two turns after its last take.
//
// One-page maps, the maps of the many small objects, are also made ahead
// in batches (take_or_make): each is still one object's map of its own,
// unmapped or remapped alone; the kernel merges neighbouring anonymous
// maps into one region either way.
//
// Ownership and locks. The cache section holds one stock (its map_stock);
// the stock unmaps what it still keeps when it is destroyed or cleared.
// Its own mutex guards its lists: a leaf lock, taken with or without the
// cache lock held, never held across a system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <utility>
#include <vector>

#define MAPSTOCK_CLASSES 16     // largest kept map, in pages (the 64 KiB map step)
#define MAPSTOCK_FLOOR   1024   // pages kept however long they wait (4 MiB of 4 KiB pages)
#define MAPSTOCK_BATCH   64     // one-page maps made by one call

// Released maps, an address and a length in bytes each.
using MapRuns = std::vector<std::pair<char *, uint32_t>>;

// Gives maps back to the kernel, with the advice, then the unmap: one call
// of each per run of neighbours in the address space (maps released
// together often are: the one-page maps of a batch), not one per map.
// Sorts maps.
void mapstock_release(MapRuns &maps);

class MapStock {
public:
    explicit MapStock(size_t max_pages = MAPSTOCK_FLOOR);
    ~MapStock();
    MapStock(const MapStock &) = delete;
    MapStock &operator=(const MapStock &) = delete;

    // Sets the bound, in pages. Maps kept past a lowered bound stay until
    // taken or aged.
    void bound(size_t pages);
    // A kept map of the page count that length bytes take, read-write,
    // now the caller's; null when none is kept.
    char *take(uint64_t length);
    // take() for a one-page length; when none is kept, makes a batch of
    // one-page maps with their pages present (one call and no faults
    // instead of a call and a fault each), hands one to the caller and
    // keeps the others, as many as the bound lets in. Null when the length
    // is not one page or nothing could be made: the caller maps as ever.
    // Makes a system call: not for holders of the cache lock.
    char *take_or_make(uint64_t length);
    // Keeps mapping, length bytes of a private anonymous read-write map
    // (its page count from length), for a later take: true when kept (no
    // longer the caller's); false when its page count is not kept or the
    // stock is full or already keeps more than most_maps maps (still the
    // caller's, to release).
    bool keep(char *mapping, uint64_t length, size_t most_maps = SIZE_MAX);
    // One aging turn: the pages past MAPSTOCK_FLOOR that stayed kept since
    // the previous turn (the fewest kept meanwhile) go back to the kernel,
    // the largest maps first and of each page count the longest kept.
    // Answers the pages given back.
    size_t age();
    // Unmaps every kept map.
    void clear();
    // Pages and maps kept now.
    size_t pages();
    size_t maps();

    // The page count of length bytes.
    static size_t pages_of(uint64_t length);

private:
    MapRuns age_take(size_t pages);

    pthread_mutex_t lock;
    size_t max_pages;               // (lock)
    size_t kept_pages = 0;          // (lock)
    size_t kept_maps = 0;           // (lock)
    size_t fewest_pages = 0;        // fewest kept since the last aging turn (lock)
    std::vector<char *> kept[MAPSTOCK_CLASSES + 1]; // by page count, oldest first (lock)
};
