// Prints the route table, one "METHOD pattern" line per route in
// registration order.
#include <cstdio>

#include "support/route_table.hpp"

int main() {
    tavrin::test::RouteTable table;
    table.app().router().for_each_route([](std::string_view method, std::string_view pattern) {
        std::printf("%.*s %.*s\n", static_cast<int>(method.size()), method.data(),
                    static_cast<int>(pattern.size()), pattern.data());
    });
    return 0;
}
