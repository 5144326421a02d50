// Process log: one line per message on standard error, prefixed with the
// local "YYYY/MM/DD HH:MM:SS ". The persistence layer has its own logger on
// standard output.
#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

namespace tavrin::log {

void init();
spdlog::logger& db();

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    spdlog::info(f, std::forward<Args>(args)...);
}

template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    spdlog::warn(f, std::forward<Args>(args)...);
}

template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    spdlog::error(f, std::forward<Args>(args)...);
}

// Logs the line and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view line);

}  // namespace tavrin::log
