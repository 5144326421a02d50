// A scriptable HTTP/1.1 peer on 127.0.0.1 standing in for the outside
// services (the portal, GitHub) in tests. Records every request it gets.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

class FakeHttp {
  public:
    using Route = std::function<Reply(const RecordedRequest&)>;

    FakeHttp();
    ~FakeHttp();
    FakeHttp(const FakeHttp&) = delete;
    FakeHttp& operator=(const FakeHttp&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Answers requests for `method` and `path` (the path without the query);
    // a later registration for the same pair replaces the earlier one.
    void on(const std::string& method, const std::string& path, Route route);
    void on(const std::string& method, const std::string& path, Reply fixed);
    // Answers every request that no registered route takes (404 otherwise).
    void fallback(Route route);

    std::vector<RecordedRequest> requests() const;
    // Off: recorded requests keep no body (for benchmarks of large uploads).
    void record_bodies(bool on);
    void clear();

  private:
    void serve();
    void handle(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    Route fallback_;
    bool record_bodies_ = true;
    std::vector<int> open_fds_;  // shut down on destruction, so kept-alive peers end at once
    std::vector<RecordedRequest> recorded_;
    std::vector<std::thread> workers_;
};

}  // namespace tavrin::test
