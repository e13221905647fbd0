// Acquires the BIOS module for an image as start-up does (building it when
// it is missing), with the progress lines written beside the notes:
//
//   qbm_acquire IMAGE EXE_DIR LOG
//
// Everything it and the builder print goes to LOG. Exit 0 with a module.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "overlay/bios_module.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: qbm_acquire IMAGE EXE_DIR LOG\n");
        return 2;
    }
    const int log = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log < 0) return 2;
    std::fflush(stdout);
    dup2(log, 1);
    dup2(log, 2);
    close(log);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    psx_bios_module_set_progress(
        [](void*, float fraction, const char* text) { std::printf("progress %.2f %s\n", fraction, text); }, nullptr);
    char why[512] = {};
    const PsxBiosBackend* b = psx_bios_module_acquire(argv[1], argv[2], 1, why, sizeof why);
    if (!b) {
        std::printf("acquire failed: %s\n", why);
        return 1;
    }
    std::printf("acquired %s (CRC %08X)\n", b->image->image_id, b->image->crc32);
    return 0;
}
