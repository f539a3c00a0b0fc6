// Install links and offers: the checks of a link, the names shown, the queue.
#include "app/packs/offers.hpp"
#include "app/packs/test_support.hpp"

namespace ombrel_desktop::packs::testing {
namespace {

const std::string kSha(64, 'a');
const std::string kUpperSha = std::string(32, 'A') + std::string(32, 'f');

using OfferTest = PackTest;

TEST_F(OfferTest, InstallLinksAreCheckedStrictly) {
  start();
  struct Case {
    std::string link;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://example.com/x", "https isn't a ombrel-streamer link."},
      {"ombrel-streamer://open?url=https://h/a.ombrel&sha256=" + kSha,
       "Ombrel Desktop doesn't know what \"open\" links do. Update it, or download the pack instead."},
      {"ombrel-streamer://install?sha256=" + kSha, "The install link has no pack URL."},
      {"ombrel-streamer://install?url=not%20a%20url&sha256=" + kSha, "The pack URL in the install link isn't a valid URL."},
      {"ombrel-streamer://install?url=http://h/a.ombrel&sha256=" + kSha,
       "Ombrel Desktop downloads packs only over https, and this link uses http."},
      {"ombrel-streamer://install?url=https://user@h/a.ombrel&sha256=" + kSha,
       "The pack URL has a user name in it, which can hide the real host, so Ombrel Desktop refused it."},
      {"ombrel-streamer://install?url=https://:secret@h/a.ombrel&sha256=" + kSha,
       "The pack URL has a user name in it, which can hide the real host, so Ombrel Desktop refused it."},
      {"ombrel-streamer://install?url=https://h/a.ombrel&sha256=" + kSha.substr(1),
       "The install link has no valid SHA-256 (64 hexadecimal digits), so the download couldn't be checked."},
      {"ombrel-streamer://install?url=https://h/a.ombrel&sha256=g" + kSha.substr(1),
       "The install link has no valid SHA-256 (64 hexadecimal digits), so the download couldn't be checked."},
      {"ombrel-streamer://install?url=https://h/a.ombrel", 
       "The install link has no valid SHA-256 (64 hexadecimal digits), so the download couldn't be checked."},
      {"ombrel-streamer://install?url=https://h/a.ombrel&sha256=" + kSha, ""},
      {"ombrel-streamer:install?url=https://h/b.ombrel&sha256=" + kSha, ""},
      {"ombrel-streamer:///install/?url=https://h/c.ombrel&sha256=" + kSha, ""},
  };
  for (const auto& c : cases) {
    auto result = manager->offer(c.link);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<uint64_t>(result)) << c.link << ": " << std::get<std::string>(result);
      EXPECT_EQ(std::nullopt, manager->view().notice);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.link;
      EXPECT_EQ(c.error, std::get<std::string>(result));
      EXPECT_EQ(std::optional<std::string>(c.error), manager->view().notice);
      EXPECT_EQ("Refused a ombrel-streamer link: " + c.error, noted().back());
    }
  }
}

TEST_F(OfferTest, OffersShowTheirHostAndName) {
  start();
  struct Case {
    std::string query;
    std::string url, host, name, sha256;
  } cases[] = {
      {"url=https://cdn.example.com/packs/forest-night.ombrel&sha256=" + kUpperSha,
       "https://cdn.example.com/packs/forest-night.ombrel", "cdn.example.com", "forest-night",
       std::string(32, 'a') + std::string(32, 'f')},
      {"url=https://a.example:8443/x/pack.ombrel&sha256=" + kSha + "&name=%20%09", "https://a.example:8443/x/pack.ombrel",
       "a.example:8443", "a pack", kSha},
      {"url=https://b.example:443/dir/&sha256=" + kSha, "https://b.example/dir/", "b.example", "a pack", kSha},
      {"url=https://c.example/first.ombrel&url=https://c.example/Second%20One.ombrel&sha256=" + kSha +
           "&name=" + std::string(60, 'n') + "&other=1",
       "https://c.example/Second%20One.ombrel", "c.example", std::string(48, 'n'), kSha},
      {"url=https%3A%2F%2Fd.example%2Fa.ombrel&sha256=" + kSha + "&name=Sunset+%E2%98%80%0A+Pack",
       "https://d.example/a.ombrel", "d.example", "Sunset \u2600 Pack", kSha},
  };
  for (const auto& c : cases) {
    auto id = manager->offer("ombrel-streamer://install?" + c.query);
    ASSERT_TRUE(std::holds_alternative<uint64_t>(id)) << std::get<std::string>(id);
    auto offer = manager->view().offers.back();
    EXPECT_EQ(std::get<uint64_t>(id), offer.id);
    EXPECT_EQ(c.url, offer.url) << c.query;
    EXPECT_EQ(c.host, offer.host) << c.query;
    EXPECT_EQ(c.name, offer.name) << c.query;
    EXPECT_EQ(c.sha256, offer.sha256) << c.query;
    manager->dismiss_offer(offer.id);
  }
  EXPECT_EQ("Catalog: install \"Sunset \u2600 Pack\" from d.example? Waiting for confirmation.", noted().back());
}

TEST_F(OfferTest, TheQueueKeepsFourAndNoDuplicates) {
  start();
  auto link_to = [](char c) {
    return "ombrel-streamer://install?url=https://h/" + std::string(1, c) + ".ombrel&sha256=" + kSha;
  };
  std::vector<uint64_t> ids;
  for (char c : std::string("abcde")) ids.push_back(std::get<uint64_t>(manager->offer(link_to(c))));
  auto offers = manager->view().offers;
  ASSERT_EQ(4u, offers.size());
  EXPECT_EQ("b", offers[0].name);
  EXPECT_EQ(ids[4], std::get<uint64_t>(manager->offer(link_to('e'))));
  EXPECT_EQ(4u, manager->view().offers.size());
  // The dropped offer is gone; a refused link leaves a notice that a dismissal clears.
  EXPECT_EQ(std::optional<std::string>("That install link is gone. Open it from the catalog again."),
            manager->accept_offer(ids[0]));
  manager->offer("https://nope");
  EXPECT_TRUE(manager->view().notice);
  manager->dismiss_offer(12345);
  EXPECT_FALSE(manager->view().notice);
}

TEST(OfferTexts, CleanTextAndUrlFileName) {
  EXPECT_EQ("ab", clean_text("\x01" "a\x7f" "b\u0085"));
  EXPECT_EQ("x", clean_text("  x \t"));
  EXPECT_EQ(std::string(48, 'y'), clean_text(std::string(60, 'y')));
  struct Case {
    std::string url, name;
  } cases[] = {
      {"https://h/p/forest-night.ombrel", "forest-night.ombrel"},
      {"https://h/p/Deep%20Sea.OMBREL", "Deep-Sea.OMBREL.ombrel"},
      {"https://h/p/%E6%A3%AE.ombrel?x=1", "\u68ee.ombrel"},
      {"https://h/p/100%zz", "100-zz.ombrel"},
      {"https://h/dir/", "pack.ombrel"},
      {"not a url", "pack.ombrel"},
      {"file:///tmp/catalog/packs/sky.ombrel", "sky.ombrel"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, url_file_name(c.url)) << c.url;
}

TEST_F(OfferTest, CatalogOffersOfLocalFilesAndTheRepository) {
  start();
  auto local = manager->offer_local(dir / "catalog/packs/sky one.ombrel", kUpperSha, "");
  ASSERT_TRUE(std::holds_alternative<uint64_t>(local));
  auto offer = manager->view().offers.back();
  EXPECT_EQ("file://" + (dir / "catalog/packs/sky%20one.ombrel").string(), offer.url);
  EXPECT_EQ("the local catalog", offer.host);
  EXPECT_EQ("sky one.ombrel", offer.name);
  EXPECT_EQ(std::string(32, 'a') + std::string(32, 'f'), offer.sha256);
  EXPECT_EQ(std::string("This catalog pack has an invalid file path."),
            std::get<std::string>(manager->offer_local("relative/x.ombrel", kSha, "x")));

  for (std::optional<uint64_t> size : {std::optional<uint64_t>(), std::optional<uint64_t>(0),
                                       std::optional<uint64_t>(67108865)})
    EXPECT_EQ(std::string("This catalog pack has an invalid download size."),
              std::get<std::string>(manager->offer_git_catalog(dir / "catalog", "packs/a.ombrel", kSha, "A", size)));
  ASSERT_TRUE(std::holds_alternative<uint64_t>(
      manager->offer_git_catalog(dir / "catalog", "packs/city/rome.ombrel", kSha, "", 67108864)));
  offer = manager->view().offers.back();
  auto code = CodeHost::built_in();
  EXPECT_EQ(code.repository_url + "/blob/trunk/packs/city/rome.ombrel", offer.url);
  EXPECT_EQ(code.host, offer.host);
  EXPECT_EQ("rome.ombrel", offer.name);
}

}  // namespace
}  // namespace ombrel_desktop::packs::testing
