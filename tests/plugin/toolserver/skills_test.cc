// The plugin's skills and agents as the harness loads them from harness/: where they walk an
// agent through the inbox tools, they name every argument those tools require, so an agent that
// follows the text makes a call the tool accepts. (The inbox's controller calls take things no
// schema can explain alone, such as the user's instruction a decision rests on.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

#include "plugin/broker/broker.h"
#include "test_paths.h"
#include "tooldefs/tool_definitions.h"

namespace ostrel::plugin {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PluginSkills, NameEveryArgumentOfTheInboxToolsTheyUse) {
  const fs::path state =
      fs::temp_directory_path() / ("ostrel-skills-" + std::to_string(::getpid()));
  std::map<std::string, std::vector<std::string>> required;
  {
    PluginBroker broker(state.string(), "", "claude", false);
    for (const JSON& t : broker.serverWithTools(tooldefs::MCPTools())->ToolDefinitions()) {
      const std::string name = t.value("name", "");
      if (!name.starts_with("inbox_")) {
        continue;
      }
      auto& args = required[name];
      for (const JSON& a : t.value("/inputSchema/required"_json_pointer, JSON::array())) {
        // Every tool takes the connection, which each text explains once for all of them.
        if (a != "connection") {
          args.push_back(a.get<std::string>());
        }
      }
    }
    broker.close();
  }
  fs::remove_all(state);
  const fs::path plugin = fs::path(ostrel::testing::kSourceDir) / "harness" / "ostrel";
  std::vector<fs::path> texts;
  for (const auto& entry : fs::recursive_directory_iterator(plugin)) {
    if (entry.is_regular_file() && entry.path().extension() == ".md") {
      texts.push_back(entry.path());
    }
  }
  ASSERT_FALSE(texts.empty());
  static const std::regex span("`([a-z_]+)`");
  size_t checked = 0;
  for (const fs::path& path : texts) {
    SCOPED_TRACE(path.lexically_relative(plugin).string());
    const std::string text = readAll(path);
    std::set<std::string> named;
    for (std::sregex_iterator it(text.begin(), text.end(), span), end; it != end; ++it) {
      named.insert((*it)[1]);
    }
    for (const std::string& name : named) {
      auto tool = required.find(name);
      if (tool == required.end()) {
        continue;
      }
      ++checked;
      for (const std::string& arg : tool->second) {
        EXPECT_TRUE(named.contains(arg)) << name << " requires `" << arg << "`";
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace ostrel::plugin
