#include "app/admin_cli.hpp"

#include <cstdio>

namespace tavrin::app {

int run_admin_cli(int argc, char** argv) {
    std::fprintf(stderr, "usage: %s (no arguments) — starts the server\n", argv[0]);
    return 2;
}

}  // namespace tavrin::app
