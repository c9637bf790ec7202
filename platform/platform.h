// The platform layer: the few operating-system services the console needs, behind one
// small interface. posix.cpp implements it for Linux and other POSIX systems.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Value of an environment variable; an unset variable reads as empty text.
std::string getEnv(const char* name);

// Joins path parts with the platform's separator.
std::string joinPath(const std::vector<std::string_view>& parts);

// True when the file's metadata can be read.
bool fileExists(const std::string& path);

// Looks a bare program name up on the search path; empty when it is not found.
std::string findOnPath(std::string_view program);

// Full path of a program that ships with the operating system (on Windows in the system
// folder, such as C:\Windows\System32\rundll32.exe; on POSIX looked up on the search path).
// Empty when it cannot be formed.
std::string systemProgram(std::string_view program);

// Starts a process without waiting for it: each element of `args` is one argument, the
// child's standard streams go to the null device and it is not left as a zombie. Returns
// true once the program is running (false when it could not be started at all).
bool startDetached(const std::string& program, const std::vector<std::string>& args);

#ifdef _WIN32
// The command line CreateProcessW gets for `argv` (program first): each element quoted, where
// needed, so that the C runtime's splitting gives it back unchanged.
std::string windowsCommandLine(const std::vector<std::string>& argv);
#endif

// Fills `out` from the system's cryptographically secure random source. No fallback:
// returns false when that source fails.
bool secureRandom(void* out, std::size_t size);

// The per-user configuration folder: on Windows the AppData environment variable, on POSIX
// $XDG_CONFIG_HOME or ~/.config. Empty when it is not set.
std::string userConfigDir();

// The content type the operating system registers for a file extension such as ".woff2",
// if any.
std::optional<std::string> registeredContentType(std::string_view extension);

}  // namespace talvora::platform

namespace talvora::platform {
// Process-wide set-up at start: a closed pipe must give an error, not end the process
// (POSIX); DLLs loaded by name come from the system folder alone, and standard output and
// error write their bytes unchanged (Windows).
void prepareProcess();

// Windows: DLLs that the process loads by name are looked up in the system folder alone,
// never in the executable's folder or the current one, so that a DLL dropped beside the
// executable is not loaded in place of the system's. True when that is in force; POSIX has
// nothing to restrict and answers true.
bool restrictLibrarySearch();
}  // namespace talvora::platform
