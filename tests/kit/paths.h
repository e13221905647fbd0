// Where tests find their inputs, and scratch folders for their outputs.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qtest {

// ../shared beside the checkout (reference data nobody here wrote); may be absent.
std::string shared_dir();
// A file below shared_dir(), or empty when ../shared is absent.
std::string shared_path(const std::string& rel);
// Built guest programs (<name>.exe and <name>.elf).
std::string guest_path(const std::string& name_with_ext);
// Built host tools.
std::string tool_path(const std::string& name);
// The quarrin program.
std::string program_path();
// The same program with the fixture BIOS back ends (tests/programs/).
std::string fixture_program_path();
// Places a program in a folder by a hard link (a copy across file systems),
// so that it finds its runtime files there; returns the new path.
std::string install_program(const std::string& program, const std::string& dir);
std::string source_dir();

// A fresh empty folder for this test, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads a whole file into a string (fails the test when it cannot).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Caps this process's address space (for a child that must not be able to
// allocate what an input claims). Does nothing under AddressSanitizer, whose
// shadow memory needs more address space than any such cap.
void limit_address_space(uint64_t bytes);

// The pid of a process that has ended: a child this process started and
// waited for (the system hands a pid out again only much later).
int ended_process_pid();

// Runs a program with arguments (no shell), capturing standard output and
// standard error together. Returns the exit status, or -signal when killed.
struct RunResult {
    int status = -1;
    std::string output;
};
// True when each needle occurs in the text after the previous one.
bool in_order(const std::string& text, const std::vector<std::string>& needles);

// The program's full path on PATH, or empty when it is not installed.
std::string on_path(const std::string& name);

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& cwd = "");

}  // namespace qtest

// Skips the test when ../shared is absent (a fresh clone still passes).
#define QTEST_REQUIRE_SHARED()                                                    \
    do {                                                                          \
        if (qtest::shared_dir().empty()) GTEST_SKIP() << "../shared is absent"; \
    } while (0)
