/*
 * Loads identities in a scratch directory and compares the returned values with the bytes, modes
 * and names left on disk. A test usually calls load once to create the files, changes one file or
 * setting, then loads again to see what is kept, remade or refused. Settings reach the code
 * through environment variables, which belong to the whole process, so the fixture resets them
 * before each test. Address selection runs on fixed interface lists, while the machine's real
 * addresses are checked only against properties that hold on any host.
 */
#include "service/links/link_identity.hpp"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "common/private_file.hpp"
#include "tests/headset/headset_link.hpp"
#include "tests/headset/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace ombrel::links;
using ombrel::testing::ScratchDir;

namespace {

// The mask drops the file type bits, so a directory compares equal to plain 0700. A failed stat is
// recorded as a test failure without stopping the test.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

std::string contents(const fs::path& path) {
  std::string text;
  ombrel::readFile(path, text);
  return text;
}

// Truncates an existing file but keeps its mode; a new file gets its mode from the umask.
void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Captures standard output only. The exit status is dropped, so callers must judge success by the
// text; a pipe that cannot be opened gives an empty string.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// An empty result means that load succeeded. Catching std::exception covers both LinkFailure and
// filesystem errors.
std::string failureOf(const fs::path& directory) {
  try {
    LinkIdentity::load(directory);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class LinkIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("OMBREL_LINK_PASSPHRASE");
    ::setenv("OMBREL_LINK_CERT_HOST", "testmac.local", 1);
  }
  ScratchDir temp;
  // Must be declared after temp, because members are initialised in declaration order. The nested
  // path makes load create the parent folders too.
  fs::path dir = temp / "a" / "b" / "link";
};

TEST_F(LinkIdentityTest, FreshDirectoryGetsOwnerOnlyIdentityAndToken) {
  auto identity = LinkIdentity::load(dir);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(temp / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "link.p12"), 0600u);
  EXPECT_EQ(modeOf(dir / "link-token"), 0600u);
  EXPECT_EQ(modeOf(dir / "link-passphrase"), 0600u);
  auto token = contents(dir / "link-token");
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token.substr(0, 4), "OMP1");
  EXPECT_EQ(std::vector<uint8_t>(token.begin(), token.end()), identity.token);
  // Nothing else is left behind (no temporary folder).
  std::set<std::string> names;
  for (auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"link.p12", "link-token", "link-passphrase"}));

  // The passphrase: three lower-case words joined by hyphens, 21 characters.
  auto passphrase = contents(dir / "link-passphrase");
  EXPECT_TRUE(std::regex_match(passphrase, std::regex("[a-z]+-[a-z]+-[a-z]+"))) << passphrase;
  // Two hyphens leave 19 letters for the three words; the pattern above would accept any length.
  EXPECT_EQ(passphrase.size(), 21u);

  // The file is a standard PKCS#12 under that passphrase; the certificate's
  // SHA-256 is the fingerprint, its subject the configured host name.
  std::string der = shell("openssl pkcs12 -in '" + (dir / "link.p12").string() + "' -nokeys -passin file:'" +
                          (dir / "link-passphrase").string() + "' 2>/dev/null | openssl x509 -outform DER | openssl dgst -sha256 -r");
  // With -r, dgst prints the hex digest first, so the first 64 characters are the hash. If an
  // earlier stage of the pipeline fails, dgst still hashes whatever reached it, and the failure
  // shows up here as a different digest.
  EXPECT_EQ(der.substr(0, 64), identity.fingerprint);
  EXPECT_TRUE(std::regex_match(identity.fingerprint, std::regex("[0-9a-f]{64}")));
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(identity.certificate.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "testmac.local");
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(identity.certificate.get()), X509_get0_notAfter(identity.certificate.get())), 1);
  // The difference is split into whole days and leftover seconds; only the days are compared.
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(EVP_PKEY_get_bits(identity.key.get()), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(identity.key.get()), EVP_PKEY_RSA);
}

TEST_F(LinkIdentityTest, ReloadKeepsIdentityAndAMissingTokenIsRemade) {
  auto first = LinkIdentity::load(dir);
  auto second = LinkIdentity::load(dir);
  EXPECT_EQ(first.fingerprint, second.fingerprint);
  EXPECT_EQ(first.token, second.token);
  fs::remove(dir / "link-token");
  auto third = LinkIdentity::load(dir);
  EXPECT_EQ(third.fingerprint, first.fingerprint);
  EXPECT_NE(third.token, first.token);
  EXPECT_EQ(modeOf(dir / "link-token"), 0600u);
  // The token and passphrase files stay in place, so only the certificate and key have to be made
  // again.
  fs::remove(dir / "link.p12");
  EXPECT_NE(LinkIdentity::load(dir).fingerprint, first.fingerprint);
}

TEST_F(LinkIdentityTest, TokenFileRules) {
  LinkIdentity::load(dir);
  // One byte below and one above the required 32. A wrong size is refused, unlike the reserved
  // prefix below, which leads to a new token.
  for (size_t size : {31u, 33u}) {
    std::string bad(size, 'x');
    writeFile(dir / "link-token", bad);
    EXPECT_EQ(failureOf(dir), "Invalid relay token file");
    EXPECT_EQ(contents(dir / "link-token"), bad) << "a token of the wrong size is left as it is";
  }
  // 4 + 28 = 32 bytes, so the length is valid and the prefix alone causes the replacement.
  std::string pairingLike = "OMP1" + std::string(28, 'z');
  writeFile(dir / "link-token", pairingLike);
  auto identity = LinkIdentity::load(dir);
  EXPECT_NE(std::string(identity.token.begin(), identity.token.end()), pairingLike);
  EXPECT_NE(contents(dir / "link-token").substr(0, 4), "OMP1");
}

TEST_F(LinkIdentityTest, PassphraseIsASettingAndAWrongOneFailsToLoad) {
  ::setenv("OMBREL_LINK_PASSPHRASE", "alpha-bravo-charlie12", 1);
  auto identity = LinkIdentity::load(dir);
  EXPECT_FALSE(fs::exists(dir / "link-passphrase")) << "the environment's passphrase is not stored";
  ::setenv("OMBREL_LINK_PASSPHRASE", "delta-echo-foxtrot123", 1);
  auto failure = failureOf(dir);
  // The number in parentheses must be non-zero: 12 or -7 matches, 0 does not.
  EXPECT_TRUE(std::regex_match(failure, std::regex(R"(Could not load the relay identity \((-?[1-9][0-9]*)\))"))) << failure;
  ::setenv("OMBREL_LINK_PASSPHRASE", "alpha-bravo-charlie12", 1);
  // Also shows that the failed load left link.p12 intact, since a recreated certificate would
  // change the fingerprint.
  EXPECT_EQ(LinkIdentity::load(dir).fingerprint, identity.fingerprint);
}

TEST_F(LinkIdentityTest, CertificateHostNameFromFileBesideTheIdentity) {
  ::unsetenv("OMBREL_LINK_CERT_HOST");
  fs::create_directories(dir);
  // The trailing newline must not reach the certificate's common name, which is compared without
  // it.
  writeFile(dir / "link-cert-host", "studio.local\n");
  auto identity = LinkIdentity::load(dir);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(identity.certificate.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "studio.local");
}

TEST_F(LinkIdentityTest, WritePrivateReplacesAtomicallyAndNeedsTheFolder) {
  fs::create_directories(dir);
  auto target = dir / "secret";
  // Longer than the new text, so overwriting without truncation would leave a visible tail. The
  // wider mode set next shows that the replacement does not inherit the old permissions.
  writeFile(target, "old contents that are longer");
  ::chmod(target.c_str(), 0644);
  writePrivate(std::string_view("new"), target);
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(modeOf(target), 0600u);
  size_t files = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u) << "no temporary file left";
  try {
    writePrivate(std::string_view("x"), temp / "missing" / "file.json");
    FAIL() << "expected a failure";
  } catch (const LinkFailure& e) {
    // The message carries the file name alone, not its directory.
    EXPECT_STREQ(e.what(), "Could not write file.json");
  }
  EXPECT_FALSE(fs::exists(temp / "missing"));
}

TEST(LocalAddresses, SelectionAndOrder) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> entries;
    std::vector<std::string> expected;
  };
  // Initialisers are positional: interface, address, upAndRunning, loopback, ipv4. A third value
  // of false therefore means a down interface. In the physical case enp3s0 and wlp2s0 move ahead
  // of docker0 and tun0, and each group keeps its listed order.
  std::vector<Case> cases = {
      {"link-local only", {{"eth0", "169.254.3.4"}, {"wlan0", "169.254.9.9"}}, {}},
      {"loopback and down skipped",
       {{"lo", "127.0.0.1", true, true}, {"eth0", "10.0.0.2", false}, {"eth1", "10.0.0.3"}},
       {"10.0.0.3"}},
      {"physical interfaces first", {{"docker0", "172.17.0.1"}, {"enp3s0", "192.168.1.5"}, {"tun0", "10.8.0.2"}, {"wlp2s0", "192.168.2.7"}},
       {"192.168.1.5", "192.168.2.7", "172.17.0.1", "10.8.0.2"}},
      {"duplicates once", {{"br0", "10.1.1.1"}, {"en0", "10.1.1.1"}, {"en1", "10.1.1.1"}}, {"10.1.1.1"}},
      {"IPv6 and unformatted skipped", {{"eth0", "fe80::1", true, false, false}, {"eth0", ""}, {"eth0", "10.2.0.1"}}, {"10.2.0.1"}},
  };
  for (auto& c : cases) EXPECT_EQ(orderIPv4Addresses(c.entries), c.expected) << c.name;
  for (auto& address : localIPv4Addresses()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // With no usable address the loop checks nothing.
    EXPECT_NE(address.rfind("127.", 0), 0u);
    EXPECT_NE(address.rfind("169.254.", 0), 0u);
  }
}

TEST_F(LinkIdentityTest, ConfigurationString) {
  auto identity = LinkIdentity::load(dir);
  // Read just before the configuration is built, because the hosts comparison below needs both to
  // see the same interfaces.
  auto locals = localIPv4Addresses();
  auto configuration = identity.configuration("10.99.0.1", 7274);
  ASSERT_EQ(configuration.rfind("ombrel:", 0), 0u);
  auto parsed = ombrel::testing::LinkConfiguration::parse(configuration);
  EXPECT_EQ(parsed.fingerprint, identity.fingerprint);
  EXPECT_EQ(parsed.host, "10.99.0.1");
  EXPECT_EQ(parsed.port, 7274);
  // 32 bytes make 11 Base64 groups of four, the 44 characters required by the pattern below.
  EXPECT_EQ(parsed.token, identity.token);
  EXPECT_FALSE(parsed.name.empty());
  std::vector<std::string> expected{"10.99.0.1"};
  expected.insert(expected.end(), locals.begin(), locals.end());
  EXPECT_EQ(parsed.hosts, expected);
  // Compact JSON with sorted keys.
  EXPECT_TRUE(std::regex_search(parsed.json, std::regex(R"(^\{"fingerprint":"[0-9a-f]{64}","host":"10\.99\.0\.1","hosts":\[.*\],"name":".*","port":7274,"token":"[A-Za-z0-9+/=]{44}"\}$)")))
      << parsed.json;
  // Guards front(), which is undefined on an empty list, when the machine has no usable address.
  if (!locals.empty()) {
    auto again = ombrel::testing::LinkConfiguration::parse(identity.configuration(locals.front(), 9));
    EXPECT_EQ(again.hosts, locals) << "a preferred host that is a local address is listed once, first";
  }
}

}  // namespace
