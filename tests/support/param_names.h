// Readable names of parameterised test cases (gtest takes letters, digits and '_' only), so that
// ctest lists and a failure names the case instead of a dump of its bytes.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

namespace nvl::test {

// `text` with every character a test name cannot hold as '_'.
inline std::string TestName(const std::string& text) {
  std::string name = text;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// `value` in upper-case hex digits, "x" in front: "x10004".
inline std::string HexName(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace nvl::test
