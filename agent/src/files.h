// The desktop's real files as the viewer sees them: a top level of places (home, Downloads,
// Documents, Desktop and the root), folder listings that follow no symbolic link below the
// place they start from, and the folder where uploads are stored under names that never
// overwrite a file.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace talvora::agent {

// The last component of a name sent by the viewer, made safe for a file name ("arquivo" when
// nothing is left); with a number in brackets before the extension while `taken` says the
// name is in use: "a.txt", "a (1).txt", "a (2).txt"...
std::string uploadName(const std::string& wanted,
                       const std::function<bool(const std::string&)>& taken);

// An absolute path in lexical normal form, or nothing for a relative path, a ".." that
// climbs, or a NUL character.
std::optional<std::filesystem::path> cleanPath(const std::string& text);

// Whether `p` (a clean path) can be reached from the longest of `roots` that contains it
// without following a symbolic link; false when no root contains it.
bool reachableWithoutLinks(const std::filesystem::path& p,
                           const std::vector<std::filesystem::path>& roots);

class Files {
 public:
  // The most entries one listing shows.
  static constexpr std::size_t kMaxListing = 5000;
  // `home` is the person's home folder; `uploads` where uploads go (default
  // home/Downloads/Talvora Remote).
  Files(std::filesystem::path home, std::filesystem::path uploads = {});
  // The `fs` reply for a listing of `text` ("" for the places).
  nlohmann::ordered_json list(const std::string& text) const;
  // The real path of a file the viewer may download, or nothing.
  std::optional<std::filesystem::path> resolve(const std::string& text) const;
  const std::filesystem::path& uploads() const { return uploads_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  std::vector<std::filesystem::path> roots() const;
  std::filesystem::path home_, uploads_;
};

}  // namespace talvora::agent
