#include "tools/appmap/appmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/support/temp_root.h"

namespace {

using nlohmann::json;

// The example work directory ships what the generator makes from the
// installed library: a library update shows as a failure here, to be
// answered by running `appmap examples/workdir`.
TEST(AppMapTest, ExampleWorkDirHoldsTheInstalledLibrarysMaps) {
  appmap::MapTexts texts;
  std::string error;
  ASSERT_TRUE(appmap::Generate(&texts, &error)) << error;
  const std::string dir = DOVADOD_EXAMPLE_WORKDIR;
  EXPECT_EQ(testing_support::ReadFile(dir + "/app_category_map.json"), texts.app_category_map);
  EXPECT_EQ(testing_support::ReadFile(dir + "/category_id.json"), texts.category_id);
}

// Every application's category is one of the category file's, under the same
// name; ids are unique and below the custom range; the two extra entries
// follow the library's last id.
TEST(AppMapTest, ApplicationsAndCategoriesAgree) {
  appmap::MapTexts texts;
  std::string error;
  ASSERT_TRUE(appmap::Generate(&texts, &error)) << error;
  const json apps = json::parse(texts.app_category_map);
  const json categories = json::parse(texts.category_id);
  ASSERT_TRUE(apps.is_array() && categories.is_array());
  std::map<int, std::string> names;
  for (const json& c : categories) names[c.at("Id").get<int>()] = c.at("CategoryName");
  EXPECT_EQ(names.at(5), "Web");
  EXPECT_EQ(names.at(0), "Unspecified");

  std::set<int> ids;
  int last_library_id = -1;
  for (const json& a : apps) {
    const int id = a.at("AppId").get<int>();
    EXPECT_TRUE(ids.insert(id).second) << id;
    EXPECT_LT(id, 400);
    const std::string category = a.at("Category");
    EXPECT_EQ(names[a.at("CatId").get<int>()], category) << a.dump();
    const std::string app = a.at("App");
    if (app != "Web" && app != "Unclassified TCP/UDP")
      last_library_id = std::max(last_library_id, id);
  }
  ASSERT_GE(apps.size(), 2u);
  EXPECT_EQ(apps[apps.size() - 2],
            json::parse(R"({"AppId": )" + std::to_string(last_library_id + 1) +
                        R"(, "CatId": 5, "App": "Web", "Category": "Web"})"));
  EXPECT_EQ(
      apps.back(),
      json::parse(R"({"AppId": )" + std::to_string(last_library_id + 2) +
                  R"(, "CatId": 0, "App": "Unclassified TCP/UDP", "Category": "Unspecified"})"));
}

}  // namespace
