// The program's entry after the platform start-up. One pass runs one game
// session: it reads the command line and the configuration, chooses and
// checks the disc and the BIOS, brings every subsystem up in a fixed order,
// runs the guest until its top-level dispatch returns, and shuts down. Its
// result is the exit status: 0 after a normal end, 1 after a start-up
// failure, the audit result in plug-in audit mode, and 2 when the guest's
// top-level dispatch returned (it left its boot code).
#pragma once

extern "C" int SDL_main(int argc, char* argv[]);
