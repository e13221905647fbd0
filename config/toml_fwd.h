// Names the TOML library's document type without including the library (its
// header is slow to compile; only the readers' own .cpp files include it).
#pragma once
#include <unordered_map>
#include <vector>

namespace toml {
struct discard_comments;
template <typename Comment, template <typename...> class Table, template <typename...> class Array>
class basic_value;
using value = basic_value<discard_comments, std::unordered_map, std::vector>;
}  // namespace toml
