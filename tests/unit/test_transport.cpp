// The transport in process: what it does with requests that are large,
// slow, malformed or hostile, and how handlers hand work to it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "http/app.hpp"
#include "http/json_body.hpp"
#include "http/server.hpp"
#include "http/target.hpp"
#include "support/http_client.hpp"
#include "support/proxy_v2.hpp"
#include "support/raw_socket.hpp"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

// A server on an ephemeral port, running on a thread of its own.
class LiveServer {
  public:
    // The options are taken by value, so forcing port 0 leaves the caller's copy alone. listen()
    // runs here, before the thread starts, so port() already has the bound port when the
    // constructor returns.
    explicit LiveServer(const http::App& app, http::ServerOptions opts = {}) {
        opts.port = "0";
        server_ = std::make_unique<http::Server>(app, opts);
        EXPECT_TRUE(server_->listen().ok());
        runner_ = std::thread([this] { server_->run(); });
    }
    // run() has to return before the members go: the thread uses server_ through this, and
    // destroying a thread that is still joinable terminates the process.
    ~LiveServer() {
        server_->stop();
        runner_.join();
    }
    int port() const { return server_->bound_port(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
    test::Client client() const { return test::Client(base()); }

  private:
    std::unique_ptr<http::Server> server_;
    std::thread runner_;
};

TEST(JsonBodyBound, HostileShapesAreRefusedAndLongStringsAccepted) {
    // 16 bytes of value for every 2 bytes of text: far past the bound.
    std::string zeros = R"({"a":[)";
    // Four million passes and the closing 0 give 4,000,001 elements in about 8 MB of text, which
    // at 16 bytes each would take some 64 MB.
    for (int i = 0; i < 4'000'000; ++i) zeros += "0,";
    zeros += "0]}";
    EXPECT_FALSE(http::JsonBody::parse_text(zeros));

    // A body at the size limit that is one long string stays accepted,
    // escapes included.
    std::string big = R"({"email":")";
    // One piece is 16 bytes of JSON text. The last is added below the limit less 64, so the text
    // ends below the limit less 48 and the two closing bytes still fit.
    big.reserve(104857600);
    while (big.size() < 104857600 - 64) big += "abc\\n\\u00e9\\\"xyz";
    big += "\"}";
    auto parsed = http::JsonBody::parse_text(big);
    ASSERT_TRUE(parsed);
    std::string email;
    EXPECT_TRUE(parsed->get("email", email));
    // Ten bytes, not ten characters: abc is 3, the newline 1, é 2 in UTF-8, the quote 1 and xyz 3.
    EXPECT_EQ(email.substr(0, 10), "abc\né\"xyz");
}

TEST(Target, SegmentsAreDecodedAfterSplitting) {
    // The rows fix what differs between the two results: empty segments vanish from segments but
    // stay in path, and a decoded ".." is kept as it is, not resolved. The row with a NUL gives
    // explicit lengths, because a string built from a bare literal would end at that byte.
    struct Case {
        const char* target;
        std::vector<std::string> segments;
        std::string path;
    } cases[] = {
        {"/api/files/a%2Fb", {"api", "files", "a/b"}, "/api/files/a/b"},
        {"/api//x/?q=1", {"api", "x"}, "/api//x/"},
        {"/%2e%2e/etc", {"..", "etc"}, "/../etc"},
        {"/a%00b", {std::string("a\0b", 3)}, std::string("/a\0b", 4)},
        {"/caf%C3%A9", {"café"}, "/café"},
    };
    for (auto& c : cases) {
        http::Request r;
        r.target = c.target;
        http::fill_target(r);
        EXPECT_EQ(r.segments, c.segments) << c.target;
        EXPECT_EQ(r.path, c.path) << c.target;
    }
    http::Request q;
    // Splitting comes before decoding here too: %26 becomes part of b's value instead of starting
    // a new parameter. The plus reads as a space, the empty piece between the two ampersands does
    // no harm, and c counts as present without an equals sign.
    q.target = "/x?a=1+2&b=%26&&c";
    http::fill_target(q);
    EXPECT_EQ(q.query_value("a"), "1 2");
    EXPECT_EQ(q.query_value("b"), "&");
    EXPECT_TRUE(q.has_query("c"));
}

TEST(Transport, EncodedSlashStaysInsideItsSegment) {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's directory.
    auto root = fs::temp_directory_path() / ("tavrin-static-" + std::to_string(::getpid()));
    fs::create_directories(root / "a");
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the server is asked for it.
    std::ofstream(root / "a" / "b.txt") << "secret";
    http::App app;
    app.router().get("/files/:name", [](http::Request& r) {
        return http::plain(200, std::string(r.param("name")));
    });
    app.router().static_files("/", root);
    LiveServer s(app);
    auto named = s.client().get("/files/a%2Fb");
    EXPECT_EQ(named.status, 200);
    EXPECT_EQ(named.body, "a/b");
    // This shows the file can be reached, so the 404 below is due to the encoded slash and not to
    // a missing file.
    EXPECT_EQ(s.client().get("/a/b.txt").body, "secret");
    EXPECT_EQ(s.client().get("/a%2Fb.txt").status, 404);
    fs::remove_all(root);
}

TEST(Transport, InlineRoutesAnswerWhileEveryWorkerIsBusy) {
    http::App app;
    std::promise<void> release;
    // Shared, because two handler calls wait on the same release and a plain future allows a
    // single get.
    auto released = release.get_future().share();
    app.router().get("/slow", [released](http::Request&) {
        // The wait is bounded so that a test that breaks off early cannot block the workers for
        // good.
        released.wait_for(20s);
        return http::plain(200, "slow");
    });
    app.router().get(
        "/health", [](http::Request&) { return http::ok(); }, http::kInline);
    // A middleware that asks for a worker only when it has to.
    std::atomic<int> on_worker{0};
    // The middleware can run twice for one request. On the I/O thread it either lets the request
    // pass or asks for a worker; on the worker it does the counted part and then lets the request
    // through to the route.
    app.router().use(
        "/guarded",
        [&](http::Request& r) -> std::optional<http::Response> {
            if (r.header("X-Cached") == "1") return std::nullopt;
            if (r.on_io_thread) return http::needs_worker();
            ++on_worker;
            return std::nullopt;
        },
        http::kInline);
    app.router().get(
        "/guarded/x", [](http::Request&) { return http::plain(200, "x"); }, http::kInline);

    http::ServerOptions o;
    o.workers = 2;
    LiveServer s(app, o);
    auto a = std::async(std::launch::async, [&] { return s.client().get("/slow"); });
    auto b = std::async(std::launch::async, [&] { return s.client().get("/slow"); });
    // Nothing signals that both slow handlers have started; this pause gives them time to occupy
    // the two workers.
    std::this_thread::sleep_for(200ms);

    test::HttpRequest h;
    h.url = s.base() + "/health";
    // Well under the 20 seconds a slow handler may wait, so a request stuck behind the workers
    // fails here instead of passing late.
    h.timeout_ms = 5000;
    EXPECT_EQ(test::send(h).status, 200);
    h.url = s.base() + "/nowhere";
    EXPECT_EQ(test::send(h).status, 404);
    h.url = s.base() + "/guarded/x";
    h.headers = {{"X-Cached", "1"}};
    EXPECT_EQ(test::send(h).body, "x");
    EXPECT_EQ(on_worker, 0);

    // This has to come before the two get() calls, which otherwise sit out the handlers' full 20
    // seconds.
    release.set_value();
    EXPECT_EQ(a.get().body, "slow");
    EXPECT_EQ(b.get().body, "slow");
    // Without the shortcut the middleware runs again on a worker.
    EXPECT_EQ(s.client().get("/guarded/x").body, "x");
    EXPECT_EQ(on_worker, 1);
}

TEST(Transport, RouteFromMemoryRunsAgainOnAWorkerOnlyWhenItMustBlock) {
    http::App app;
    std::atomic<int> on_io{0}, on_worker{0};
    // One handler serves both passes, so whatever stands before needs_worker() is executed a
    // second time on the worker. Only on_io_thread tells the passes apart.
    app.router().get(
        "/status",
        [&](http::Request& r) {
            if (r.on_io_thread) {
                ++on_io;
                if (r.header("X-Kept") == "1") return http::plain(200, "memory");
                return http::needs_worker();
            }
            ++on_worker;
            return http::plain(200, "worker");
        },
        http::kAgentLaneFromMemory);
    LiveServer s(app);
    test::HttpRequest h;
    h.url = s.base() + "/status";
    h.headers = {{"X-Kept", "1"}};
    EXPECT_EQ(test::send(h).body, "memory");
    EXPECT_EQ(on_worker, 0);
    EXPECT_EQ(s.client().get("/status").body, "worker");
    // Two requests were made and both began on the I/O thread; the one without X-Kept went on to a
    // worker, hence 2 here and 1 below.
    EXPECT_EQ(on_io, 2);
    EXPECT_EQ(on_worker, 1);
}

TEST(Transport, DeferredAnswersHoldNoWorker) {
    http::App app;
    std::promise<http::Completion> parked;
    app.router().get("/later", [&](http::Request&) {
        // The completion leaves the handler through the promise. A promise can be set once, so
        // this route can take a single request in this test.
        return http::later([&](http::Completion done) { parked.set_value(std::move(done)); });
    });
    app.router().get("/db", [](http::Request&) { return http::plain(200, "db"); });
    http::ServerOptions o;
    o.workers = 1;
    LiveServer s(app, o);

    auto late = std::async(std::launch::async, [&] { return s.client().get("/later"); });
    // Blocks until the handler has handed over its completion, so the request below is sent while
    // the first is known to be waiting.
    auto done = parked.get_future().get();
    // The only worker is free again while the first request waits.
    EXPECT_EQ(s.client().get("/db").body, "db");
    // The answer comes from a thread the server knows nothing of. It holds its own copy of the
    // completion and no reference to the test's locals, which makes detaching it possible.
    std::thread([done] { done(http::plain(202, "finally")); }).detach();
    auto r = late.get();
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, "finally");
    // Nothing in this test sets the header, so a deferred answer must pick it up in the http code
    // as well.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
}

// Outbound work may give up without answering, or answer after the server
// is gone (a portal call ending during shutdown): the first closes the
// connection, the second finds nothing to answer.
TEST(Transport, CompletionsDroppedOrLateAfterShutdownAreHarmless) {
    http::App app;
    // Guards kept, which a server thread fills while the test thread polls it.
    std::mutex mu;
    std::vector<http::Completion> kept;
    // The completion is a by-value parameter that is never called, so it is destroyed as soon as
    // the callback returns.
    app.router().get("/dropped",
                     [](http::Request&) { return http::later([](http::Completion) {}); });
    app.router().get("/kept", [&](http::Request&) {
        return http::later([&](http::Completion done) {
            std::lock_guard lk(mu);
            kept.push_back(std::move(done));
        });
    });
    std::thread late_answer;
    std::future<test::HttpResponse> waiting;
    {
        LiveServer s(app);
        auto dropped = s.client().get("/dropped");
        // Status 0 with an error text is how the test client reports that no HTTP answer arrived.
        EXPECT_EQ(dropped.status, 0);
        EXPECT_FALSE(dropped.error.empty());

        // The client is built now and moved into the task, because the task goes on after s has
        // been destroyed.
        waiting =
            std::async(std::launch::async, [client = s.client()] { return client.get("/kept"); });
        // Polls for up to 5 seconds (500 times 10 ms) until the handler has parked its completion;
        // the lock is released before each sleep so that the handler can get in.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lk(mu);
                if (!kept.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lk(mu);
        ASSERT_EQ(kept.size(), 1u);
        // The completion is moved into the thread and kept is cleared below, so the thread is its
        // last holder here. The 300 ms delay lets the end of the block stop the server first, and
        // resetting done afterwards also runs its clean-up with the server gone.
        late_answer = std::thread([done = std::move(kept.front())]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            done(http::plain(200, "too late"));
            done = nullptr;
        });
        kept.clear();
    }  // the server stops while the answer is still outstanding
    // The server's shutdown cut the connection, so the waiting client got no answer, and the text
    // sent later went nowhere.
    EXPECT_EQ(waiting.get().status, 0);
    late_answer.join();
}

TEST(Transport, SpooledBodiesLandOnDiskAndGoAfterTheAnswer) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / ("tavrin-spool-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    http::App app;
    fs::path seen;
    std::atomic<bool> hook_ran{false};
    app.router().post(
        "/upload",
        [&](http::Request& r) {
            // With kSpoolBody the handler finds the content in body_file and its length in
            // body_size, while body stays empty.
            EXPECT_TRUE(r.body.empty());
            seen = r.body_file.value_or(fs::path());
            std::ifstream in(seen, std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), {});
            // Size and hash stand in for the content, so a lost or altered byte shows without
            // sending megabytes back.
            auto res = http::plain(200, std::to_string(r.body_size) + ":" +
                                            std::to_string(std::hash<std::string>{}(content)));
            res.after_send = [&] { hook_ran = true; };
            return res;
        },
        http::kSpoolBody);
    http::ServerOptions o;
    o.spool_dir = dir.string();
    LiveServer s(app, o);
    // Not a multiple of the chunk the server reads and writes at a time.
    std::string body((3 << 20) + 12345, '\0');
    // The values drift against the index: byte 42 is 42 but byte 43 is already 44 (5633 >> 7). The
    // pattern repeats after 32768 bytes rather than 256, so shorter pieces that get swapped change
    // the hash.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 7);
    auto expected = [](const std::string& b) {
        return std::to_string(b.size()) + ":" + std::to_string(std::hash<std::string>{}(b));
    };
    auto r = s.client().request("POST", "/upload", body, {{"Content-Type", "application/zip"}});
    EXPECT_EQ(r.body, expected(body));
    EXPECT_EQ(seen.parent_path(), dir);
    // The client can have its answer before the file is removed and the hook has run, so both are
    // awaited, for 5 seconds at most.
    for (int i = 0; i < 500 && (fs::exists(seen) || !hook_ran); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(seen));
    EXPECT_TRUE(hook_ran);

    // A chunked body in uneven pieces, then a second request on the same
    // connection: nothing of either is lost or carried over.
    test::RawConnection c(s.port());
    ASSERT_TRUE(c.connected());
    std::string wire = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Piece sizes run 1, 8, 57, 400 and so on, up to 300007. The + 1 matters: a chunk of size zero
    // would end the body early. The step adds the piece just sent to at before working out the
    // next size.
    for (std::size_t at = 0, n = 1; at < body.size(); at += n, n = n * 7 % 300007 + 1) {
        n = std::min(n, body.size() - at);
        wire += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
    }
    // The zero chunk ends the first body, and the second request follows in the same send, so the
    // server may read its first bytes together with the end of the upload.
    wire += "0\r\n\r\nPOST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    ASSERT_TRUE(c.send(wire));
    auto first = c.read_answer();
    // The blank line in the search text ties the match to the start of the body, not to something
    // in the head.
    EXPECT_NE(first.find("\r\n\r\n" + expected(body)), std::string::npos) << first.substr(0, 200);
    auto second = c.read_answer();
    EXPECT_NE(second.find("\r\n\r\n" + expected("hello")), std::string::npos)
        << second.substr(0, 200);
    // Their files go on the disk pool once the answers are out.
    for (int i = 0; i < 500 && !fs::is_empty(dir); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::is_empty(dir));
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the test.
    fs::remove_all(dir, ec);
}

TEST(Transport, RefusedBodyIsDrainedSoTheClientSeesTheAnswer) {
    http::App app;
    app.router().post("/up", [](http::Request&) { return http::ok(); });
    LiveServer s(app);
    // A browser upload of 150 MiB without "Expect: 100-continue".
    const std::size_t size = 150u << 20;
    test::RawConnection c(s.port());
    ASSERT_TRUE(c.connected());
    // The client writes everything before it reads anything. If the server closed with bytes still
    // unread, TCP could reset the connection and the client could lose an answer already sent.
    std::thread writer([&] {
        std::string head =
            "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: application/zip\r\n"
            "Content-Length: " +
            std::to_string(size) + "\r\n\r\n";
        c.send(head);
        std::string chunk(1 << 20, 'x');
        for (std::size_t sent = 0; sent < size; sent += chunk.size())
            if (!c.send(chunk)) break;
    });
    writer.join();
    auto answer = c.read_answer();
    // rfind with position 0 tries the start of the text alone, so this is a prefix test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 100);
}

TEST(Transport, IncompleteHeadIsClosedButIdleConnectionsStay) {
    http::App app;
    app.router().get(
        "/x", [](http::Request&) { return http::plain(200, "x"); }, http::kInline);
    http::ServerOptions o;
    o.header_timeout = 300ms;
    LiveServer s(app, o);

    // Opened before the slow one, so it has been silent for at least as long when that one is
    // closed.
    test::RawConnection idle(s.port());
    test::RawConnection slow(s.port());
    // The head breaks off inside a field name and is never finished, so the head time-out is what
    // ends this connection.
    ASSERT_TRUE(slow.send("GET /x HTTP/1.1\r\nHo"));
    EXPECT_TRUE(slow.closed_within(3s));
    // The idle one outlived the head time-out and still serves.
    EXPECT_FALSE(idle.closed_within(500ms));
    ASSERT_TRUE(idle.send("GET /x HTTP/1.1\r\nHost: y\r\n\r\n"));
    EXPECT_EQ(idle.read_answer().rfind("HTTP/1.1 200", 0), 0u);
}

TEST(Transport, HeadsBeastCannotCarryBecomePlain500) {
    http::App app;
    app.router().get(
        "/huge",
        [](http::Request&) {
            auto r = http::plain(200, "x");
            r.set_header("X-Huge", std::string(70000, 'a'));
            return r;
        },
        http::kInline);
    app.router().get("/split", [](http::Request&) {
        auto r = http::plain(200, "x");
        // Written out as it is, the line break in the value would end this header and turn the
        // rest into an X-Evil header of its own.
        r.set_header("Content-Disposition", "attachment; filename=\"a\r\nX-Evil: 1\"");
        return r;
    });
    LiveServer s(app);
    // /huge is answered inline and /split is registered without kInline, so the fallback is
    // checked for both kinds of route.
    for (const char* path : {"/huge", "/split"}) {
        auto r = s.client().get(path);
        EXPECT_EQ(r.status, 500) << path;
        EXPECT_EQ(r.header("X-Evil"), "");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    // An ordinary request still gets its normal answer after the two failures.
    EXPECT_EQ(s.client().get("/nothing").status, 404);
}

// A load balancer's connections: the client its PROXY header names is the
// request's, for every request on the connection.
class ProxiedTransport : public ::testing::Test {
  protected:
    // The route echoes the address and port the server has settled on for the client, which lets
    // the tests below compare them as text.
    ProxiedTransport() {
        app_.router().get(
            "/who",
            [](http::Request& req) {
                return http::plain(200, req.remote_address + " " + std::to_string(req.remote_port));
            },
            http::kInline);
    }
    // Returned through a pointer because LiveServer can be neither copied nor moved. The App
    // belongs to the fixture, so it outlives the server a test holds as a local.
    std::unique_ptr<LiveServer> serve(std::string_view trusted) {
        http::ServerOptions o;
        o.header_timeout = 300ms;
        auto list = TrustedProxies::parse(trusted);
        EXPECT_TRUE(list.ok());
        o.trusted_proxies = *list;
        return std::make_unique<LiveServer>(app_, o);
    }
    // The body of the answer to GET /who, "" when none came.
    static std::string who(test::RawConnection& c) {
        if (!c.send("GET /who HTTP/1.1\r\nHost: t\r\n\r\n")) return "";
        auto answer = c.read_answer();
        auto body = answer.find("\r\n\r\n");
        // The 4 skips the blank line that ends the head.
        return body == std::string::npos ? "" : answer.substr(body + 4);
    }
    static const std::string& header() {
        static const std::string h = test::proxy_v2_tcp4("203.0.113.7", 51234);
        return h;
    }
    http::App app_;
};

TEST_F(ProxiedTransport, TheHeadersClientHoldsForEveryRequestOfTheConnection) {
    auto s = serve("127.0.0.1");
    test::RawConnection c(s->port());
    ASSERT_TRUE(c.send(header()));
    // The header went out once, ahead of these requests, so the later answers show that the
    // address stays with the connection.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(who(c), "203.0.113.7 51234") << "request " << i;
    // Only the connection's first bytes can be the balancer's: a client
    // that sends a header of its own behind it is refused, not renamed.
    test::RawConnection spoof(s->port());
    // The second header is read where an HTTP request should start, which makes it a bad request.
    // The check on the answer's text also makes sure the claimed address is not repeated to the
    // client.
    ASSERT_TRUE(spoof.send(header() + test::proxy_v2_tcp4("192.0.2.99", 1) +
                           "GET /who HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto refused = spoof.read_answer();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << refused;
    EXPECT_EQ(refused.find("192.0.2.99"), std::string::npos) << refused;

    // The header and the first request in one packet, as balancers send them.
    test::RawConnection v6(s->port());
    ASSERT_TRUE(
        v6.send(test::proxy_v2_tcp6("2001:db8::7", 443) + "GET /who HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(v6.read_answer().find("\r\n\r\n2001:db8::7 443"), std::string::npos);

    // Split anywhere, even a byte at a time, the header reads the same.
    test::RawConnection slow(s->port());
    for (char b : header()) {
        // The explicit length of 1 matters because the binary header can contain zero bytes, which
        // a C string would drop.
        ASSERT_TRUE(slow.send(std::string_view(&b, 1)));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(who(slow), "203.0.113.7 51234");
}

TEST_F(ProxiedTransport, TrustedPeerWithoutAClientKeepsItsOwnAddress) {
    // Loopback falls in the second range, so this also covers a list with several entries and a
    // space after the comma.
    auto s = serve("10.0.0.0/8, 127.0.0.0/8");
    // A health check straight from the balancer's host, and the balancer's
    // own check in the protocol (LOCAL).
    test::RawConnection plain(s->port());
    // The space ends the address in the answer, so a longer one cannot match. The port is picked
    // by the system and is left unchecked.
    EXPECT_TRUE(who(plain).starts_with("127.0.0.1 "));
    test::RawConnection local(s->port());
    ASSERT_TRUE(local.send(test::proxy_v2_local()));
    EXPECT_TRUE(who(local).starts_with("127.0.0.1 "));
}

TEST_F(ProxiedTransport, MalformedOrUnfinishedHeadersCloseTheConnection) {
    auto s = serve("127.0.0.1");
    test::RawConnection malformed(s->port());
    // The five bytes of "short" cannot hold even two IPv4 addresses and two ports, which take 12.
    ASSERT_TRUE(
        malformed.send(test::proxy_v2(1, 0x11, "short") + "GET /who HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_TRUE(malformed.closed_within(2s));
    // A trusted peer's broken header gets no HTTP answer at all, whereas an untrusted peer's
    // header is answered with 400.
    EXPECT_EQ(malformed.read_answer(100ms), "");

    // Half a header is given the head's time-out, not the keep-alive's.
    test::RawConnection unfinished(s->port());
    // A version 2 header for IPv4 takes at least 28 bytes, 16 fixed and 12 of addresses, so 20
    // bytes stop inside the addresses.
    ASSERT_TRUE(unfinished.send(header().substr(0, 20)));
    EXPECT_TRUE(unfinished.closed_within(3s));
}

TEST_F(ProxiedTransport, HeaderFromAnUntrustedPeerIsRefused) {
    // Two ways of not being trusted: no list at all, and a list that does not cover the loopback
    // address the test connects from.
    for (std::string_view trusted : {"", "10.0.0.0/8"}) {
        SCOPED_TRACE(trusted);
        auto s = serve(trusted);
        test::RawConnection c(s->port());
        ASSERT_TRUE(c.send(header() + "GET /who HTTP/1.1\r\nHost: t\r\n\r\n"));
        auto answer = c.read_answer();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
        EXPECT_EQ(answer.find("203.0.113.7"), std::string::npos) << answer;
        EXPECT_TRUE(c.closed_within(2s));
        // The signature alone is enough to tell.
        test::RawConnection bare(s->port());
        // Twelve bytes are the whole signature and nothing after it, so the refusal cannot depend
        // on the rest of the header arriving.
        ASSERT_TRUE(bare.send(header().substr(0, 12)));
        EXPECT_TRUE(bare.read_answer(2s).starts_with("HTTP/1.1 400"));
        // Plain requests are served as before.
        test::RawConnection direct(s->port());
        EXPECT_TRUE(who(direct).starts_with("127.0.0.1 "));
    }
}

}  // namespace
