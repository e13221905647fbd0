// What the BIOS and demo tests share: where the built images are, the
// translated back end, golden pictures and a boot in a child process.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/bios_registry.h"
#include "tests/kit/console_boot.h"

extern "C" const PsxBiosBackend OpenBIOS_psx_bios_backend;

namespace qboot {

inline const char* const kBiosBin = QUARRIN_OPENBIOS_BIN;
inline const char* const kBiosElf = QUARRIN_OPENBIOS_ELF;
inline const char* const kDemoCue = QUARRIN_DEMO_CUE;
inline const char* const kDemoExe = QUARRIN_DEMO_EXE;

// The options of a boot of the demo disc on our BIOS.
qtest::ConsoleBootOptions demo_options(bool boot_skip = false);

// Writes the picture as a PNG; false when it cannot.
bool write_picture(const std::string& path, const qtest::DisplayPicture& p);
// Compares the picture with golden/<name>.png. With QUARRIN_UPDATE_GOLDEN set
// the picture replaces the golden one instead. On a mismatch the picture is
// kept beside the temporary folder and its path is in the message.
::testing::AssertionResult matches_golden(const qtest::DisplayPicture& p, const std::string& name);

// Runs `body` in a child process and returns the text it wrote to `out`
// (a boot runs once per process, so call it before this process boots).
std::string in_child(const std::function<void(std::string* out)>& body);
// The same for several bodies, each in a child of its own, all at once.
std::vector<std::string> in_children(const std::vector<std::function<void(std::string* out)>>& bodies);

// A section of the BIOS ELF: run address, load address and size.
struct ElfSection {
    uint32_t addr = 0, load = 0, size = 0;
};
bool elf_section(const std::string& elf, const std::string& name, ElfSection* out);

}  // namespace qboot
