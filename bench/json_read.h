// A small JSON reader for the benchmark's own JSON Lines (--compare).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct json_value {
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<json_value> items;
    std::map<std::string, json_value> fields;

    // A field of an object (a null value when absent).
    const json_value& operator[](const std::string& key) const;
    bool is_number() const { return kind == number; }
    double num(double otherwise = 0) const { return kind == number ? n : otherwise; }
    std::string str(const std::string& otherwise = "") const { return kind == string ? s : otherwise; }
};

// Parses one JSON text; false (with `error`) when it is not one.
bool parse_json(const std::string& text, json_value& v, std::string& error);

}  // namespace bench
