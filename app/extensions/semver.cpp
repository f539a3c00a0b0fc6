#include "app/extensions/semver.hpp"

#include <algorithm>
#include <charconv>

namespace ombrel_desktop::extensions::semver {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool ident_char(char c) {
  return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::string quoted(char c) { return std::string("'") + c + "'"; }

struct Cursor {
  std::string_view text;
  size_t at = 0;
  bool done() const { return at >= text.size(); }
  char peek() const { return text[at]; }
};

// A number without leading zeros.
Result<uint64_t> number(Cursor& in, const char* what) {
  if (in.done()) return failure(std::string("unexpected end of input while parsing ") + what);
  if (!digit(in.peek()))
    return failure("unexpected character " + quoted(in.peek()) + " while parsing " + what);
  size_t start = in.at;
  while (!in.done() && digit(in.peek())) ++in.at;
  std::string_view digits = in.text.substr(start, in.at - start);
  if (digits.size() > 1 && digits[0] == '0') return failure(std::string("invalid leading zero in ") + what);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc()) return failure(std::string("value of ") + what + " exceeds u64::MAX");
  return value;
}

// Dot-separated identifiers; numeric ones without leading zeros when `numeric_rule`.
Result<std::string> identifiers(Cursor& in, const char* what, bool numeric_rule) {
  size_t start = in.at;
  while (true) {
    size_t part = in.at;
    while (!in.done() && ident_char(in.peek())) ++in.at;
    std::string_view id = in.text.substr(part, in.at - part);
    if (id.empty()) {
      if (in.done()) return failure(std::string("empty identifier segment in ") + what);
      return failure("unexpected character " + quoted(in.peek()) + " while parsing " + what);
    }
    if (numeric_rule && id.size() > 1 && id[0] == '0' && std::all_of(id.begin(), id.end(), digit))
      return failure(std::string("invalid leading zero in ") + what);
    if (in.done() || in.peek() != '.') break;
    ++in.at;
  }
  return std::string(in.text.substr(start, in.at - start));
}

Result<Version> version_at(Cursor& in) {
  Version v;
  auto major = number(in, "major version number");
  if (!major) return major.failed();
  v.major = *major;
  if (in.done() || in.peek() != '.')
    return failure(in.done() ? "unexpected end of input while parsing major version number"
                             : "unexpected character " + quoted(in.peek()) + " after major version number");
  ++in.at;
  auto minor = number(in, "minor version number");
  if (!minor) return minor.failed();
  v.minor = *minor;
  if (in.done() || in.peek() != '.')
    return failure(in.done() ? "unexpected end of input while parsing minor version number"
                             : "unexpected character " + quoted(in.peek()) + " after minor version number");
  ++in.at;
  auto patch = number(in, "patch version number");
  if (!patch) return patch.failed();
  v.patch = *patch;
  if (!in.done() && in.peek() == '-') {
    ++in.at;
    auto pre = identifiers(in, "pre-release identifier", true);
    if (!pre) return pre.failed();
    v.pre = *pre;
  }
  if (!in.done() && in.peek() == '+') {
    ++in.at;
    auto build = identifiers(in, "build metadata", false);
    if (!build) return build.failed();
    v.build = *build;
  }
  return v;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Pre-release precedence; an empty pre-release ranks above every other.
int compare_pre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = split(a), pb = split(b);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    bool na = std::all_of(pa[i].begin(), pa[i].end(), digit), nb = std::all_of(pb[i].begin(), pb[i].end(), digit);
    if (na && nb) {
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      int c = pa[i].compare(pb[i]);
      if (c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else {
      int c = pa[i].compare(pb[i]);
      if (c != 0) return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return false;
  return v.pre == c.pre;
}

bool matches_greater(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) > 0;
}

bool matches_less(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  if (v.patch != *c.patch) return v.patch < *c.patch;
  return compare_pre(v.pre, c.pre) < 0;
}

bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (c.patch && v.patch != *c.patch) return v.patch > *c.patch;
  return compare_pre(v.pre, c.pre) >= 0;
}

bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  uint64_t minor = *c.minor;
  if (!c.patch) return c.major > 0 ? v.minor >= minor : v.minor == minor;
  uint64_t patch = *c.patch;
  if (c.major > 0) {
    if (v.minor != minor) return v.minor > minor;
    if (v.patch != patch) return v.patch > patch;
  } else if (minor > 0) {
    if (v.minor != minor) return false;
    if (v.patch != patch) return v.patch > patch;
  } else if (v.minor != minor || v.patch != patch) {
    return false;
  }
  return compare_pre(v.pre, c.pre) >= 0;
}

bool matches(const Comparator& c, const Version& v) {
  switch (c.op) {
    case Op::exact:
    case Op::wildcard: return matches_exact(c, v);
    case Op::greater: return matches_greater(c, v);
    case Op::greater_eq: return matches_exact(c, v) || matches_greater(c, v);
    case Op::less: return matches_less(c, v);
    case Op::less_eq: return matches_exact(c, v) || matches_less(c, v);
    case Op::tilde: return matches_tilde(c, v);
    case Op::caret: return matches_caret(c, v);
  }
  return false;
}

bool wildcard_char(char c) { return c == '*' || c == 'x' || c == 'X'; }

void skip_spaces(Cursor& in) {
  while (!in.done() && in.peek() == ' ') ++in.at;
}

// One comparator; `wildcard_all` is set for a lone "*".
Result<Comparator> comparator(std::string_view text, bool& wildcard_all) {
  Cursor in{text};
  skip_spaces(in);
  Comparator c;
  bool has_op = true;
  std::string_view rest = text.substr(in.at);
  if (rest.starts_with(">=")) c.op = Op::greater_eq, in.at += 2;
  else if (rest.starts_with("<=")) c.op = Op::less_eq, in.at += 2;
  else if (rest.starts_with(">")) c.op = Op::greater, in.at += 1;
  else if (rest.starts_with("<")) c.op = Op::less, in.at += 1;
  else if (rest.starts_with("=")) c.op = Op::exact, in.at += 1;
  else if (rest.starts_with("~")) c.op = Op::tilde, in.at += 1;
  else if (rest.starts_with("^")) c.op = Op::caret, in.at += 1;
  else has_op = false;
  skip_spaces(in);
  if (in.done()) return failure("unexpected end of input while parsing major version number");
  if (wildcard_char(in.peek())) {
    if (has_op) return failure("unexpected wildcard after operator");
    ++in.at;
    skip_spaces(in);
    for (int part = 0; part < 2 && !in.done() && in.peek() == '.'; ++part) {
      ++in.at;
      if (in.done() || !wildcard_char(in.peek())) return failure("unexpected character after wildcard in version req");
      ++in.at;
    }
    skip_spaces(in);
    if (!in.done()) return failure("unexpected character " + quoted(in.peek()) + " after wildcard in version req");
    wildcard_all = true;
    return c;
  }
  auto major = number(in, "major version number");
  if (!major) return major.failed();
  c.major = *major;
  bool wild = false;
  for (int part = 0; part < 2 && !in.done() && in.peek() == '.'; ++part) {
    ++in.at;
    const char* what = part == 0 ? "minor version number" : "patch version number";
    if (!in.done() && wildcard_char(in.peek())) {
      if (has_op && c.op != Op::exact && c.op != Op::caret && c.op != Op::tilde)
        return failure("unexpected wildcard after operator");
      ++in.at;
      wild = true;
      continue;
    }
    if (wild) return failure(std::string("unexpected character after wildcard in version req"));
    auto n = number(in, what);
    if (!n) return n.failed();
    (part == 0 ? c.minor : c.patch) = *n;
  }
  if (wild && !has_op) c.op = Op::wildcard;
  if (wild && has_op) c.op = Op::exact;
  if (c.patch && !in.done() && in.peek() == '-') {
    ++in.at;
    auto pre = identifiers(in, "pre-release identifier", true);
    if (!pre) return pre.failed();
    c.pre = *pre;
  }
  if (!in.done() && in.peek() == '+') {
    ++in.at;
    auto build = identifiers(in, "build metadata", false);
    if (!build) return build.failed();
  }
  skip_spaces(in);
  if (!in.done()) return failure("unexpected character " + quoted(in.peek()) + " while parsing version requirement");
  return c;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return failure("empty string, expected a semver version");
  Cursor in{text};
  auto v = version_at(in);
  if (!v) return v;
  if (!in.done()) return failure("unexpected character " + quoted(in.peek()) + " after patch version number");
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre(a.pre, b.pre);
}

Result<Requirement> parse_requirement(std::string_view text) {
  Requirement req;
  if (text.find_first_not_of(' ') == std::string_view::npos)
    return failure("empty string, expected a semver version");
  size_t start = 0;
  bool any_wildcard = false;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    bool wildcard_all = false;
    auto c = comparator(part, wildcard_all);
    if (!c) return c.failed();
    if (wildcard_all) any_wildcard = true;
    else req.comparators.push_back(*c);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (any_wildcard && !req.comparators.empty())
    return failure("wildcard req (*) must be the only comparator in the version req");
  return req;
}

bool Requirement::matches(const Version& version) const {
  for (const auto& c : comparators)
    if (!semver::matches(c, version)) return false;
  if (version.pre.empty()) return true;
  for (const auto& c : comparators)
    if (c.major == version.major && c.minor == version.minor && c.patch == version.patch && !c.pre.empty())
      return true;
  return false;
}

std::string Requirement::text() const {
  if (comparators.empty()) return "*";
  std::string out;
  for (const auto& c : comparators) {
    if (!out.empty()) out += ", ";
    switch (c.op) {
      case Op::exact: out += "="; break;
      case Op::greater: out += ">"; break;
      case Op::greater_eq: out += ">="; break;
      case Op::less: out += "<"; break;
      case Op::less_eq: out += "<="; break;
      case Op::tilde: out += "~"; break;
      case Op::caret: out += "^"; break;
      case Op::wildcard: break;
    }
    out += std::to_string(c.major);
    if (c.minor) out += "." + std::to_string(*c.minor);
    else if (c.op == Op::wildcard) { out += ".*"; continue; }
    if (c.patch) out += "." + std::to_string(*c.patch);
    else if (c.op == Op::wildcard) out += ".*";
    if (!c.pre.empty()) out += "-" + c.pre;
  }
  return out;
}

}  // namespace ombrel_desktop::extensions::semver
