// The `fs` replies of folder listings, as both kinds of computer send them.
#include "protocol/folder_listing.h"

#include <gtest/gtest.h>

#include <limits>

namespace talvora::protocol {
namespace {

using Type = ListingEntry::Type;
using ojson = nlohmann::ordered_json;

// The path builder given to the listings. It joins names to "/f", the folder that most of these
// replies report.
std::string under(const std::string& name) { return "/f/" + name; }

// The shown names of a reply's entries, in order.
std::vector<std::string> names(const ojson& reply) {
  // Copies each name out as a string; an entry whose name is not a string would throw.
  std::vector<std::string> out;
  for (const auto& e : reply["entries"]) out.push_back(e["name"]);
  return out;
}

// Covers each entry type at once, added out of order, and compares the whole text so that the
// order of the members counts too.
TEST(FolderListing, FoldersFirstThenFilesEachByName) {
  FolderListing listing;
  // Taken by value so that each entry can be moved into the listing.
  for (ListingEntry e : std::vector<ListingEntry>{
           {Type::File, "b.txt", 5, "2024-01-02T03:04:05Z", ""},
           {Type::Folder, "z", 0, "2024-01-01T00:00:00Z", ""},
           {Type::Unreadable, "c", 0, "", "Permission denied"},
           {Type::Link, "link", 0, "", ""},
           {Type::File, "A.txt", 1, "", ""},
           {Type::Other, "fifo", 0, "", ""},
           {Type::Folder, "a", 0, "", ""},
       })
    listing.add(std::move(e));
  // The unreadable entry sorts among the files, after b.txt, with dir false and its error as an
  // extra member that the others lack.
  const ojson reply = listing.reply("/f", "/", under);
  // Members in this order, links and devices left out and not counted as omitted.
  EXPECT_EQ(
      reply.dump(),
      R"({"type":"fs","action":"list","path":"/f","parent":"/","entries":[)"
      R"({"name":"a","path":"/f/a","dir":true,"size":0,"mod":""},)"
      R"({"name":"z","path":"/f/z","dir":true,"size":0,"mod":"2024-01-01T00:00:00Z"},)"
      R"({"name":"A.txt","path":"/f/A.txt","dir":false,"size":1,"mod":""},)"
      R"({"name":"b.txt","path":"/f/b.txt","dir":false,"size":5,"mod":"2024-01-02T03:04:05Z"},)"
      R"({"name":"c","path":"/f/c","dir":false,"size":0,"mod":"","error":"Permission denied"}]})");
}

TEST(FolderListing, OddNamesAndSizesStayTextAndNumbers) {
  // 2^64 - 1 has no exact double, so this case fails if a size passes through floating point on
  // its way into the reply.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* what;
    ListingEntry entry;
    std::string name;
    bool dir;
    std::uint64_t size;
  } cases[] = {
      {"not UTF-8", {Type::File, "caf\xe9.txt", 3, "", ""}, "caf\uFFFD.txt", false, 3},
      {"a lone continuation byte", {Type::Folder, "\x80", 0, "", ""}, "\uFFFD", true, 0},
      {"controls kept", {Type::File, "a\tb\u202E.txt", 1, "", ""}, "a\tb\u202E.txt", false, 1},
      {"blank", {Type::File, " ", 1, "", ""}, " ", false, 1},
      {"the largest size", {Type::File, "big", huge, "", ""}, "big", false, huge},
      {"a size given with a folder", {Type::Folder, "d", 42, "", ""}, "d", true, 0},
      {"a size with an unreadable entry", {Type::Unreadable, "u", 42, "", "x"}, "u", false, 0},
  };
  // A new listing for each case, so that the reply holds that one entry and nothing left from the
  // case before.
  for (const auto& c : cases) {
    FolderListing listing;
    listing.add(c.entry);
    const ojson reply = listing.reply("/f", "/", under);
    ASSERT_EQ(reply["entries"].size(), 1u) << c.what;
    const ojson& e = reply["entries"][0];
    EXPECT_EQ(e["name"], c.name) << c.what;
    EXPECT_EQ(e["path"], "/f/" + c.name) << c.what;  // its path from the name as shown
    EXPECT_EQ(e["dir"], c.dir) << c.what;
    // Only files report the size they were given: the 42 of the folder and of the unreadable entry
    // both come out as 0.
    EXPECT_EQ(e["size"].get<std::uint64_t>(), c.size) << c.what;
    // The JSON library throws when it writes a string that is not UTF-8, so a raw byte left in any
    // member would show here.
    EXPECT_NO_THROW((void)reply.dump()) << c.what;
  }
  // Whatever the computer hands in, the reply is text a JSON writer takes.
  FolderListing listing;
  // Invalid bytes in each remaining text: date, error, folder path, parent, and the path the
  // callback returns. Each byte becomes one replacement character.
  listing.add({Type::Unreadable, "x", 0, "\xff", "\xfe"});
  const ojson reply = listing.reply("/\xe9", "\xe9", [](const std::string&) { return "\xe9"; });
  EXPECT_EQ(reply.dump(),
            "{\"type\":\"fs\",\"action\":\"list\",\"path\":\"/\uFFFD\",\"parent\":\"\uFFFD\","
            "\"entries\":[{\"name\":\"x\",\"path\":\"\uFFFD\",\"dir\":false,\"size\":0,"
            "\"mod\":\"\uFFFD\",\"error\":\"\uFFFD\"}]}");
}

TEST(FolderListing, AFullListingKeepsTheFirstInOrderAndCountsTheRest) {
  const struct {
    // The most entries a reply may hold. Eight are added in each case, so kept and omitted sum to
    // 8: a cap of 3 leaves out two folders and three files.
    std::size_t cap;
    std::vector<std::string> kept;
    std::size_t omitted;
  } cases[] = {
      {3, {"d1", "d2", "d3"}, 5},
      {6, {"d1", "d2", "d3", "d4", "d5", "f1"}, 2},
      {100, {"d1", "d2", "d3", "d4", "d5", "f1", "f2", "f3"}, 0},
      {0, {}, 8},
  };
  for (const auto& c : cases) {
    FolderListing listing(c.cap);
    // Files first and each kind backwards: the worst order for what is kept.
    for (const char* f : {"f3", "f2", "f1"}) listing.add({Type::File, f, 1, "", ""});
    for (const char* d : {"d5", "d4", "d3", "d2", "d1"}) listing.add({Type::Folder, d, 0, "", ""});
    const ojson reply = listing.reply("/f", "/", under);
    EXPECT_EQ(names(reply), c.kept) << c.cap;
    // The member is left out of a complete listing altogether instead of being sent as 0.
    if (c.omitted)
      EXPECT_EQ(reply["omitted"], c.omitted) << c.cap;
    else
      EXPECT_FALSE(reply.contains("omitted")) << c.cap;
  }
  // Once full, an entry that would come after the last kept is not wanted: the computer
  // counts it without looking at it.
  FolderListing listing(2);
  // Fills the listing with folder b and file a. A folder z still comes before the file and is
  // wanted, file b comes after it and is not, and file 0 sorts ahead of a. A link is never listed,
  // wherever its name would fall.
  listing.add({Type::Folder, "b", 0, "", ""});
  listing.add({Type::File, "a", 1, "", ""});
  EXPECT_TRUE(listing.wants(Type::Folder, "z"));
  EXPECT_FALSE(listing.wants(Type::File, "b"));
  EXPECT_TRUE(listing.wants(Type::File, "0"));
  EXPECT_FALSE(listing.wants(Type::Link, "0"));
  listing.omit();
  // Only the call to omit is counted; the four questions to wants leave the number alone.
  EXPECT_EQ(listing.reply("/f", "/", under)["omitted"], 1u);
}

TEST(FolderListing, ThePlacesInTheirOrderAndTheRefusals) {
  // Places keep the order they are given in, unlike folder entries. The path and the parent are
  // empty, as the list of places is not itself a folder.
  EXPECT_EQ(
      placesReply({{"Pasta pessoal", "/home/u"}, {"Área de trabalho", "/home/u/Desktop"}}).dump(),
      R"({"type":"fs","action":"list","path":"","parent":"","entries":[)"
      R"({"name":"Pasta pessoal","path":"/home/u","dir":true,"size":0,"mod":""},)"
      R"({"name":"Área de trabalho","path":"/home/u/Desktop","dir":true,"size":0,"mod":""}]})");
  // With no places the entries are still an empty array, not null or absent.
  EXPECT_EQ(placesReply({}).dump(),
            R"({"type":"fs","action":"list","path":"","parent":"","entries":[]})");
  EXPECT_EQ(listingError(kFolderNotFound).dump(),
            R"({"type":"fs","action":"error","error":"Pasta não encontrada."})");
  // The reason from the system is placed inside the sentence, which adds the full stop itself, so
  // it should be passed without one.
  EXPECT_EQ(listingError(folderUnreadable("Permission denied"))["error"],
            "Não foi possível ler a pasta: Permission denied.");
}

}  // namespace
}  // namespace talvora::protocol
