// How the clipboard's contents travel to its keeper: every target and its
// bytes come back as they were; a cut or garbled text is refused whole.
#include <gtest/gtest.h>

#include "service/speech/clipboard_keeper.hpp"

using namespace ombrel::speech;

namespace {

TEST(ClipboardKeeper, ContentsComeBackWholeAndGarbledTextIsRefused) {
  std::map<std::string, std::string> contents = {
      {"UTF8_STRING", "copied\nearlier"}, {"image/png", std::string("\x89PNG\0\n\r", 7)}, {"empty", ""}};
  auto encoded = encodeClipboard(contents);
  EXPECT_EQ(contents, decodeClipboard(encoded));
  EXPECT_EQ((std::map<std::string, std::string>{}), decodeClipboard(""));
  for (const std::string bad : {encoded.substr(0, encoded.size() - 1), std::string("TEXT\n"), std::string("TEXT\n3"),
                                std::string("\n1\nx"), std::string("TEXT\n-1\nx"), std::string("TEXT\n\nx"),
                                std::string("TEXT\n99999999999999999999\nx"), std::string("TEXT\n1x\nx")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(std::nullopt, decodeClipboard(bad));
  }
}

}  // namespace
