// appmap DIR: writes "app_category_map.json" and "category_id.json" into DIR
// from the installed detection library.
#include <cstdio>
#include <string>

#include "tools/appmap/appmap.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: appmap DIR\n");
    return 2;
  }
  appmap::MapTexts texts;
  std::string error;
  if (!appmap::Generate(&texts, &error) || !appmap::WriteFiles(argv[1], texts, &error)) {
    std::fprintf(stderr, "appmap: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
