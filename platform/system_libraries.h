// Keeping the system's shared libraries mapped until the process exits.
//
// SDL loads the window system's and the OpenGL driver's libraries with dlopen
// and unloads them again when the window or the video subsystem goes. Memory
// those libraries keep for the life of the process then loses the globals
// that point to it: the leak checker reports it, and cannot even name the
// library its stack came from ("<unknown module>"), so no suppression can
// single it out. With the libraries kept, their memory stays reachable and
// any real report names the library.
#pragma once

namespace Quarrin {

// Every library now loaded from the system's folders (/usr, /lib) gets one
// more reference that is never dropped. Our own objects (the program, native
// modules from the cache) are left as they are.
void keep_system_libraries_loaded();

// The same in a sanitizer build, nothing otherwise: called once a GL context
// or an SDL renderer has been made, when the driver is loaded.
void keep_system_libraries_for_leak_check();

}  // namespace Quarrin
