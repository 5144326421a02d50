// Two connections to Redis, each on a thread of its own, since the client
// library has no event-loop adapter here and the I/O threads must never
// wait on Redis:
//   - commands: a queue drained in pipelined batches. Control commands are
//     always queued; stream frames are dropped (and counted) once the frames
//     already waiting reach a bound, as a slow socket drops them.
//   - subscriber: a blocking read of the subscribed channels.
// Either reconnects with a growing pause when Redis goes away, logging the
// outage once and the recovery once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/redis_url.hpp"
#include "core/result.hpp"

struct redisContext;

namespace tavrin::cluster {

struct Reply {
    enum class Type { nil, integer, string, array, status, error };
    Type type = Type::nil;
    long long integer = 0;
    std::string str;
    std::vector<Reply> elements;
};

// One command: its words, then optionally a last word shared with other
// commands (a frame published to several instances is held once).
struct Command {
    std::vector<std::string> args;
    std::shared_ptr<const std::string> tail;
};

// hiredis writes with write(2): to a connection Redis has closed, that
// raises SIGPIPE, whose default action ends the process. Blocked in the
// threads that talk to Redis, it stays pending there and the write fails
// with EPIPE instead; the rest of the process is left as it was.
void block_sigpipe_in_this_thread();

class RedisLink {
  public:
    // Runs on the command thread; may queue further commands, must not wait
    // on query().
    using OnReply = std::function<void(const Result<Reply>&)>;
    // Runs on the subscriber thread.
    using OnMessage = std::function<void(std::string_view channel, std::string_view text)>;
    // Runs when the subscriber connection is subscribed, and again when the
    // command connection comes back after a loss (on that thread; it may
    // only queue): Redis may have restarted empty.
    using OnConnected = std::function<void()>;

    struct Options {
        RedisEndpoint endpoint;
        std::vector<std::string> channels;
        std::size_t frame_bytes = 16u << 20;  // frames waiting beyond this are dropped
        std::size_t control_items = 100'000;  // waiting while Redis is away
        std::chrono::milliseconds io_timeout{2'000};
    };

    RedisLink(Options opts, OnMessage on_message, OnConnected on_subscribed);
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    void start();
    // Sends what is queued for up to `drain`, then closes both connections.
    void stop(std::chrono::milliseconds drain);

    void send(Command c, OnReply on_reply = {});
    // False when the frame was dropped.
    bool send_frame(Command c);
    // Waits for the answer up to `timeout`; fails at once while Redis is away.
    Result<Reply> query(Command c, std::chrono::milliseconds timeout);

    std::uint64_t frames_dropped() const { return frames_dropped_.load(); }
    bool connected() const { return commands_up_.load(); }

  private:
    struct Item {
        Command command;
        OnReply on_reply;
        bool frame = false;
        std::size_t bytes = 0;
    };

    void command_loop();
    void subscriber_loop();
    // Sends a batch and reads its replies; false when the connection broke.
    bool run_batch(redisContext* ctx, std::vector<Item>& batch);
    void fail(std::vector<Item>& items, const std::string& why);
    void enqueue(Item item);
    // Sleeps up to `pause` unless stopping; false when stopping.
    bool pause_unless_stopping(std::chrono::milliseconds pause);

    const Options opts_;
    const OnMessage on_message_;
    const OnConnected on_subscribed_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    std::size_t frame_bytes_ = 0;  // of the frames in queue_
    bool stopping_ = false;
    std::chrono::steady_clock::time_point drain_until_{};

    std::mutex sub_mu_;
    int sub_fd_ = -1;  // shut down to wake the blocking read

    std::atomic<bool> commands_up_{false};
    std::atomic<std::uint64_t> frames_dropped_{0}, control_dropped_{0};
    std::thread commands_, subscriber_;
};

}  // namespace tavrin::cluster
