// The ticker drops ticks that fall due while a run is late instead of
// queueing them (a late scheduled-send run must not be followed by a burst),
// and background threads outlive a job that throws.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/ticker.hpp"
#include "sync/job.hpp"

using namespace std::chrono_literals;

TEST(Ticker, FirstRunAfterOnePeriodAndLateTicksAreDropped) {
    std::atomic<int> calls{0};
    auto started = std::chrono::steady_clock::now();
    std::atomic<long long> first_ms{-1};
    {
        tavrin::app::Ticker t("test", 100ms, [&] {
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

namespace {

// Lines logged while it lives, through the process's default logger. Read
// only once the threads that log have ended.
class CapturedLog {
  public:
    CapturedLog() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("captured", sink));
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    std::string text() {
        spdlog::default_logger()->flush();
        return out_.str();
    }

  private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace

// A job that throws is logged with its name and its thread goes on: the
// ticker keeps ticking, a sync run ends with its status marked failed and
// the next run starts.
TEST(BackgroundJobs, AnEscapingExceptionIsLoggedAndTheThreadGoesOn) {
    CapturedLog log;
    std::atomic<int> ticks{0};
    {
        tavrin::app::Ticker t("scheduled exam sends", 50ms, [&] {
            if (ticks++ == 0) throw std::runtime_error("database gone");
        });
        for (int i = 0; i < 100 && ticks < 3; ++i) std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(ticks.load(), 3) << "ticks after the failed one still run";
    EXPECT_NE(log.text().find("scheduled exam sends: run failed: database gone"), std::string::npos)
        << log.text();

    tavrin::sync::RunThread runs("classes sync");
    std::string escaped;
    runs.launch([] { throw std::runtime_error("bad answer"); },
                [&](const std::string& what) { escaped = what; });
    runs.wait();
    EXPECT_EQ(escaped, "bad answer");
    EXPECT_NE(log.text().find("classes sync: run failed: bad answer"), std::string::npos)
        << log.text();
    bool second = false;
    runs.launch([&] { second = true; });
    runs.wait();
    EXPECT_TRUE(second) << "a later run starts as usual";
}
