#include <gtest/gtest.h>

#include "app/extensions/semver.hpp"

using namespace ombrel_desktop::extensions;

TEST(Semver, RequirementsMatchLikeCargo) {
  struct Case {
    const char* requirement;
    const char* version;
    bool matches;
  };
  const Case cases[] = {
      {"^0.1", "0.1.32", true},        {"^0.1", "0.2.0", false},       {"0.1.33", "0.1.32", false},
      {"0.1.32", "0.1.32", true},      {"^0.0.3", "0.0.3", true},      {"^0.0.3", "0.0.4", false},
      {"^1.2", "1.9.0", true},         {"^1.2", "2.0.0", false},       {"~0.1.30", "0.1.32", true},
      {"~0.1.30", "0.2.0", false},     {"~1", "1.9.9", true},          {">=0.1, <0.2", "0.1.32", true},
      {">=0.1, <0.1.32", "0.1.32", false}, {">0.1", "0.1.99", false},  {">0.1", "0.2.0", true},
      {"<=0.1", "0.1.99", true},       {"<0.1", "0.0.9", true},        {"=0.1", "0.1.5", true},
      {"*", "9.9.9", true},            {"0.*", "0.1.32", true},        {"0.1.x", "0.1.32", true},
      {"1.X", "0.1.32", false},        {"^0.1", "0.1.33-beta.1", false}, {">=0.1.33-alpha", "0.1.33-beta", true},
      {"0.1.33-beta", "0.1.33-beta.2", true}, {"^0.1.33-beta.2", "0.1.33-beta.10", true},
  };
  for (const auto& c : cases) {
    auto requirement = semver::parse_requirement(c.requirement);
    ASSERT_TRUE(requirement) << c.requirement << ": " << requirement.error();
    auto version = semver::parse_version(c.version);
    ASSERT_TRUE(version) << c.version << ": " << version.error();
    EXPECT_EQ(c.matches, requirement->matches(*version)) << c.requirement << " against " << c.version;
  }
}

TEST(Semver, RequirementsPrintInNormalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.1.33", "^0.1.33"}, {">= 0.1 ,< 0.2", ">=0.1, <0.2"}, {"~1", "~1"}, {"*", "*"}, {"0.1.*", "0.1.*"},
      {"=1.2.3-rc.1", "=1.2.3-rc.1"}};
  for (const auto& [text, printed] : cases) {
    auto requirement = semver::parse_requirement(text);
    ASSERT_TRUE(requirement) << text;
    EXPECT_EQ(printed, requirement->text());
  }
}

TEST(Semver, MalformedVersionsAndRequirementsAreRefused) {
  for (const char* text : {"", "v1.0.0", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0 ", "1..0", "1.0.0-a..b"})
    EXPECT_FALSE(semver::parse_version(text)) << '"' << text << '"';
  EXPECT_TRUE(semver::parse_version("1.0.0-alpha.1+build.5"));
  EXPECT_TRUE(semver::parse_version("0.0.0-0A-z"));
  for (const char* text : {"", " ", "^v1", ">=*", "1.*.3", "1.2.3.4", "*, 1", ">>1", "1,", "^01"})
    EXPECT_FALSE(semver::parse_requirement(text)) << '"' << text << '"';
  EXPECT_EQ("unexpected character 'v' while parsing major version number", semver::parse_version("v1.0.0").error());
}

TEST(Semver, PrecedenceFollowsTheStandard) {
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i)
    EXPECT_LT(semver::compare(*semver::parse_version(ordered[i]), *semver::parse_version(ordered[i + 1])), 0)
        << ordered[i] << " < " << ordered[i + 1];
  EXPECT_EQ(0, semver::compare(*semver::parse_version("1.0.0+a"), *semver::parse_version("1.0.0+b")));
}
