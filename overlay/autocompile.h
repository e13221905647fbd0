// The overlay autocompile runner's view of the host's compilers.
#pragma once

extern "C" {

// 1 when a directory of PATH holds a C++ compiler ("c++", "g++" or
// "clang++"); looked up once per process.
int autocompile_toolchain_available(void);

}
