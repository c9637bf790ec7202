// Windows implementation of the platform layer (built only for Windows).
#ifdef _WIN32
#include <windows.h>
// The headers below need windows.h's types.
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>

#include "platform/platform.h"

namespace talvora::platform {
namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Quotes one argument by the rules the C runtime uses to split a command line.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      cmd.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(slashes * 2 + 1, L'\\');
      cmd += L'"';
    } else {
      cmd.append(slashes, L'\\');
      cmd += arg[i];
    }
  }
  cmd += L'"';
}

}  // namespace

std::string getEnv(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

std::string joinPath(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += p;
  }
  return out;
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string findOnPath(std::string_view program) {
  std::wstring name = widen(program);
  wchar_t found[MAX_PATH];
  DWORD n = SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH, found, nullptr);
  return n > 0 && n < MAX_PATH ? narrow(std::wstring_view(found, n)) : std::string();
}

std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::wstring cmd;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) cmd += L' ';
    appendQuoted(cmd, widen(argv[i]));
  }
  return narrow(cmd);
}

std::string systemProgram(std::string_view program) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return joinPath({narrow(std::wstring_view(dir, n)), program});
}

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::string resolved =
      program.find_first_of("\\/") == std::string::npos ? findOnPath(program) : program;
  if (resolved.empty()) return false;
  std::wstring exe = widen(resolved);
  std::vector<std::string> argv{resolved};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmd = widen(windowsCommandLine(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles are inherited, so the child's standard streams are not ours.
  BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                           DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi);
  if (!ok) return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

bool secureRandom(void* out, std::size_t size) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

// The AppData variable, as the credential file's location is defined; when it is empty or
// unset the caller's path becomes relative to the working directory.
std::string userConfigDir() { return getEnv("AppData"); }

std::optional<std::string> registeredContentType(std::string_view extension) {
  std::wstring key = widen(extension);
  wchar_t value[256];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, value,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  return narrow(value);
}

bool restrictLibrarySearch() { return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0; }

// DLLs are looked up in the system folder alone, first of all; and the log's lines end in a
// line feed alone, as on every platform: the runtime's text mode would turn each into CR LF.
void prepareProcess() {
  restrictLibrarySearch();
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace talvora::platform

#ifdef _WIN64
// The image's load configuration, found by this name and pointed at from the PE header after
// the link (cmake/pe-load-config.mjs). Its one setting here, DependentLoadFlags (the field the
// header calls Reserved1), makes the loader take the DLLs that the executable imports from the
// system folder alone, before any of the program's own code runs: an imported DLL that is not
// one of the system's known DLLs (crypt32.dll, for one), dropped beside the executable in
// Downloads, is not loaded in its place. Constant data: the loader reads it before the C
// runtime has started.
namespace {
constexpr IMAGE_LOAD_CONFIG_DIRECTORY64 loadConfiguration() {
  IMAGE_LOAD_CONFIG_DIRECTORY64 config{};
  config.Size = sizeof config;
  config.Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32;
  return config;
}
}  // namespace

extern "C" __attribute__((used)) constinit const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used =
    loadConfiguration();
#endif
#endif
