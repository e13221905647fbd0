// Programs that load native modules export what the modules need: every
// symbol a module the build made leaves undefined (and those of the fixture
// BIOS translation compiled as a module) is in the dynamic symbol table of
// quarrin and psx-run, and no translated code is.
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/paths.h"
#include "tests/overlay/module_kit.h"

namespace {

// nm's POSIX format: "name type [value size]" per line.
std::vector<std::pair<std::string, char>> symbols(const std::vector<std::string>& nm_args)
{
    std::vector<std::pair<std::string, char>> out;
    std::istringstream in(qovl::run_output(nm_args));
    std::string name, type;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        if (f >> name >> type) out.emplace_back(name, type[0]);
    }
    return out;
}

// What a module needs from its host: strong undefined symbols without a
// library version (those come from the C and C++ libraries).
std::set<std::string> needed(const std::string& module)
{
    std::set<std::string> out;
    for (const auto& [name, type] : symbols({"nm", "-D", "--undefined-only", "--format=posix", module}))
        if (type == 'U' && name.find('@') == std::string::npos) out.insert(name);
    return out;
}

std::set<std::string> exported(const std::string& program)
{
    std::set<std::string> out;
    for (const auto& [name, type] : symbols({"nm", "-D", "--defined-only", "--format=posix", program}))
        out.insert(name.substr(0, name.find('@')));
    return out;
}

std::vector<std::string> modules()
{
    std::vector<std::string> m = qovl::built_modules();
    m.push_back(QOVL_BIOS_FIXTURE_MODULE);
    return m;
}

}  // namespace

TEST(HostExports, EverySymbolModulesNeedIsExported)
{
    const std::string hosts[] = {qtest::program_path(), qtest::tool_path("psx-run")};
    std::set<std::string> all;
    for (const std::string& m : modules()) {
        const std::set<std::string> n = needed(m);
        EXPECT_FALSE(n.empty()) << m;
        all.insert(n.begin(), n.end());
    }
    for (const std::string& host : hosts) {
        const std::set<std::string> e = exported(host);
        for (const std::string& s : all) EXPECT_TRUE(e.count(s)) << host << " does not export " << s;
    }
}

TEST(HostExports, TranslatedCodeStaysInsideTheProgram)
{
    // A translated function's name ends in its address: func_80010000, OpenBIOS_func_1FC00000.
    auto translated = [](const std::string& name, const std::string& stem) {
        const size_t at = name.find(stem);
        return at != std::string::npos && (at == 0 || name[at - 1] == '_') && at + stem.size() < name.size() &&
               std::isxdigit((unsigned char)name[at + stem.size()]) && !std::islower((unsigned char)name[at + stem.size()]);
    };
    size_t runtime_symbols = 0;
    for (const std::string& name : exported(qtest::program_path())) {
        EXPECT_NE(name.rfind("func_", 0), 0u) << name;
        EXPECT_FALSE(translated(name, "func_")) << name;
        EXPECT_FALSE(translated(name, "psx_alias_body_")) << name;
        EXPECT_NE(name.rfind("k_psx_game_", 0), 0u) << name;
        runtime_symbols += name.rfind("psx_", 0) == 0;
    }
    EXPECT_GT(runtime_symbols, 100u) << "the runtime is exported";
}

// A module shows its exports and nothing else, and runs no code when loaded.
TEST(HostExports, ModulesExportOnlyTheirInterface)
{
    for (const std::string& lib : qovl::built_modules()) {
        SCOPED_TRACE(lib);
        auto m = qovl::Module::open(lib);
        ASSERT_TRUE(m);
        std::set<std::string> want = {OVERLAY_EXPORT_ABI, OVERLAY_EXPORT_PAIR_ID, OVERLAY_EXPORT_INIT,
                                      OVERLAY_EXPORT_FLUSH_CYCLES, OVERLAY_EXPORT_RUNTIME_ID};
        for (const OverlayManifestFunction& f : m->fns) {
            char name[16];
            std::snprintf(name, sizeof name, OVERLAY_EXPORT_FUNCTION_FORMAT, f.entry);
            want.insert(name);
        }
        std::set<std::string> have;
        for (const auto& [name, type] : symbols({"nm", "-D", "--defined-only", "--format=posix", lib}))
            have.insert(name);
        EXPECT_EQ(have, want);
        for (const auto& [name, type] : symbols({"nm", "--format=posix", lib}))
            EXPECT_EQ(name.find("_GLOBAL__sub_I"), std::string::npos) << "a static constructor: " << name;
    }
}
