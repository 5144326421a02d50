// Paced load client of a school day, run against a live server on loopback
// (bench/school_day.sh seeds the school and starts the server).
//
//   bench_school_day --port P --pid SERVER_PID --db-pid MARIADB_PID
//                    --students N --zip FILE [--cache C] [--seconds 60]
//                    [--warmup 10]
//
// The load, for N students 100001 on (school_seed.py):
//   - every student holds an agent socket on /ws;
//   - every student polls GET /api/student/status every 10 s and posts
//     /api/student/sync-log every 10 s (5 s after its poll) over one
//     keep-alive connection, the students' first polls spread over 10 s;
//   - N/100 teachers sign in (teacherK@school.edu.vn) and each subscribes to
//     10 students, whose agents stream 64 KiB frames at 2 per second;
//   - the 40 students of each of the two exam rooms hand in FILE at a moment
//     drawn at random within the first minute of the measured window;
//   - /metrics is read every 15 s, as a monitoring system would.
// Open loop: every request and frame has a scheduled time, and its latency
// runs from that time, so a request that waits behind a slow one on its
// connection, or a frame whose socket is still busy, counts its wait. The
// window opens after `warmup` seconds and lasts `seconds`.
//
// Prints the row (server and MariaDB CPU over the window, server RSS peak,
// worst HTTP p99 of the routes, relay p99, frames lost, errors) and a detail
// line per route.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "process_memory.hpp"
#include "raw_websocket.hpp"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace tavrin;

namespace {

constexpr std::int64_t kFirstStudent = 100001;
constexpr int kPerTeacher = 10;
constexpr int kRoomSize = 40;
constexpr int kRooms = 2;
// In nanoseconds: the first polls are spread as kPollPeriod * i / N, which in
// whole seconds would send a tenth of the school at once every second.
constexpr std::chrono::nanoseconds kPollPeriod = 10s;
constexpr int kFps = 2;
constexpr std::size_t kFrameBytes = 64 * 1024;
constexpr char kPassword[] = "school-day-bench";
// Connections per loopback source address (127.0.0.2, 127.0.0.3, ...): a
// small share of the ephemeral port range. The kernel picks each connection's
// port by walking the range from one place per destination, so the cost of a
// connect grows with the ports already taken towards the server; with 15,000
// on one address, opening the last pollers' connections held the client's
// thread (and its timers) for seconds.
constexpr long kPerSource = 2000;

std::map<std::string, std::string> args;

long arg(const std::string& name, long fallback) {
    auto it = args.find(name);
    return it == args.end() ? fallback : std::stol(it->second);
}
std::string arg_text(const std::string& name) {
    auto it = args.find(name);
    if (it == args.end()) throw std::runtime_error("--" + name + " is needed");
    return it->second;
}

int port = 0;
long sources = 1;
std::atomic<long> next_source{0};

// Errors over the whole run, set-up included.
std::atomic<long> non_2xx{0}, socket_errors{0}, refused{0};

// A refused answer counts, and the first few are shown: the table says how
// many, this says why.
void refused_answer(const char* route, unsigned status, std::string_view body) {
    if (++non_2xx <= 5)
        std::fprintf(stderr, "%s answered %u: %.*s\n", route, status,
                     static_cast<int>(std::min<std::size_t>(body.size(), 160)), body.data());
}

// The run's clock: the measured window, and when everything stops.
Clock::time_point window_open, window_close, stop_at;
bool in_window(Clock::time_point t) {
    return t >= window_open && t < window_close;
}

double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (s.empty()) return 0;
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    return (utime + stime) / sysconf(_SC_CLK_TCK);
}

// Opens a socket bound to the next loopback source address; the port is
// picked at connect time, per destination (IP_BIND_ADDRESS_NO_PORT).
// False (counted as a socket error) when the client is out of descriptors.
bool open_bound(tcp::socket& s) {
    beast::error_code ec;
    s.open(tcp::v4(), ec);
    if (ec) {
        ++socket_errors;
        return false;
    }
    int one = 1;
    setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    auto k = static_cast<std::uint32_t>(next_source++ % sources);
    s.bind({asio::ip::address_v4(0x7f000002u + k), 0}, ec);
    if (ec) {
        ++socket_errors;
        s.close(ec);
        return false;
    }
    return true;
}

tcp::endpoint server_endpoint() {
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

struct Latencies {
    std::vector<double> ms;
    void add(Clock::duration d) {
        ms.push_back(std::chrono::duration<double, std::milli>(d).count());
    }
    void sort() { std::sort(ms.begin(), ms.end()); }
    double pct(double p) const {
        return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(p * ms.size()))];
    }
    double max() const { return ms.empty() ? 0.0 : ms.back(); }
    std::string summary() const {
        char b[96];
        std::snprintf(b, sizeof b, "%.1f/%.1f/%.1fms(n=%zu)", pct(0.5), pct(0.99), max(),
                      ms.size());
        return b;
    }
};

// --- agents' polls over keep-alive -----------------------------------------

enum Route { kStatus, kSyncLog, kSubmit, kRoutes };
const char* kRouteNames[] = {"status", "sync-log", "submit"};
// Written on the agents' thread only.
Latencies route_latency[kRoutes];
// How late the agents' thread ran its poll timers: time the client, not the
// server, added to every request of that moment.
Latencies agents_lag;

std::string today() {
    std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    char b[16];
    std::strftime(b, sizeof b, "%Y-%m-%d", &lt);
    return b;
}

struct Poller : std::enable_shared_from_this<Poller> {
    Poller(asio::io_context& io, std::int64_t student, std::string date)
        : sock(io), timer(io), student(student), date(std::move(date)) {}
    tcp::socket sock;
    asio::steady_timer timer;
    std::int64_t student;
    std::string date;
    bool connected = false, busy = false;
    struct Due {
        Route route;
        Clock::time_point at;
    };
    std::deque<Due> queue;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    std::unique_ptr<http::response<http::string_body>> res;

    void schedule(Clock::time_point at, int k) {
        if (at >= window_close) return;
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this(), at, k](beast::error_code ec) {
            if (ec) return;
            if (in_window(at)) agents_lag.add(Clock::now() - at);
            self->queue.push_back({k % 2 == 0 ? kStatus : kSyncLog, at});
            self->next();
            self->schedule(at + kPollPeriod / 2, k + 1);
        });
    }

    void next() {
        if (busy || queue.empty()) return;
        busy = true;
        if (!connected) {
            sock = tcp::socket(sock.get_executor());
            if (!open_bound(sock)) return fail();
            sock.async_connect(server_endpoint(), [self = shared_from_this()](beast::error_code e) {
                if (e) {
                    ++refused;
                    self->fail();
                    return;
                }
                self->connected = true;
                self->sock.set_option(tcp::no_delay(true));
                self->send();
            });
            return;
        }
        send();
    }

    void send() {
        auto& due = queue.front();
        req = {};
        req.version(11);
        req.set(http::field::host, "127.0.0.1");
        if (due.route == kStatus) {
            req.method(http::verb::get);
            req.target("/api/student/status?studentRkId=" + std::to_string(student));
        } else {
            req.method(http::verb::post);
            req.target("/api/student/sync-log");
            req.set(http::field::content_type, "application/json");
            req.body() = "{\"studentRkId\":" + std::to_string(student) + ",\"sessionDate\":\"" +
                         date +
                         "\",\"addOnlineSeconds\":10,\"addOfflineSeconds\":0,"
                         "\"wifiSsid\":\"Lab-1\",\"avatar\":\"\"}";
        }
        req.prepare_payload();
        http::async_write(sock, req,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->fail(true);
                              self->res = std::make_unique<http::response<http::string_body>>();
                              http::async_read(self->sock, self->buf, *self->res,
                                               [self](beast::error_code ec, std::size_t) {
                                                   if (ec) return self->fail(true);
                                                   self->done();
                                               });
                          });
    }

    void done() {
        auto due = queue.front();
        queue.pop_front();
        auto now = Clock::now();
        if (in_window(due.at)) route_latency[due.route].add(now - due.at);
        if (res->result_int() / 100 != 2)
            refused_answer(kRouteNames[due.route], res->result_int(), res->body());
        if (!res->keep_alive()) close();
        busy = false;
        next();
    }

    // A broken request counts once, and the connection is opened anew for
    // the next one.
    void fail(bool socket_error = false) {
        if (socket_error && Clock::now() < stop_at) ++socket_errors;
        if (!queue.empty()) queue.pop_front();
        close();
        busy = false;
        next();
    }

    void close() {
        beast::error_code ec;
        sock.close(ec);
        connected = false;
        buf.clear();
    }

    // Requests still waiting when the run stops count with the wait they had
    // so far: a lower bound, but never left out.
    void account_unfinished(Clock::time_point now) {
        for (auto& d : queue)
            if (in_window(d.at)) route_latency[d.route].add(now - d.at);
        queue.clear();
    }
};

// --- sockets ------------------------------------------------------------------

struct Socket : std::enable_shared_from_this<Socket> {
    Socket(asio::io_context& io, std::size_t chunk_bytes) : sock(io), chunk(chunk_bytes) {
        // A streaming socket is heard through its frames; the others answer
        // the server's pings, as an agent does.
        frames.on_ping = [this](std::string_view payload) {
            if (writing) return;
            writing = true;
            auto pong = std::make_shared<std::string>(bench::pong_frame(payload));
            asio::async_write(sock, asio::buffer(*pong),
                              [this, pong](beast::error_code, std::size_t) { writing = false; });
        };
    }
    tcp::socket sock;
    std::vector<char> chunk;
    std::string answer;
    bench::FrameReader frames;
    bool open = false;
    bool writing = false;  // one write at a time on the socket

    // Connects and upgrades; `then(ok)` runs on the socket's thread.
    void start(std::string target, std::function<void(bool)> then) {
        if (!open_bound(sock)) return then(false);
        sock.async_connect(server_endpoint(), [self = shared_from_this(),
                                               target = std::move(target),
                                               then = std::move(then)](beast::error_code ec) {
            if (ec) {
                ++refused;
                return then(false);
            }
            self->sock.set_option(tcp::no_delay(true));
            auto req = std::make_shared<std::string>(bench::upgrade_request(target));
            asio::async_write(self->sock, asio::buffer(*req),
                              [self, req, then](beast::error_code ec, std::size_t) {
                                  if (ec) {
                                      ++socket_errors;
                                      return then(false);
                                  }
                                  asio::async_read_until(
                                      self->sock, asio::dynamic_buffer(self->answer), "\r\n\r\n",
                                      [self, then](beast::error_code ec, std::size_t n) {
                                          if (ec || self->answer.rfind("HTTP/1.1 101", 0) != 0) {
                                              ++socket_errors;
                                              return then(false);
                                          }
                                          self->open = true;
                                          std::string rest = self->answer.substr(n);
                                          self->answer.clear();
                                          self->answer.shrink_to_fit();
                                          self->frames.feed(rest.data(), rest.size());
                                          self->read_on();
                                          then(true);
                                      });
                              });
        });
    }

    void read_on() {
        sock.async_read_some(asio::buffer(chunk),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                 if (ec) {
                                     if (Clock::now() < stop_at) ++socket_errors;
                                     self->open = false;
                                     return;
                                 }
                                 self->frames.feed(self->chunk.data(), n);
                                 self->read_on();
                             });
    }
};

// --- exam hand-ins ------------------------------------------------------------

struct Submission : std::enable_shared_from_this<Submission> {
    Submission(asio::io_context& io, std::int64_t student, const std::string& zip)
        : sock(io), timer(io), student(student), zip(zip) {}
    tcp::socket sock;
    asio::steady_timer timer;
    std::int64_t student;
    const std::string& zip;
    Clock::time_point at;
    // When it went, was connected, had sent the last byte, had its answer.
    Clock::time_point went, connected, sent, answered;
    http::request<http::string_body> req;
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    bool finished = false;

    void at_time(Clock::time_point when) {
        at = when;
        timer.expires_at(when);
        timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->go();
        });
    }

    void go() {
        went = Clock::now();
        const std::string boundary = "SchoolDayBoundary7d1f";
        req.method(http::verb::post);
        req.target("/api/student/exam/submit");
        req.version(11);
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "multipart/form-data; boundary=" + boundary);
        req.keep_alive(false);
        req.body() = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"studentRkId\"\r\n\r\n" +
                     std::to_string(student) + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"submission\"; "
                     "filename=\"bai_lam.zip\"\r\nContent-Type: application/zip\r\n\r\n" +
                     zip + "\r\n--" + boundary + "--\r\n";
        req.prepare_payload();
        if (!open_bound(sock)) {
            finished = true;
            return;
        }
        sock.async_connect(server_endpoint(), [self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                ++refused;
                self->finished = true;
                return;
            }
            self->connected = Clock::now();
            http::async_write(self->sock, self->req, [self](beast::error_code ec, std::size_t) {
                if (ec) return self->fail();
                self->sent = Clock::now();
                http::async_read(
                    self->sock, self->buf, self->res, [self](beast::error_code ec, std::size_t) {
                        if (ec) return self->fail();
                        self->finished = true;
                        self->answered = Clock::now();
                        route_latency[kSubmit].add(self->answered - self->at);
                        if (self->res.result_int() != 200)
                            refused_answer("submit", self->res.result_int(), self->res.body());
                        beast::error_code ignored;
                        self->sock.close(ignored);
                    });
            });
        });
    }

    void fail() {
        ++socket_errors;
        finished = true;
        beast::error_code ignored;
        sock.close(ignored);
    }
};

// --- synchronous HTTP for the set-up and /metrics --------------------------

struct Answer {
    int status = 0;
    std::string body;
};

Answer fetch(http::verb verb, const std::string& target, const std::string& body = {}) {
    asio::io_context io;
    tcp::socket sock(io);
    if (!open_bound(sock)) throw std::runtime_error("out of descriptors");
    sock.connect(server_endpoint());
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return {static_cast<int>(res.result_int()), res.body()};
}

// The sum of a metric family's series on the /metrics page.
double metric(const std::string& page, const std::string& name) {
    double sum = 0;
    std::istringstream in(page);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) != 0) continue;
        char after = line.size() > name.size() ? line[name.size()] : '\0';
        if (after != ' ' && after != '{') continue;
        sum += std::atof(line.c_str() + line.rfind(' ') + 1);
    }
    return sum;
}

// --- the run --------------------------------------------------------------------

struct Streamer {
    std::shared_ptr<Socket> socket;
    std::string frame;  // the whole frame; the time stamp is written in place
    std::size_t stamp_at = 0;
    bool started = false;
    std::uint64_t sent = 0, skipped = 0;
};

std::int64_t stamp_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int run() {
    port = static_cast<int>(arg("port", 8080));
    const int server_pid = static_cast<int>(arg("pid", 0));
    const int db_pid = static_cast<int>(arg("db-pid", 0));
    const int students = static_cast<int>(arg("students", 1000));
    const int teachers = std::max(1, students / 100);
    const int streamers_n = std::min(students, teachers * kPerTeacher);
    const int cache = static_cast<int>(arg("cache", 0));
    const auto warmup = std::chrono::seconds(arg("warmup", 10));
    const auto seconds = std::chrono::seconds(arg("seconds", 60));
    std::string zip;
    {
        std::ifstream in(arg_text("zip"), std::ios::binary);
        zip.assign(std::istreambuf_iterator<char>(in), {});
        if (zip.empty()) throw std::runtime_error("the ZIP to hand in is empty or missing");
    }

    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const long needed = 2L * students + teachers + 2 * kRoomSize * kRooms + 256;
    if (static_cast<long>(lim.rlim_cur) < needed) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, needed);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    sources = 1 + needed / kPerSource;

    // Agents' sockets and polls on one thread, the streaming students on
    // another, the teachers reading on a third: a slow side of the client
    // does not pass for server latency on the others.
    asio::io_context agents_io(1), stream_io(1), teacher_io(1);
    auto agents_work = asio::make_work_guard(agents_io);
    auto stream_work = asio::make_work_guard(stream_io);
    auto teacher_work = asio::make_work_guard(teacher_io);
    // Named, so that a profile of a row tells the client's threads apart.
    auto run_named = [](asio::io_context& io, const char* name) {
        return std::thread([&io, name] {
            pthread_setname_np(pthread_self(), name);
            io.run();
        });
    };
    std::thread agents_thread = run_named(agents_io, "agents");
    std::thread stream_thread = run_named(stream_io, "streams");
    std::thread teacher_thread = run_named(teacher_io, "teachers");
    stop_at = Clock::time_point::max();
    window_open = window_close = Clock::time_point::max();

    // 1. Every student's agent socket; the first streamers_n students after
    // the exam rooms stream.
    auto t_setup = Clock::now();
    const int first_streamer = std::min(students - streamers_n, kRooms * kRoomSize);
    std::vector<std::shared_ptr<Socket>> sockets(students);
    std::vector<Streamer> streamers(streamers_n);
    // At function scope: the last completions still post `launch` after the
    // wait below has returned.
    std::mutex open_m;
    std::condition_variable open_cv;
    int open_left = students, open_ok = 0;
    std::atomic<int> open_next{0};
    std::function<void()> launch = [&] {
        int i = open_next++;
        if (i >= students) return;
        bool streams = i >= first_streamer && i < first_streamer + streamers_n;
        auto s = std::make_shared<Socket>(streams ? stream_io : agents_io, streams ? 4096 : 512);
        sockets[i] = s;
        if (streams) streamers[i - first_streamer].socket = s;
        s->start("/ws?role=student&studentId=" + std::to_string(kFirstStudent + i), [&](bool good) {
            {
                std::lock_guard lk(open_m);
                --open_left;
                open_ok += good;
            }
            open_cv.notify_one();
            asio::post(agents_io, launch);
        });
    };
    // A few hundred connections under way at a time, well inside the
    // server's listen backlog.
    for (int k = 0; k < 256; ++k) asio::post(agents_io, launch);
    {
        std::unique_lock lk(open_m);
        open_cv.wait(lk, [&] { return open_left == 0; });
        std::fprintf(stderr, "%d of %d agent sockets open in %.1f s\n", open_ok, students,
                     std::chrono::duration<double>(Clock::now() - t_setup).count());
    }

    // 2. Teachers sign in (really: the password is checked) and subscribe.
    std::vector<std::string> tokens(teachers);
    Latencies login_latency;
    {
        std::mutex m;
        std::atomic<int> next{0};
        std::vector<std::thread> signers;
        for (int w = 0; w < 4; ++w)
            signers.emplace_back([&] {
                for (int t; (t = next++) < teachers;) {
                    auto at = Clock::now();
                    try {
                        auto a = fetch(http::verb::post, "/api/auth/login",
                                       "{\"email\":\"teacher" + std::to_string(t + 1) +
                                           "@school.edu.vn\",\"password\":\"" + kPassword + "\"}");
                        std::lock_guard lk(m);
                        login_latency.add(Clock::now() - at);
                        if (a.status != 200) {
                            refused_answer("login", static_cast<unsigned>(a.status), a.body);
                            continue;
                        }
                        const std::string key = "\"token\":\"";
                        auto from = a.body.find(key);
                        if (from == std::string::npos) {
                            ++non_2xx;
                            continue;
                        }
                        from += key.size();
                        tokens[t] = a.body.substr(from, a.body.find('"', from) - from);
                    } catch (const std::exception&) {
                        ++socket_errors;
                    }
                }
            });
        for (auto& s : signers) s.join();
        login_latency.sort();
    }

    // Streamers are watched once the start command reached them.
    std::atomic<int> started{0};
    std::string image(kFrameBytes, 'A');
    for (int k = 0; k < streamers_n; ++k) {
        auto& s = streamers[k];
        std::string json = R"({"event":"screenshot_stream_frame","data":{"imageBuffer":"T)";
        std::size_t stamp_in_json = json.size();
        json += std::string(20, '0') + ":" + image + "\"}}";
        s.frame = bench::client_frame(json);
        s.stamp_at = s.frame.size() - json.size() + stamp_in_json;
        if (!s.socket || !s.socket->open) continue;
        asio::post(stream_io, [&s, &started] {
            s.socket->frames.on_message = [&s, &started](std::string_view) {
                if (!s.started) ++started;
                s.started = true;
            };
        });
    }
    std::vector<Latencies> relay(teachers);  // written on the teachers' thread
    std::vector<std::uint64_t> delivered(teachers, 0);
    std::vector<std::shared_ptr<Socket>> teacher_sockets(teachers);
    {
        std::mutex m;
        std::condition_variable cv;
        int left = teachers;
        for (int t = 0; t < teachers; ++t) {
            auto s = std::make_shared<Socket>(teacher_io, 1 << 20);
            teacher_sockets[t] = s;
            s->frames.on_message = [&relay, &delivered, t](std::string_view start) {
                auto at = start.find("\"imageBuffer\":\"T");
                if (at == std::string_view::npos) return;
                std::int64_t sent = 0;
                std::from_chars(start.data() + at + 16, start.data() + start.size(), sent);
                Clock::time_point when{std::chrono::nanoseconds(sent)};
                if (!in_window(when)) return;
                relay[t].add(Clock::now() - when);
                ++delivered[t];
            };
            asio::post(teacher_io, [&, s, t] {
                s->start("/ws?role=teacher&token=" + tokens[t], [&, s, t](bool good) {
                    if (good) {
                        for (int k = 0; k < kPerTeacher; ++k) {
                            int i = first_streamer + t * kPerTeacher + k;
                            if (i >= first_streamer + streamers_n) break;
                            auto sub = std::make_shared<std::string>(bench::client_frame(
                                R"({"event":"teacher:subscribe","data":{"studentId":)" +
                                std::to_string(kFirstStudent + i) + "}}"));
                            asio::async_write(s->sock, asio::buffer(*sub),
                                              [sub](beast::error_code, std::size_t) {});
                        }
                    }
                    {
                        std::lock_guard lk(m);
                        --left;
                    }
                    cv.notify_one();
                });
            });
        }
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return left == 0; });
    }
    for (int i = 0; i < 300 && started < streamers_n; ++i) std::this_thread::sleep_for(100ms);
    std::fprintf(stderr, "%zu teachers signed in (login p50 %.0f ms), %d of %d streams started\n",
                 std::count_if(tokens.begin(), tokens.end(), [](auto& t) { return !t.empty(); }),
                 login_latency.pct(0.5), started.load(), streamers_n);

    // 3. The paced load.
    const auto t0 = Clock::now() + 200ms;
    window_open = t0 + warmup;
    window_close = window_open + seconds;
    stop_at = window_close + 3s;
    const std::string date = today();
    std::vector<std::shared_ptr<Poller>> pollers(students);
    asio::post(agents_io, [&] {
        for (int i = 0; i < students; ++i) {
            pollers[i] = std::make_shared<Poller>(agents_io, kFirstStudent + i, date);
            pollers[i]->schedule(t0 + kPollPeriod * i / students, 0);
        }
    });
    const auto frame_period = std::chrono::nanoseconds(1'000'000'000 / kFps);
    std::vector<std::shared_ptr<asio::steady_timer>> frame_timers;
    asio::post(stream_io, [&] {
        for (int k = 0; k < streamers_n; ++k) {
            auto timer = std::make_shared<asio::steady_timer>(stream_io);
            frame_timers.push_back(timer);
            auto tick = std::make_shared<std::function<void(Clock::time_point)>>();
            *tick = [&, k, timer, tick, frame_period](Clock::time_point at) {
                if (at >= window_close) return;
                auto& s = streamers[k];
                if (!s.socket || !s.socket->open) return;
                bool counted = in_window(at);
                if (s.socket->writing) {
                    s.skipped += counted;
                } else {
                    auto stamp = std::to_string(stamp_of(at));
                    stamp.insert(0, 20 - stamp.size(), '0');
                    std::copy(stamp.begin(), stamp.end(), s.frame.begin() + s.stamp_at);
                    s.socket->writing = true;
                    s.sent += counted;
                    asio::async_write(s.socket->sock, asio::buffer(s.frame),
                                      [&s](beast::error_code ec, std::size_t) {
                                          s.socket->writing = false;
                                          if (ec && Clock::now() < stop_at) ++socket_errors;
                                      });
                }
                timer->expires_at(at + frame_period);
                timer->async_wait([tick, at, frame_period](beast::error_code ec) {
                    if (!ec) (*tick)(at + frame_period);
                });
            };
            auto first = t0 + frame_period * k / std::max(1, streamers_n);
            timer->expires_at(first);
            timer->async_wait([tick, first](beast::error_code ec) {
                if (!ec) (*tick)(first);
            });
        }
    });
    // Hand-ins at random moments of the window's first minute.
    std::vector<std::shared_ptr<Submission>> submissions;
    {
        std::mt19937_64 rng(std::random_device{}());
        auto span = std::min<Clock::duration>(seconds, 60s);
        std::uniform_int_distribution<std::int64_t> pick(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(span).count() - 1);
        for (int k = 0; k < std::min(students, kRooms * kRoomSize); ++k) {
            auto s = std::make_shared<Submission>(agents_io, kFirstStudent + k, zip);
            submissions.push_back(s);
            auto when = window_open + std::chrono::milliseconds(pick(rng));
            asio::post(agents_io, [s, when] { s->at_time(when); });
        }
    }

    // Monitoring: /metrics every 15 s, and at the window's edges for the
    // server's own count of frames dropped.
    double server_dropped_from = 0, server_dropped_to = 0;
    long metrics_failures = 0;
    auto scrape = [&]() -> std::string {
        try {
            auto a = fetch(http::verb::get, "/metrics");
            if (a.status == 200) return a.body;
        } catch (const std::exception&) {
        }
        ++metrics_failures;
        return {};
    };
    std::this_thread::sleep_until(window_open);
    double cpu0 = cpu_seconds(server_pid), db0 = cpu_seconds(db_pid);
    auto at0 = Clock::now();
    server_dropped_from = metric(scrape(), "tavrin_hub_frames_dropped_total");
    long rss_peak = bench::rss_kib(server_pid), db_rss_peak = bench::rss_kib(db_pid);
    auto next_scrape = Clock::now() + 15s;
    while (Clock::now() < window_close) {
        std::this_thread::sleep_until(std::min(window_close, Clock::now() + 500ms));
        rss_peak = std::max(rss_peak, bench::rss_kib(server_pid));
        db_rss_peak = std::max(db_rss_peak, bench::rss_kib(db_pid));
        if (Clock::now() >= next_scrape && Clock::now() < window_close) {
            scrape();
            next_scrape += 15s;
        }
    }
    double cpu1 = cpu_seconds(server_pid), db1 = cpu_seconds(db_pid);
    double elapsed = std::chrono::duration<double>(Clock::now() - at0).count();
    // Frames and answers stamped inside the window still on their way.
    std::this_thread::sleep_until(stop_at);
    server_dropped_to = metric(scrape(), "tavrin_hub_frames_dropped_total");

    // 4. Collect on each thread, then stop.
    auto on = [](asio::io_context& io, std::function<void()> f) {
        std::promise<void> p;
        asio::post(io, [&] {
            f();
            p.set_value();
        });
        p.get_future().wait();
    };
    std::uint64_t sent = 0, skipped = 0;
    on(stream_io, [&] {
        for (auto& s : streamers) sent += s.sent, skipped += s.skipped;
    });
    Latencies relay_all;
    std::uint64_t got = 0;
    on(teacher_io, [&] {
        for (int t = 0; t < teachers; ++t) {
            got += delivered[t];
            relay_all.ms.insert(relay_all.ms.end(), relay[t].ms.begin(), relay[t].ms.end());
        }
    });
    int unfinished_submissions = 0;
    // Where the slowest hand-in's time went: its timer firing late (the
    // client), the connect, sending the body, waiting for the answer.
    std::string slowest_submit = "-";
    on(agents_io, [&] {
        auto now = Clock::now();
        for (auto& p : pollers) p->account_unfinished(now);
        const Submission* slowest = nullptr;
        for (auto& s : submissions) {
            if (!s->finished) {
                ++unfinished_submissions;
                route_latency[kSubmit].add(now - s->at);
            } else if (s->answered != Clock::time_point{} &&
                       (!slowest || s->answered - s->at > slowest->answered - slowest->at)) {
                slowest = s.get();
            }
        }
        if (slowest) {
            auto ms = [](Clock::duration d) {
                return std::chrono::duration<double, std::milli>(d).count();
            };
            char b[128];
            std::snprintf(b, sizeof b, "late%.1f/connect%.1f/send%.1f/answer%.1fms",
                          ms(slowest->went - slowest->at), ms(slowest->connected - slowest->went),
                          ms(slowest->sent - slowest->connected),
                          ms(slowest->answered - slowest->sent));
            slowest_submit = b;
        }
        agents_lag.sort();
    });
    relay_all.sort();
    double http_p99 = 0;
    std::string routes;
    for (int r = 0; r < kRoutes; ++r) {
        route_latency[r].sort();
        http_p99 = std::max(http_p99, route_latency[r].pct(0.99));
        routes += std::string(" ") + kRouteNames[r] + "=" + route_latency[r].summary();
    }
    // Every frame sent in the window was due at one teacher; one not there
    // was dropped (by the server or on the way), and one the client could
    // not send because its socket was still busy was held back by the
    // server's reading.
    long long lost = static_cast<long long>(sent) - static_cast<long long>(got);
    long long dropped = std::max(0LL, lost) + static_cast<long long>(skipped);
    long errors = non_2xx + socket_errors + refused + unfinished_submissions + metrics_failures;

    std::printf(
        "row N=%d cache=%d cpu=%.0f%% db_cpu=%.0f%% rss=%.0fMiB http_p99=%.1fms relay_p99=%.1fms "
        "dropped=%lld errors=%ld\n",
        students, cache, 100 * (cpu1 - cpu0) / elapsed, 100 * (db1 - db0) / elapsed,
        rss_peak / 1024.0, http_p99, relay_all.pct(0.99), dropped, errors);
    std::printf(
        "detail N=%d cache=%d%s relay=%s frames_sent=%llu delivered=%llu client_skipped=%llu "
        "server_dropped=%.0f non_2xx=%ld socket_errors=%ld refused=%ld unfinished_submissions=%d "
        "metrics_failures=%ld db_rss=%.0fMiB login=%s agents_lag=%s slowest_submit=%s\n",
        students, cache, routes.c_str(), relay_all.summary().c_str(), (unsigned long long)sent,
        (unsigned long long)got, (unsigned long long)skipped,
        server_dropped_to - server_dropped_from, non_2xx.load(), socket_errors.load(),
        refused.load(), unfinished_submissions, metrics_failures, db_rss_peak / 1024.0,
        login_latency.summary().c_str(), agents_lag.summary().c_str(), slowest_submit.c_str());
    std::fflush(stdout);
    std::_Exit(0);  // skip closing tens of thousands of sockets one by one
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) args[std::string(argv[i]).substr(2)] = argv[i + 1];
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_school_day: %s\n", e.what());
        return 1;
    }
}
