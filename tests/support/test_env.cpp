/*
 * Supplies what tests need from the machine: database settings from the environment, unused names,
 * loopback ports and connections, and temporary directories. The functions do not depend on each
 * other; between calls only the settings and a name counter are kept.
 */
#include "support/test_env.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace tavrin::test {

const TestDb* test_db() {
    // Runs once, on the first call, so later changes to the environment have no effect. The object
    // is never deleted, which keeps the pointer valid for callers. An empty host counts as unset.
    static const TestDb* db = []() -> const TestDb* {
        const char* host = std::getenv("TAVRIN_TEST_DB_HOST");
        if (!host || !*host) return nullptr;
        auto get = [](const char* n) {
            const char* v = std::getenv(n);
            return std::string(v ? v : "");
        };
        return new TestDb{host, get("TAVRIN_TEST_DB_PORT"), get("TAVRIN_TEST_DB_USER"),
                          get("TAVRIN_TEST_DB_PASSWORD")};
    }();
    return db;
}

std::string unique_db_name(const std::string& prefix) {
    static std::atomic<int> counter{0};
    std::random_device rd;
    // The process id separates test programs running together, the random part covers reused ids,
    // and the counter separates calls within one process.
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(rd() % 100000) + "_" +
           std::to_string(counter++);
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket never listened or connected, so the port can be bound again at once.
    close(fd);
    return ntohs(addr.sin_port);
}

std::string make_temp_dir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs the string's writable buffer.
    char* p = mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    return p;
}

}  // namespace tavrin::test
