// Settings of the throwaway database that scripts/test.sh starts.
#pragma once

#include <string>

namespace tavrin::test {

struct TestDb {
    std::string host, port, user, password;
};

// From TAVRIN_TEST_DB_{HOST,PORT,USER,PASSWORD}; tests that need the
// database skip when they are unset.
const TestDb* test_db();

// A database name no other test uses.
std::string unique_db_name(const std::string& prefix = "t");

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port();

// A blocking TCP connection to 127.0.0.1:`port`: its descriptor, which the
// caller closes, or -1 when nothing accepts it.
int connect_loopback(int port);
// A fresh temporary directory, removed by the caller.
std::string make_temp_dir(const std::string& prefix = "tavrin");

}  // namespace tavrin::test
