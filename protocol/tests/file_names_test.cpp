// The names uploads are stored under, on both kinds of computer.
#include "protocol/file_names.h"

#include <gtest/gtest.h>

#include <set>

#include "protocol/utf8.h"

namespace talvora::protocol {
namespace {

std::string times(std::size_t n, const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(UploadNames, OnePlainComponentThatAnySystemTakes) {
  auto none = [](const std::string&) { return false; };
  const std::pair<std::string, std::string> cases[] = {
      // The last component only.
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {"a/b\\c.txt", "c.txt"},
      // Characters Windows reserves, and controls.
      {"a:b*c?d\"e<f>g|h.txt", "a_b_c_d_e_f_g_h.txt"},
      {"C:", "C_"},
      {"tab\tname\r\n.txt", "tab_name__.txt"},
      {"del\x7f.txt", "del_.txt"},
      // The dots and spaces at the end go; those at the start stay.
      {"report.pdf. . ", "report.pdf"},
      {"notes.txt   ", "notes.txt"},
      {".bashrc", ".bashrc"},
      {"  leading", "  leading"},
      // Nothing left: the fallback.
      {"", "arquivo"},
      {".", "arquivo"},
      {"..", "arquivo"},
      {"...", "arquivo"},
      {". .", "arquivo"},
      {"dir/", "arquivo"},
      {"x/..", "arquivo"},
      {"   ", "arquivo"},
      // A name that could pose as another, and one that is not UTF-8.
      {"\u202Egnp.exe", "_gnp.exe"},
      {"Fatura.pdf\u2003\u2003.exe", "Fatura.pdf__.exe"},
      {"caf\xe9.txt", "caf\uFFFD.txt"},
      {"Relatório №5 — ação 😀.txt", "Relatório №5 — ação 😀.txt"},
  };
  for (const auto& [wanted, stored] : cases) EXPECT_EQ(uploadName(wanted, none), stored) << wanted;
}

TEST(UploadNames, ALongNameKeepsItsEndWithinTheBytesAllowed) {
  auto none = [](const std::string&) { return false; };
  const struct {
    std::string wanted, stored;
  } cases[] = {
      {std::string(300, 'x'), std::string(200, 'x')},
      {std::string(200, 'y'), std::string(200, 'y')},
      // Cut where a character starts: 304 bytes of three-byte characters and an extension
      // keep 199 bytes, not a part of a character.
      {times(100, "€") + ".txt", times(65, "€") + ".txt"},
      {"a" + times(60, "😀"), times(50, "😀")},
      // Trailing dots go before the cut, so that they take no room.
      {"x" + std::string(300, '.'), "x"},
      {std::string(150, 'a') + times(100, "é") + ".", times(100, "é")},
  };
  for (const auto& c : cases) {
    const std::string stored = uploadName(c.wanted, none);
    EXPECT_EQ(stored, c.stored) << c.wanted.size() << " bytes";
    EXPECT_LE(stored.size(), kUploadNameBytes);
    EXPECT_TRUE(validUtf8(stored));
  }
}

TEST(UploadNames, ANameInUseGetsTheFirstFreeNumber) {
  const std::set<std::string> taken{"a.txt",   "a (1).txt",   "notes",
                                    "arquivo", ".bashrc",     "archive.tar.gz",
                                    "x_y.txt", "x_y (1).txt", std::string(200, 'z')};
  auto inUse = [&](const std::string& n) { return taken.count(n) > 0; };
  const std::pair<std::string, std::string> cases[] = {
      {"b.txt", "b.txt"},
      {"a.txt", "a (2).txt"},
      {"notes", "notes (1)"},
      {"..", "arquivo (1)"},
      {".bashrc", ".bashrc (1)"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      // The free name is looked for after the name was made safe.
      {"x:y.txt", "x_y (2).txt"},
      {"x?y.txt ", "x_y (2).txt"},
      // The number goes on past the bytes a name keeps, within a component's 255.
      {std::string(250, 'z'), std::string(200, 'z').append(" (1)")},  // append: GCC 12 misreports +
  };
  for (const auto& [wanted, stored] : cases) EXPECT_EQ(uploadName(wanted, inUse), stored) << wanted;
  // Each name asked about once at most, in order, until one is free.
  std::vector<std::string> asked;
  uploadName("a.txt", [&](const std::string& n) {
    asked.push_back(n);
    return taken.count(n) > 0;
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"a.txt", "a (1).txt", "a (2).txt"}));
}

}  // namespace
}  // namespace talvora::protocol
