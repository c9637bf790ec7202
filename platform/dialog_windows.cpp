// Windows question box and opener (built only for Windows).
#ifdef _WIN32
#include <windows.h>

#include "platform/dialog.h"
#include "platform/platform.h"

namespace talvora::platform {
namespace {

bool toWide(const std::string& s, std::wstring& out) {
  if (s.find('\0') != std::string::npos) return false;
  if (s.empty()) {
    out.clear();
    return true;
  }
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  if (n <= 0) return false;
  out.assign(static_cast<std::size_t>(n), L'\0');
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                             out.data(), n) == n;
}

}  // namespace

bool askYesNo(const std::string& caption, const std::string& text) {
  std::wstring wcaption, wtext;
  if (!toWide(caption, wcaption) || !toWide(text, wtext)) return false;
  // MB_YESNO | MB_ICONINFORMATION (68), no owner window.
  return MessageBoxW(nullptr, wtext.c_str(), wcaption.c_str(), MB_YESNO | MB_ICONINFORMATION) ==
         IDYES;
}

bool openInDefaultBrowser(const std::string& url) {
  // By full path, never searched for (see systemProgram).
  return startDetached(systemProgram("rundll32.exe"), {"url.dll,FileProtocolHandler", url});
}

}  // namespace talvora::platform
#endif
