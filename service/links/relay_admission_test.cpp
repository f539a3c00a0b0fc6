// Which pending link connection gives its place to a newcomer.
#include "service/links/relay_admission.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace ombrel::links::relay;
using namespace std::chrono_literals;

namespace {

const auto t0 = std::chrono::steady_clock::time_point() + 1000s;

TEST(RelayAdmission, TheLeastAdvancedPendingConnectionGivesWay) {
  struct Case {
    const char* what;
    std::vector<Pending> pending;
    std::optional<size_t> gives;
  };
  const std::vector<Case> cases = {
      {"none pending", {}, std::nullopt},
      {"one that sent nothing, before any that did, however recent",
       {{Progress::advancing, t0, 1}, {Progress::silent, t0 + 5s, 1}, {Progress::advancing, t0 + 1s, 1}},
       1},
      {"of those that sent nothing, the one accepted first",
       {{Progress::silent, t0 + 2s, 1}, {Progress::silent, t0 + 1s, 1}, {Progress::silent, t0 + 3s, 1}},
       1},
      {"of a source with the most pending, though another's step lies further back",
       {{Progress::advancing, t0, 1}, {Progress::advancing, t0 + 2s, 2}, {Progress::advancing, t0 + 3s, 2}},
       1},
      {"among sources with as many, the one whose last step lies furthest back",
       {{Progress::advancing, t0 + 3s, 2}, {Progress::advancing, t0 + 1s, 2}, {Progress::advancing, t0 + 2s, 1}},
       1},
  };
  for (const auto& c : cases) EXPECT_EQ(leastAdvanced(c.pending), c.gives) << c.what;
}

TEST(RelayAdmission, SourcesAndAddresses) {
  using boost::asio::ip::make_address;
  using tcp = boost::asio::ip::tcp;
  EXPECT_EQ(sourceOf({make_address("192.168.1.20"), 5000}), "192.168.1.20");
  EXPECT_EQ(sourceOf({make_address("::ffff:192.168.1.20"), 5000}), "192.168.1.20");
  EXPECT_EQ(sourceOf({make_address("2001:db8:1:2:3:4:5:6"), 5000}), "2001:db8:1:2::/64");
  EXPECT_EQ(addressOf(tcp::endpoint(make_address("::ffff:192.168.1.20"), 50123)), "192.168.1.20:50123");
  EXPECT_EQ(addressOf(tcp::endpoint(make_address("fd00::5"), 40000)), "[fd00::5]:40000");
}

}  // namespace
