#include "text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

namespace molavestra::corvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `s[i]`, or 0 when invalid;
// `bad_len` receives the length of the maximal invalid subpart (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
  const auto byte = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100u; };
  const unsigned b0 = byte(i);
  bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    const unsigned b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      bad_len = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy runs of ASCII in one go: most texts are mostly ASCII.
    std::size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.substr(i, j - i));
    i = j;
    if (i >= bytes.size()) break;
    std::size_t bad = 1;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

std::string read_utf8_lossy(const char* text) {
  if (text == nullptr) return {};
  return repair_utf8(std::string_view(text));
}

void append_json_string(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(value.substr(start));
  out.push_back('"');
}

namespace {

template <typename T>
void append_number(std::string& out, T value) {
  std::array<char, 32> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), res.ptr);
}

void append_double(std::string& out, double value) {
  // JSON has no infinity. A number too large for a double reads as one, so
  // write it back as such a number: every IEEE-754 reader (this one, SQLite's
  // json functions, PHP's json_decode) turns 1e999 into infinity again, where
  // null would lose the value and its type. NaN is never read; null keeps the
  // text valid should one get here.
  if (std::isinf(value)) {
    out.append(value > 0 ? "1e999" : "-1e999");
    return;
  }
  if (std::isnan(value)) {
    out.append("null");
    return;
  }
  const std::size_t start = out.size();
  append_number(out, value);
  // Keep the value a float when read back: "1" would come back as an integer.
  if (out.find_first_of(".e", start) == std::string::npos) out.append(".0");
}

}  // namespace

void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out.append("null"); break;
    case Json::value_t::boolean: out.append(value.get<bool>() ? "true" : "false"); break;
    case Json::value_t::number_integer: append_number(out, value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: append_number(out, value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: append_double(out, value.get<double>()); break;
    case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, name);
        out.push_back(':');
        append_json(out, item);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out.append("null"); break;
  }
}

namespace {

// A number of the text, counted in text order among all its numbers, that is
// too large for a double.
struct Overflow {
  std::size_t ordinal;
  bool negative;
};

// Whether `token` is a number by JSON's grammar.
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// Whether a JSON number rounds to an infinity as a double. from_chars reads
// without regard to the locale and says "out of range" both for numbers too
// large and for numbers too small; the two lie over 600 decades apart, so the
// decade of the leading digit tells them apart.
bool overflows_double(std::string_view token) {
  double value = 0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  if (res.ec == std::errc()) return std::isinf(value);
  if (res.ec != std::errc::result_out_of_range) return false;
  const std::string_view body = token.substr(token[0] == '-' ? 1 : 0);
  const std::size_t e = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  long decade = 0;  // of the leading non-zero digit; JSON has no leading zeros
  if (whole != "0") {
    decade = static_cast<long>(whole.size()) - 1;
  } else {
    const std::size_t first = fraction.find_first_not_of('0');
    if (first == std::string_view::npos) return false;
    decade = -static_cast<long>(first) - 1;
  }
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = body.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    for (const char d : digits) exponent = std::min(exponent * 10 + (d - '0'), 100000L);
    if (negative) exponent = -exponent;
  }
  return decade + exponent > 0;
}

// Copies `text` with every number too large for a double written 0, and
// lists those numbers. Numbers are runs outside strings that start with a
// minus sign or a digit; in a readable text each is exactly one number of the
// reader, in the same order, so the ordinals match its number events.
std::string mask_overflows(std::string_view text, std::vector<Overflow>& overflows) {
  std::string out;
  out.reserve(text.size());
  std::size_t ordinal = 0;
  const auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < text.size() && in_number(text[j])) ++j;
      const std::string_view token = text.substr(i, j - i);
      if (is_json_number(token) && overflows_double(token)) {
        overflows.push_back({ordinal, c == '-'});
        out.push_back('0');
      } else {
        out.append(token);
      }
      ++ordinal;
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Builds the value through nlohmann's event interface so that the depth limit
// is enforced before anything deeper is built (the parser itself keeps its
// nesting on the heap, so 100000 levels cost no stack), and so that "-0" can
// be told from "0": the lexer hands an integer with a minus sign to
// number_integer, and the only such value that is 0 came from "-0".
class Builder {
 public:
  Json result;
  // The reader's error, kept to tell a number too large for a double.
  int error_id = 0;

  // Numbers, counted in text order, that stand for an infinity.
  explicit Builder(const std::vector<Overflow>* infinities = nullptr) : infinities_(infinities) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(std::int64_t v) {
    if (infinity()) return true;
    if (v == 0) return put(Json(-0.0));
    return put(Json(v));
  }
  bool number_unsigned(std::uint64_t v) {
    if (infinity()) return true;
    return put(Json(v));
  }
  bool number_float(double v, const std::string&) {
    if (infinity()) return true;
    return put(Json(v));
  }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    // A repeated name keeps the last value: the slot is simply overwritten.
    key_ = &(*stack_.back())[name];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_id = e.id;
    return false;
  }

 private:
  std::vector<Json*> stack_;
  Json* key_ = nullptr;
  const std::vector<Overflow>* infinities_;
  std::size_t numbers_ = 0;
  std::size_t next_infinity_ = 0;

  // Puts the infinity that the current number stands for, if it does.
  bool infinity() {
    const std::size_t ordinal = numbers_++;
    if (infinities_ == nullptr || next_infinity_ >= infinities_->size() ||
        (*infinities_)[next_infinity_].ordinal != ordinal)
      return false;
    const double inf = std::numeric_limits<double>::infinity();
    put(Json((*infinities_)[next_infinity_++].negative ? -inf : inf));
    return true;
  }

  Json* slot() {
    if (stack_.empty()) return &result;
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(Json());
      return &parent.back();
    }
    return key_;
  }
  bool put(Json&& v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Json&& container) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return false;
    Json* s = slot();
    *s = std::move(container);
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

}  // namespace

std::optional<Json> read_json(std::string_view text) {
  // nlohmann skips a leading byte order mark; here it is not whitespace.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Builder builder;
  if (Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false))
    return std::move(builder.result);
  // nlohmann refuses a number that overflows a double (error 406), while such
  // a number is a double like any other here: infinity. Read again with each
  // of those numbers written 0 and turned into its infinity by the builder.
  constexpr int kNumberOverflow = 406;
  if (builder.error_id != kNumberOverflow) return std::nullopt;
  std::vector<Overflow> infinities;
  const std::string masked = mask_overflows(text, infinities);
  Builder again(&infinities);
  if (!Json::sax_parse(masked.begin(), masked.end(), &again, nlohmann::detail::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false))
    return std::nullopt;
  return std::move(again.result);
}

}  // namespace molavestra::corvane
