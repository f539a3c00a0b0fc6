// The content catalog: reading the index, its records and paths, thumbnails,
// local files and offers made from entries.
#include "app/packs/catalog.hpp"

#include <sys/stat.h>

#include "app/packs/test_support.hpp"
#include "tests/fake-catalog/fake_catalog.hpp"

namespace ombrel_desktop::catalog {
namespace {

using packs::testing::read_text;
using packs::testing::ScratchDir;
using packs::testing::write_file;

// Sixty-four hex digits, the one length a checksum may have; the records below with 63 or 65
// digits, or with a "g" among them, are left out.
const std::string kSha(64, 'a');

// The defaults pass the rules, so a test names only the value it wants to break: 10 bytes lies
// between the refused 0 and the largest accepted size, 67108864.
nlohmann::json pack(const std::string& url, uint64_t bytes = 10, const std::string& sha = kSha) {
  return {{"url", url}, {"bytes", bytes}, {"sha256", sha}};
}
// A complete record whose name equals its slug, so that names() tells which records came through.
nlohmann::json item(const std::string& slug, nlohmann::json p, const std::string& thumbnail = "media/x.webp") {
  return {{"slug", slug}, {"name", slug}, {"type", "background"}, {"thumbnail", thumbnail}, {"pack", std::move(p)}};
}

// Sends the index through listing() as text, so the parser is tested along with the record rules.
// An unexpected error marks the test as failed but does not stop it; the caller goes on with an
// empty array.
Json entries_of(const Source& source, const nlohmann::json& index) {
  auto listing = source.listing(index.dump());
  if (auto* error = std::get_if<std::string>(&listing)) {
    ADD_FAILURE() << *error;
    return Json::array();
  }
  return std::get<Json>(listing);
}

std::vector<std::string> names(const Json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["name"]);
  return out;
}

// One broken record must not cost the others: the listing succeeds and simply lacks it. The
// records from "dotdot" to "bad-tags" each break a rule of the path, size, checksum, name, type,
// thumbnail or tags, and the last three must survive.
TEST(CatalogListing, RecordsThatBreakARuleAreLeftOut) {
  auto source = Source::online("https://cat.example/catalog/");
  // The size limit is tried from both sides: "too-big" has 67108865 bytes, one more than 64 MiB
  // (64 * 1048576 = 67108864), and "kept" has exactly that many.
  nlohmann::json items = nlohmann::json::array({
      item("dotdot", pack("packs/../x.ombrel")),
      item("empty-part", pack("packs//x.ombrel")),
      item("space", pack("packs/a b.ombrel")),
      item("media", pack("media/x.ombrel")),
      item("not-ombrel", pack("packs/x.zip")),
      item("zero", pack("packs/z.ombrel", 0)),
      item("too-big", pack("packs/b.ombrel", 67108865)),
      item("short-sha", pack("packs/s.ombrel", 1, std::string(63, 'a'))),
      item("long-sha", pack("packs/s.ombrel", 1, std::string(65, 'a'))),
      item("g-sha", pack("packs/s.ombrel", 1, "g" + std::string(63, 'a'))),
      {{"slug", "blank"}, {"name", "  "}, {"type", "mic"}, {"thumbnail", "media/a.webp"}, {"pack", pack("packs/a.ombrel")}},
      {{"slug", "kind"}, {"name", "kind"}, {"type", "song"}, {"thumbnail", "media/a.webp"}, {"pack", pack("packs/a.ombrel")}},
      {{"slug", "no-thumb"}, {"name", "no-thumb"}, {"type", "mic"}, {"pack", pack("packs/a.ombrel")}},
      {{"slug", "bad-tags"}, {"name", "bad-tags"}, {"type", "mic"}, {"tags", {1}}, {"thumbnail", "media/a.webp"},
       {"pack", pack("packs/a.ombrel")}},
      item("kept", pack("packs/sub-dir/my_pack.v2.ombrel", 67108864, std::string(32, 'A') + std::string(32, 'f'))),
      // Written as an array of its values in field order.
      {"array-form", "array-form", "dialogue", "spoken", {"calm"}, "media/d.webp", {"packs/d.ombrel", 5, kSha}},
      item("odd-thumb", pack("packs/o.ombrel"), "media/../x.webp"),
  });
  auto entries = entries_of(source, {{"version", 1}, {"items", items}});
  // The entries keep the order of the index.
  EXPECT_EQ((std::vector<std::string>{"kept", "array-form", "odd-thumb"}), names(entries));
  EXPECT_EQ("https://cat.example/catalog/media/x.webp", entries[0]["thumbnail"]);
  // A thumbnail with a bad path costs the entry only its picture, while "no-thumb", which lacks
  // the field, is dropped altogether.
  EXPECT_EQ(Json(nullptr), entries[2]["thumbnail"]);
  EXPECT_EQ("dialogue", entries[1]["kind"]);
  EXPECT_EQ("spoken", entries[1]["description"]);
  EXPECT_EQ(Json({"calm"}), entries[1]["tags"]);
  // Comparing the text also fixes the order of the keys. The thumbnail has become a full address
  // but the pack path stays relative, as offer() expects it, and the capitals in the checksum are
  // left as written.
  EXPECT_EQ(R"({"name":"kept","kind":"background","description":"","tags":[],"thumbnail":"https://cat.example/catalog/media/x.webp","pack":{"url":"packs/sub-dir/my_pack.v2.ombrel","bytes":67108864,"sha256":")" +
                std::string(32, 'A') + std::string(32, 'f') + R"("},"git_snapshot":false})",
            entries[0].dump());
}

// A city becomes one entry after the plain items, built from the items its slugs name. Three items
// and one usable city make the four entries expected below.
TEST(CatalogListing, CitiesGatherTheirMembers) {
  auto source = Source::local("/nowhere");
  // The slug "b" occurs twice on purpose: both records are listed, but the city must take the
  // later one, packs/b2.ombrel.
  nlohmann::json items = {item("a", pack("packs/a.ombrel"), "media/a.png"), item("b", pack("packs/b.ombrel"), "media/b.webp"),
                          item("b", pack("packs/b2.ombrel"), "media/b2.webp")};
  // No item is called "zz". Rome just skips it, while the second city has no other member and so
  // is left out.
  nlohmann::json cities = {
      {{"name", "Rome"}, {"country", "Italy"}, {"items", {"a", "b", "zz"}}, {"pack", pack("packs/rome.ombrel")}},
      {{"name", "Nowhere"}, {"country", "-"}, {"items", {"zz"}}, {"pack", pack("packs/n.ombrel")}},
  };
  auto entries = entries_of(source, {{"version", 1}, {"items", items}, {"cities", cities}});
  ASSERT_EQ(4u, entries.size());
  EXPECT_FALSE(entries[0].contains("member_paths"));
  EXPECT_EQ(Json(nullptr), entries[0]["thumbnail"]);  // not .webp in a local catalog
  const Json& rome = entries[3];
  EXPECT_EQ("city-set", rome["kind"]);
  EXPECT_EQ("Italy", rome["description"]);
  // The first member has no usable thumbnail, its picture being a .png, so the city shows that of
  // "b". A local source gives the path itself, not an https address.
  EXPECT_EQ("media/b2.webp", rome["thumbnail"]);
  EXPECT_EQ(Json({"packs/a.ombrel", "packs/b2.ombrel"}), rome["member_paths"]);
}

// Faults in the index as a whole refuse the listing, unlike faults in one record. A newer version
// has a message of its own, since an update helps there; the other faults share one.
TEST(CatalogListing, TheIndexItselfMustBeValid) {
  auto source = Source::online("https://cat.example/catalog/");
  struct Case {
    std::string text;
    // The refused texts lack the items, have text after the end, name "items" twice, give a
    // negative version, are not JSON, or nest 200 arrays deep. White space after the end and the
    // array form [version, items] are accepted.
    std::string error;  // empty: a listing
  } cases[] = {
      {R"({"version":2,"items":[]})", "Update Ombrel Desktop to read this catalog listing."},
      {R"({"version":1})", "Couldn\u2019t read the catalog listing."},
      {R"({"version":1,"items":[]} x)", "Couldn\u2019t read the catalog listing."},
      {R"({"version":1,"items":[],"items":[]})", "Couldn\u2019t read the catalog listing."},
      {R"({"version":-1,"items":[]})", "Couldn\u2019t read the catalog listing."},
      {"not json", "Couldn\u2019t read the catalog listing."},
      {std::string(200, '[') + std::string(200, ']'), "Couldn\u2019t read the catalog listing."},
      {"{\"version\":1,\"items\":[]}\n  ", ""},
      {R"([1,[]])", ""},
      {R"({"version":1,"items":[{"slug":"a","slug":"b","name":"n","type":"mic","thumbnail":"media/a.webp","pack":{"url":"packs/a.ombrel","bytes":1,"sha256":")" +
           kSha + R"("}}]})",
       ""},
  };
  for (const auto& c : cases) {
    auto listing = source.listing(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<Json>(listing)) << c.text;
      EXPECT_TRUE(std::get<Json>(listing).empty()) << c.text;  // the record naming "slug" twice is left out
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(listing)) << c.text;
      EXPECT_EQ(c.error, std::get<std::string>(listing)) << c.text;
    }
  }
}

TEST(CatalogPaths, ThePathRule) {
  // Both prefixes are six characters long, so the first six of each path give the prefix to test
  // it with: "media/t.webp" is tried under "media/".
  for (const char* good : {"packs/a.ombrel", "packs/x/y-z_1.ombrel", "media/t.webp"})
    EXPECT_TRUE(catalog_path(good, std::string(good).substr(0, 6))) << good;
  // In turn: nothing after the prefix, no slash, the parts "..", "." and an empty one, a space, a
  // letter outside ASCII, a capital in the prefix, and a slash at the end.
  for (const char* bad : {"packs/", "packs", "packs/../a", "packs/./a", "packs//a", "packs/a b", "packs/\u00e9",
                          "Packs/a", "packs/a/"})
    EXPECT_FALSE(catalog_path(bad, "packs/")) << bad;
}

// A well-formed path is not enough: what it leads to must be a regular file within the folder and
// no larger than the limit.
TEST(CatalogLocal, FilesMustLieInsideTheFolder) {
  ScratchDir dir;
  write_file(dir / "catalog/media/a.webp", "webp");
  write_file(dir / "outside.webp", "secret");
  // The link lies in the folder but its target does not, so a check of the path's text alone would
  // let it through.
  std::filesystem::create_symlink(dir / "outside.webp", dir / "catalog/media/link.webp");
  // A directory with a fitting name, to show that the name does not make it a file.
  std::filesystem::create_directories(dir / "catalog/media/dir.webp");
  {
    // The inner block closes the stream, so that all bytes are written before the thumbnail is
    // read. 4194304 bytes is 4 MiB, the largest size accepted; the next file has one byte more.
    std::ofstream limit(dir / "catalog/media/limit.webp", std::ios::binary);
    limit << std::string(4194304, 'w');
  }
  {
    std::ofstream over(dir / "catalog/media/over.webp", std::ios::binary);
    over << std::string(4194305, 'w');
  }
  auto source = Source::local(dir / "catalog");
  EXPECT_EQ(Source::Kind::local_build, source.kind());
  // Folds both outcomes into one string, "bytes:4" for four bytes read or the error text, so each
  // case below is one comparison.
  auto thumb = [&](const std::string& path) {
    auto result = source.local_thumbnail(path);
    return result.index() == 0 ? "bytes:" + std::to_string(std::get<0>(result).size()) : std::get<1>(result);
  };
  EXPECT_EQ("bytes:4", thumb("media/a.webp"));
  EXPECT_EQ("bytes:4194304", thumb("media/limit.webp"));
  EXPECT_EQ("The catalog file is too large.", thumb("media/over.webp"));
  EXPECT_EQ("Expected a file in the local catalog.", thumb("media/link.webp"));
  EXPECT_EQ("Expected a file in the local catalog.", thumb("media/dir.webp"));
  EXPECT_EQ("No such file or directory", thumb("media/none.webp"));
  // Neither of these two files exists, yet the error is about the path: the path rule comes before
  // the look at the disk.
  EXPECT_EQ("This catalog thumbnail has an invalid path.", thumb("media/a.png"));
  EXPECT_EQ("This catalog thumbnail has an invalid path.", thumb("packs/a.webp"));
  EXPECT_EQ("Select the local catalog to view its thumbnails.",
            std::get<1>(Source::online("https://x/catalog/").local_thumbnail("media/a.webp")));

  // The presence of .lfsconfig in the folder is what turns a local build into a git snapshot.
  write_file(dir / "snapshot/.lfsconfig", "[lfs]\n");
  EXPECT_EQ(Source::Kind::git_snapshot, Source::local(dir / "snapshot").kind());
  // This folder was never created. The message names it twice, as the place searched and as the
  // target of the clone.
  auto missing = Source::local(dir / "empty").load();
  EXPECT_EQ("Couldn\u2019t find the local catalog in " + (dir / "empty").string() + ". Run git clone " +
                packs::CodeHost::built_in().repository_url + " " + (dir / "empty").string() +
                " to download it, or generate it there in the format of docs/content-catalog.md.",
            std::get<std::string>(missing));
}

TEST(CatalogBuild, OnlyTheLocalBuildReadsTheLocalCatalog) {
  // Asking for the local catalog is not enough, the bundle identifier must match too. Without the
  // request the same identifier gets the online source.
  EXPECT_EQ(std::string(kNotLocalBuild), std::get<std::string>(Source::for_build("dev.brevant.ombrel.desktop", true)));
  EXPECT_EQ(Source::Kind::online, std::get<Source>(Source::for_build("dev.brevant.ombrel.desktop", false)).kind());
  ScratchDir dir;
  ::setenv("OMBREL_CATALOG_DIR", ("  " + (dir / "cat").string() + "\t").c_str(), 1);
  // The spaces before the value and the tab after it are trimmed; otherwise the path would not
  // equal dir / "cat".
  auto local = Source::for_build(kLocalBuildIdentifier, true);
  EXPECT_EQ(dir / "cat", std::get<Source>(local).folder());
  ::setenv("OMBREL_CATALOG_DIR", "relative/cat", 1);
  // A relative value counts from the repository root, not from the working directory.
  EXPECT_EQ(repository_root() / "relative/cat", local_folder(repository_root()));
  ::unsetenv("OMBREL_CATALOG_DIR");
  // The variable has to be unset first, as it goes before both folders. Only the presence of
  // index.json counts here: "{}" would not pass as a listing.
  write_file(dir / "artifacts/catalog-build/index.json", "{}");
  EXPECT_EQ(dir / "artifacts/catalog-build", local_folder(dir.path()));
  // Nothing exists under "x", so the last choice is returned without a check that it is there.
  EXPECT_EQ(dir / "x/artifacts/catalog", local_folder(dir / "x"));
}

// The fixture supplies dir, manager and start(), so offers go to a real pack manager whose view
// can be read back.
class CatalogOffers : public packs::testing::PackTest {};

// offer() returns nothing when the offer was made and an error text when it was refused. The three
// kinds of source differ in what they ask for, which is what the test walks through.
TEST_F(CatalogOffers, EntriesBecomeOffersOfTheirKind) {
  start();
  // The file holds three bytes while the record says 10 and gives a made-up checksum. The offer is
  // made all the same, so offer() does not compare the contents.
  write_file(dir / "catalog/packs/sky.ombrel", "sky");
  write_file(dir / "catalog/index.json",
             nlohmann::json{{"version", 1}, {"items", {item("sky", pack("packs/sky.ombrel"))}}}.dump());
  auto local = Source::local(dir / "catalog");
  EXPECT_EQ(1u, std::get<Json>(local.load()).size());
  EXPECT_EQ(std::nullopt, local.offer(*manager, "packs/sky.ombrel", kSha, "Sky", std::nullopt));
  EXPECT_EQ("the local catalog", manager->view().offers.back().host);
  EXPECT_EQ(std::optional<std::string>("This catalog pack has an invalid path or checksum."),
            local.offer(*manager, "packs/../sky.ombrel", kSha, "Sky", std::nullopt));
  // A local build looks for the file when the offer is made, so a missing pack fails here and not
  // later.
  EXPECT_EQ(std::optional<std::string>("Couldn\u2019t find the local catalog pack: No such file or directory"),
            local.offer(*manager, "packs/gone.ombrel", kSha, "Gone", std::nullopt));

  auto online = Source::online("https://cat.example:8443/catalog/");
  // A bad checksum and a bad path give the same text online.
  EXPECT_EQ(std::optional<std::string>("This catalog pack has an invalid download link."),
            online.offer(*manager, "packs/a.ombrel", "xyz", "A", std::nullopt));
  EXPECT_EQ(std::optional<std::string>("This catalog pack has an invalid download link."),
            online.offer(*manager, "packs/a&b.ombrel", kSha, "A", std::nullopt));
  // An "&" is refused in a path but kept unchanged in the name, which is only shown.
  EXPECT_EQ(std::nullopt, online.offer(*manager, "packs/rain.ombrel", kSha, "Rain & Sun", std::nullopt));
  auto offer = manager->view().offers.back();
  EXPECT_EQ("https://cat.example:8443/catalog/packs/rain.ombrel", offer.url);
  // The port stays part of the host when the address has one.
  EXPECT_EQ("cat.example:8443", offer.host);
  EXPECT_EQ("Rain & Sun", offer.name);

  write_file(dir / "snapshot/.lfsconfig", "");
  auto snapshot = Source::local(dir / "snapshot");
  // A snapshot needs the size with the offer, which the other two sources can do without. With 100
  // bytes the offer is made although no such file is in the folder.
  EXPECT_EQ(std::optional<std::string>("This catalog pack has an invalid download size."),
            snapshot.offer(*manager, "packs/x.ombrel", kSha, "X", std::nullopt));
  EXPECT_EQ(std::nullopt, snapshot.offer(*manager, "packs/x.ombrel", kSha, "X", 100));
}

// Runs the real curl against a server on this machine. CURL_CA_BUNDLE makes curl accept that
// server's certificate and reaches it through the inherited environment.
TEST(CatalogOnline, TheIndexComesOverHttpsWithCurl) {
  ScratchDir dir;
  ombrel::testing::FakeCatalog server(dir.path());
  ::setenv("CURL_CA_BUNDLE", server.caFile().c_str(), 1);
  server.route("/catalog/index.json",
               {200, nlohmann::json{{"version", 1}, {"items", {item("sky", pack("packs/sky.ombrel"))}}}.dump()});
  auto source = Source::online(server.origin() + "/catalog/");
  auto listing = source.load();
  ASSERT_TRUE(std::holds_alternative<Json>(listing)) << std::get<std::string>(listing);
  EXPECT_EQ(server.origin() + "/catalog/media/x.webp", std::get<Json>(listing)[0]["thumbnail"]);
  EXPECT_EQ("Ombrel Desktop", server.agents().back());

  ombrel::testing::FakeCatalog::Route big;
  // One byte more than 16 MiB (16 * 1048576 = 16777216). An index that is too large is reported
  // like a failed connection.
  big.generated = 16777217;
  server.route("/catalog/index.json", big);
  EXPECT_EQ("Couldn\u2019t reach the catalog. Check your internet connection and try again.",
            std::get<std::string>(source.load()));
  server.route("/catalog/index.json", {404, ""});
  EXPECT_EQ("Couldn\u2019t reach the catalog. Check your internet connection and try again.",
            std::get<std::string>(source.load()));
  // Plain http is never used.
  auto plain = Source::online("http://127.0.0.1:" + std::to_string(server.port()) + "/catalog/");
  EXPECT_EQ("Couldn\u2019t reach the catalog. Check your internet connection and try again.",
            std::get<std::string>(plain.load()));
  // Here curl itself cannot be started, so the text carries the system's reason and does not blame
  // the connection.
  EXPECT_EQ("Couldn\u2019t load the catalog: No such file or directory",
            std::get<std::string>(Source::online("https://x/catalog/", (dir / "no-curl").string()).load()));
  ::unsetenv("CURL_CA_BUNDLE");
}

}  // namespace
}  // namespace ombrel_desktop::catalog
