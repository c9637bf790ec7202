// Talking to the person at the desktop: a yes/no question box and the default browser.
#pragma once

#include <string>

namespace talvora::platform {

// Shows a modal question with Yes and No buttons and an information icon, owned by no
// window, and waits for the answer. True only for Yes; a box that cannot be shown (no
// desktop, a text holding a NUL character) answers No.
bool askYesNo(const std::string& caption, const std::string& text);

// Opens an address with the desktop's default handler (the default browser) without
// waiting for it. True once the opener was started.
bool openInDefaultBrowser(const std::string& url);

}  // namespace talvora::platform
