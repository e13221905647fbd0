// A small JSON reader for tests that check files the runtime writes: strict
// enough to reject what a real parser rejects (trailing commas, bad escapes,
// control bytes in strings, trailing text).
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qtest {

struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    bool has(const std::string& k) const { return kind == Object && members.count(k); }
    const Json& operator[](const std::string& k) const;
    const Json& operator[](size_t i) const { return items.at(i); }
};

// Parses the whole text; false (with a message) when it is not one JSON value.
bool json_parse(const std::string& text, Json* out, std::string* error);

}  // namespace qtest
