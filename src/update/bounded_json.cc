/*
 * Counts the nesting of brackets in one pass and stops with a reason at the first level past
 * MAX_JSON_DEPTH.
 */
#include "update/bounded_json.h"

std::string json_nesting_problem(const std::string &text) {
    // Each level opens with a character of its own: a short text cannot nest too deep.
    if (text.size() <= static_cast<size_t>(MAX_JSON_DEPTH)) return "";
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // A backslash inside a string hides the next character, so an escaped quote does not
            // end the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH)
                return "arrays and objects nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                       " levels";
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return "";
}
