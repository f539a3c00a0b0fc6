// The pairing store: devices.json, tokens, waiting requests and decisions.
#include <sys/stat.h>

#include "common/private_file.hpp"
#include "terminal/sync/pairing.hpp"
#include "terminal/sync/state_dir.hpp"
#include "tests/support/terminal_sync_fakes.hpp"

using namespace sync_test;
using namespace ombrel_tmux_sync::pairing;

namespace {

std::string file_text(const fs::path& p) {
  std::string s;
  ombrel::readFile(p, s);
  return s;
}

// Waits on the runtime for the request's decision.
std::optional<Decision> decision_of(Runtime& rt, Request& request) {
  std::promise<std::optional<Decision>> promise;
  auto future = promise.get_future();
  asio::co_spawn(rt.context, [&]() -> asio::awaitable<void> { promise.set_value(co_await request.decision.receive()); },
                 asio::detached);
  if (future.wait_for(5s) != std::future_status::ready) return Decision{false, "timeout", {}};
  return future.get();
}

}  // namespace

TEST(PairingTest, CodesAreSixAsciiDigits) {
  for (const char* good : {"000000", "123456", "999999"}) EXPECT_TRUE(valid_code(good)) << good;
  for (const char* bad : {"", "12345", "1234567", "12a456", "12 456", "١٢٣٤٥٦"}) EXPECT_FALSE(valid_code(bad)) << bad;
}

TEST(PairingTest, FileFormatIsExact) {
  EXPECT_EQ(serialize({}), "[]");
  std::vector<Device> two{{"abc", "Quest \"3\"", std::string(64, 'a'), 5}, {"def", "x/y", std::string(64, 'b'), 0}};
  EXPECT_EQ(serialize(two),
            "[\n  {\n    \"id\": \"abc\",\n    \"name\": \"Quest \\\"3\\\"\",\n    \"token_sha256\": \"" +
                std::string(64, 'a') + "\",\n    \"paired_at\": 5\n  },\n  {\n    \"id\": \"def\",\n    \"name\": \"x/y\",\n" +
                "    \"token_sha256\": \"" + std::string(64, 'b') + "\",\n    \"paired_at\": 0\n  }\n]");
  auto back = parse(serialize(two));
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), two);

  // Keys in any order, unknown keys ignored; every entry needs all four.
  auto loose = parse(R"([{"paired_at": 1, "extra": true, "token_sha256": "t", "name": "n", "id": "i"}]  )");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->at(0), (Device{"i", "n", "t", 1}));
  for (const char* bad : {R"([{"id":"i","name":"n","token_sha256":"t"}])", R"([{"id":"i","name":"n","token_sha256":"t","paired_at":-1}])",
                          R"([{"id":"i","name":"n","token_sha256":"t","paired_at":1.5}])", R"({"id":"i"})", "[] x", "[1]"})
    EXPECT_FALSE(parse(bad)) << bad;
}

TEST(PairingTest, ApproveIssuesATokenOnceAndSavesOnlyItsDigest) {
  TempDir tmp;
  Runtime rt;
  auto store = Pairing::load(tmp / "devices.json");
  auto request = store->request(rt.context.get_executor(), "123456", "", "127.0.0.1:5000");
  ASSERT_TRUE(request);
  auto device = store->approve("123456");
  ASSERT_TRUE(device) << device.error().text();
  auto decision = decision_of(rt, request.value());
  ASSERT_TRUE(decision && decision->approved);
  const std::string token = decision->token;
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(device->token_sha256, ombrel_tmux_sync::state::sha256_hex(token));
  EXPECT_EQ(device->id, device->token_sha256.substr(0, 12));
  EXPECT_EQ(device->name, "headset") << "a headset that sent no name";
  EXPECT_EQ(decision->device, device.value());

  const std::string saved = file_text(tmp / "devices.json");
  EXPECT_EQ(saved, serialize({device.value()}));
  EXPECT_EQ(saved.find(token), std::string::npos) << "the token itself is never stored";
  struct stat st{};
  ::stat((tmp / "devices.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(store->verify(token), device.value());
  EXPECT_FALSE(store->verify(""));
  EXPECT_FALSE(store->verify(token.substr(1)));
  EXPECT_EQ(Pairing::load(tmp / "devices.json")->verify(token), device.value()) << "survives a reload";

  auto twice = store->approve("123456");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "no headset is waiting with code 123456");
}

TEST(PairingTest, RequestsAreBoundedAndACodeIsNeverTakenOver) {
  TempDir tmp;
  Runtime rt;
  auto store = Pairing::load(tmp / "devices.json");
  auto first = store->request(rt.context.get_executor(), "111111", "first", "a");
  ASSERT_TRUE(first);
  auto same = store->request(rt.context.get_executor(), "111111", "second", "b");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(), kCodeAlreadyWaiting);
  ASSERT_EQ(store->pending().size(), 1u);
  EXPECT_EQ(store->pending()[0].name, "first");

  std::vector<Request> held;
  for (std::size_t i = 1; i < kMaxPending; ++i) {
    auto r = store->request(rt.context.get_executor(), "20000" + std::to_string(i), "", "p");
    ASSERT_TRUE(r);
    held.push_back(std::move(r.value()));
  }
  auto over = store->request(rt.context.get_executor(), "999999", "", "p");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kTooManyWaiting);

  // Cancel frees a place; an unknown id changes nothing.
  store->cancel(first->id);
  store->cancel(12345);
  EXPECT_EQ(store->pending().size(), kMaxPending - 1);
  EXPECT_FALSE(decision_of(rt, first.value())) << "a cancelled request's channel closes";
  EXPECT_TRUE(store->request(rt.context.get_executor(), "999999", "", "p"));

  EXPECT_EQ(store->reject_all(), kMaxPending);
  EXPECT_EQ(store->reject_all(), 0u);
  auto rejected = decision_of(rt, held[0]);
  ASSERT_TRUE(rejected);
  EXPECT_FALSE(rejected->approved);
}

TEST(PairingTest, PendingReportsWholeSecondsOldestFirst) {
  TempDir tmp;
  Runtime rt;
  auto store = Pairing::load(tmp / "devices.json");
  auto a = store->request(rt.context.get_executor(), "100000", "A", "[::1]:7");
  std::this_thread::sleep_for(1100ms);
  auto b = store->request(rt.context.get_executor(), "200000", "B", "127.0.0.1:8");
  auto list = store->pending();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "A");
  EXPECT_EQ(list[0].peer, "[::1]:7");
  EXPECT_EQ(list[0].waiting_s, 1u);
  EXPECT_EQ(list[1].waiting_s, 0u);
}

TEST(PairingTest, RevokeRemovesTheFirstMatchByIdOrName) {
  TempDir tmp;
  std::vector<Device> devices{{"aaa", "Quest", "x1", 1}, {"bbb", "Quest", "x2", 2}, {"ccc", "aaa", "x3", 3}};
  ombrel::writePrivate(tmp / "devices.json", serialize(devices));
  auto store = Pairing::load(tmp / "devices.json");
  auto removed = store->revoke("Quest");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "aaa");
  // "aaa" is now only a name, of the last device.
  removed = store->revoke("aaa");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "ccc");
  auto missing = store->revoke("zzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no paired device matches zzz");
  ASSERT_TRUE(store->revoke("bbb"));
  EXPECT_EQ(file_text(tmp / "devices.json"), "[]");
}

TEST(PairingTest, MalformedFileIsKeptAsideNotOverwritten) {
  TempDir tmp;
  Runtime rt;
  // One entry without paired_at spoils the whole file.
  const std::string damaged = R"([{"id":"aaa","name":"Quest","token_sha256":"x1"}])";
  ombrel::writePrivate(tmp / "devices.json", damaged);
  auto store = Pairing::load(tmp / "devices.json");
  EXPECT_TRUE(store->devices().empty());
  auto aside = store->kept_aside();
  ASSERT_TRUE(aside);
  EXPECT_EQ(file_text(*aside), damaged);
  EXPECT_FALSE(fs::exists(tmp / "devices.json"));

  auto request = store->request(rt.context.get_executor(), "123456", "Quest", "p");
  auto device = store->approve("123456");
  ASSERT_TRUE(device);
  EXPECT_EQ(file_text(tmp / "devices.json"), serialize({device.value()}));
  EXPECT_EQ(file_text(*aside), damaged) << "the damaged list is still there for the user";
}

TEST(PairingTest, FailedSaveTellsTheHeadsetRejected) {
  TempDir tmp;
  Runtime rt;
  // The store's folder is a file: nothing can be written there.
  ombrel::writeAtomic(tmp / "blocker", "x");
  auto store = Pairing::load(tmp / "blocker" / "devices.json");
  auto request = store->request(rt.context.get_executor(), "654321", "Quest", "p");
  ASSERT_TRUE(request);
  auto failed = store->approve("654321");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("saving devices: ", 0), 0u) << failed.error().text();
  EXPECT_FALSE(decision_of(rt, request.value())) << "the waiting headset's channel closes";
  ASSERT_EQ(store->devices().size(), 1u) << "listed, with a token nobody has";
  EXPECT_TRUE(store->pending().empty());
}
