// The lobby's match record as the mod runtime reads it, and the feature
// lists of its mod entries. The record belongs to the netplay library; the
// runtime reads only the fields below, and only from a record of the full
// size, every text inside its own field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QuarrinV4 {

struct LobbyModEntry {
    std::string package_id;
    std::string version;
    std::string features;  // "feature[=option~value+...],..."; empty: every feature
};

struct LobbyMatchRecord {
    uint32_t negotiated = 0;  // non-zero: the lobby negotiated content for this match
    std::string plan_fp;
    int32_t entry_count = 0;  // 0..12
    std::vector<LobbyModEntry> entries;  // the first `entry_count`, empty ids included
};

constexpr size_t kLobbyMatchRecordSize = 7184;

// False (no record) for a null pointer or a record shorter than the full size.
bool read_lobby_match_record(const void* bytes, size_t size, LobbyMatchRecord& out);

// The tokens of a feature list, cut at each ",": a "," at the end adds no token.
std::vector<std::string> feature_list_tokens(const std::string& list);
// A token's feature id (its text before the first "=") and option list (after it).
void feat_token_split(const std::string& token, std::string& feature, std::string& options);
// An empty list wants every feature; otherwise some token names the feature.
bool feat_csv_wants(const std::string& list, const std::string& feature);

}  // namespace QuarrinV4
