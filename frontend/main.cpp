// Program entry.
#include "frontend/startup.h"

// Passes the arguments on and returns SDL_main's result as exit status.
int main(int argc, char** argv) { return SDL_main(argc, argv); }
