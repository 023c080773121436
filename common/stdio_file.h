// An owner for a C library FILE, so every path out of a read closes it.
#ifndef SNAGPOST_COMMON_STDIO_FILE_H_
#define SNAGPOST_COMMON_STDIO_FILE_H_

#include <cstdio>
#include <memory>

struct StdioFileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using StdioFile = std::unique_ptr<std::FILE, StdioFileCloser>;

#endif  // SNAGPOST_COMMON_STDIO_FILE_H_
