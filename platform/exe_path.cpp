#include "platform/exe_path.h"

#include <unistd.h>

namespace Quarrin {

std::string platform_executable_path()
{
    char buf[1040];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // A name that fills the buffer may have been cut.
    if (n <= 0 || (size_t)n >= sizeof buf) return "";
    return std::string(buf, (size_t)n);
}

} // namespace Quarrin
