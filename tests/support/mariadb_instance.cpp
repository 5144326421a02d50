#include "support/mariadb_instance.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/test_env.hpp"

namespace tavrin::test {

namespace {

int run_script(const std::string& call) {
    std::string cmd = "bash -c 'source \"" TAVRIN_SOURCE_DIR "/scripts/mariadb.sh\" && " + call +
                      "' >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

}  // namespace

MariaDbInstance::MariaDbInstance() {
    dir_ = make_temp_dir("tavrin_mdb");
    port_ = free_port();
    start();
}

MariaDbInstance::~MariaDbInstance() {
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

}  // namespace tavrin::test
