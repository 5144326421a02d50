/*
 * Runs a database server through shell functions from scripts/mariadb.sh, in a temporary directory
 * and on a port picked once in the constructor. start and stop go through the script, while kill,
 * pause and resume signal the process named in the directory's mysqld.pid. Directory, port and
 * account stay in the object, so a later start finds the same data.
 */
#include "support/mariadb_instance.hpp"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/test_env.hpp"

namespace tavrin::test {

namespace {

int run_script(const std::string& call) {
    // call is pasted into a single-quoted bash command, so its arguments must hold no spaces or
    // quotes.
    std::string cmd = "bash -c 'source \"" TAVRIN_SOURCE_DIR "/scripts/mariadb.sh\" && " + call +
                      "' >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

pid_t read_pid(const std::string& dir) {
    std::ifstream in(dir + "/mysqld.pid");
    pid_t pid = 0;
    in >> pid;
    // A missing file leaves 0 here, and signalling pid 0 would hit the test's own process group.
    if (pid <= 0) throw std::runtime_error("no MariaDB process in " + dir);
    return pid;
}

}  // namespace

MariaDbInstance::MariaDbInstance() {
    dir_ = make_temp_dir("tavrin_mdb");
    port_ = free_port();
    start();
}

MariaDbInstance::~MariaDbInstance() {
    // A stopped process would not act on the shutdown signal.
    if (paused_) {
        try {
            resume();
        } catch (const std::exception&) {
        }
    }
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void MariaDbInstance::start() {
    if (run_script("mariadb_start " + dir_ + " " + std::to_string(port_) + " " + user_ + " " +
                   password_) != 0)
        throw std::runtime_error("could not start MariaDB in " + dir_);
}

void MariaDbInstance::stop() {
    run_script("mariadb_stop " + dir_);
}

void MariaDbInstance::kill() {
    pid_t pid = read_pid(dir_);
    if (::kill(pid, SIGKILL) != 0) throw std::runtime_error("SIGKILL failed");
    paused_ = false;
    // Signal 0 just probes for existence; 200 waits of 25 ms make about 5 seconds.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

void MariaDbInstance::pause() {
    if (::kill(read_pid(dir_), SIGSTOP) != 0) throw std::runtime_error("SIGSTOP failed");
    paused_ = true;
}

void MariaDbInstance::resume() {
    if (::kill(read_pid(dir_), SIGCONT) != 0) throw std::runtime_error("SIGCONT failed");
    paused_ = false;
}

}  // namespace tavrin::test
