// Load client for the socket hub, run against a live server on loopback.
//
//   bench_sockets relay --port P --pid PID [--students 100] [--teachers 10]
//                 [--per-student 2] [--fps 5] [--bytes 102400] [--seconds 20]
//                 [--warmup 2] [--teacher-port P2 --teacher-pid PID2]
//     Students stream frames at a fixed rate (after `warmup` seconds, 2 by
//     default, the measured window opens); each is watched by
//     `per-student` teachers. Reports frames delivered per second, relay
//     latency (student send to teacher receipt) percentiles, frames lost,
//     and the server's CPU and resident memory. With `teacher-port` the
//     teachers connect to another instance of the same deployment (REDIS_URL),
//     so every frame crosses Redis; CPU is then the two servers' together.
//
//   bench_sockets idle --port P --pid PID [--connections 10000]
//     Holds idle agent connections and reports the server's resident memory
//     per connection.
//
// The staff account for the teachers is created in the server's database
// (DB_* and JWT_SECRET as the server has them).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "process_memory.hpp"
#include "raw_websocket.hpp"

#include "auth/token.hpp"
#include "core/settings.hpp"
#include "db/connect.hpp"
#include "db/record.hpp"
#include "models/staff.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tavrin;

namespace {

std::map<std::string, std::string> args;

long arg(const std::string& name, long fallback) {
    auto it = args.find(name);
    return it == args.end() ? fallback : std::stol(it->second);
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// CPU seconds (user + system) and resident KiB of a process.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    return (utime + stime) / sysconf(_SC_CLK_TCK);
}

std::string make_token() {
    auto cfg = settings::load_startup();
    auto db = db::ConnectDB(cfg.db_host, cfg.db_port, cfg.db_user, cfg.db_password, cfg.db_name);
    if (!db) throw std::runtime_error(db.error().message);
    std::string email = "bench" + std::to_string(getpid()) + "@school.edu.vn";
    models::StaffAccount a;
    a.email = email;
    a.password_hash = "x";
    a.is_active = true;
    if (auto st = db::insert(**db, a); !st) throw std::runtime_error(st.error().message);
    (void)(*db)->exec("UPDATE staff_accounts SET is_active = 1 WHERE id = ?", {a.id});
    auto t = auth::IssueToken(a.id, email);
    if (!t) throw std::runtime_error(t.error().message);
    return *t;
}

struct Peer : std::enable_shared_from_this<Peer> {
    explicit Peer(asio::io_context& io) : ws(io) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer in;
};

std::shared_ptr<Peer> connect(asio::io_context& io, int port, const std::string& target) {
    auto p = std::make_shared<Peer>(io);
    p->ws.next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    p->ws.next_layer().set_option(tcp::no_delay(true));
    p->ws.read_message_max(64 << 20);
    p->ws.auto_fragment(false);
    // A client masks what it sends, through this buffer: the default 4 KiB
    // would make 25 writes of every frame.
    p->ws.write_buffer_bytes(256 * 1024);
    p->ws.handshake("127.0.0.1", target);
    return p;
}

// --- relay -----------------------------------------------------------------
//
// The relay's client side speaks raw frames (raw_websocket.hpp).

// A socket after the upgrade, reading server frames in large chunks.
struct RawPeer : std::enable_shared_from_this<RawPeer> {
    explicit RawPeer(asio::io_context& io) : sock(io) {}
    tcp::socket sock;
    std::vector<char> chunk = std::vector<char>(1 << 20);
    std::string pending;  // bytes that came with the upgrade answer
    bench::FrameReader frames;

    void read_on() {
        if (!pending.empty()) {
            std::string p;
            p.swap(pending);
            frames.feed(p.data(), p.size());
        }
        sock.async_read_some(asio::buffer(chunk),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                 if (ec) return;
                                 self->frames.feed(self->chunk.data(), n);
                                 self->read_on();
                             });
    }
};

std::shared_ptr<RawPeer> connect_raw(asio::io_context& io, int port, const std::string& target) {
    auto p = std::make_shared<RawPeer>(io);
    p->sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    p->sock.set_option(tcp::no_delay(true));
    asio::write(p->sock, asio::buffer(bench::upgrade_request(target)));
    std::string answer;
    auto n = asio::read_until(p->sock, asio::dynamic_buffer(answer), "\r\n\r\n");
    if (answer.rfind("HTTP/1.1 101", 0) != 0)
        throw std::runtime_error("upgrade refused: " + answer.substr(0, 40));
    p->pending = answer.substr(n);
    return p;
}

struct Stats {
    std::vector<std::int64_t> latencies_ns;
    std::uint64_t delivered = 0;
};

struct Streamer {
    std::shared_ptr<RawPeer> peer;
    std::string frame;  // the whole frame; the time stamp is written in place
    std::size_t stamp_at = 0;
    bool writing = false;
    std::uint64_t sent = 0, skipped = 0;
};

int relay(int port, int pid) {
    int students = static_cast<int>(arg("students", 100));
    int teachers = static_cast<int>(arg("teachers", 10));
    int per_student = static_cast<int>(arg("per-student", 2));
    int fps = static_cast<int>(arg("fps", 5));
    std::size_t bytes = static_cast<std::size_t>(arg("bytes", 102400));
    int seconds = static_cast<int>(arg("seconds", 20));
    // Streaming runs this long before the measured window opens: the first
    // moments, while every connection's buffers and windows grow, are not
    // the steady load the figures describe.
    int warmup = static_cast<int>(arg("warmup", 2));
    std::string token = make_token();
    int teacher_port = static_cast<int>(arg("teacher-port", port));
    int teacher_pid = static_cast<int>(arg("teacher-pid", 0));
    auto server_cpu = [&] {
        return cpu_seconds(pid) + (teacher_pid > 0 ? cpu_seconds(teacher_pid) : 0.0);
    };

    // Teachers read on their own thread, students write on another, so a
    // slow side of the client does not pass for server latency.
    asio::io_context tio(1), sio(1);
    // Frames stamped inside [window_from, window_to) are counted.
    std::atomic<std::int64_t> window_from{INT64_MAX}, window_to{INT64_MAX};
    std::vector<Stats> stats(teachers);
    std::vector<std::shared_ptr<RawPeer>> tpeers;
    for (int i = 0; i < teachers; ++i)
        tpeers.push_back(connect_raw(tio, teacher_port, "/ws?role=teacher&token=" + token));

    std::vector<Streamer> streamers(students);
    std::string image(bytes, 'A');
    for (int i = 0; i < students; ++i) {
        auto& s = streamers[i];
        s.peer =
            connect_raw(sio, port, "/ws?role=student&studentId=" + std::to_string(1000000 + i));
        std::string json = R"({"event":"screenshot_stream_frame","data":{"imageBuffer":"T)";
        std::size_t stamp_in_json = json.size();
        json += std::string(20, '0') + ":" + image + "\"}}";
        s.frame = bench::client_frame(json);
        s.stamp_at = s.frame.size() - json.size() + stamp_in_json;
    }
    for (int i = 0; i < students; ++i) {
        for (int k = 0; k < per_student; ++k) {
            auto& t = tpeers[(i + k) % teachers];
            std::string sub = R"({"event":"teacher:subscribe","data":{"studentId":)" +
                              std::to_string(1000000 + i) + "}}";
            asio::write(t->sock, asio::buffer(bench::client_frame(sub)));
        }
    }
    for (int i = 0; i < teachers; ++i) {
        auto& st = stats[i];
        tpeers[i]->frames.on_message = [&st, &window_from, &window_to](std::string_view start) {
            auto at = start.find("\"imageBuffer\":\"T");
            if (at == std::string_view::npos) return;
            std::int64_t sent = 0;
            std::from_chars(start.data() + at + 16, start.data() + start.size(), sent);
            if (sent >= window_from && sent < window_to) {
                st.latencies_ns.push_back(now_ns() - sent);
                ++st.delivered;
            }
        };
        tpeers[i]->read_on();
    }
    // Students drain what the server sends them; the first start command
    // tells that the student is registered and watched.
    std::atomic<int> started{0};
    for (auto& s : streamers) {
        auto seen = std::make_shared<bool>(false);
        s.peer->frames.on_message = [seen, &started](std::string_view) {
            if (*seen) return;
            *seen = true;
            ++started;
        };
        s.peer->read_on();
    }
    std::thread treader([&] { tio.run(); });
    auto settle_until = Clock::now() + 60s;
    while (started < students && Clock::now() < settle_until) sio.run_for(50ms);
    if (started < students)
        std::fprintf(stderr, "only %d of %d students registered\n", started.load(), students);

    auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
    std::vector<std::shared_ptr<asio::steady_timer>> timers;
    auto start = Clock::now();
    auto open_at = start + std::chrono::seconds(warmup);
    auto end = open_at + std::chrono::seconds(seconds);
    auto to_ns = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    window_to = to_ns(end);
    window_from = to_ns(open_at);
    for (int i = 0; i < students; ++i) {
        auto timer = std::make_shared<asio::steady_timer>(sio);
        timers.push_back(timer);
        // Spread the students over the period, as real agents are.
        auto first = start + period * i / students;
        auto tick = std::make_shared<std::function<void(Clock::time_point)>>();
        *tick = [&, i, timer, tick, open_at, end, period](Clock::time_point at) {
            if (at >= end) return;
            auto& s = streamers[i];
            bool counted = at >= open_at;
            if (s.writing) {
                s.skipped += counted;
            } else {
                auto stamp = std::to_string(now_ns());
                stamp.insert(0, 20 - stamp.size(), '0');
                std::copy(stamp.begin(), stamp.end(), s.frame.begin() + s.stamp_at);
                s.writing = true;
                s.sent += counted;
                asio::async_write(s.peer->sock, asio::buffer(s.frame),
                                  [&s](beast::error_code, std::size_t) { s.writing = false; });
            }
            timer->expires_at(at + period);
            timer->async_wait([tick, at, period](beast::error_code ec) {
                if (!ec) (*tick)(at + period);
            });
        };
        timer->expires_at(first);
        timer->async_wait([tick, first](beast::error_code ec) {
            if (!ec) (*tick)(first);
        });
    }
    if (sio.stopped()) sio.restart();
    sio.run_until(open_at);
    double cpu0 = server_cpu();
    long rss_peak = bench::rss_kib(pid);
    std::thread rss_watch([&] {
        while (Clock::now() < end) {
            rss_peak = std::max(rss_peak, bench::rss_kib(pid));
            std::this_thread::sleep_for(200ms);
        }
    });
    sio.run_until(end + 100ms);
    double cpu1 = server_cpu();
    double elapsed = std::chrono::duration<double>(Clock::now() - open_at).count();
    std::this_thread::sleep_for(2s);  // let the last frames arrive
    rss_watch.join();
    tio.stop();
    treader.join();

    std::uint64_t sent = 0, skipped = 0, delivered = 0;
    std::vector<std::int64_t> lat;
    for (auto& s : streamers) sent += s.sent, skipped += s.skipped;
    for (auto& st : stats) {
        delivered += st.delivered;
        lat.insert(lat.end(), st.latencies_ns.begin(), st.latencies_ns.end());
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) {
        return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, std::size_t(p * lat.size()))] / 1e6;
    };
    std::uint64_t expected = sent * per_student;
    std::printf(
        "students %d teachers %d per-student %d fps %d bytes %zu seconds %d\n"
        "  frames sent %llu (client could not keep up: %llu), expected at teachers %llu, "
        "delivered %llu, lost %lld\n"
        "  delivered %.0f frames/s (%.1f MiB/s); latency p50 %.2f ms p99 %.2f ms max %.2f ms\n"
        "  server CPU %.0f%% of one core; RSS peak %.1f MiB\n",
        students, teachers, per_student, fps, bytes, seconds, (unsigned long long)sent,
        (unsigned long long)skipped, (unsigned long long)expected, (unsigned long long)delivered,
        (long long)expected - (long long)delivered, delivered / elapsed,
        delivered * double(bytes) / elapsed / (1 << 20), pct(0.5), pct(0.99),
        lat.empty() ? 0.0 : lat.back() / 1e6, 100 * (cpu1 - cpu0) / elapsed, rss_peak / 1024.0);
    std::fflush(stdout);
    std::_Exit(0);  // skip closing hundreds of sockets one by one
}

// --- idle --------------------------------------------------------------------

int idle(int port, int pid) {
    int n = static_cast<int>(arg("connections", 10000));
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, n + 1024);
    setrlimit(RLIMIT_NOFILE, &lim);

    asio::io_context io(1);
    long before = bench::rss_kib(pid);
    std::vector<std::shared_ptr<Peer>> peers;
    peers.reserve(n);
    for (int i = 0; i < n; ++i)
        peers.push_back(
            connect(io, port, "/ws?role=student&studentId=" + std::to_string(2000000 + i)));
    // Registration follows the class lookup; give it time to finish.
    std::this_thread::sleep_for(5s);
    long after = bench::rss_kib(pid);
    std::printf(
        "idle agent connections %d: server RSS %.1f MiB -> %.1f MiB, %.2f KiB per connection\n", n,
        before / 1024.0, after / 1024.0, double(after - before) / n);
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_sockets relay|idle --port P --pid PID [options]\n");
        return 2;
    }
    std::string mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) args[std::string(argv[i]).substr(2)] = argv[i + 1];
    int port = static_cast<int>(arg("port", 8080));
    int pid = static_cast<int>(arg("pid", 0));
    try {
        if (mode == "relay") return relay(port, pid);
        if (mode == "idle") return idle(port, pid);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sockets: %s\n", e.what());
        return 1;
    }
    return 2;
}
