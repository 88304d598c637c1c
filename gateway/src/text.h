// Text handling of the gateway: lossy UTF-8 reading of the C arguments and the
// JSON writer and reader used for results and parameters.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace molavestra::corvane {

// Reads a C string as UTF-8: NULL is the empty text, and every maximal invalid
// subsequence becomes one U+FFFD (the Unicode-recommended substitution).
std::string read_utf8_lossy(const char* text);
std::string repair_utf8(std::string_view bytes);

// Parameter values. std::map<std::string, ...> orders names by unsigned byte
// value, which is the order in which members are bound and written.
using Json = nlohmann::json;

// Parameters nest at most this many levels, the outermost value being level 1.
inline constexpr int kMaxJsonDepth = 127;

// Reads a JSON text by the gateway's rules: whitespace around one value only,
// integers as int64/uint64 when they fit (but "-0" as a double), a repeated
// member name keeps its last value, nesting at most max_json_depth. Returns
// nothing when the text is unreadable. `text` must be valid UTF-8.
std::optional<Json> read_json(std::string_view text);

// Appends `value` as a JSON string: quote, backslash and the five short
// escapes, other control characters as lower-case \u00xx, everything else
// (U+007F, solidus, non-ASCII) as its raw UTF-8 bytes.
void append_json_string(std::string& out, std::string_view value);

// Appends `value` as compact JSON with the string rules above and object
// members in ascending byte order of their names.
void append_json(std::string& out, const Json& value);

}  // namespace molavestra::corvane
