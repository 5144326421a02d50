// The path of a proctoring frame from one instance to another, three ways,
// in one process over loopback:
//
//   bench_frame_paths <path> [--rate 1000] [--bytes 102400] [--seconds 10]
//                     [--warmup 2] [--redis-port 6379] [--redis-pid PID]
//
//   redis-thread  the server's own link (cluster/redis.cpp): PUBLISH from a
//                 thread of its own fed by a bounded queue, in pipelined
//                 batches; received by a second link's blocking subscriber.
//   redis-async   PUBLISH through hiredis's async API on one thread running
//                 a poll loop of its own, the loop doubling as the sender
//                 (as an I/O thread would with an Asio adapter); received as
//                 above. With --hand-all 1 every frame goes to hiredis at
//                 once instead of one at a time.
//   direct        one TCP connection from sender to receiver, each frame
//                 length-prefixed; the sender thread writes, the receiver
//                 thread reads.
//
// One sender paced at `rate` frames of `bytes` a second; each frame carries
// its sequence number and send time (steady_clock). After `warmup` seconds
// the measured window opens for `seconds`. Reports latency (receipt minus
// send) percentiles, frames lost (dropped at the sender's bound included),
// and the CPU of this process and, with --redis-pid, of redis-server over
// the window, each in percent of one core.
#include <arpa/inet.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/redis.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tavrin;

namespace {

struct Options {
    std::string path;
    long rate = 1000;
    std::size_t bytes = 102400;
    long seconds = 10;
    long warmup = 2;
    int redis_port = 6379;
    int redis_pid = 0;
    bool hand_all = false;  // redis-async: every frame to hiredis at once

    std::uint64_t first_measured() const { return static_cast<std::uint64_t>(rate * warmup); }
    std::uint64_t total() const { return static_cast<std::uint64_t>(rate * (warmup + seconds)); }
};

// The server bounds the frames waiting for Redis by their bytes; the async
// path keeps the same bound on the frames it holds (with --hand-all, on
// those hiredis holds unanswered).
constexpr std::size_t kFrameBound = 16u << 20;
constexpr std::size_t kStampDigits = 16, kStamp = 2 * kStampDigits;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A text frame: sequence number and send time in hex, then filler.
class FrameMaker {
  public:
    explicit FrameMaker(std::size_t bytes) : filler_(std::max<std::size_t>(bytes, kStamp), 'x') {
        static constexpr std::string_view kText =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < filler_.size(); ++i) filler_[i] = kText[i % kText.size()];
    }
    std::string make(std::uint64_t seq) const {
        char stamp[kStamp + 1];
        std::snprintf(stamp, sizeof stamp, "%016llx%016llx", static_cast<unsigned long long>(seq),
                      static_cast<unsigned long long>(now_ns()));
        std::string f = filler_;
        std::memcpy(f.data(), stamp, kStamp);
        return f;
    }

  private:
    std::string filler_;
};

// What the receiver saw: one latency slot per frame of the window.
class Receipts {
  public:
    explicit Receipts(const Options& o)
        : first_(o.first_measured()), latency_ns_(o.total() - o.first_measured(), -1) {}

    void record(std::string_view frame) {
        std::int64_t at = now_ns();
        unsigned long long seq = 0, sent = 0;
        if (frame.size() < kStamp ||
            std::from_chars(frame.data(), frame.data() + kStampDigits, seq, 16).ec != std::errc{} ||
            std::from_chars(frame.data() + kStampDigits, frame.data() + kStamp, sent, 16).ec !=
                std::errc{}) {
            malformed_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (seq >= first_ && seq - first_ < latency_ns_.size())
            latency_ns_[seq - first_] = at - static_cast<std::int64_t>(sent);
        received_.fetch_add(1, std::memory_order_release);
    }

    std::uint64_t received() const { return received_.load(std::memory_order_acquire); }
    std::uint64_t malformed() const { return malformed_.load(); }
    // Read once the receiving thread has stopped.
    const std::vector<std::int64_t>& latencies() const { return latency_ns_; }

  private:
    std::uint64_t first_;
    std::vector<std::int64_t> latency_ns_;
    std::atomic<std::uint64_t> received_{0}, malformed_{0};
};

// CPU of this process and of redis-server at one instant.
struct Snapshot {
    Clock::time_point at;
    double own_seconds = 0;
    double redis_seconds = 0;
};

double redis_cpu_seconds(int pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name may hold spaces; the fields count from its ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 13) return 0;
    // utime and stime, fields 14 and 15 of the line (11 and 12 after the state).
    return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

Snapshot snapshot(const Options& o) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return {Clock::now(), secs(ru.ru_utime) + secs(ru.ru_stime), redis_cpu_seconds(o.redis_pid)};
}

// The sender's side of a run.
struct Sent {
    std::uint64_t in_window = 0;
    std::uint64_t dropped_in_window = 0;
    std::uint64_t total = 0;  // handed on, warm-up included
    Snapshot open, close;
};

// Sends frames 0 .. total-1 at the rate through `send` (false: dropped),
// taking the window's snapshots.
template <class Send>
Sent paced(const Options& o, const FrameMaker& maker, Send&& send) {
    Sent s;
    auto start = Clock::now();
    auto period = std::chrono::nanoseconds(1'000'000'000 / o.rate);
    for (std::uint64_t i = 0; i < o.total(); ++i) {
        std::this_thread::sleep_until(start + i * period);
        if (i == o.first_measured()) s.open = snapshot(o);
        bool ok = send(maker.make(i));
        if (ok) ++s.total;
        if (i >= o.first_measured()) {
            ++s.in_window;
            if (!ok) ++s.dropped_in_window;
        }
    }
    s.close = snapshot(o);
    return s;
}

// Waits for the receiver to have everything that was handed on, up to a bound.
void await_receipts(const Receipts& r, std::uint64_t expected) {
    auto until = Clock::now() + 3s;
    while (r.received() < expected && Clock::now() < until) std::this_thread::sleep_for(1ms);
}

void report(const Options& o, const Sent& s, const Receipts& r) {
    std::vector<double> ms;
    ms.reserve(r.latencies().size());
    for (auto ns : r.latencies())
        if (ns >= 0) ms.push_back(static_cast<double>(ns) / 1e6);
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) {
        if (ms.empty()) return 0.0;
        auto idx = static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1));
        return ms[idx];
    };
    double window = std::chrono::duration<double>(s.close.at - s.open.at).count();
    std::uint64_t lost = s.in_window - ms.size();
    std::printf(
        "%-12s %5ld/s x %zu B, %ld s: sent %.0f/s, lost %llu (dropped at sender %llu); "
        "latency p50 %.3f / p99 %.3f / max %.3f ms; CPU process %.0f %%",
        o.path.c_str(), o.rate, o.bytes, o.seconds, static_cast<double>(s.in_window) / window,
        static_cast<unsigned long long>(lost), static_cast<unsigned long long>(s.dropped_in_window),
        pct(0.5), pct(0.99), ms.empty() ? 0.0 : ms.back(),
        100 * (s.close.own_seconds - s.open.own_seconds) / window);
    if (o.redis_pid > 0)
        std::printf(", redis-server %.0f %%",
                    100 * (s.close.redis_seconds - s.open.redis_seconds) / window);
    if (r.malformed() > 0)
        std::printf(", %llu malformed", static_cast<unsigned long long>(r.malformed()));
    std::printf("\n");
}

// The receiving instance: the server's link, subscribed to the frames.
class RedisReceiver {
  public:
    RedisReceiver(const Options& o, Receipts& receipts)
        : link_(
              {cluster::RedisEndpoint{"127.0.0.1", o.redis_port, 0}, {"frames"}},
              [&receipts](std::string_view, std::string_view text) { receipts.record(text); },
              [this] { subscribed_.store(true); }) {
        link_.start();
    }
    bool ready() const { return subscribed_.load(); }
    void stop() { link_.stop(0ms); }

  private:
    std::atomic<bool> subscribed_{false};
    cluster::RedisLink link_;
};

bool wait_for(const std::function<bool()>& ready) {
    auto until = Clock::now() + 5s;
    while (!ready()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

int run_redis_thread(const Options& o) {
    Receipts receipts(o);
    RedisReceiver receiver(o, receipts);
    // The sending instance listens on a channel of its own, as each does.
    cluster::RedisLink sender({cluster::RedisEndpoint{"127.0.0.1", o.redis_port, 0}, {"idle"}},
                              [](std::string_view, std::string_view) {}, {});
    sender.start();
    if (!wait_for([&] { return receiver.ready() && sender.connected(); })) {
        std::fprintf(stderr, "redis at 127.0.0.1:%d not reached\n", o.redis_port);
        return 1;
    }
    FrameMaker maker(o.bytes);
    Sent s = paced(o, maker, [&](std::string frame) {
        return sender.send_frame(
            {{"PUBLISH", "frames"}, std::make_shared<const std::string>(std::move(frame))});
    });
    await_receipts(receipts, s.total);
    sender.stop(1s);
    receiver.stop();
    report(o, s, receipts);
    return 0;
}

// The async context's read and write interest, which its hooks set and the
// loop polls for.
struct AsyncLoop {
    redisAsyncContext* ac = nullptr;
    bool want_read = false, want_write = false;
    bool gone = false;  // hiredis has freed the context
    bool ready = false;
    std::size_t unanswered_bytes = 0;
    std::uint64_t errors = 0;

    static AsyncLoop& of(void* p) { return *static_cast<AsyncLoop*>(p); }
    void attach() {
        ac->data = this;
        ac->ev.data = this;
        ac->ev.addRead = [](void* p) { of(p).want_read = true; };
        ac->ev.delRead = [](void* p) { of(p).want_read = false; };
        ac->ev.addWrite = [](void* p) { of(p).want_write = true; };
        ac->ev.delWrite = [](void* p) { of(p).want_write = false; };
        ac->ev.cleanup = [](void* p) { of(p).want_read = of(p).want_write = false; };
        redisAsyncSetDisconnectCallback(
            ac, [](const redisAsyncContext* c, int) { of(c->data).gone = true; });
    }

    // Handles what is ready, waiting up to `timeout`.
    void turn(std::chrono::nanoseconds timeout) {
        if (gone) {
            std::this_thread::sleep_for(timeout);
            return;
        }
        pollfd p{ac->c.fd, 0, 0};
        if (want_read) p.events |= POLLIN;
        if (want_write) p.events |= POLLOUT;
        timespec ts{static_cast<time_t>(timeout.count() / 1'000'000'000),
                    static_cast<long>(timeout.count() % 1'000'000'000)};
        if (ppoll(&p, 1, &ts, nullptr) <= 0) return;
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) redisAsyncHandleRead(ac);
        if (!gone && (p.revents & POLLOUT)) redisAsyncHandleWrite(ac);
        feed();
    }

    // Frames not yet given to hiredis. It moves what is left of its output
    // buffer down after every partial write of a non-blocking socket, so it
    // is handed one frame at a time, when the previous one is written; with
    // `hand_all` every frame goes to it at once.
    std::deque<std::string> waiting;
    std::size_t waiting_bytes = 0;
    bool hand_all = false;

    bool publish(std::string frame) {
        std::size_t held = hand_all ? unanswered_bytes : waiting_bytes;
        if (gone || (held > 0 && held + frame.size() > kFrameBound)) return false;
        if (hand_all) return hand(frame);
        waiting_bytes += frame.size();
        waiting.push_back(std::move(frame));
        feed();
        return true;
    }

    void feed() {
        while (!gone && !want_write && !waiting.empty()) {
            std::string frame = std::move(waiting.front());
            waiting.pop_front();
            waiting_bytes -= frame.size();
            if (!hand(frame)) ++errors;
        }
    }

    bool hand(const std::string& frame) {
        const char* argv[] = {"PUBLISH", "frames", frame.data()};
        const std::size_t lens[] = {7, 6, frame.size()};
        auto size = frame.size();
        if (redisAsyncCommandArgv(ac, on_published, reinterpret_cast<void*>(size), 3, argv, lens) !=
            REDIS_OK)
            return false;
        unanswered_bytes += size;
        return true;
    }

    static void on_published(redisAsyncContext* c, void* reply, void* size) {
        auto& loop = of(c->data);
        loop.unanswered_bytes -= reinterpret_cast<std::size_t>(size);
        auto* r = static_cast<redisReply*>(reply);
        if (!r || r->type == REDIS_REPLY_ERROR) ++loop.errors;
    }
};

int run_redis_async(const Options& o) {
    Receipts receipts(o);
    RedisReceiver receiver(o, receipts);
    AsyncLoop loop;
    loop.ac = redisAsyncConnect("127.0.0.1", o.redis_port);
    if (!loop.ac || loop.ac->err) {
        std::fprintf(stderr, "redis: %s\n", loop.ac ? loop.ac->errstr : "out of memory");
        if (loop.ac) redisAsyncFree(loop.ac);
        return 1;
    }
    loop.attach();
    loop.hand_all = o.hand_all;
    redisAsyncCommand(
        loop.ac,
        [](redisAsyncContext* c, void* r, void*) { AsyncLoop::of(c->data).ready = r != nullptr; },
        nullptr, "PING");
    auto until = Clock::now() + 5s;
    while (!(loop.ready && receiver.ready()) && !loop.gone && Clock::now() < until) loop.turn(10ms);
    if (!loop.ready || !receiver.ready()) {
        std::fprintf(stderr, "redis at 127.0.0.1:%d not reached\n", o.redis_port);
        if (!loop.gone) redisAsyncFree(loop.ac);
        return 1;
    }

    FrameMaker maker(o.bytes);
    Sent s;
    auto start = Clock::now();
    auto period = std::chrono::nanoseconds(1'000'000'000 / o.rate);
    for (std::uint64_t i = 0; i < o.total(); ++i) {
        auto due = start + i * period;
        for (auto now = Clock::now(); now < due; now = Clock::now()) loop.turn(due - now);
        if (i == o.first_measured()) s.open = snapshot(o);
        bool ok = loop.publish(maker.make(i));
        if (ok) ++s.total;
        if (i >= o.first_measured()) {
            ++s.in_window;
            if (!ok) ++s.dropped_in_window;
        }
        // Sends at once, as an I/O thread would before going back to its loop.
        loop.turn(0ns);
    }
    s.close = snapshot(o);
    until = Clock::now() + 3s;
    while ((loop.unanswered_bytes > 0 || !loop.waiting.empty() || receipts.received() < s.total) &&
           !loop.gone && Clock::now() < until)
        loop.turn(1ms);
    if (!loop.gone) redisAsyncFree(loop.ac);
    receiver.stop();
    report(o, s, receipts);
    if (loop.errors > 0)
        std::fprintf(stderr, "%llu PUBLISH failed\n", static_cast<unsigned long long>(loop.errors));
    return 0;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool read_all(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_frame(int fd, const std::string& frame) {
    std::uint32_t len = htonl(static_cast<std::uint32_t>(frame.size()));
    iovec iov[2] = {{&len, sizeof len}, {const_cast<char*>(frame.data()), frame.size()}};
    std::size_t left = sizeof len + frame.size();
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    while (left > 0) {
        ssize_t put = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (put < 0) return false;
        left -= static_cast<std::size_t>(put);
        // Steps past what was written, across the two parts.
        auto done = static_cast<std::size_t>(put);
        while (done > 0 && msg.msg_iovlen > 0) {
            auto step = std::min(done, msg.msg_iov->iov_len);
            msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + step;
            msg.msg_iov->iov_len -= step;
            done -= step;
            if (msg.msg_iov->iov_len == 0) {
                ++msg.msg_iov;
                --msg.msg_iovlen;
            }
        }
    }
    return true;
}

int run_direct(const Options& o) {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addr_len = sizeof addr;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.fd, 1) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
        std::perror("listen");
        return 1;
    }
    Receipts receipts(o);
    std::thread receiver([&] {
        Fd conn(::accept(listener.fd, nullptr, nullptr));
        for (;;) {
            std::uint32_t len = 0;
            if (!read_all(conn.fd, reinterpret_cast<char*>(&len), sizeof len)) break;
            // A frame of its own, as the receiving instance would hand on.
            std::string frame(ntohl(len), '\0');
            if (!read_all(conn.fd, frame.data(), frame.size())) break;
            receipts.record(frame);
        }
    });
    Fd out(::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    ::setsockopt(out.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        ::shutdown(listener.fd, SHUT_RDWR);
        receiver.join();
        return 1;
    }
    FrameMaker maker(o.bytes);
    Sent s = paced(o, maker, [&](std::string frame) { return write_frame(out.fd, frame); });
    await_receipts(receipts, s.total);
    ::shutdown(out.fd, SHUT_WR);
    receiver.join();
    report(o, s, receipts);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: %s redis-thread|redis-async|direct [--rate N] [--bytes N] "
            "[--seconds N] [--warmup N] [--redis-port P] [--redis-pid PID] [--hand-all 1]\n",
            argv[0]);
        return 2;
    }
    Options o;
    o.path = argv[1];
    std::map<std::string, std::string> args;
    for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    auto num = [&](const char* name, long fallback) {
        auto it = args.find(name);
        return it == args.end() ? fallback : std::stol(it->second);
    };
    o.rate = num("--rate", o.rate);
    o.bytes = static_cast<std::size_t>(num("--bytes", static_cast<long>(o.bytes)));
    o.seconds = num("--seconds", o.seconds);
    o.warmup = num("--warmup", o.warmup);
    o.redis_port = static_cast<int>(num("--redis-port", o.redis_port));
    o.redis_pid = static_cast<int>(num("--redis-pid", 0));
    o.hand_all = num("--hand-all", 0) != 0;
    if (o.rate <= 0 || o.seconds <= 0 || o.warmup < 0) {
        std::fprintf(stderr, "rate and seconds must be positive\n");
        return 2;
    }
    // A peer gone mid-write fails the write instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    int (*run)(const Options&) = o.path == "redis-thread"  ? run_redis_thread
                                 : o.path == "redis-async" ? run_redis_async
                                 : o.path == "direct"      ? run_direct
                                                           : nullptr;
    if (run) {
        // The sender runs where the server's frames come from, on a thread
        // other than the main one: glibc gives back the top of the main
        // thread's heap whenever 128 KiB of it are free, which a frame freed
        // there does every time, and the page faults of growing it again
        // would be charged to whichever path sends from it.
        int status = 1;
        std::thread([&] { status = run(o); }).join();
        return status;
    }
    std::fprintf(stderr, "unknown path %s\n", o.path.c_str());
    return 2;
}
