// Feeds the bytes as a PS-X EXE, through both the buffer and the file reader.
// Checks that both agree, that an accepted executable is consistent (payload
// of text_size bytes, a guard count that fits, validate() passing), and that
// a static-analysis bound taken from the header's spare words either refuses
// and leaves the executable alone or cuts it to exactly that size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/ps1_exe.h"

using Quarrin::PS1ExeHeader;
using Quarrin::PS1ExeParser;

namespace {

void check(bool ok, const char* what)
{
    if (ok) return;
    std::fprintf(stderr, "ps1_exe: property broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    std::string buf_error, file_error;
    const auto from_buffer = PS1ExeParser::parse_buffer(bytes, buf_error);

    static const std::string path = "/tmp/fuzz-files-ps1exe.bin";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        const auto from_file = PS1ExeParser::parse_file(path, file_error);
        check(from_file.has_value() == from_buffer.has_value(), "file and buffer readers agree");
        if (from_file) check(from_file->payload == from_buffer->payload, "same payload");
    }
    if (!from_buffer) return 0;

    Quarrin::PS1Executable exe = *from_buffer;
    const uint32_t text = exe.header.text_size();
    check(exe.payload.size() == text, "payload is text_size bytes");
    check(size == PS1ExeHeader::kSize + text, "file is header plus payload");
    check(exe.analysis_guard_bytes == 0 || exe.analysis_guard_bytes + 4 <= text, "guard fits the payload");
    std::string err;
    check(exe.validate(err), "an accepted executable validates");

    const uint32_t bound = exe.header.word(0x7F0);
    const Quarrin::PS1Executable before = exe;
    err.clear();
    if (Quarrin::apply_static_analysis_bound(exe, bound, err)) {
        check(exe.payload.size() == std::min(bound, text), "bound cuts to its size or keeps the payload");
        check(exe.header.text_size() == exe.payload.size(), "header follows the cut");
    } else {
        check(exe.payload == before.payload && exe.header.bytes == before.header.bytes, "refused bound changes nothing");
        check(!err.empty(), "a refusal says why");
    }
    return 0;
}
