// A browser tab dragged towards the headset, as the popouts read it. The
// first byte picks what the rest is: even, the answer of the extension that
// enables the browser's tabs, read for the tab's title; odd, a browser window
// and a press on it (scripted_desktop.hpp), whose tab is found through the
// window's element tree and its page read, with the tab's title answered by
// the extension. A title that reaches the headset is safe text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/windows/popouts/browser_tab_popout.hpp"
#include "service/windows/popouts/browser_tab_url.hpp"
#include "service/windows/popouts/fuzz/scripted_desktop.hpp"

using namespace ombrel::popouts;

namespace {

const char* kBundle = "org.mozilla.firefox";

void title(const BrowserTabPopout& tab, const std::string& answer) {
  try {
    auto text = tab.resolveTitle(fuzzing::AnsweringExtensions(answer));
    if (text && (text->empty() || !safeText(*text, kMaxTitleBytes))) std::abort();
  } catch (const std::runtime_error&) {
    // An answer that is not JSON.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!(data[0] & 1)) {
    BrowserTabPopout tab;
    tab.title = "Docs";
    tab.bundle = kBundle;
    title(tab, std::string(rest));
    if (auto url = BrowserTabURL::parse(rest); url && !BrowserTabURL::parse(*url)) std::abort();
    return 0;
  }
  auto press = fuzzing::readPress(rest, kBundle);
  if (!press) return 0;
  auto tab = BrowserTabPopout::hit(press->accessibility, press->point, fuzzing::kPid, press->bounds, kBundle);
  if (!tab) return 0;
  title(*tab, R"({"kind":"browser-tab","title":"Docs"})");
  if (auto page = BrowserTabPopout::document(tab->window); page && !BrowserTabURL::parse(page->url)) std::abort();
  (void)tab->selected();
  (void)tab->matches("https://example.com/");
  (void)BrowserTabPopout::actions(tab->closeButton());
  return 0;
}
