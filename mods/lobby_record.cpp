// Reading the lobby's match record. The library that fills it is not part
// of this build, so nothing here may trust its layout beyond the size it is
// handed: texts are taken up to their field's end when they lack a NUL, and
// the entry count is held to the twelve entries the record has room for.
#include "mods/lobby_record.h"

#include <algorithm>
#include <cstring>

namespace QuarrinV4 {

namespace {

constexpr size_t kPlanFpAt = 100, kPlanFpSize = 72;
constexpr size_t kCountAt = 172, kEntriesAt = 176, kEntrySize = 584, kMaxEntries = 12;
constexpr size_t kIdSize = 96, kVersionSize = 96, kFeaturesSize = 392;

std::string field_text(const uint8_t* at, size_t size)
{
    const char* text = reinterpret_cast<const char*>(at);
    return std::string(text, strnlen(text, size));
}

}  // namespace

bool read_lobby_match_record(const void* bytes, size_t size, LobbyMatchRecord& out)
{
    out = LobbyMatchRecord();
    if (!bytes || size < kLobbyMatchRecordSize) return false;
    const uint8_t* r = static_cast<const uint8_t*>(bytes);
    std::memcpy(&out.negotiated, r, 4);
    out.plan_fp = field_text(r + kPlanFpAt, kPlanFpSize);
    int32_t count = 0;
    std::memcpy(&count, r + kCountAt, 4);
    out.entry_count = std::clamp<int32_t>(count, 0, (int32_t)kMaxEntries);
    for (int32_t i = 0; i < out.entry_count; ++i) {
        const uint8_t* e = r + kEntriesAt + (size_t)i * kEntrySize;
        out.entries.push_back({field_text(e, kIdSize), field_text(e + kIdSize, kVersionSize),
                               field_text(e + kIdSize + kVersionSize, kFeaturesSize)});
    }
    return true;
}

std::vector<std::string> feature_list_tokens(const std::string& list)
{
    std::vector<std::string> tokens;
    size_t from = 0;
    while (from < list.size()) {
        const size_t comma = list.find(',', from);
        if (comma == std::string::npos) {
            tokens.push_back(list.substr(from));
            break;
        }
        tokens.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return tokens;
}

void feat_token_split(const std::string& token, std::string& feature, std::string& options)
{
    const size_t eq = token.find('=');
    feature = token.substr(0, eq);
    options = eq == std::string::npos ? std::string() : token.substr(eq + 1);
}

bool feat_csv_wants(const std::string& list, const std::string& feature)
{
    if (list.empty()) return true;
    for (const std::string& token : feature_list_tokens(list)) {
        if (token.empty()) continue;
        std::string id, options;
        feat_token_split(token, id, options);
        if (id == feature) return true;
    }
    return false;
}

}  // namespace QuarrinV4
