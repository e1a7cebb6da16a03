// Which map row holds a reference address: a direct index by 64 KB page gives the rows that start
// before the page, and a fixed four-probe bisection over the next sixteen starts counts those in
// the page at or below the address. Five dependent loads where a bisection of the whole map takes
// eight, and no branch on the data.
#include <cstdio>

#include "src/platform/qv_addr.h"

namespace {

constexpr uint32_t kPageShift = 16;
constexpr uint32_t kIndexedPages = 0x2000; // the index covers starts below 512 MB
constexpr uint32_t kWindow = 16;           // starts the bisection looks at; a page holds fewer rows
constexpr uint32_t kNoStart = 0xFFFFFFFF;

struct RowIndex {
    uint32_t pages; // pages up to the one holding the last start
    // before[p]: rows starting below page p (p up to `pages`, where it is every row).
    uint8_t before[kIndexedPages + 1];
    // The starts in order, then starts above every address (only compared, never taken).
    uint32_t start[GAME_ADDR_ROWS + kWindow];
    bool fits; // the starts lie below the indexed pages, and every page holds fewer than kWindow
};
static_assert(GAME_ADDR_ROWS <= 0xFF, "row counts are kept in bytes");

RowIndex g_index;

// Built on the first question; the map is constant.
const RowIndex& build() {
    RowIndex& x = g_index;
    x.pages = (game_addr_map[GAME_ADDR_ROWS - 1].us_start >> kPageShift) + 1;
    if (x.pages > kIndexedPages) {
        std::fprintf(stderr, "[qv] address map: a row starts at or above 0x%08X -- searching the whole map\n",
                     kIndexedPages << kPageShift);
        x.fits = false;
        return x;
    }
    uint32_t row = 0;
    for (uint32_t p = 0; p <= x.pages; p++) {
        while (row < GAME_ADDR_ROWS && (game_addr_map[row].us_start >> kPageShift) < p)
            row++;
        x.before[p] = static_cast<uint8_t>(row);
    }
    x.fits = true;
    for (uint32_t p = 0; p < x.pages; p++)
        if (x.before[p + 1] - x.before[p] >= static_cast<int>(kWindow)) x.fits = false;
    if (!x.fits)
        std::fprintf(stderr,
                     "[qv] address map: a 64 KB page starts %u rows or more -- searching the whole map\n",
                     kWindow);
    for (uint32_t i = 0; i < GAME_ADDR_ROWS + kWindow; i++)
        x.start[i] = i < GAME_ADDR_ROWS ? game_addr_map[i].us_start : kNoStart;
    return x;
}

// Rows at or below the address by bisecting the whole map (each step keeps the half whose first
// row may still be at or below it).
uint32_t rows_by_bisection(uint32_t address) {
    const GameAddrRow* base = game_addr_map;
    uint32_t n = GAME_ADDR_ROWS;
    while (n > 1) {
        uint32_t half = n / 2;
        base = base[half].us_start <= address ? base + half : base;
        n -= half;
    }
    return static_cast<uint32_t>(base - game_addr_map) + (base->us_start <= address ? 1 : 0);
}

} // namespace

uint32_t game_addr_rows_at_or_below(uint32_t address) {
    static const RowIndex& x = build();
    if (__builtin_expect(!x.fits, 0)) return rows_by_bisection(address);
    uint32_t page = address >> kPageShift;
    if (page >= x.pages) return GAME_ADDR_ROWS;
    // Rows before the page start below the address, rows of later pages above it: only the page's
    // own starts, all inside the window, are counted.
    uint32_t first = x.before[page];
    const uint32_t* s = x.start + first;
    uint32_t i = 0;
    i += s[i + 7] <= address ? 8 : 0;
    i += s[i + 3] <= address ? 4 : 0;
    i += s[i + 1] <= address ? 2 : 0;
    i += s[i] <= address ? 1 : 0;
    return first + i;
}
