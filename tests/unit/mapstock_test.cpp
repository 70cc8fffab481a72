// The map stock: kept maps handed out by page count, its bound, and every
// kept map unmapped when it is cleared or destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "mapstock.h"

namespace {

const size_t PAGE = static_cast<size_t>(sysconf(_SC_PAGESIZE));

char *new_map(size_t pages)
{
    void *map = mmap(nullptr, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    EXPECT_NE(map, MAP_FAILED);
    return static_cast<char *>(map);
}

bool page_mapped(const char *address)
{
    unsigned char resident;
    return mincore(const_cast<char *>(address), 1, &resident) == 0;
}

TEST(MapStock, AKeptMapGoesOnlyToALengthOfItsPageCount)
{
    struct Case {
        const char *label;
        uint64_t kept_length;
        uint64_t asked_length;
        bool handed;
    };
    const Case cases[] = {
        { "same length", 1300, 1300, true },
        { "one byte and a whole page", 1, PAGE, true },
        { "a page and a byte, two pages", PAGE + 1, 2 * PAGE, true },
        { "one page kept, two asked", PAGE, PAGE + 1, false },
        { "two pages kept, one asked", 2 * PAGE, 100, false },
        { "nothing asked", PAGE, 0, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        MapStock stock;
        char *map = new_map(MapStock::pages_of(c.kept_length));
        ASSERT_TRUE(stock.keep(map, c.kept_length));
        EXPECT_EQ(stock.pages(), MapStock::pages_of(c.kept_length));
        char *taken = stock.take(c.asked_length);
        EXPECT_EQ(taken, c.handed ? map : nullptr);
        if (c.handed) {
            EXPECT_EQ(stock.maps(), 0u);
            EXPECT_EQ(stock.pages(), 0u);
            // Still a writable map of the caller's.
            memset(taken, 'x', c.asked_length);
            munmap(taken, MapStock::pages_of(c.kept_length) * PAGE);
        }
    }
}

TEST(MapStock, MapsPastTheBoundOrTheLargestClassStayTheCallers)
{
    MapStock stock(4);
    char *two = new_map(2);
    char *other_two = new_map(2);
    char *one = new_map(1);
    char *large = new_map(MAPSTOCK_CLASSES + 1);
    EXPECT_TRUE(stock.keep(two, 2 * PAGE));
    EXPECT_TRUE(stock.keep(other_two, 2 * PAGE));
    EXPECT_FALSE(stock.keep(one, PAGE));
    EXPECT_FALSE(stock.keep(large, (MAPSTOCK_CLASSES + 1) * PAGE));
    EXPECT_FALSE(stock.keep(nullptr, PAGE));
    EXPECT_EQ(stock.pages(), 4u);
    EXPECT_EQ(stock.maps(), 2u);
    EXPECT_TRUE(page_mapped(one));
    EXPECT_TRUE(page_mapped(large));
    EXPECT_EQ(stock.take((MAPSTOCK_CLASSES + 1) * PAGE), nullptr);
    // A taken map makes room again.
    char *taken = stock.take(2 * PAGE);
    ASSERT_NE(taken, nullptr);
    EXPECT_TRUE(stock.keep(one, PAGE));
    EXPECT_EQ(stock.pages(), 3u);
    // The caller's bound on kept maps: two kept already.
    char *spare = new_map(1);
    EXPECT_FALSE(stock.keep(spare, PAGE, 1));
    EXPECT_EQ(stock.maps(), 2u);
    EXPECT_TRUE(page_mapped(spare));
    EXPECT_TRUE(stock.keep(spare, PAGE, 2));
    EXPECT_EQ(stock.maps(), 3u);
    munmap(taken, 2 * PAGE);
    munmap(large, (MAPSTOCK_CLASSES + 1) * PAGE);
}

bool page_resident(const char *address)
{
    unsigned char resident = 0;
    return mincore(const_cast<char *>(address), 1, &resident) == 0 && (resident & 1);
}

// One-page maps are made in a batch, their pages present, as many kept as
// the bound lets in; other lengths are left to the caller.
TEST(MapStock, OnePageMapsAreMadeInABatchWithinTheBound)
{
    struct Case {
        const char *label;
        size_t bound;
        size_t kept;
    };
    const Case cases[] = {
        { "room for a whole batch", MAPSTOCK_FLOOR, MAPSTOCK_BATCH - 1 },
        { "room for ten", 10, 10 },
        { "no room", 0, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        MapStock stock(c.bound);
        char *first = stock.take_or_make(1000);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(page_resident(first));
        EXPECT_EQ(stock.maps(), c.kept);
        std::vector<char *> taken;
        for (size_t n = 0; n < c.kept; n++) {
            taken.push_back(stock.take(PAGE));
            ASSERT_NE(taken.back(), nullptr);
            EXPECT_TRUE(page_resident(taken.back()));
            EXPECT_NE(taken.back(), first);
        }
        EXPECT_EQ(stock.maps(), 0u);
        // Each is a map of its own: writable, unmapped alone.
        for (char *map : taken) {
            map[PAGE - 1] = 'x';
            munmap(map, PAGE);
        }
        first[0] = 'x';
        munmap(first, PAGE);
    }
    MapStock stock;
    EXPECT_EQ(stock.take_or_make(PAGE + 1), nullptr);
    EXPECT_EQ(stock.take_or_make(0), nullptr);
    EXPECT_EQ(stock.maps(), 0u);
}

TEST(MapStock, ClearingOrDestroyingUnmapsEveryKeptMap)
{
    std::vector<char *> maps;
    {
        MapStock stock;
        for (size_t pages = 1; pages <= 3; pages++) {
            maps.push_back(new_map(pages));
            maps.back()[0] = 1;
            ASSERT_TRUE(stock.keep(maps.back(), pages * PAGE));
        }
        stock.clear();
        EXPECT_EQ(stock.pages(), 0u);
        EXPECT_EQ(stock.maps(), 0u);
        for (char *map : maps)
            EXPECT_FALSE(page_mapped(map));
        maps.clear();
        for (size_t pages = 1; pages <= 3; pages++) {
            maps.push_back(new_map(pages));
            ASSERT_TRUE(stock.keep(maps.back(), pages * PAGE));
        }
    }
    for (char *map : maps)
        EXPECT_FALSE(page_mapped(map));
}

// Released maps go back with one advice and one unmap per run of
// neighbours: the listed maps, in any order, are unmapped; a map between
// two of them that is not listed keeps its bytes.
TEST(MapStock, ReleasedNeighboursGoTogetherAndUnlistedOnesStay)
{
    struct Case {
        const char *label;
        std::vector<size_t> listed; // page indexes of one-page maps in an 8-page region
    };
    const Case cases[] = {
        { "one run, out of order", { 3, 1, 2, 0 } },
        { "two runs around a kept page", { 0, 1, 3, 4 } },
        { "every other page", { 6, 0, 2, 4 } },
        { "nothing", {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        char *region = new_map(8);
        memset(region, 'r', 8 * PAGE);
        MapRuns maps;
        for (size_t index : c.listed)
            maps.emplace_back(region + index * PAGE, 1000);
        mapstock_release(maps);
        for (size_t index = 0; index < 8; index++) {
            bool listed =
                std::find(c.listed.begin(), c.listed.end(), index) != c.listed.end();
            EXPECT_EQ(page_mapped(region + index * PAGE), !listed) << index;
            if (!listed) {
                EXPECT_EQ(region[index * PAGE + PAGE - 1], 'r') << index;
            }
        }
        for (size_t index = 0; index < 8; index++)
            munmap(region + index * PAGE, PAGE);
    }
}

// Keeps count one-page maps of one region in the stock; the region.
char *keep_pages(MapStock &stock, size_t count)
{
    char *region = new_map(count);
    for (size_t n = 0; n < count; n++)
        EXPECT_TRUE(stock.keep(region + n * PAGE, PAGE)) << n;
    return region;
}

// Pages past the floor that no object took between two aging turns go
// back to the kernel, the longest kept first; pages taken meanwhile stay.
// An idle stock is down to the floor after two turns.
TEST(MapStock, AgingGivesBackWhatWasNotTakenDownToTheFloor)
{
    const size_t extra = 100;
    MapStock stock(4 * MAPSTOCK_FLOOR);
    char *region = keep_pages(stock, MAPSTOCK_FLOOR + extra);
    EXPECT_EQ(stock.age(), 0u); // the first turn sees no earlier one
    // Ten taken and kept again: counted as in use since that turn.
    std::vector<char *> taken;
    for (int n = 0; n < 10; n++)
        taken.push_back(stock.take(PAGE));
    for (char *map : taken)
        ASSERT_TRUE(stock.keep(map, PAGE));
    EXPECT_EQ(stock.age(), extra - 10);
    EXPECT_EQ(stock.pages(), MAPSTOCK_FLOOR + 10);
    EXPECT_EQ(stock.maps(), MAPSTOCK_FLOOR + 10);
    for (size_t n = 0; n < extra - 10; n++)
        EXPECT_FALSE(page_mapped(region + n * PAGE)) << n;
    EXPECT_TRUE(page_mapped(region + (extra - 10) * PAGE));
    EXPECT_EQ(stock.age(), 10u);
    EXPECT_EQ(stock.pages(), (size_t) MAPSTOCK_FLOOR);
    EXPECT_EQ(stock.age(), 0u);
    // What stays is still handed out whole.
    char *map = stock.take(PAGE);
    ASSERT_NE(map, nullptr);
    memset(map, 'x', PAGE);
    ASSERT_TRUE(stock.keep(map, PAGE));
}

} // namespace
