// The Windows side of the platform layer and of the host code that depends on it: data
// protection through the credential file, the credential path, command-line quoting, the
// system programs, content types and the listener. Runs under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/file_text.h"
#include "host/credentials.h"
#include "host/server.h"
#include "host/static_files.h"
#include "platform/platform.h"
#include "platform/protect.h"

namespace talvora {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  // The old value is read while the members are initialised, before set replaces it.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(read(name)) {
    set(value);
  }
  // A variable that did not exist before is removed again, because old_ is then nullopt.
  ~ScopedEnv() { set(old_); }

 private:
  static std::optional<std::string> read(const char* name) {
    // Windows limits a variable's value to 32767 characters, so this holds the longest one with
    // its NUL.
    char buf[32768];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string(buf, n);
  }
  void set(const std::optional<std::string>& v) {
    // A null value deletes the variable, while an empty string is passed on as a value; the
    // credential path tests use both.
    SetEnvironmentVariableA(name_, v ? v->c_str() : nullptr);
  }
  // Kept as a pointer, not a copy: the name must outlive the object, as the string literals used
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh folder, removed afterwards; the working directory is restored too.
class TempDir {
 public:
  TempDir() : oldCwd_(fs::current_path()) {
    // The process id keeps parallel runs apart and the counter keeps folders within one run apart.
    path_ = fs::temp_directory_path() / ("talvora-test-" + std::to_string(GetCurrentProcessId()) +
                                         "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Leaves the folder before deleting it, since Windows does not remove a process's current
    // directory. Both calls report through ec because a destructor must not throw.
    fs::current_path(oldCwd_, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path oldCwd_;
  fs::path path_;
};

using test::readFile;
using test::writeFile;

TEST(WindowsCredentials, TokenPathFollowsAppDataWithItsRelativeFallback) {
  {
    ScopedEnv appData("AppData", "C:\\Users\\t\\AppData\\Roaming");
    EXPECT_EQ(tokenPath(), "C:\\Users\\t\\AppData\\Roaming\\Talvora Remote\\tecnico.bin");
  }
  {
    // An empty AppData gives the same relative path as a missing one, not a path that starts with
    // a separator.
    ScopedEnv appData("AppData", "");
    EXPECT_EQ(tokenPath(), "Talvora Remote\\tecnico.bin");
  }
  {
    ScopedEnv appData("AppData", std::nullopt);
    EXPECT_EQ(tokenPath(), "Talvora Remote\\tecnico.bin");
  }
}

TEST(WindowsCredentials, TokenRoundTripsProtectedAndADamagedOrForeignFileGivesNothing) {
  TempDir dir;
  // Sends the credential file into the temporary folder, so the test does not touch the user's own
  // token. Being declared after dir, it is undone before the folder is removed.
  ScopedEnv appData("AppData", dir.str());
  const fs::path file = dir.path() / "Talvora Remote" / "tecnico.bin";

  EXPECT_EQ(loadToken(), "");
  EXPECT_FALSE(fs::exists(file)) << "a start without a file creates nothing";

  // Holds a two-byte UTF-8 character, so the round trip covers bytes outside ASCII.
  const std::string token = "tok-\xc3\xa7-0123456789abcdef";
  saveToken(token);
  ASSERT_TRUE(fs::exists(file));
  std::string blob = readFile(file);
  // Searches the raw file bytes, so a blob that merely wraps the readable token would fail here.
  EXPECT_EQ(blob.find(token), std::string::npos) << "the token is never stored in the clear";
  EXPECT_EQ(loadToken(), token);

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = blob;
  // Changes the lowest bit of the eighth byte from the end and keeps the length, so only an
  // integrity check can notice it.
  flipped[flipped.size() - 8] = static_cast<char>(flipped[flipped.size() - 8] ^ 0x01);
  // As long as the real blob, so its size does not give it away.
  std::string random(blob.size(), '\0');
  ASSERT_TRUE(platform::secureRandom(random.data(), random.size()));
  const Case cases[] = {
      {"one bit flipped", flipped},
      {"cut short", blob.substr(0, blob.size() / 2)},
      {"random bytes", random},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file, c.bytes);
    EXPECT_EQ(loadToken(), "");
    // A failed load must neither delete nor rewrite the file.
    EXPECT_EQ(readFile(file), c.bytes) << "the file stays in place";
  }

  deleteToken();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(file.parent_path())) << "the folder stays";
  deleteToken();  // nothing there: no effect
}

TEST(WindowsCredentials, WithoutAppDataTheFileLivesUnderTheWorkingDirectory) {
  TempDir dir;
  ScopedEnv appData("AppData", std::nullopt);
  // The relative path is resolved against the working directory, so this must come before
  // saveToken; TempDir switches back at the end.
  fs::current_path(dir.path());
  saveToken("relative-token");
  EXPECT_TRUE(fs::exists(dir.path() / "Talvora Remote" / "tecnico.bin"));
  EXPECT_EQ(loadToken(), "relative-token");
}

TEST(WindowsProtect, ProtectedDataIsBoundToTheBlob) {
  auto a = platform::protectData("secret");
  auto b = platform::protectData("secret");
  ASSERT_TRUE(a && b);
  // The result is an optional, and comparing it with text succeeds only if it holds a value.
  EXPECT_EQ(platform::unprotectData(*a), "secret");
  EXPECT_EQ(platform::unprotectData(*b), "secret");
  EXPECT_FALSE(platform::unprotectData("not a protected blob"));
  // Protected empty text comes back as an empty string, which is distinct from the missing value
  // that marks a failure.
  EXPECT_EQ(platform::unprotectData(*platform::protectData("")), "");
}

TEST(WindowsProcess, CommandLineQuotingFollowsTheRuntimeRules) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const Case cases[] = {
      {{"C:\\Windows\\System32\\rundll32.exe", "url.dll,FileProtocolHandler",
        "http://127.0.0.1:5000/#k=ab"},
       "C:\\Windows\\System32\\rundll32.exe url.dll,FileProtocolHandler "
       "http://127.0.0.1:5000/#k=ab"},
      {{"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe", "--app=x"},
       "\"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe\" --app=x"},
      {{"p", ""}, "p \"\""},
      {{"p", "a b"}, "p \"a b\""},
      {{"p", "tab\there"}, "p \"tab\there\""},
      {{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
      {{"p", "a\"b"}, "p \"a\\\"b\""},
      {{"p", "C:\\dir\\"}, "p C:\\dir\\"},
      {{"p", "C:\\my dir\\"}, "p \"C:\\my dir\\\\\""},
      {{"p", "C:\\my dir\\\\"}, "p \"C:\\my dir\\\\\\\\\""},
      {{"p", "a\\\"b c"}, "p \"a\\\\\\\"b c\""},
      {{"p", "\\\\server\\share"}, "p \\\\server\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::windowsCommandLine(c.argv), c.line) << c.line;
}

// Waits for the stand-in program to write its record.
std::string awaitRecord(const fs::path& record) {
  // Up to 200 tries 50 ms apart, about 10 s in all.
  for (int i = 0; i < 200; ++i) {
    std::string s = readFile(record);
    // The program writes the line break last, so a record without one is not finished and is read
    // again.
    if (!s.empty() && s.back() == '\n') return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After the last try it returns whatever is there, so the caller's comparison fails and shows
  // it.
  return readFile(record);
}

fs::path ownFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n)).parent_path();
}

TEST(WindowsProcess, AStartedProgramGetsEachArgumentBackUnchanged) {
  TempDir dir;
  // A program folder with a blank, as under Program Files.
  fs::path program = dir.path() / "Program Files" / "record args.exe";
  fs::create_directories(program.parent_path());
  // Copied under a path with blanks in both the folder and the file name, so the program's own
  // path needs quoting too.
  fs::copy_file(ownFolder() / RECORD_ARGS_EXE, program);
  fs::path record = dir.path() / "record.txt";
  // Must be set before the start, because the new program takes over this process's environment.
  ScopedEnv target("TALVORA_RECORD_ARGS", record.string());

  // Covers the cases where quoting can go wrong: an empty argument, blanks, quotes, a tab, and
  // backslashes at the end or before a quote.
  const std::vector<std::string> args = {"--app=http://127.0.0.1:5000/#k=ab",
                                         "",
                                         "two words",
                                         "say \"hi\"",
                                         "C:\\my dir\\",
                                         "C:\\dir\\",
                                         "a\\\\\"b",
                                         "tab\there"};
  ASSERT_TRUE(platform::startDetached(program.string(), args));
  std::string expected;
  // Joins the arguments as the program does, with a tab before each but the first. The empty
  // second argument therefore shows up as two tabs in a row.
  for (std::size_t i = 0; i < args.size(); ++i) expected += (i ? "\t" : "") + args[i];
  EXPECT_EQ(awaitRecord(record), expected + "\n");

  EXPECT_FALSE(platform::startDetached((dir.path() / "missing.exe").string(), {}));
}

TEST(WindowsProcess, Rundll32ComesFromTheSystemFolderNeverFromASearch) {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  ASSERT_GT(n, 0u);
  // Built from the folder Windows reports, so the test does not depend on the drive or the name of
  // the installation.
  const std::string expected = fs::path(std::wstring(sys, n)).string() + "\\rundll32.exe";

  // A planted copy in the working directory and one on PATH are both ignored.
  TempDir dir;
  // Only has to exist under the right name: a search by name would find it, and nothing here runs
  // it.
  writeFile(dir.path() / "rundll32.exe", "MZ planted");
  fs::current_path(dir.path());
  ScopedEnv path("PATH", dir.str());
  EXPECT_EQ(platform::systemProgram("rundll32.exe"), expected);
  EXPECT_TRUE(platform::fileExists(platform::systemProgram("rundll32.exe")));
}

TEST(WindowsContentTypes, UnknownExtensionsFallBackToOctetStream) {
  // No registered type is an empty optional; contentTypeFor turns that into the general binary
  // type.
  EXPECT_FALSE(platform::registeredContentType(".talvora-none"));
  EXPECT_EQ(StaticFiles::contentTypeFor("a/b.talvora-none"), "application/octet-stream");
  EXPECT_EQ(StaticFiles::contentTypeFor("noextension"), "application/octet-stream");
  // Wine's registry has no type for .woff2, Windows has one; either way the lookup answers.
  auto woff2 = platform::registeredContentType(".woff2");
  EXPECT_EQ(StaticFiles::contentTypeFor("fonts/inter.woff2"),
            woff2 ? *woff2 : "application/octet-stream");
  EXPECT_EQ(StaticFiles::contentTypeFor("index.html"), "text/html; charset=utf-8");
}

TEST(WindowsListener, ASecondListenerOnABusyPortFails) {
  // The handler may ignore its arguments because no request is sent.
  auto noop = [](Request, Done) {};
  HttpServer first(noop);
  // Port 0 lets the system pick a free port, and an empty string means success. The chosen port is
  // then read back through address.
  ASSERT_EQ(first.listen("127.0.0.1:0"), "");
  const std::string address = first.address();
  HttpServer second(noop);
  std::string err = second.listen(address);
  EXPECT_NE(err, "");
  // Finding the text at position 0 makes this a prefix check; what follows is the reason for the
  // failure, whose wording is left open.
  EXPECT_EQ(err.rfind("listen tcp " + address + ": ", 0), 0u) << err;
  // The same holds for a listener on the any-address of the same port.
  HttpServer third(noop);
  EXPECT_NE(third.listen("0.0.0.0:" + address.substr(address.rfind(':') + 1)), "");
}

// Loading a DLL by name finds one in the executable's folder until the search is restricted
// to the system folder, and never after; the system's own DLLs still load. (The restriction
// holds for the rest of this process, so this test comes last.)
TEST(WindowsLibraries, ADllBesideTheExecutableIsNotLoadedOnceRestricted) {
  // The empty wide literal joins with the macro's narrow one and makes the whole name wide, as
  // LoadLibraryW needs.
  const wchar_t* planted = L"" PLANTED_DLL;
  HMODULE before = LoadLibraryW(planted);
  ASSERT_NE(before, nullptr) << "the loader finds the DLL beside the executable";
  // Must be released before the second attempt: for a DLL that is still loaded, LoadLibraryW
  // returns the loaded module by its name without searching, and the check below would fail.
  FreeLibrary(before);
  ASSERT_TRUE(platform::restrictLibrarySearch());
  HMODULE after = LoadLibraryW(planted);
  EXPECT_EQ(after, nullptr);
  if (after) FreeLibrary(after);
  HMODULE system = LoadLibraryW(L"version.dll");
  EXPECT_NE(system, nullptr);
  if (system) FreeLibrary(system);
}

}  // namespace
}  // namespace talvora
