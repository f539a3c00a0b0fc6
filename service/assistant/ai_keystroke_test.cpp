// The keystroke language of AI replies.
#include "service/assistant/ai_keystroke.hpp"

#include <gtest/gtest.h>

#include "service/assistant/ai_service.hpp"

namespace ombrel::service {
namespace {

TEST(AiKeystrokeTest, NormalizesKeyNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> table{
      {"Ctrl-C", "ctrl+c"},
      {" control+Option+Delete ", "ctrl+alt+delete"},
      {"shift+ctrl+a", "ctrl+shift+a"},
      {"ctrl+ctrl+c", "ctrl+c"},
      {"alt-page-up", "alt+pageup"},
      {"meta+b", "alt+b"},
      {"Return", "enter"},
      {"PgDn", "pagedown"},
      {"page-down", "pagedown"},
      {"SPACEBAR", "space"},
      {"F12", "f12"},
      {"f24", "f24"},
      {"f05", "f05"},
      {"f25", std::nullopt},
      {"f0", std::nullopt},
      {"f", "f"},
      {"ctrl--", "ctrl+-"},
      {"-", "-"},
      {"/", "/"},
      {"`", "`"},
      {"+", std::nullopt},
      {"ctrl+", std::nullopt},
      {"ctrl++c", std::nullopt},
      {"", std::nullopt},
      {"hyper+a", std::nullopt},
      {"a+b", std::nullopt},
      {"backtab", "backtab"},
      {"esc", "escape"},
      {"arrowleft", "left"},
      {"ctrl+enter\n", std::nullopt},
      {"A", "a"},
      {"!", std::nullopt},
  };
  for (const auto& [name, expected] : table) EXPECT_EQ(AiKeystroke::normalize(name), expected) << "'" << name << "'";
}

using Steps = std::vector<AiKeystroke>;

TEST(AiKeystrokeTest, ParsesReplies) {
  const std::vector<std::pair<std::string, Steps>> table{
      {"```json\n[{\"text\": \"ls\"}, {\"key\": \"enter\"}]\n```", {AiKeystroke::text("ls"), AiKeystroke::key("enter")}},
      {"Sure! [\"x\"] hope that helps", {AiKeystroke::text("x")}},
      {"[{\"text\": \"git \"}, \"status\", {\"key\": \"enter\"}]",
       {AiKeystroke::text("git status"), AiKeystroke::key("enter")}},
      {"[{\"text\": \"a\\nb\"}]", {AiKeystroke::text("a b")}},
      {"[{\"text\": \"a\\r\\nb\\u2028c\"}]", {AiKeystroke::text("a  b c")}},
      {"[{\"text\": \"\"}, {\"key\": \"tab\"}]", {AiKeystroke::key("tab")}},
      {"[{\"text\": \"x\", \"key\": \"enter\"}]", {AiKeystroke::text("x")}},
      {"[{\"text\": 5, \"key\": \"tab\"}]", {AiKeystroke::key("tab")}},
      {"[{\"key\": \"Ctrl-C\"}, {\"key\": \"ctrl+c\"}]", {AiKeystroke::key("ctrl+c"), AiKeystroke::key("ctrl+c")}},
      {"[]", {}},
  };
  for (const auto& [reply, expected] : table) EXPECT_EQ(AiKeystroke::parse(reply), expected) << reply;
}

TEST(AiKeystrokeTest, RefusesWhatIsNoListOfKeystrokes) {
  const std::string notAList = "The AI's reply wasn't a list of keystrokes";
  const std::vector<std::pair<std::string, std::string>> table{
      {"no list here", notAList},
      {"] backwards [", notAList},
      {"[ \"open\"", notAList},
      {"[1]", notAList},
      {"[{}]", notAList},
      {"[[\"x\"]]", notAList},
      {"[null]", notAList},
      {"[{\"key\": 3}]", notAList},
      {"[\"x\",]", notAList},
      {"[{\"key\": \"hyper\"}]", "The AI asked for a key the provider can't press: hyper"},
      {"[{\"key\": \" Hyper+Q\"}]", "The AI asked for a key the provider can't press:  Hyper+Q"},
  };
  for (const auto& [reply, message] : table) {
    try {
      AiKeystroke::parse(reply);
      ADD_FAILURE() << "accepted: " << reply;
    } catch (const AiService::Failure& failure) {
      EXPECT_EQ(failure.description(), message) << reply;
    }
  }
}

TEST(AiKeystrokeTest, StripsOneFence) {
  EXPECT_EQ(AiService::stripFences("```\n```"), "");
  EXPECT_EQ(AiService::stripFences("  ```sh\nls\npwd\n```  \n"), "ls\npwd");
  EXPECT_EQ(AiService::stripFences("  plain  "), "  plain  ");
  EXPECT_EQ(AiService::stripFences("```only one line"), "```only one line");
}

}  // namespace
}  // namespace ombrel::service
