// Program entry.
#include <cstdio>

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    std::printf("quarrin: this build has the runtime's foundation only; there is no guest to run yet.\n");
    return 0;
}
