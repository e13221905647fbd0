// A mods folder with packages that list plug-ins, opened and committed by
// the mod runtime over booted guest memory: the session plug-in tests run in.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mods/mod_runtime.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/paths.h"

namespace qtest {

// A package for game "SLUS-00001" whose one feature (on by default) lists
// the plug-ins in this order, followed by `more` (options, resources).
inline std::string plugin_package(const std::string& id, const std::vector<std::string>& plugins,
                                  const std::string& more = "", const std::string& feature = "main")
{
    std::string m = "format_version = 7\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
                    "\"\n[[target]]\ngame_id = \"SLUS-00001\"\n[[feature]]\nid = \"" + feature +
                    "\"\nname = \"Main\"\ndefault_enabled = true\n";
    for (size_t i = 0; i < plugins.size(); ++i)
        m += "[[plugin]]\nfeature = \"" + feature + "\"\nid = \"" + plugins[i] + "\"\norder = " + std::to_string(i) +
             "\n";
    return m + more;
}

// A choice option of the feature whose default is `value` (any text).
inline std::string choice_option(const std::string& id, const std::string& value, const std::string& feature = "main")
{
    return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
           "\"\ntype = \"choice\"\ndefault = \"" + value + "\"\n[[option.choice]]\nvalue = \"" + value +
           "\"\nlabel = \"v\"\n";
}

struct PluginSession {
    TempDir tmp;
    std::filesystem::path mods = tmp.file("mods");
    // Guest memory is booted and the working folder is the scratch folder
    // (a fatal halt writes its report there).
    PluginSession()
    {
        boot_memory(tmp);
        if (::chdir(tmp.path().c_str()) != 0) ADD_FAILURE() << "chdir";
    }
    ~PluginSession() { (void)::chdir("/"); }
    void put(const std::string& id, const std::string& manifest) const
    {
        std::filesystem::create_directories(mods / "installed" / id / "1.0.0");
        write_file((mods / "installed" / id / "1.0.0" / "manifest.toml").string(), manifest);
    }
    void init() const
    {
        std::string error;
        ASSERT_TRUE(QuarrinV4::mod_runtime_initialize(mods, "SLUS-00001", 0x80012000, tmp.file("absent.exe"), error))
            << error;
    }
    std::string commit() const
    {
        std::string error;
        return QuarrinV4::mod_runtime_commit({}, error, true) ? "ok" : error;
    }
    void init_and_commit() const
    {
        init();
        ASSERT_EQ(commit(), "ok");
    }
};

}  // namespace qtest
