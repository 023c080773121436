// Prints the folder the program runs from and the FTP account that the
// settings file beside it gives, to the UTF-8 file named on its command line.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/settings.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = platform::executable_dir();
  const Settings settings = load_settings(dir, [](const char*) -> const char* { return nullptr; }, std::cerr);
  FILE* out = platform::open_file(argv[1], "wb");
  if (out == nullptr) return 1;
  std::fprintf(out, "dir[%s]\naccount[%s]\n", dir.c_str(), settings.ftp_account.c_str());
  std::fclose(out);
  return 0;
}
