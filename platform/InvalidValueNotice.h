// The message box captioned "Invalid" that property setters show when they reject a value.
//
// Headless programs and tests get the default handler, which records the text (and writes it to
// stderr); the GUI programs install a handler that shows a real message box. Any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ferrolin {

using InvalidValueHandler = std::function<void(const std::string& text)>;

// Shows (or records) `text` through the installed handler.
void ShowInvalidValue(const std::string& text);

// Replaces the handler; an empty handler restores the default one.
void SetInvalidValueHandler(InvalidValueHandler handler);

// The texts the default handler has recorded since the last call; clears them.
std::vector<std::string> TakeRecordedInvalidValues();

}  // namespace ferrolin
