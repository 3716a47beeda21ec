#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace fiscora {

// Threads worth starting for work that scales with cores: the machine's
// count, at most `cap`, at least one.
inline unsigned parallel_threads(unsigned cap) { return std::clamp(std::thread::hardware_concurrency(), 1u, cap); }

// Calls f(i) for every i below count, taking `chunk` indexes at a time, on
// up to `threads` threads of which the caller is one. A thread that cannot
// be started leaves its share to the others. f must not throw.
template <class F>
void parallel_chunks(std::size_t count, unsigned threads, std::size_t chunk, F&& f) {
    if (count == 0) return;
    chunk = std::max<std::size_t>(chunk, 1);
    // Fewer threads than two chunks each is not worth their start.
    const std::size_t useful = (count + 2 * chunk - 1) / (2 * chunk);
    threads = static_cast<unsigned>(std::clamp<std::size_t>(useful, 1, std::max(threads, 1u)));
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (;;) {
            const std::size_t start = next.fetch_add(chunk);
            if (start >= count) return;
            const std::size_t end = std::min(count, start + chunk);
            for (std::size_t i = start; i < end; ++i) f(i);
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned k = 1; k < threads; ++k) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;
        }
    }
    run();
    for (auto& helper : helpers) helper.join();
}

}  // namespace fiscora
