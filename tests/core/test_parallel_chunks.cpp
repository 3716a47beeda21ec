/*
 * Checks that parallel_chunks calls its body exactly once for each index below the count, by
 * tallying calls in one atomic counter per index.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "fiscora/utils/parallel_chunks.h"

namespace fiscora {
namespace {

TEST(ParallelChunks, EveryIndexExactlyOnce) {
    struct Case {
        std::size_t count;
        unsigned threads;
        std::size_t chunk;
    };
    // 63, 64 and 65 lie around two full chunks of 32. The last case gives zero threads and a zero
    // chunk size, and must still visit all ten indexes.
    const Case cases[] = {{0, 4, 32}, {1, 4, 32}, {63, 8, 32}, {64, 8, 32}, {65, 8, 32},
                          {1000, 1, 32}, {1000, 3, 7}, {5000, 8, 32}, {10, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " / " << c.threads << " / " << c.chunk);
        std::vector<std::atomic<int>> seen(c.count);
        parallel_chunks(c.count, c.threads, c.chunk, [&](std::size_t i) noexcept { seen[i].fetch_add(1); });
        for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    }
}

}  // namespace
}  // namespace fiscora
