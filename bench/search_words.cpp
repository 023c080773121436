// The words the inbox indexes a text by, one text a line on stdin and its
// words a line on stdout, for bench/cjk_search.py to seed a store with
// the words the service itself would make.
// Usage: search_words < texts
#include <iostream>
#include <string>

#include "inbox/store/search.h"

int main() {
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) std::cout << inbox::index_words(line, "", "") << "\n";
  return 0;
}
