// The map stock: kept maps handed out by page count, its bound, and every
// kept map unmapped when it is cleared or destroyed.
#include <gtest/gtest.h>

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
        { "room for a whole batch", MAPSTOCK_PAGES, MAPSTOCK_BATCH - 1 },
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

} // namespace
