// A throwaway redis-server on a free loopback port, for tests of several
// server instances meeting in Redis.
#pragma once

#include <optional>
#include <string>

namespace tavrin::test {

class RedisProcess {
  public:
    // The redis-server found on PATH, if any.
    static std::optional<std::string> binary();

    // Starts one without persistence and waits for its port; throws when it
    // does not come up.
    RedisProcess();
    ~RedisProcess();
    RedisProcess(const RedisProcess&) = delete;
    RedisProcess& operator=(const RedisProcess&) = delete;

    int port() const { return port_; }
    // Kills it (SIGKILL) and starts an empty one on the same port.
    void restart();
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  private:
    void launch();
    void stop();

    int port_ = 0;
    int pid_ = -1;
};

}  // namespace tavrin::test
