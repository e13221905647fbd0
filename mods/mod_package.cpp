/*
 * Converts release channels to manifest words and back; the two directions treat unknown input
 * differently.
 */
#include "mods/mod_package.h"

namespace QuarrinV4 {

const char* mod_channel_name(ModChannel channel)
{
    switch (channel) {
    case ModChannel::Experimental: return "experimental";
    case ModChannel::Developer: return "developer";
    // Also catches values outside the enumeration, so the result is never null.
    default: return "stable";
    }
}

bool mod_channel_from_name(const std::string& name, ModChannel& out)
{
    if (name == "stable") out = ModChannel::Stable;
    else if (name == "experimental") out = ModChannel::Experimental;
    else if (name == "developer") out = ModChannel::Developer;
    else return false;
    return true;
}

}  // namespace QuarrinV4
