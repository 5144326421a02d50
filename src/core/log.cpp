/*
 * Builds two spdlog loggers once per process, the default one on standard error and a separate one
 * on standard output, both flushing after each message.
 */
#include "core/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>

namespace tavrin::log {

namespace {
constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";
std::once_flag g_once;
std::shared_ptr<spdlog::logger> g_db;

void setup() {
    auto main = spdlog::stderr_logger_mt("tavrin");
    main->set_pattern(kPattern);
    main->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(main);
    g_db = spdlog::stdout_logger_mt("db");
    g_db->set_pattern(kPattern);
    g_db->flush_on(spdlog::level::trace);
}
}  // namespace

void init() {
    std::call_once(g_once, setup);
}

spdlog::logger& db() {
    // g_db is null until setup has run, so this makes db() usable without an earlier init().
    init();
    return *g_db;
}

void fatal(std::string_view line) {
    spdlog::critical("{}", line);
    spdlog::default_logger()->flush();
    std::exit(1);
}

}  // namespace tavrin::log
