// The desktop's real files as the viewer sees them: a top level of places (home, Downloads,
// Documents, Desktop and the root), folder listings and downloads that follow no symbolic link
// below the place they start from, and the folder where uploads are made under names that
// never replace a file. Every path is walked one component at a time through descriptors
// (openat with O_NOFOLLOW from the place's own descriptor), and a file is read and written
// through the descriptor that was checked, so nothing put in its way meanwhile is followed.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/file_names.h"
#include "protocol/folder_listing.h"
#include "protocol/open_files.h"

namespace talvora::agent {

// The name an upload is stored under (protocol/file_names.h).
using protocol::uploadName;

// An absolute path in lexical normal form, or nothing for a relative path, a ".." that
// climbs, or a NUL character.
std::optional<std::filesystem::path> cleanPath(const std::string& text);

class Files {
 public:
  // The most entries one listing shows.
  static constexpr std::size_t kMaxListing = protocol::FolderListing::kMaxEntries;
  // `home` is the person's home folder; `uploads` where uploads go (default
  // home/Downloads/Talvora Remote); `maxListing` the most entries one listing shows.
  Files(std::filesystem::path home, std::filesystem::path uploads = {},
        std::size_t maxListing = kMaxListing);
  // The `fs` reply for a listing of `text` ("" for the places). A huge folder is read once
  // and only the entries shown are kept.
  nlohmann::ordered_json list(const std::string& text) const;
  // The file of a download the viewer may have, open for reading: a regular file reached
  // without a link below its place. Nothing otherwise, with errno telling why.
  std::optional<protocol::DownloadFile> openDownload(const std::string& text) const;
  // A new file in the uploads folder for an upload named `wanted`, made with O_EXCL under
  // the first free name uploadName() gives. Nothing when none could be made (errno says why).
  std::optional<protocol::UploadFile> createUpload(const std::string& wanted) const;
  const std::filesystem::path& uploads() const { return uploads_; }
  const std::filesystem::path& home() const { return home_; }

 private:
  enum class Want { Folder, RegularFile };
  std::vector<std::filesystem::path> roots() const;
  protocol::FileDescriptor walk(const std::filesystem::path& p, Want want,
                                std::string* name = nullptr) const;
  std::filesystem::path home_, uploads_;
  std::size_t maxListing_;
};

}  // namespace talvora::agent
