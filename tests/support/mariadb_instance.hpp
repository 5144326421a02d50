// A private MariaDB server for tests that stop and restart the database
// (scripts/mariadb.sh does the work, as for the shared test database).
#pragma once

#include <string>

namespace tavrin::test {

class MariaDbInstance {
  public:
    MariaDbInstance();  // initialises and starts; throws when it cannot
    ~MariaDbInstance();
    MariaDbInstance(const MariaDbInstance&) = delete;
    MariaDbInstance& operator=(const MariaDbInstance&) = delete;

    void stop();
    // SIGKILL, as a crash would end it; returns once the process is gone.
    void kill();
    void start();  // again, same data, port and account
    // SIGSTOP / SIGCONT: the server keeps its sockets but answers nothing,
    // as a hung or overloaded database would.
    void pause();
    void resume();

    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

  private:
    std::string dir_, user_ = "outage", password_ = "outage-pass";
    int port_ = 0;
    bool paused_ = false;
};

}  // namespace tavrin::test
