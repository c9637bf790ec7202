#include "protocol/file_names.h"

#include "protocol/utf8.h"

namespace talvora::protocol {

namespace {

bool reservedOnWindows(char32_t cp) {
  switch (cp) {
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// The name as one safe component, before any number is added.
std::string safeComponent(const std::string& wanted) {
  const std::string text = utf8Lossy(wanted);
  std::string name;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8SequenceAt(text, i, &cp);
    if (cp == '/' || cp == '\\')
      name.clear();
    else if (cp < 0x20 || cp == 0x7f || reservedOnWindows(cp) || posesInName(cp))
      name += '_';
    else
      name.append(text, i, n);
    i += n;
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // The end of a long name holds its extension: that part is kept.
  if (name.size() > kUploadNameBytes) {
    std::size_t cut = name.size() - kUploadNameBytes;
    while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) ++cut;
    name.erase(0, cut);
  }
  // Looked at last, once nothing more is taken away.
  if (name.empty() || name == "." || name == "..") name = kUploadFallbackName;
  return name;
}

}  // namespace

std::string uploadName(const std::string& wanted,
                       const std::function<bool(const std::string&)>& taken) {
  const std::string name = safeComponent(wanted);
  if (!taken(name)) return name;
  // The extension starts at the last dot, unless that dot begins the name (".bashrc").
  const std::size_t dot = name.rfind('.');
  const std::size_t stemEnd = dot == std::string::npos || dot == 0 ? name.size() : dot;
  const std::string stem = name.substr(0, stemEnd), ext = name.substr(stemEnd);
  for (unsigned long long n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace talvora::protocol
