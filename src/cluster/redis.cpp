/*
 * Runs two Redis connections, each on its own thread with its own reconnect loop: one sends
 * commands and reads their replies, the other subscribes and waits for published messages. Callers
 * on other threads put items in a queue under mu_. The command thread takes them out in batches,
 * pipelines them and calls each item's callback with the reply or an error. Control commands may
 * wait through an outage, while frames are dropped when the link is down or too many bytes are
 * waiting. start() comes first, and stop() ends both loops, fails what is still queued and joins
 * the threads.
 */
#include "cluster/redis.hpp"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>

#include "core/log.hpp"

namespace tavrin::cluster {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBatch = 256;
// The wait after failed connects doubles up to the cap: 100, 200, 400, 800, 1600, 3200, then 5000
// ms from there on.
constexpr std::chrono::milliseconds kFirstPause{100}, kLongestPause{5'000};

// Splits into whole seconds and the remainder in microseconds: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
timeval to_timeval(std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
}

struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

// Copies the whole reply, nested arrays by recursion, so the caller can free hiredis's own right
// after. Strings are taken by length and may hold zero bytes. A nil, or a type not handled here,
// leaves the Reply as default-constructed.
Reply convert(const redisReply* r) {
    Reply out;
    switch (r->type) {
        case REDIS_REPLY_INTEGER:
            out.type = Reply::Type::integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
            out.type = r->type == REDIS_REPLY_STRING   ? Reply::Type::string
                       : r->type == REDIS_REPLY_STATUS ? Reply::Type::status
                                                       : Reply::Type::error;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ARRAY:
            out.type = Reply::Type::array;
            out.elements.reserve(r->elements);
            for (std::size_t i = 0; i < r->elements; ++i)
                out.elements.push_back(convert(r->element[i]));
            break;
        default:
            break;
    }
    return out;
}

// Returns a connection ready for use or an error, never one half set up. The timeout bounds the
// connect and afterwards each read and write as well; the subscriber lifts it later.
Result<Context> connect(const RedisEndpoint& e, std::chrono::milliseconds timeout) {
    Context c(redisConnectWithTimeout(e.host.c_str(), e.port, to_timeval(timeout)));
    if (!c) return make_error("out of memory");
    if (c->err) return make_error(c->errstr);
    redisEnableKeepAlive(c.get());
    if (redisSetTimeout(c.get(), to_timeval(timeout)) != REDIS_OK) return make_error(c->errstr);
    // A new connection already starts in database 0, so the extra round trip is needed only for
    // another one.
    if (e.db != 0) {
        auto* r = static_cast<redisReply*>(redisCommand(c.get(), "SELECT %d", e.db));
        if (!r) return make_error(c->errstr);
        bool ok = r->type != REDIS_REPLY_ERROR;
        std::string why = ok ? "" : std::string(r->str, r->len);
        freeReplyObject(r);
        if (!ok) return make_error("SELECT: " + why);
    }
    return c;
}

// Only formats the command into the context's output buffer; the bytes go out when redisGetReply
// is called. This lets run_batch pipeline many commands. The pointers borrow from c, which must
// outlive the call, and the explicit lengths keep binary arguments intact.
bool append(redisContext* ctx, const Command& c) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(c.args.size() + 1);
    lens.reserve(c.args.size() + 1);
    for (auto& a : c.args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    // The tail goes last as one more argument, used in place rather than copied into args.
    if (c.tail) {
        argv.push_back(c.tail->data());
        lens.push_back(c.tail->size());
    }
    return redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) ==
           REDIS_OK;
}

// One line when Redis goes away and one when it is back, however long the
// retries run in between.
class Outage {
  public:
    explicit Outage(std::string what) : what_(std::move(what)) {}
    void failed(const RedisEndpoint& e, const std::string& why) {
        // Further failures of the same outage stay silent until recovered() clears down_. As down_
        // starts false, a first connect that succeeds logs nothing either.
        if (down_) return;
        down_ = true;
        log::error("redis {} at {}: {}; retrying", what_, describe(e), why);
    }
    void recovered(const RedisEndpoint& e) {
        if (down_) log::info("redis {} at {}: connected again", what_, describe(e));
        down_ = false;
    }

  private:
    std::string what_;
    bool down_ = false;
};

}  // namespace

// Writing to a socket the peer has closed raises SIGPIPE, which by default ends the process. With
// it blocked the write fails with an error instead, and the loops reconnect. The mask belongs to a
// thread, so each new thread calls this for itself.
void block_sigpipe_in_this_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

RedisLink::RedisLink(Options opts, OnMessage on_message, OnConnected on_subscribed)
    : opts_(std::move(opts)),
      on_message_(std::move(on_message)),
      on_subscribed_(std::move(on_subscribed)) {}

RedisLink::~RedisLink() {
    stop(std::chrono::milliseconds(0));
}

// Call once: assigning to a std::thread that is still running would terminate the process. Two
// connections are needed because one that is subscribed can't serve ordinary commands.
void RedisLink::start() {
    commands_ = std::thread([this] {
        block_sigpipe_in_this_thread();
        command_loop();
    });
    subscriber_ = std::thread([this] {
        block_sigpipe_in_this_thread();
        subscriber_loop();
    });
}

// Joins both threads, so it must not be called from a callback, which runs on one of them. The
// drain deadline is checked between batches, and a batch already under way is finished first. A
// later call, such as the destructor's, keeps the first deadline.
void RedisLink::stop(std::chrono::milliseconds drain) {
    {
        std::lock_guard lk(mu_);
        if (!stopping_) {
            stopping_ = true;
            drain_until_ = Clock::now() + drain;
        }
    }
    cv_.notify_all();
    {
        std::lock_guard lk(sub_mu_);
        // The subscriber may be blocked in a read without a timeout; shutting the socket down
        // makes that read return. The descriptor is not closed here, as the hiredis context owns
        // it.
        if (sub_fd_ >= 0) ::shutdown(sub_fd_, SHUT_RDWR);
    }
    if (commands_.joinable()) commands_.join();
    if (subscriber_.joinable()) subscriber_.join();
}

// The callback is called on the command thread once the reply is in, or on the caller's own thread
// if the command can't be queued.
void RedisLink::send(Command c, OnReply on_reply) {
    Item item;
    item.command = std::move(c);
    item.on_reply = std::move(on_reply);
    enqueue(std::move(item));
}

// Returns false if the frame was dropped. The size limit lets a frame through when no other is
// waiting, however large it is: with a limit of 1000 bytes, a frame of 5000 passes alone, but one
// of 200 is dropped while 900 are waiting.
bool RedisLink::send_frame(Command c) {
    Item item;
    item.frame = true;
    // Sizes are added up before the command is moved into the item, which empties c.
    item.bytes = c.tail ? c.tail->size() : 0;
    for (auto& a : c.args) item.bytes += a.size();
    item.command = std::move(c);
    {
        std::lock_guard lk(mu_);
        // A frame that would wait for Redis to come back would be stale by then.
        bool full = frame_bytes_ > 0 && frame_bytes_ + item.bytes > opts_.frame_bytes;
        if (stopping_ || !commands_up_.load() || full) {
            frames_dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        frame_bytes_ += item.bytes;
        queue_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
}

void RedisLink::enqueue(Item item) {
    bool queued = false, stopping = false;
    {
        std::lock_guard lk(mu_);
        stopping = stopping_;
        // The limit counts everything in the queue, frames included.
        if (!stopping_ && queue_.size() < opts_.control_items) {
            queue_.push_back(std::move(item));
            queued = true;
        }
    }
    if (queued) return cv_.notify_one();
    // Only a Redis away for long under heavy use fills the queue; what is
    // lost then is announced again once it is back. After stop() the
    // process is leaving, and the others see it go by its heartbeat.
    if (!stopping && control_dropped_.fetch_add(1) % 1000 == 0)
        log::error("redis: commands dropped, the queue is full");
    // Called after mu_ is released, so a callback may send again without deadlock. The item is
    // still whole here, since it is moved from only when it is queued.
    if (item.on_reply) item.on_reply(make_error("redis queue full"));
}

// Blocks the caller until the command thread has the reply. It must not be called from a callback
// on that thread, which would wait for itself until the timeout.
Result<Reply> RedisLink::query(Command c, std::chrono::milliseconds timeout) {
    if (!commands_up_.load()) return make_error("redis unreachable");
    // Shared with the callback, because a reply may come after the caller has given up and must
    // still find a promise to set.
    auto answer = std::make_shared<std::promise<Result<Reply>>>();
    auto future = answer->get_future();
    send(std::move(c), [answer](const Result<Reply>& r) { answer->set_value(r); });
    // Giving up does not withdraw the command; it may still run.
    if (future.wait_for(timeout) != std::future_status::ready)
        return make_error("redis did not answer in time");
    return future.get();
}

void RedisLink::fail(std::vector<Item>& items, const std::string& why) {
    for (auto& item : items) {
        if (item.frame) frames_dropped_.fetch_add(1, std::memory_order_relaxed);
        if (item.on_reply) item.on_reply(make_error(why));
    }
    items.clear();
}

// Writes the whole batch first and then reads the replies, which Redis returns in the order of the
// commands, so reply i belongs to item i. Returns false when the connection can no longer be used.
bool RedisLink::run_batch(redisContext* ctx, std::vector<Item>& batch) {
    // Only running out of memory fails here; the replies would then not
    // match the commands, so the connection goes with the batch.
    for (auto& item : batch) {
        if (!append(ctx, item.command)) {
            fail(batch, "out of memory");
            return false;
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        void* raw = nullptr;
        if (redisGetReply(ctx, &raw) != REDIS_OK || !raw) {
            // Items before i have had their replies, so only the others fail: in a batch of 5 that
            // breaks at i = 2, items 2, 3 and 4. Redis may have carried some of these out, so an
            // error here doesn't prove that a command had no effect.
            std::vector<Item> rest(std::make_move_iterator(batch.begin() + i),
                                   std::make_move_iterator(batch.end()));
            fail(rest, ctx->errstr[0] ? ctx->errstr : "connection lost");
            return false;
        }
        auto* r = static_cast<redisReply*>(raw);
        Reply reply = convert(r);
        freeReplyObject(r);
        auto& item = batch[i];
        // An error reply concerns this command alone; the connection and the rest of the batch go
        // on.
        if (reply.type == Reply::Type::error) {
            if (item.on_reply) {
                item.on_reply(make_error(reply.str));
            } else {
                log::error("redis {}: {}", item.command.args.empty() ? "" : item.command.args[0],
                           reply.str);
            }
            continue;
        }
        if (item.on_reply) item.on_reply(std::move(reply));
    }
    return true;
}

bool RedisLink::pause_unless_stopping(std::chrono::milliseconds pause) {
    std::unique_lock lk(mu_);
    // Waiting on the condition rather than sleeping lets stop() cut a pause of seconds short.
    cv_.wait_for(lk, pause, [this] { return stopping_; });
    return !stopping_;
}

// Connects when there is no connection, then waits for work and runs it batch by batch. A lost
// connection is retried at once, and only a failed connect is followed by a pause.
void RedisLink::command_loop() {
    Context ctx;
    Outage outage("commands");
    bool connected_before = false;
    auto pause = kFirstPause;
    for (;;) {
        if (!ctx) {
            {
                std::lock_guard lk(mu_);
                if (stopping_) break;
            }
            auto c = connect(opts_.endpoint, opts_.io_timeout);
            if (!c) {
                outage.failed(opts_.endpoint, c.error().message);
                if (!pause_unless_stopping(pause)) break;
                pause = std::min(pause * 2, kLongestPause);
                continue;
            }
            ctx = std::move(*c);
            outage.recovered(opts_.endpoint);
            // Set before on_subscribed_ runs below, so that frames sent from it are not refused.
            // That callback is called from both threads and has to allow for it.
            commands_up_.store(true);
            pause = kFirstPause;
            // What was announced when the subscriber came back may have
            // gone down with the old command connection: once more.
            if (connected_before && on_subscribed_) on_subscribed_();
            connected_before = true;
        }
        std::vector<Item> batch;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
            // When stopping, work goes on until the queue is empty or the deadline has passed.
            // With a drain of 0 the loop ends here without taking another batch.
            if (stopping_ && (queue_.empty() || Clock::now() >= drain_until_)) break;
            while (!queue_.empty() && batch.size() < kBatch) {
                // frame_bytes_ counts only the frames still in the queue, not those being sent.
                if (queue_.front().frame) frame_bytes_ -= queue_.front().bytes;
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        if (!run_batch(ctx.get(), batch)) {
            outage.failed(opts_.endpoint, ctx->errstr[0] ? ctx->errstr : "connection lost");
            ctx.reset();
            // Cleared before the lock is taken. send_frame reads the flag under mu_, so a frame is
            // either queued before the purge below and removed by it, or refused.
            commands_up_.store(false);
            // Frames waiting now would be stale once Redis is back.
            std::lock_guard lk(mu_);
            std::erase_if(queue_, [this](const Item& i) {
                if (!i.frame) return false;
                frames_dropped_.fetch_add(1, std::memory_order_relaxed);
                return true;
            });
            frame_bytes_ = 0;
        }
    }
    commands_up_.store(false);
    std::vector<Item> rest;
    {
        std::lock_guard lk(mu_);
        // Taken out under the lock but failed after it is released, as the callbacks may call
        // send() again; with stopping_ set they get an error straight away.
        rest.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        frame_bytes_ = 0;
    }
    fail(rest, "redis link stopped");
}

void RedisLink::subscriber_loop() {
    Outage outage("subscriber");
    auto pause = kFirstPause;
    auto stopping = [this] {
        std::lock_guard lk(mu_);
        return stopping_;
    };
    while (!stopping()) {
        auto c = connect(opts_.endpoint, opts_.io_timeout);
        if (c) {
            Context ctx = std::move(*c);
            Command subscribe{{"SUBSCRIBE"}, nullptr};
            for (auto& ch : opts_.channels) subscribe.args.push_back(ch);
            bool ok = append(ctx.get(), subscribe);
            // Redis confirms each channel with a reply of its own, so as many are read as there
            // are channels. The I/O timeout still applies here, so a silent server can't hold the
            // thread.
            for (std::size_t i = 0; ok && i < opts_.channels.size(); ++i) {
                void* raw = nullptr;
                ok = redisGetReply(ctx.get(), &raw) == REDIS_OK && raw;
                if (raw) freeReplyObject(raw);
            }
            if (ok) {
                // From here the read waits for as long as the channels are quiet.
                redisSetTimeout(ctx.get(), timeval{});
                {
                    std::lock_guard lk(sub_mu_);
                    // stop() sets stopping_ before it takes sub_mu_. So either the flag is seen
                    // here, or sub_fd_ is set in time for stop() to shut it down; without this
                    // check the thread could block in a read that nothing ends. The lock order is
                    // sub_mu_, then mu_.
                    if (stopping()) break;
                    sub_fd_ = ctx->fd;
                }
                outage.recovered(opts_.endpoint);
                pause = kFirstPause;
                if (on_subscribed_) on_subscribed_();
                for (;;) {
                    void* raw = nullptr;
                    if (redisGetReply(ctx.get(), &raw) != REDIS_OK || !raw) break;
                    auto* r = static_cast<redisReply*>(raw);
                    // A published message is an array of three: the word "message", the channel
                    // and the payload. Other replies are ignored.
                    if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
                        r->element[0]->type == REDIS_REPLY_STRING &&
                        std::string_view(r->element[0]->str, r->element[0]->len) == "message" &&
                        r->element[2]->type == REDIS_REPLY_STRING) {
                        // An exception leaving the thread would terminate the process, so a
                        // message that can't be handled is logged and the next one read. The views
                        // point into the reply and end with freeReplyObject, so the handler must
                        // copy what it keeps.
                        try {
                            on_message_(std::string_view(r->element[1]->str, r->element[1]->len),
                                        std::string_view(r->element[2]->str, r->element[2]->len));
                        } catch (const std::exception& e) {
                            log::error("redis message: {}", e.what());
                        }
                    }
                    freeReplyObject(r);
                }
                {
                    std::lock_guard lk(sub_mu_);
                    // Withdrawn before the context closes the descriptor, whose number could be
                    // reused; stop() might otherwise shut down some other socket.
                    sub_fd_ = -1;
                }
            }
            // A read ended by stop() is no outage and is not logged as one.
            if (stopping()) break;
            outage.failed(opts_.endpoint, ctx->errstr[0] ? ctx->errstr : "connection lost");
        } else {
            outage.failed(opts_.endpoint, c.error().message);
        }
        // Unlike the command loop, this one also pauses after losing a working connection,
        // starting again from the shortest pause.
        if (!pause_unless_stopping(pause)) break;
        pause = std::min(pause * 2, kLongestPause);
    }
}

}  // namespace tavrin::cluster
