// TOML values nested many levels deep, for the readers' refusal tests: the
// TOML library recurses once per level, so such text once overflowed the stack.
#pragma once
#include <string>

namespace qtest {

// "[[[...]]]" with `depth` brackets.
inline std::string nested_toml_array(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// "{b={b=...1}}" with `depth` inline tables.
inline std::string nested_toml_table(int depth)
{
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{b=";
    return s + "1" + std::string(depth, '}');
}

// The depth every reader refuses: far past the limit, as deep as the files that crashed.
constexpr int kCrashingTomlDepth = 10000;

}  // namespace qtest
