/*
 * Forks a redis-server found on PATH, with persistence off, and ends it with SIGKILL. launch
 * returns once the new process answers a PING, so a constructed or restarted object is ready for
 * clients. The port is chosen once in the constructor, which keeps the URL valid across restart.
 */
#include "support/redis_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_env.hpp"

namespace tavrin::test {

namespace {

bool answers(int port) {
    int fd = connect_loopback(port);
    if (fd < 0) return false;
    const char ping[] = "PING\r\n";
    char reply[8] = {};
    // sizeof ping - 1 leaves out the terminating zero, so 6 bytes are sent.
    bool ok = write(fd, ping, sizeof ping - 1) == sizeof ping - 1 && read(fd, reply, 5) == 5 &&
              std::string(reply, 5) == "+PONG";
    close(fd);
    return ok;
}

}  // namespace

std::optional<std::string> RedisProcess::binary() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // By Unix convention an empty PATH entry means the current directory.
        auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "redis-server";
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

RedisProcess::RedisProcess() {
    port_ = free_port();
    launch();
}

void RedisProcess::restart() {
    stop();
    launch();
}

void RedisProcess::launch() {
    auto bin = binary();
    if (!bin) throw std::runtime_error("redis-server not found on PATH");
    std::vector<std::string> args{*bin,     "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                  "--save", "",       "--appendonly",        "no"};
    // argv points into the strings of args, so args must be complete before this and must not
    // change until execv.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and buffered output inherited from the test process.
        _exit(127);
    }
    // 500 pauses of 10 ms give the server about 5 seconds, plus the time spent probing.
    for (int i = 0; i < 500; ++i) {
        if (answers(port_)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The destructor does not run when the constructor throws, so the child is ended here.
    stop();
    throw std::runtime_error("redis-server did not start");
}

RedisProcess::~RedisProcess() {
    stop();
}

void RedisProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    // Reaps the child so that no zombie remains; the -1 below makes a second stop do nothing.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace tavrin::test
