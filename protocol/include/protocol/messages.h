// Reading JSON messages from outside, and small helpers the computers' code shares: a message
// that is not an object reads as empty, a field of the wrong type reads as its default, a
// number becomes an int only within bounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace talvora::protocol {

// No message of the protocol nests deeper than a few levels; a deep one is refused before
// the parser builds it (megabytes of "[[[[" cost hundreds of megabytes and seconds).
inline constexpr int kMaxJsonDepth = 32;

// Whether the brackets of `text` nest at most `max` deep (brackets inside strings aside).
inline bool nestingWithin(std::string_view text, int max) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A message's text as a JSON object; anything else (broken JSON, an array, a number, a
// nesting deeper than kMaxJsonDepth) is null.
inline nlohmann::json parseObject(std::string_view text) {
  if (!nestingWithin(text, kMaxJsonDepth)) return nlohmann::json();
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::json();
}

inline std::string str(const nlohmann::json& j, const char* key, std::string dflt = {}) {
  if (!j.is_object()) return dflt;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : dflt;
}

inline double num(const nlohmann::json& j, const char* key, double dflt = 0) {
  if (!j.is_object()) return dflt;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : dflt;
}

// A number from a message as an int within [lo, hi] (casting an out-of-range double is undefined).
inline int bounded(const nlohmann::json& j, const char* key, int lo, int hi) {
  return static_cast<int>(
      std::clamp(num(j, key), static_cast<double>(lo), static_cast<double>(hi)));
}

inline std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Digits in groups of three, as IDs are shown to people ("123 456 789 012").
inline std::string grouped(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i && i % 3 == 0) out += ' ';
    out += s[i];
  }
  return out;
}

// A moment as UTC text to the second ("2026-12-15T18:00:42Z"), as listings and records
// carry it.
inline std::string utcText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A file's modification time as utcText.
inline std::string modText(std::filesystem::file_time_type t) {
  auto sys = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t));
  return utcText(std::chrono::system_clock::to_time_t(sys));
}

}  // namespace talvora::protocol
