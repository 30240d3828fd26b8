/*
 * Builds the two JSON map texts from a newly made nDPI detection module and writes them into a
 * directory. Generate turns on detection of every protocol, lists each named protocol by id with
 * its category, and appends two extra applications at ids `count` and `count + 1`. It then lists
 * each named category id. The module is released on both returns that follow its creation, and
 * `out` is filled only on success. WriteFiles then puts each text in its own file under `dir`,
 * replacing any earlier content.
 */
#include "tools/appmap/appmap.h"

#include <ndpi/ndpi_api.h>

#include <cstdio>
#include <fstream>
#include <utility>

namespace appmap {
namespace {

// The flow element's application and category tables.
constexpr unsigned kTableSize = 512;
// Ids from here on name the policy's custom applications.
constexpr unsigned kCustomFirst = 400;

std::string Quoted(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (u == '"' || u == '\\') {
      out += '\\';
      out += *c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += *c;
    }
  }
  return out + "\"";
}

// A null name comes back as "", so callers can skip unnamed ids with a single `*name == '\0'`
// test.
const char* CategoryName(ndpi_detection_module_struct* module, int id) {
  const char* name = ndpi_category_get_name(module, static_cast<ndpi_protocol_category_t>(id));
  return name != nullptr ? name : "";
}

void AppLine(unsigned id, int category, const char* app, const char* category_name,
             std::string* out) {
  // The separator goes before each entry except the first, so the array never ends in a trailing
  // comma once wrapped in "[\n" and "\n]\n".
  if (!out->empty()) *out += ",\n";
  *out += " {\"AppId\": " + std::to_string(id) + ", \"CatId\": " + std::to_string(category) +
          ", \"App\": " + Quoted(app) + ", \"Category\": " + Quoted(category_name) + "}";
}

}  // namespace

bool Generate(MapTexts* out, std::string* error) {
  ndpi_detection_module_struct* module = ndpi_init_detection_module(ndpi_no_prefs);
  if (module == nullptr) {
    *error = "the detection module cannot be made";
    return false;
  }
  // The protocol bitmask has to be set before the module is finalized.
  NDPI_PROTOCOL_BITMASK all;
  NDPI_BITMASK_SET_ALL(all);
  ndpi_set_protocol_detection_bitmask2(module, &all);
  ndpi_finalize_initialization(module);

  const unsigned count = ndpi_get_num_supported_protocols(module);
  // The two extra applications go right after the library's own.
  if (count + 2 > kCustomFirst || count + 2 > kTableSize) {
    ndpi_exit_detection_module(module);
    *error = "the library knows " + std::to_string(count) +
             " applications: no two free ids below " + std::to_string(kCustomFirst);
    return false;
  }
  const ndpi_proto_defaults_t* defaults = ndpi_get_proto_defaults(module);
  std::string apps;
  for (unsigned id = 0; id < count; ++id) {
    const char* name = defaults[id].protoName;
    // Unnamed ids are skipped, so AppId values can have gaps, while the extras still start at
    // `count`.
    if (name == nullptr || *name == '\0') continue;
    const int category = static_cast<int>(defaults[id].protoCategory);
    AppLine(id, category, name, CategoryName(module, category), &apps);
  }
  AppLine(count, NDPI_PROTOCOL_CATEGORY_WEB, "Web",
          CategoryName(module, NDPI_PROTOCOL_CATEGORY_WEB), &apps);
  AppLine(count + 1, NDPI_PROTOCOL_CATEGORY_UNSPECIFIED, "Unclassified TCP/UDP",
          CategoryName(module, NDPI_PROTOCOL_CATEGORY_UNSPECIFIED), &apps);

  std::string categories;
  // Bounded both by the library's category count and by the element's table size.
  for (int id = 0; id < NDPI_PROTOCOL_NUM_CATEGORIES && id < static_cast<int>(kTableSize); ++id) {
    const char* name = CategoryName(module, id);
    if (*name == '\0') continue;
    if (!categories.empty()) categories += ",\n";
    categories += " {\"Id\": " + std::to_string(id) + ", \"CategoryName\": " + Quoted(name) + "}";
  }
  ndpi_exit_detection_module(module);
  out->app_category_map = "[\n" + apps + "\n]\n";
  out->category_id = "[\n" + categories + "\n]\n";
  return true;
}

bool WriteFiles(const std::string& dir, const MapTexts& texts, std::string* error) {
  for (const auto& [name, text] : {std::pair<const char*, const std::string*>{
                                       "app_category_map.json", &texts.app_category_map},
                                   {"category_id.json", &texts.category_id}}) {
    const std::string path = dir + "/" + name;
    // Binary mode keeps "\n" unchanged. Checking the stream after close() catches a failed open, a
    // failed write or a failed flush.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << *text;
    file.close();
    if (!file) {
      *error = "cannot write " + path;
      return false;
    }
  }
  return true;
}

}  // namespace appmap
