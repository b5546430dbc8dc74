/*
 * Provides the ASCII text helpers behind the header's declarations. TrimWhiteSpace and
 * ParseDecimal skip the same six white-space characters through IsWhite. EqualsIgnoringCase lowers
 * only the letters A to Z, so other bytes must match exactly. ParseDecimal saturates as it reads
 * digits. Format measures the output with one vsnprintf pass and writes it with a second.
 */
#include "platform/text.h"

#include <cstdarg>
#include <cstdio>

#include <limits>

namespace nvl {
namespace {

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

char AsciiLower(char c) {
  // Only A to Z change. Every other byte, including non-ASCII bytes, is compared unchanged.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string TrimWhiteSpace(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsWhite(s[b]))
    ++b;
  while (e > b && IsWhite(s[e - 1]))
    --e;
  return s.substr(b, e - b);
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

int32_t ParseDecimal(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsWhite(s[i]))
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // kLimit is 2147483648, the magnitude of INT32_MIN. Capping v there keeps the sum from
  // overflowing: "-99999999999" gives INT32_MIN, and "3000000000" gives INT32_MAX.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > kLimit) v = kLimit;
  }
  if (negative) return static_cast<int32_t>(-v);
  return static_cast<int32_t>(v > kLimit - 1 ? kLimit - 1 : v);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its va_list, so it runs on a copy and `args` stays unused for the
  // write.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // On a formatting error (n < 0) the result is an empty string. The write is given size + 1 bytes
  // for the terminating NUL.
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

}  // namespace nvl
