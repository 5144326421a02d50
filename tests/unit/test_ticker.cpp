// The ticker drops ticks that fall due while a run is late instead of
// queueing them (a late scheduled-send run must not be followed by a burst).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/ticker.hpp"

using namespace std::chrono_literals;

TEST(Ticker, FirstRunAfterOnePeriodAndLateTicksAreDropped) {
    std::atomic<int> calls{0};
    auto started = std::chrono::steady_clock::now();
    std::atomic<long long> first_ms{-1};
    {
        tavrin::app::Ticker t(100ms, [&] {
            if (calls++ == 0) {
                first_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
                std::this_thread::sleep_for(450ms);  // misses four ticks
            }
        });
        std::this_thread::sleep_for(800ms);
    }
    EXPECT_GE(first_ms.load(), 95);
    // Queued ticks would make about 7 calls by now; dropped ones about 3.
    EXPECT_GE(calls.load(), 2);
    EXPECT_LE(calls.load(), 5);
}
