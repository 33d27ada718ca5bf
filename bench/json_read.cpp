/*
 * Parses JSON by recursive descent into a tree of json_value. parse_json drives one reader, whose
 * cursor i moves past whatever each method accepts; objects and arrays call value() again for
 * their members. A false return passes straight up through every level, and the message recorded
 * where parsing stopped becomes the caller's error.
 */
#include "json_read.h"

#include <cstdlib>
#include <cstring>

namespace bench {

const json_value& json_value::operator[](const std::string& key) const {
    // One shared null value backs every miss, so the returned reference stays valid and a chain
    // such as v["a"]["b"] gives null when "a" is absent. Unlike std::map's own operator[], a
    // lookup inserts nothing.
    static const json_value none;
    auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
}

namespace {

struct reader {
    const std::string& t;
    size_t i = 0;
    std::string error;

    void space() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    }
    bool fail(const char* what) {
        // The first message is kept, with the cursor's position at that moment.
        if (error.empty()) error = std::string(what) + " at offset " + std::to_string(i);
        return false;
    }
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        // compare stops at the end of the text, so a cut-off "tru" is simply unequal. Only the
        // word itself is matched: in "truex" the x is left for the caller to reject.
        if (t.compare(i, n, word) != 0) return fail("unexpected text");
        i += n;
        return true;
    }
    bool string_value(std::string& out) {
        if (i >= t.size() || t[i] != '"') return fail("expected a string");
        ++i;
        while (i < t.size() && t[i] != '"') {
            char c = t[i++];
            if (c == '\\') {
                if (i >= t.size()) return fail("unfinished escape");
                const char e = t[i++];
                switch (e) {
                    case 'n': c = '\n'; break;
                    case 't': c = '\t'; break;
                    case 'r': c = '\r'; break;
                    case 'b': c = '\b'; break;
                    case 'f': c = '\f'; break;
                    case 'u': {
                        if (i + 4 > t.size()) return fail("unfinished escape");
                        const unsigned code = unsigned(std::strtoul(t.substr(i, 4).c_str(), nullptr, 16));
                        i += 4;
                        // The benchmark writes ASCII; others become '?'.
                        c = code < 0x80 ? char(code) : '?';
                        break;
                    }
                    // Covers the quote, backslash and slash, which stand for themselves.
                    default: c = e;
                }
            }
            out += c;
        }
        if (i >= t.size()) return fail("unfinished string");
        ++i;
        return true;
    }
    bool value(json_value& v) {
        space();
        if (i >= t.size()) return fail("expected a value");
        const char c = t[i];
        if (c == '{') {
            v.kind = json_value::object;
            ++i;
            space();
            // Emptiness is accepted only here. After a comma the loop demands another key, so
            // {"a":1,} fails with "expected a string".
            if (i < t.size() && t[i] == '}') return ++i, true;
            while (true) {
                space();
                std::string key;
                if (!string_value(key)) return false;
                space();
                if (i >= t.size() || t[i] != ':') return fail("expected ':'");
                ++i;
                if (!value(v.fields[key])) return false;
                space();
                if (i < t.size() && t[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < t.size() && t[i] == '}') return ++i, true;
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = json_value::array;
            ++i;
            space();
            if (i < t.size() && t[i] == ']') return ++i, true;
            while (true) {
                // The element is added first and parsed in place. Its reference holds because the
                // recursion grows only the element's own containers, not this vector.
                v.items.emplace_back();
                if (!value(v.items.back())) return false;
                space();
                if (i < t.size() && t[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < t.size() && t[i] == ']') return ++i, true;
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = json_value::string;
            return string_value(v.s);
        }
        if (c == 't' || c == 'f') {
            v.kind = json_value::boolean;
            v.b = c == 't';
            return literal(v.b ? "true" : "false");
        }
        if (c == 'n') {
            v.kind = json_value::null;
            return literal("null");
        }
        char* end = nullptr;
        // strtod finds the number's end itself: "-1.5e2," gives -150 and leaves end on the comma.
        // An end that has not moved means no number was there.
        v.n = std::strtod(t.c_str() + i, &end);
        if (end == t.c_str() + i) return fail("expected a value");
        v.kind = json_value::number;
        i = size_t(end - t.c_str());
        return true;
    }
};

}  // namespace

bool parse_json(const std::string& text, json_value& v, std::string& error) {
    reader r{text, 0, {}};
    // Clears what an earlier parse left in v; after a failure v may hold a partial tree.
    v = json_value{};
    if (!r.value(v)) {
        error = r.error;
        return false;
    }
    r.space();
    // One text holds one value: "1 2" stops after the 1, the space is skipped, and offset 2 is
    // reported.
    if (r.i != text.size()) {
        error = "text after the value at offset " + std::to_string(r.i);
        return false;
    }
    return true;
}

}  // namespace bench
