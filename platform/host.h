// Host constants: the one place that names this operating system's
// conventions. Code and tests use these, never the literals.
#pragma once

#define QUARRIN_HOST_PLATFORM_TAG "linux-x64"   // tag in cache folder names
#define QUARRIN_HOST_MODULE_SUFFIX ".so"        // native module files
#define QUARRIN_HOST_EXE_SUFFIX ""              // tool names carry no suffix
#define QUARRIN_HOST_PATH_LIST_SEP ':'          // PATH separator
#define QUARRIN_HOST_DIR_SEP '/'
