// Appends the arguments it was started with, as the C runtime split its command line, to
// the file named by TALVORA_RECORD_ARGS: one line per start, arguments separated by tabs.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* file = std::getenv("TALVORA_RECORD_ARGS");
  if (!file || !*file) return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += '\t';
    line += argv[i];
  }
  line += '\n';
  std::FILE* f = std::fopen(file, "ab");
  if (!f) return 1;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  return 0;
}
