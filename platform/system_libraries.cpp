#include "platform/system_libraries.h"

#include <cstring>

#include <dlfcn.h>
#include <link.h>

namespace Quarrin {

namespace {

bool from_system_folder(const char* path)
{
    return std::strncmp(path, "/usr/", 5) == 0 || std::strncmp(path, "/lib", 4) == 0;
}

int keep_one(struct dl_phdr_info* info, size_t, void*)
{
    const char* name = info->dlpi_name;
    // RTLD_NOLOAD: only a library already there gets the reference.
    if (name && from_system_folder(name)) dlopen(name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

}  // namespace

void keep_system_libraries_loaded()
{
    dl_iterate_phdr(keep_one, nullptr);
}

void keep_system_libraries_for_leak_check()
{
#if defined(__SANITIZE_ADDRESS__)  // set by the compiler in the sanitizer build
    keep_system_libraries_loaded();
#endif
}

}  // namespace Quarrin
