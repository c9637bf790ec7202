// The simulated computer's files: a folder tree inside a sandbox directory, shown to the
// viewer with Windows-style paths ("C:\Users\Demo\Documents") and a top level of places.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace talvora::devcloud {

class Sandbox {
 public:
  // Creates the tree (with a few sample files) under `root` when missing.
  explicit Sandbox(std::filesystem::path root);
  // The real path of a remote path, or nothing when it leaves the tree or is malformed.
  std::optional<std::filesystem::path> resolve(const std::string& remote) const;
  // The `fs` reply for a listing of `remote` ("" for the top level), as FolderListing makes it.
  nlohmann::ordered_json list(const std::string& remote) const;
  // Where uploads go, as a real path and as the folder text shown to the viewer.
  std::filesystem::path uploadDir() const;
  static std::string uploadFolderText();
  // A free name inside the upload folder for an upload named `wanted` (protocol::uploadName).
  std::filesystem::path freeUploadPath(const std::string& wanted) const;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace talvora::devcloud
