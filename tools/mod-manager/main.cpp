// mod-manager: the mod package manager from the command line.
//
//   mod-manager check FOLDER      reads FOLDER/manifest.toml: "ok <id> <version>",
//                                 or the reader's error and status 1
//   mod-manager --mods DIR list   scans the mods root DIR: one line per catalogued
//                                 version ("<id> <version> <origin>"), then each
//                                 catalogue note ("note: <text>")
//
// Errors print "mod-manager: <message>" on standard error with status 1;
// a command line it does not understand prints the usage with status 2.
#include "mods/mod_package_manager.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace QuarrinV4;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: mod-manager check FOLDER\n       mod-manager --mods DIR list\n");
    return 2;
}

int refused(const std::string& message)
{
    std::fprintf(stderr, "mod-manager: %s\n", message.c_str());
    return 1;
}

int check(const std::string& folder)
{
    ModPackage pkg;
    std::string error;
    if (!ModPackageManager::read_manifest(std::filesystem::path(folder) / "manifest.toml", pkg, &error))
        return refused(error);
    std::printf("ok %s %s\n", pkg.id.c_str(), pkg.version.c_str());
    return 0;
}

const char* origin_word(const ModPackage& pkg)
{
    if (pkg.origin == ModPackageOrigin::Bundled) return "bundled";
    return pkg.overrides_bundled ? "installed over bundled" : "installed";
}

int list(ModPackageManager& manager)
{
    std::string error;
    if (!manager.scan(&error)) return refused(error);
    for (const auto& [id, versions] : manager.packages)
        for (const auto& [version, pkg] : versions) std::printf("%s %s %s\n", id.c_str(), version.c_str(), origin_word(pkg));
    for (const std::string& note : manager.notes) std::printf("note: %s\n", note.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mods;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mods") {
            if (i + 1 >= argc) return usage();
            mods = argv[++i];
        } else {
            args.push_back(a);
        }
    }
    if (args.size() == 2 && args[0] == "check") return check(args[1]);
    if (args.empty() || mods.empty()) return usage();
    ModPackageManager manager(mods);
    if (args.size() == 1 && args[0] == "list") return list(manager);
    return usage();
}
