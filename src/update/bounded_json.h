// JSON read from files that anyone may have written (the history, identity records,
// recordings, configurations): refused before it is parsed when its arrays and objects nest
// deeper than any such file does, so that a crafted line is a refusal with a reason, never a
// parser or a copy recursing until the stack ends.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// Far deeper than any file the programs read nests (a configuration: 6 levels).
constexpr int MAX_JSON_DEPTH = 256;

// Why `text` is refused for its nesting ("arrays and objects nested deeper than 256
// levels"), or "" when it nests no deeper than MAX_JSON_DEPTH. One pass over the text,
// brackets inside strings not counted; the text need not be valid JSON.
std::string json_nesting_problem(const std::string &text);

// `text` parsed as JSON of type Json (nlohmann::json or nlohmann::ordered_json) when it
// nests no deeper than MAX_JSON_DEPTH, else a discarded value; never throws. *reason (when
// given) says why a text was refused: its nesting or the parser's message.
template <typename Json>
Json parse_bounded_json(const std::string &text, std::string *reason = nullptr) {
    std::string problem = json_nesting_problem(text);
    if (problem.empty()) {
        Json parsed = Json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) return parsed;
        problem = "not valid JSON";
    }
    if (reason != nullptr) *reason = problem;
    return Json(Json::value_t::discarded);
}
