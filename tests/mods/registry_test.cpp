// The plug-in registry's refusals as one table of registrations in order,
// then what the queries and the audit make of the result.
#include "mods/plugin_registry.h"

#include "tests/kit/paths.h"

#include <functional>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace QuarrinV4;

namespace {

// first adds 1 and second adds 100, so the sum tells which handlers ran and how often; 102, for
// example, is two calls of first and one of second.
int g_calls = 0;
void first() { g_calls += 1; }
void second() { g_calls += 100; }
// The hook and the filter are registered and compared by address, and none of these tests runs
// them.
void hook(CPUState*, uint32_t) {}
int filter(CPUState*, uint32_t) { return 1; }

}  // namespace

TEST(PluginRegistry, RegistrationsAndTheirRefusals)
{
    // The registry outlives a single test, so ids left by an earlier one could turn an expected
    // acceptance into a refusal.
    mod_clear_plugins_for_tests();
    // The longest id accepted; the next row's 97 bytes are refused. This id turns up again at the
    // end of the sorted list of registered ids.
    const std::string id96(96, 'p');
    // The rows share one registry and depend on their order: each "second" or "same" row is
    // refused because of a row above it. Moving or deleting an accepted row changes what later
    // rows, and the queries after the table, should find.
    const struct {
        const char* what;
        // The registration is wrapped so that it happens in the loop below, in table order, and
        // not while the table is being built. The C functions return an int, which their rows
        // compare with 1 to get a bool.
        std::function<bool()> op;
        // Addresses are compared by their low 29 bits: 0x80010000, 0x00010000 and 0xA0010000 are
        // one address. For guest functions 0x8FFFFFFC reduces to 0x0FFFFFFC, the last word
        // allowed, while 0x90000000 reduces to 0x10000000, just past it. 0xCF000010 would reduce
        // to 0x0F000010, which is in range, so that row shows that the unreduced address is
        // checked too.
        bool accepted;
    } steps[] = {
        {"96-byte id", [&] { return mod_register_activation_plugin(id96, first); }, true},
        {"97-byte id", [] { return mod_register_activation_plugin(std::string(97, 'p'), first); }, false},
        {"empty id", [] { return mod_register_activation_plugin("", first); }, false},
        {"upper case", [] { return mod_register_activation_plugin("Tint", first); }, false},
        {"slash", [] { return mod_register_activation_plugin("a/b", first); }, false},
        {"space", [] { return mod_register_activation_plugin("a b", first); }, false},
        {"leading dot", [] { return mod_register_activation_plugin(".a", first); }, false},
        {"trailing dot", [] { return mod_register_activation_plugin("a.", first); }, false},
        {"null handler", [] { return mod_register_activation_plugin("nul", nullptr); }, false},
        {"inner dot", [] { return mod_register_activation_plugin("game.tint", first); }, true},
        {"second activation", [] { return mod_register_activation_plugin("game.tint", second); }, false},
        {"vblank beside it", [] { return mod_register_vblank_plugin("game.tint", second); }, true},
        {"second vblank", [] { return mod_register_vblank_plugin("game.tint", first); }, false},
        {"savestate", [] { return mod_register_savestate_plugin("saver", first); }, true},
        {"second savestate", [] { return mod_register_savestate_plugin("saver", second); }, false},

        {"entry hook KSEG0", [] { return mod_register_function_entry_plugin("hooks", 0x80010000, hook); }, true},
        {"filter at its KUSEG alias", [] { return mod_register_function_filter_plugin("hooks", 0x00010000, filter); }, false},
        {"entry at its KSEG1 alias", [] { return mod_register_function_entry_plugin("hooks", 0xA0010000, hook); }, false},
        {"same filter, other id", [] { return mod_register_function_filter_plugin("other", 0x00010000, filter); }, true},
        {"filter at another address", [] { return mod_register_function_filter_plugin("hooks", 0x80010004, filter); }, true},
        {"address 0", [] { return mod_register_function_entry_plugin("hooks", 0, hook); }, false},
        {"null filter", [] { return mod_register_function_filter_plugin("hooks", 0x80020000, nullptr); }, false},

        {"guest function KUSEG first word", [] { return mod_register_guest_function_plugin("g1", 0x0F000000, hook); }, true},
        {"guest function KSEG0 last word", [] { return mod_register_guest_function_plugin("g1", 0x8FFFFFFC, hook); }, true},
        {"guest function KSEG1", [] { return mod_register_guest_function_plugin("g2", 0xAF000008, hook); }, true},
        {"reduced address taken by another id", [] { return mod_register_guest_function_plugin("g2", 0xAF000000, hook); }, false},
        {"same id again", [] { return mod_register_guest_function_plugin("g1", 0xAFFFFFFC, hook); }, false},
        {"not word-aligned", [] { return mod_register_guest_function_plugin("g2", 0x0F000002, hook); }, false},
        {"reduced 0x10000000", [] { return mod_register_guest_function_plugin("g2", 0x90000000, hook); }, false},
        {"below the range", [] { return mod_register_guest_function_plugin("g2", 0x8EFFFFFC, hook); }, false},
        {"above 0xBFFFFFFF", [] { return mod_register_guest_function_plugin("g2", 0xCF000010, hook); }, false},

        {"instruction on the last word of RAM", [] { return mod_register_instruction_plugin("probe", 0x807FFFFC, 1, hook); }, true},
        {"same word through KUSEG", [] { return mod_register_instruction_plugin("probe", 0x007FFFFC, 1, hook); }, false},
        {"first word past RAM, KUSEG", [] { return mod_register_instruction_plugin("probe", 0x00800000, 1, hook); }, false},
        {"first word past RAM, KSEG0", [] { return mod_register_instruction_plugin("probe", 0x80800000, 1, hook); }, false},
        {"first word past RAM, KSEG1", [] { return mod_register_instruction_plugin("probe", 0xA0800000, 1, hook); }, false},
        {"misaligned", [] { return mod_register_instruction_plugin("probe", 0x80001002, 1, hook); }, false},
        {"above 0xBFFFFFFF", [] { return mod_register_instruction_plugin("probe", 0xC0000000, 1, hook); }, false},
        {"other id, same word", [] { return mod_register_instruction_plugin("probe2", 0xA07FFFFC, 2, hook); }, true},

        {"preparer", [] { return mod_register_media_preparer("prep", [](auto&, auto&, auto&) { return true; }); }, true},
        {"second preparer", [] { return mod_register_media_preparer("prep", [](auto&, auto&, auto&) { return false; }); }, false},
        {"empty preparer", [] { return mod_register_media_preparer("prep2", ModMediaPreparerFn()); }, false},
        {"resolver", [] { return mod_register_builtin_resolver("res", [](auto&, auto&, auto&, auto&, auto&) { return true; }); }, true},
        {"second resolver", [] { return mod_register_builtin_resolver("res", [](auto&, auto&, auto&, auto&, auto&) { return false; }); }, false},
        {"resolver with a bad id", [] { return mod_register_builtin_resolver("Res", [](auto&, auto&, auto&, auto&, auto&) { return true; }); }, false},

        {"C: null id", [] { return psx_mod_register_vblank_plugin(nullptr, first) == 1; }, false},
        {"C: refused id", [] { return psx_mod_register_vblank_plugin("A", first) == 1; }, false},
        {"C: accepted", [] { return psx_mod_register_vblank_plugin("c.plugin", first) == 1; }, true},
    };
    // A failed row does not stop the loop, so one wrong answer can bring further failures in the
    // rows that build on it.
    for (const auto& s : steps) EXPECT_EQ(s.op(), s.accepted) << s.what;

    // The first activation stays in effect.
    g_calls = 0;
    mod_invoke_activation_plugin("game.tint");
    mod_invoke_vblank_plugin("game.tint");
    mod_invoke_savestate_plugin("saver");
    // Invoking an id that nobody registered does nothing.
    mod_invoke_activation_plugin("not.registered");
    // Activation of game.tint gives 1, its vblank handler 100 and the savestate handler 1. Had the
    // refused second activation replaced the first, the sum would be 100 + 100 + 1 = 201.
    EXPECT_EQ(g_calls, 1 + 100 + 1);

    // Ids refused never reach the map; only-savestate and only-instruction ids are not listed.
    EXPECT_EQ(mod_registered_plugin_ids(),
              (std::vector<std::string>{"c.plugin", "g1", "g2", "game.tint", "hooks", "other", id96}));
    // This query covers more than the list above: probe, probe2 and saver are missing there but
    // count as registered here.
    for (const char* id : {"probe", "probe2", "saver", "hooks", "g1"}) EXPECT_TRUE(mod_plugin_registered(id)) << id;
    // Tint was refused for its upper case and nul for its null handler. prep and res were
    // accepted, but media preparers and built-in resolvers are kept apart from plug-in ids.
    for (const char* id : {"Tint", "nul", "prep", "res", ""}) EXPECT_FALSE(mod_plugin_registered(id)) << id;

    const std::vector<ModFunctionEntryHook> hooks = mod_function_entry_hooks("hooks");
    // Of the seven registrations tried under this id two were accepted, an entry hook and a
    // filter. They come back in one list, where the pointer that is set tells the kind.
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(hooks[0].address, 0x80010000u) << "entry and filter hooks keep their address as given";
    EXPECT_EQ(hooks[0].entry, &hook);
    EXPECT_EQ(hooks[0].filter, nullptr);
    EXPECT_EQ(hooks[1].address, 0x80010004u);
    EXPECT_EQ(hooks[1].entry, nullptr);
    EXPECT_EQ(hooks[1].filter, &filter);
    const std::vector<ModFunctionEntryHook> guest = mod_guest_functions("g1");
    ASSERT_EQ(guest.size(), 2u);
    EXPECT_EQ(guest[0].address, 0x0F000000u);
    // Registered as 0x8FFFFFFC; masking with 0x1FFFFFFF leaves 0x0FFFFFFC.
    EXPECT_EQ(guest[1].address, 0x0FFFFFFCu) << "reduced to 29 bits";
    const std::vector<ModInstructionHook> insns = mod_instruction_hooks("probe2");
    ASSERT_EQ(insns.size(), 1u);
    // Registered as 0xA07FFFFC, so instruction hooks are stored reduced as well, unlike the entry
    // and filter hooks above. The same word was already taken by probe, which does not matter
    // because the clash is checked within one id.
    EXPECT_EQ(insns[0].address, 0x007FFFFCu);
    EXPECT_EQ(insns[0].instruction, 2u);
    EXPECT_TRUE(mod_function_entry_hooks("nobody").empty());
    // An id that has entry and filter hooks but no guest functions gives an empty list, so the two
    // kinds do not mix.
    EXPECT_TRUE(mod_guest_functions("hooks").empty());

    // prep2 passed an empty function and was refused, which leaves prep.
    EXPECT_EQ(media_preparers().size(), 1u);
    std::map<std::string, fs::path> outputs;
    std::string error;
    alignas(64) unsigned char context[256] = {};  // never looked at by the preparer
    EXPECT_TRUE(media_preparers().at("prep")(*reinterpret_cast<const ModPrepareContext*>(context), outputs, error))
        << "the first preparer stays";
    EXPECT_EQ(builtin_resolvers().size(), 1u);
    mod_clear_builtin_resolvers_for_tests();
    EXPECT_TRUE(builtin_resolvers().empty());
    EXPECT_EQ(media_preparers().size(), 1u) << "preparers have no clearing operation";
    mod_clear_plugins_for_tests();
    EXPECT_TRUE(mod_registered_plugin_ids().empty());
    // probe has nothing but an instruction hook, so this shows that clearing reaches those hooks
    // too and not just the listed ids.
    EXPECT_FALSE(mod_plugin_registered("probe"));
}

TEST(PluginAudit, DeclaredIdsAgainstTheRegisteredOnes)
{
    mod_clear_plugins_for_tests();
    // tint is declared by a manifest below and orphan by none, which gives the audit one id of
    // each sort.
    ASSERT_TRUE(mod_register_activation_plugin("tint", first));
    ASSERT_TRUE(mod_register_vblank_plugin("orphan", first));
    ASSERT_TRUE(mod_register_instruction_plugin("probe", 0x80010000, 0, hook));  // never listed, never undeclared

    qtest::TempDir tmp;
    // The id is left out because it differs per manifest. It has to be put in front of this text:
    // after it, the key would land in the [[feature]] table that is open at the end.
    const std::string head = "format_version = 5\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"G\"\n"
                             "[[feature]]\nid = \"main\"\nname = \"Main\"\n";
    fs::create_directories(tmp.file("mods/a/1.0.0"));
    // One level deeper than package a, so the search has to descend to any depth it meets here and
    // not expect a fixed layout.
    fs::create_directories(tmp.file("mods/b/deep/1.0.0"));
    // The same plug-in is listed twice in one manifest and must appear once among the declared
    // ids.
    qtest::write_file(tmp.file("mods/a/1.0.0/manifest.toml"),
                      "id = \"a\"\n" + head + "[[plugin]]\nfeature = \"main\"\nid = \"tint\"\n"
                                              "[[plugin]]\nfeature = \"main\"\nid = \"tint\"\n");
    qtest::write_file(tmp.file("mods/b/deep/1.0.0/manifest.toml"),
                      "id = \"b\"\n" + head + "[[plugin]]\nfeature = \"main\"\nid = \"absent\"\n");
    qtest::write_file(tmp.file("mods/b/manifest.toml.bak"), "not a manifest by name");
    // A directory link is not followed, so the tree is not read twice.
    fs::create_directory_symlink(tmp.file("mods/a"), tmp.file("mods/again"));

    ModPluginAudit audit = mod_audit_registered_plugins({tmp.file("mods")});
    EXPECT_EQ(audit.manifest_count, 2u);
    // The ids are sorted and free of duplicates. absent is declared although nothing registers it,
    // and that is not an error: the audit reports the opposite case, a registered id without a
    // declaration.
    EXPECT_EQ(audit.declared_ids, (std::vector<std::string>{"absent", "tint"}));
    EXPECT_TRUE(audit.manifest_errors.empty());
    EXPECT_EQ(audit.undeclared_ids, std::vector<std::string>{"orphan"});

    // A manifest that fails counts as an error, not as a manifest; a root that is not a folder is one error.
    qtest::write_file(tmp.file("mods/b/deep/1.0.0/manifest.toml"), "id = \"b\"\n" + head + "[[plugin]]\nfeature = \"main\"\nid = \"Bad\"\n");
    // The third root exists but is a plain file, and it gets the same message as the missing one.
    // Bad roots do not stop the audit, since the first root is still read in full.
    audit = mod_audit_registered_plugins({tmp.file("mods"), tmp.file("missing"), tmp.file("mods/b/manifest.toml.bak")});
    EXPECT_EQ(audit.manifest_count, 1u);
    EXPECT_EQ(audit.manifest_errors,
              (std::vector<std::string>{tmp.file("mods/b/deep/1.0.0/manifest.toml") + ": invalid plugin id",
                                        tmp.file("missing") + ": not a directory",
                                        tmp.file("mods/b/manifest.toml.bak") + ": not a directory"}));
    // absent is gone because its manifest was overwritten. The new one fails on the upper-case id
    // and contributes no declared ids.
    EXPECT_EQ(audit.declared_ids, std::vector<std::string>{"tint"});
    EXPECT_EQ(audit.undeclared_ids, std::vector<std::string>{"orphan"});
}
