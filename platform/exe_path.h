// The running program's own file, as the operating system names it.
#pragma once
#include <string>

namespace Quarrin {

// The absolute path of the running executable, or empty when the system
// cannot say (or the name would not fit the 1,040-character buffer).
std::string platform_executable_path();

} // namespace Quarrin
