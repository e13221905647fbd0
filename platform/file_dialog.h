// The desktop's open-file dialog for one existing file.
#pragma once
#include <string>

namespace Quarrin {

// Shows a single-selection dialog for an existing file. `filters` is a list
// of description and pattern strings, each ended by a NUL, with one more NUL
// after the last (patterns separated by ';'). Returns true and sets `chosen`
// when the player confirms; false (chosen untouched) when they cancel, when
// no display is available or no dialog program is installed.
bool platform_open_file_dialog(const std::string& title, const char* filters, std::string& chosen);

} // namespace Quarrin
