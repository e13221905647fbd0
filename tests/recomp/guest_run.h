// Runs a guest test program (a PS-X EXE that returns to its caller) on a
// freshly booted core, translated or interpreted, and digests the end state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/cpu_state.h"

namespace qrecomp {

enum class Mode { Translated, Interpreted };

struct GuestState {
    uint32_t gpr[32] = {};
    uint32_t hi = 0, lo = 0, pc = 0, sr = 0;
    uint64_t cycles = 0;
    uint64_t ram_hash = 0, vram_hash = 0;
    uint32_t last_fn_entry = 0;  // the last translated function started (0: none ran)
    uint64_t slices = 0;         // blocks the precise-slice interpreter ran
    std::string error;  // empty when the program ran to its end

    // One line; parse() reads it back.
    std::string format() const;
    static bool parse(const std::string& line, GuestState* out);
};

// The loaded program: where its text lies and where it starts.
struct GuestProgram {
    uint32_t entry = 0, text_addr = 0;
    std::vector<uint8_t> text;
};
// Reads a PS-X EXE (empty error on success).
std::string load_psx_exe(const std::string& path, GuestProgram* out);

// Boots memory, guest time, the CPU context and the GPU; copies the program
// into RAM and sets up the context so that the program's final jr ra returns
// to the caller (ra 0). Translated: the program's text is registered with the
// text-image guard, so its translated code may run. Interpreted: the guard's
// reference lies elsewhere, so translated code always declines.
void boot_with_program(CPUState* c, const GuestProgram& prog, Mode mode = Mode::Translated);
// Puts the program back as it was loaded after a run (its text and data, the
// context, guest time and the instruction cache), without booting memory again.
void reload_program(CPUState* c, const GuestProgram& prog);
// Runs the program from its entry through the dispatcher of a back end without
// BIOS code (every dispatch goes to the dirty-RAM dispatch, which runs the
// translated image or the interpreter) until the guest returns (pc 0).
GuestState run_booted(CPUState* c, const GuestProgram& prog);
// The same without the digest of the end state: the error text, empty when the
// program ran to its end.
std::string run_only(CPUState* c, const GuestProgram& prog);
// Makes that back end the active one (run_only does), for guest calls made
// through psx_dispatch_call.
void activate_bare_backend();
GuestState digest(const CPUState* c);

// The value of a symbol of a guest ELF (0 when absent).
uint32_t elf_symbol(const std::string& elf_path, const std::string& name);

// Whether this build's interpreter can run guest code.
bool interpreter_available();

}  // namespace qrecomp
