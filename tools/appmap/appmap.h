// The detection library's own application and category names as the two map
// files of a work directory: "app_category_map.json" (an array of
// {"AppId", "CatId", "App", "Category"}) and "category_id.json" (an array of
// {"Id", "CategoryName"}).
//
// Applications are every protocol the library knows, by its protocol id,
// with the library's category for it. Two entries follow them under the
// first two ids the library leaves free (below the custom range from 400):
// "Web" in the category "Web", whose category the flow element gives to
// unclassified TLS on port 443, and "Unclassified TCP/UDP" in the library's
// unspecified category, which the flow element gives to flows the library
// does not name. Categories are every category id with a name.
//
// The texts end with a newline and hold one object per line, so that a
// library update shows as a readable diff of the committed files.
#ifndef TOOLS_APPMAP_APPMAP_H_
#define TOOLS_APPMAP_APPMAP_H_

#include <string>

namespace appmap {

struct MapTexts {
  std::string app_category_map;  // "app_category_map.json"
  std::string category_id;       // "category_id.json"
};

// Builds both texts from a detection module of the installed library. False
// with the reason when the module cannot be made or the library holds more
// applications than the flow element's 512-entry table.
bool Generate(MapTexts* out, std::string* error);

// Writes both files into `dir`; false with the reason.
bool WriteFiles(const std::string& dir, const MapTexts& texts, std::string* error);

}  // namespace appmap

#endif  // TOOLS_APPMAP_APPMAP_H_
