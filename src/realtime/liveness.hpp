// Dead-peer detection for many connections from one thread. A timer per
// connection (Beast's idle ping) costs about half a kilobyte for each of
// thousands of idle agents; here a connection carries two counters and two
// links, and one thread looks at all of them a few times per ping interval.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tavrin::realtime {

class Liveness {
  public:
    // going_away: the server is shutting down (close code 1001).
    enum class Nudge { ping, close, going_away };

    // A watched connection. It reports what it hears with `heard()`; the
    // watcher calls `nudge` (from its own thread, with its lock held: post
    // the work, do not block) when a ping is due or the peer has been silent
    // too long.
    class Member {
      public:
        Member() = default;
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        virtual ~Member() = default;

        void heard();

      protected:
        virtual void nudge(Nudge what) = 0;

      private:
        friend class Liveness;
        enum State : int { quiet, pinged, closing };
        std::atomic<std::int64_t> heard_ms_{0};
        std::atomic<int> state_{quiet};
        std::int64_t ping_extra_ms_ = 0;  // set on joining, under the lock
        Member* prev_ = nullptr;
        Member* next_ = nullptr;
    };

    // A member silent for `silent_limit / 2` (up to an eighth of the limit
    // more, see ping_extra) gets a ping, one silent for `silent_limit` is
    // closed.
    explicit Liveness(std::chrono::milliseconds silent_limit);

    // How much longer than the others the k-th member to join waits for its
    // ping, in [0, spread). Agents that connected together (after a restart
    // they all reconnect within seconds) would otherwise be pinged in the
    // same sweep, and answer together, every half-limit for as long as they
    // stay; successive joins land evenly over the spread (golden-ratio
    // steps), so each sweep pings its share.
    static std::int64_t ping_extra(std::uint64_t k, std::int64_t spread_ms);
    ~Liveness();
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    // A member joins as just heard, and must leave before it is destroyed.
    void join(Member& m);
    void leave(Member& m);
    // Nudges every member now; how many there were.
    std::size_t nudge_all(Nudge what);
    // Ends the watching thread; no nudge comes after it returns.
    void stop();

  private:
    void run();
    void sweep(std::int64_t now_ms);

    const std::int64_t ping_after_ms_;
    const std::int64_t close_after_ms_;
    const std::int64_t ping_spread_ms_;
    const std::chrono::milliseconds period_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    Member* head_ = nullptr;
    std::uint64_t joined_ = 0;
    std::thread thread_;
};

}  // namespace tavrin::realtime
