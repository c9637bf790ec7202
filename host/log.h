// The one logger: lines on standard error, each prefixed with the local date and time
// ("YYYY/MM/DD HH:MM:SS ").
#pragma once

#include <string_view>

namespace talvora::log {

void line(std::string_view text);

// Logs the line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace talvora::log
