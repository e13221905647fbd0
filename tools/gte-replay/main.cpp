// gte-replay FILE: replays a GTE register log (cases recorded on a console)
// through the coprocessor and compares every register.
//
// Log format, per case: "Test N", the register writes "> r[i] = 0xV" in order
// (0-31 data, 32-63 control), optionally the command line
// "GTE 0xNN NAME (sf=a, lm=b, tx=c, vx=d, mx=e)", then the registers read back
// "< r[i] = 0xV". A section header "-------------- GTE 0xNN NAME ..." gives the
// command of cases without a command line.
//
// Prints each failing case with the registers that differ, a count per
// command, and last "N passed, M failed". Exit status: 0 all passed, 1 some
// case failed, 2 the log could not be read.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cpu/gte.h"
#include "cpu/gte_commands.h"
#include "runtime/cpu_state.h"

namespace {

// Indexed by the log's register number: 0-31 are the data registers and 32-63 the control
// registers, so entry 32 names control register 0.
const char* const kRegNames[64] = {
    "VXY0", "VZ0", "VXY1", "VZ1", "VXY2", "VZ2", "RGBC", "OTZ",
    "IR0", "IR1", "IR2", "IR3", "SXY0", "SXY1", "SXY2", "SXYP",
    "SZ0", "SZ1", "SZ2", "SZ3", "RGB0", "RGB1", "RGB2", "RES1",
    "MAC0", "MAC1", "MAC2", "MAC3", "IRGB", "ORGB", "LZCS", "LZCR",
    "R11R12", "R13R21", "R22R23", "R31R32", "R33", "TRX", "TRY", "TRZ",
    "L11L12", "L13L21", "L22L23", "L31L32", "L33", "RBK", "GBK", "BBK",
    "LR1LR2", "LR3LG1", "LG2LG3", "LB1LB2", "LB3", "RFC", "GFC", "BFC",
    "OFX", "OFY", "H", "DQA", "DQB", "ZSF3", "ZSF4", "FLAG",
};

struct RegValue {
    unsigned reg;
    uint32_t value;
};

struct Case {
    std::string id;  // "Test 17"
    int line = 0;
    // Starts as the number from the section header; a command line inside the case replaces it
    // with a word that also carries the fields.
    uint32_t word = 0;
    // Set by a command line only, so that a second one in the same case is refused.
    bool has_command = false;
    std::vector<RegValue> writes, reads;
};

struct Tally {
    std::string name;
    unsigned passed = 0, failed = 0;
};

// Thrown by parse_log; main prints it as FILE:line: what and exits with 2. It does not derive from
// std::exception, so it must be caught by this type.
struct ParseError {
    int line;
    std::string what;
};

// "r[i] = 0xV" after the direction marker.
bool parse_reg(const char* p, RegValue* out)
{
    unsigned reg = 0;
    unsigned long long value = 0;
    int used = 0;
    // %n stores the number of characters consumed and does not count as a conversion, hence 2 and
    // not 3.
    if (std::sscanf(p, " r[%u] = %llx%n", &reg, &value, &used) != 2) return false;
    for (p += used; *p == ' ' || *p == '\r'; ++p) {
    }
    // The value is read into 64 bits so that 0x1FFFFFFFF is refused here instead of being cut to
    // 32 bits. The limit on reg also keeps run_case inside kRegNames and its seen array.
    if (*p || reg >= 64 || value > 0xFFFFFFFFull) return false;
    *out = {reg, static_cast<uint32_t>(value)};
    return true;
}

// "GTE 0xNN NAME (sf=a, lm=b, tx=c, vx=d, mx=e)" or a header's "GTE 0xNN NAME".
bool parse_command(const char* p, uint32_t* word, bool* has_fields)
{
    unsigned number = 0;
    int used = 0;
    if (std::sscanf(p, "GTE 0x%x%n", &number, &used) != 1 || number > 0x1FFFFFF) return false;
    *word = number;
    *has_fields = false;
    const char* open = std::strchr(p + used, '(');
    unsigned sf, lm, tx, vx, mx;
    // Without a full set of five fields the call still succeeds, with has_fields false. parse_log
    // accepts that in a section header but not in a command line.
    if (open && std::sscanf(open, "(sf=%u, lm=%u, tx=%u, vx=%u, mx=%u)", &sf, &lm, &tx, &vx, &mx) == 5) {
        // sf and lm have one bit in the word, the others two; a larger value would spill into a
        // neighbouring field. Number 0x12 with sf=1, lm=0, tx=3, vx=0, mx=1 gives 0x12 | 0x80000 |
        // 0x6000 | 0x20000 = 0xA6012.
        if (sf > 1 || lm > 1 || tx > 3 || vx > 3 || mx > 3) return false;
        *word |= (sf << 19) | (mx << 17) | (vx << 15) | (tx << 13) | (lm << 10);
        *has_fields = true;
    }
    return true;
}

// A header's word applies to the cases below it until the next header, and in_case tells whether a
// register or command line has a case to belong to. The first line that breaks the order throws,
// so the caller gets the whole log or nothing.
std::vector<Case> parse_log(std::istream& in)
{
    std::vector<Case> cases;
    uint32_t section_word = 0;
    bool in_section = false, in_case = false;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        const char* p = text.c_str();
        // Ends the case but not the section, so another "Test" line may follow under the same
        // header.
        if (text.empty() || text.rfind("====", 0) == 0) {
            in_case = false;
            continue;
        }
        if (text.rfind("----", 0) == 0) {
            const char* g = std::strstr(p, "GTE ");
            bool fields = false;
            if (!g || !parse_command(g, &section_word, &fields))
                throw ParseError{line, "section header without a command number"};
            in_section = true;
            in_case = false;
            continue;
        }
        if (text.rfind("Test ", 0) == 0) {
            if (!in_section) throw ParseError{line, "case outside a command section"};
            Case c;
            c.id = text;
            c.line = line;
            c.word = section_word;
            cases.push_back(c);
            in_case = true;
            continue;
        }
        if (!in_case) throw ParseError{line, "line outside a case: " + text};
        Case& c = cases.back();
        RegValue rv;
        if (p[0] == '>') {
            if (!parse_reg(p + 1, &rv)) throw ParseError{line, "malformed register write: " + text};
            // run_case applies every write before the command, so a write that follows a read
            // could not be replayed in its place.
            if (!c.reads.empty()) throw ParseError{line, "register write after the read-back"};
            c.writes.push_back(rv);
        } else if (p[0] == '<') {
            if (!parse_reg(p + 1, &rv)) throw ParseError{line, "malformed register read: " + text};
            c.reads.push_back(rv);
        } else if (text.rfind("GTE ", 0) == 0) {
            bool fields = false;
            if (c.has_command || !c.reads.empty() || !parse_command(p, &c.word, &fields) || !fields)
                throw ParseError{line, "malformed command line: " + text};
            c.has_command = true;
        } else {
            throw ParseError{line, "unrecognised line: " + text};
        }
    }
    return cases;
}

// Runs one case; returns the report of its differences (empty when it passed).
std::string run_case(const Case& c)
{
    CPUState ctx;
    // Registers the case does not write start at zero, and nothing carries over from the case
    // before.
    std::memset(&ctx, 0, sizeof ctx);
    // Log order matters: on the GTE a write to SXYP shifts the SXY queue and a write to IRGB also
    // sets IR1-IR3, so a later write can change what an earlier one left.
    for (const RegValue& w : c.writes) {
        if (w.reg < 32)
            gte_write_data(&ctx, static_cast<uint8_t>(w.reg), w.value);
        else
            gte_write_ctrl(&ctx, static_cast<uint8_t>(w.reg - 32), w.value);
    }
    gte_execute(&ctx, c.word);

    std::string report;
    char buf[160];
    bool seen[64] = {};
    for (const RegValue& r : c.reads) {
        seen[r.reg] = true;
        const uint32_t got = r.reg < 32 ? gte_read_data(&ctx, static_cast<uint8_t>(r.reg))
                                        : gte_read_ctrl(&ctx, static_cast<uint8_t>(r.reg - 32));
        if (got != r.value) {
            std::snprintf(buf, sizeof buf, "  r[%u] %-6s expected 0x%08" PRIx32 ", got 0x%08" PRIx32 "\n", r.reg,
                          kRegNames[r.reg], r.value, got);
            report += buf;
        }
    }
    // An incomplete read-back fails the case even when the values present all match. A register
    // read twice counts once here, though both values are compared.
    unsigned missing = 0;
    for (bool s : seen) missing += s ? 0 : 1;
    if (missing) {
        std::snprintf(buf, sizeof buf, "  the read-back lacks %u of the 64 registers\n", missing);
        report += buf;
    }
    return report;
}

std::string command_label(uint32_t word)
{
    // The low six bits number the command, so words that differ only in their fields share a label
    // and a tally: 0xA6012 is labelled as 0x12.
    const uint32_t number = word & 0x3F;
    const char* name = Quarrin::GTE::gte_command_name(number);
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%02X %s", number, name ? name : "(unassigned)");
    return buf;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: gte-replay FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "gte-replay: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    std::vector<Case> cases;
    try {
        // The whole log is parsed before the first case runs, so a malformed line gives status 2
        // without any case results.
        cases = parse_log(in);
    } catch (const ParseError& e) {
        std::fprintf(stderr, "gte-replay: %s:%d: %s\n", argv[1], e.line, e.what.c_str());
        return 2;
    }
    // getline stops the loop in the same way at the end of the file and on a read error; only
    // bad() shows that the cases are just the part read so far.
    if (in.bad()) {
        std::fprintf(stderr, "gte-replay: error reading %s\n", argv[1]);
        return 2;
    }

    std::map<uint32_t, Tally> tallies;  // by the command number of the word (bits 0-5)
    unsigned passed = 0, failed = 0;
    for (const Case& c : cases) {
        Tally& t = tallies[c.word & 0x3F];
        if (t.name.empty()) t.name = command_label(c.word);
        const std::string report = run_case(c);
        if (report.empty()) {
            ++t.passed;
            ++passed;
        } else {
            ++t.failed;
            ++failed;
            std::printf("FAIL %s (line %d): GTE %s, word 0x%07" PRIX32 "\n%s", c.id.c_str(), c.line,
                        t.name.c_str(), c.word, report.c_str());
        }
    }
    // The map is ordered by command number, so the summary does not depend on the order of the
    // log.
    for (const auto& [number, t] : tallies) std::printf("%-20s %u passed, %u failed\n", t.name.c_str(), t.passed, t.failed);
    std::printf("%u passed, %u failed\n", passed, failed);
    std::fflush(stdout);
    return failed ? 1 : 0;
}
