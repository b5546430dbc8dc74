#include "linedb/config.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace nvl::linedb {
namespace {

constexpr std::string_view kMask = "***";

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return std::string(s.substr(b, e - b));
}

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The end of a keyword value starting at `at`: a quoted value ends after its closing quote
// (backslash escapes), any other at the next blank or the end.
size_t ValueEnd(std::string_view t, size_t at) {
  if (at < t.size() && t[at] == '\'') {
    size_t i = at + 1;
    while (i < t.size() && t[i] != '\'')
      i += t[i] == '\\' ? 2 : 1;
    return std::min(i + 1, t.size());
  }
  size_t i = at;
  while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i])) && t[i] != '&')
    ++i;
  return i;
}

// `s` with its %XX escapes decoded, in lower case.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
      out += static_cast<char>(std::tolower(v));
      i += 2;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    }
  }
  return out;
}

// Each [begin, end) of a password value in `t`.
template <typename Visit>
void ForEachPassword(std::string_view t, Visit visit) {
  // `password = value` (keyword form) and `password=value` (a URI parameter).
  for (size_t at = t.find("password"); at != std::string_view::npos;
       at = t.find("password", at + 1)) {
    if (at > 0 && IsWordChar(t[at - 1])) continue;
    size_t i = at + 8;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t'))
      ++i;
    if (i >= t.size() || t[i] != '=') continue;
    ++i;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t'))
      ++i;
    const size_t end = ValueEnd(t, i);
    if (end > i) visit(i, end);
  }
  // A URI parameter whose name is percent-encoded (`%70assword=`): libpq decodes it.
  for (size_t eq = t.find('='); eq != std::string_view::npos; eq = t.find('=', eq + 1)) {
    size_t begin = eq;
    while (begin > 0 && (IsWordChar(t[begin - 1]) || t[begin - 1] == '%'))
      --begin;
    if (t.substr(begin, eq - begin).find('%') == std::string_view::npos) continue;
    if (PercentDecoded(t.substr(begin, eq - begin)) != "password") continue;
    const size_t end = ValueEnd(t, eq + 1);
    if (end > eq + 1) visit(eq + 1, end);
  }
  // scheme://user:password@host: libpq reads the user part up to its last '@', whatever comes
  // before it ('/' and '?' included), so the text is read to the next blank or quote.
  for (size_t at = t.find("://"); at != std::string_view::npos; at = t.find("://", at + 3)) {
    const size_t start = at + 3;
    size_t stop = start;
    while (stop < t.size() && !std::isspace(static_cast<unsigned char>(t[stop])) &&
           t[stop] != '"' && t[stop] != '\'')
      ++stop;
    const size_t atsign = t.substr(start, stop - start).rfind('@');
    if (atsign == std::string_view::npos) continue;
    const size_t colon = t.substr(start, atsign).find(':');
    if (colon == std::string_view::npos) continue;
    visit(start + colon + 1, start + atsign);
  }
}

bool ParseInt(const std::string& text, int low, int high, int& out) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  out = v;
  return true;
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string out(text);
  // Replaced from the last to the first so earlier offsets stay valid.
  std::vector<std::pair<size_t, size_t>> spans;
  ForEachPassword(text, [&](size_t b, size_t e) { spans.emplace_back(b, e); });
  std::sort(spans.begin(), spans.end());
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (std::next(it) != spans.rend() && std::next(it)->second > it->first) continue;
    out.replace(it->first, it->second - it->first, kMask);
  }
  return out;
}

std::string UnreadableReason(const char* libpq_error) {
  const std::string text = Trim(libpq_error != nullptr ? libpq_error : "out of memory");
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t close = text[i] == '"' ? text.find('"', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      out += text[i];
      continue;
    }
    // A lone sign libpq names ("=", "]") is no token of the string: kept for the reader.
    const bool sign = close == i + 2 && std::ispunct(static_cast<unsigned char>(text[i + 1]));
    out += sign ? text.substr(i, 3) : std::string("\"***\"");
    i = close;
  }
  return RedactSecrets(out);
}

bool ParseConnection(const std::string& conninfo,
                     std::vector<std::pair<std::string, std::string>>& options,
                     std::string& unreadable) {
  options.clear();
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
  if (parsed == nullptr) {
    unreadable = UnreadableReason(error);
    PQfreemem(error);
    return false;
  }
  for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o)
    if (o->val != nullptr) options.emplace_back(o->keyword, o->val);
  PQconninfoFree(parsed);
  return true;
}

bool HasPassword(const std::string& conninfo, std::string& unreadable) {
  std::vector<std::pair<std::string, std::string>> options;
  if (!ParseConnection(conninfo, options, unreadable)) return false;
  return std::any_of(options.begin(), options.end(),
                     [](const auto& o) { return o.first == "password" && !o.second.empty(); });
}

Config ParseConfig(std::string_view text, const std::string& dir) {
  Config c;
  c.outbox_path = dir.empty() ? kDefaultOutboxName : dir + "/" + kDefaultOutboxName;
  auto problem = [&](const std::string& why) {
    if (c.problem.empty()) c.problem = why;
  };
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  bool have_connection = false;
  std::map<std::string, int> first_line;
  while (std::getline(in, line)) {
    ++number;
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const size_t eq = trimmed.find('=');
    if (eq == std::string::npos) {
      problem("line " + std::to_string(number) + " is not key = value");
      continue;
    }
    const std::string key = Trim(std::string_view(trimmed).substr(0, eq));
    const std::string value = Trim(std::string_view(trimmed).substr(eq + 1));
    // A key given twice is an edit gone wrong: which one was meant is not guessed.
    if (const auto [seen, fresh] = first_line.emplace(key, number); !fresh) {
      problem("\"" + key + "\" is given twice (lines " + std::to_string(seen->second) + " and " +
              std::to_string(number) + ")");
      continue;
    }
    if (key == "connection") {
      have_connection = !value.empty();
      c.connection = value;
    } else if (key == "station") {
      c.station = value;
    } else if (key == "outbox") {
      if (!value.empty())
        c.outbox_path = value[0] == '/' || dir.empty() ? value : dir + "/" + value;
    } else if (key == "forward_seconds") {
      if (!ParseInt(value, 1, 60, c.forward_seconds))
        problem("forward_seconds must be a whole number of seconds from 1 to 60");
    } else if (key == "batch") {
      if (!ParseInt(value, 1, 1000, c.batch)) problem("batch must be a number from 1 to 1000");
    } else {
      problem("unknown key \"" + key + "\" on line " + std::to_string(number));
    }
  }
  if (!have_connection) problem("no connection");
  std::string unreadable;
  if (have_connection && HasPassword(c.connection, unreadable))
    problem(
        "the connection holds a password: keep it in a password file (passfile= or "
        "PGPASSFILE)");
  if (!unreadable.empty()) problem("libpq cannot read the connection: " + unreadable);
  if (!c.problem.empty()) {
    c.problem = RedactSecrets(c.problem);
    c.connection.clear();
  }
  return c;
}

bool LoadConfigFile(const std::string& path, Config& config) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return false;
  std::ifstream in(path, std::ios::binary);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  if (!in || S_ISDIR(st.st_mode)) {
    config = ParseConfig("", dir);
    config.problem = path + " cannot be read";
    return true;
  }
  std::stringstream text;
  text << in.rdbuf();
  config = ParseConfig(text.str(), dir);
  if (!config.problem.empty()) config.problem = path + ": " + config.problem;
  return true;
}

bool LoadConfig(const std::string& dir, Config& config) {
  return LoadConfigFile(dir + "/" + kConfigFileName, config);
}

}  // namespace nvl::linedb
