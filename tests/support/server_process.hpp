// Runs the real server binary as a child process for integration tests.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test {

struct ServerOptions {
    // Extra environment; DB_* point at the test database unless given here.
    std::map<std::string, std::string> env;
    // Written to .env in the working directory when set.
    std::optional<std::string> dotenv;
    // Fresh database for this server unless set.
    std::string db_name;
    bool wait_ready = true;
    // Soft and hard RLIMIT_NOFILE of the server when set.
    std::optional<unsigned long> max_descriptors;
};

struct CommandResult {
    int exit_status = -1;
    std::string out, err;
};

class ServerProcess {
  public:
    explicit ServerProcess(ServerOptions opts = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    int pid() const { return pid_; }
    std::string base_url() const;
    const std::string& db_name() const { return db_name_; }
    // Working directory; its parent holds landing_page/.
    const std::string& work_dir() const { return work_dir_; }
    const std::string& root_dir() const { return root_; }

    // Exit status once the process ended within the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    void stop();

    // Runs the same binary with `args`, the server's environment and working
    // directory (for the administration command), and waits for it.
    CommandResult run_binary(const std::vector<std::string>& args) const;

    std::string stderr_text() const;
    std::string stdout_text() const;

  private:
    bool wait_ready(std::chrono::milliseconds timeout);

    std::string root_, work_dir_, db_name_;
    std::vector<std::string> env_;
    int port_ = 0;
    int pid_ = -1;
    std::optional<int> exit_status_;
};

}  // namespace tavrin::test
