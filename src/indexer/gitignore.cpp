#include "indexer/gitignore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "indexer/internal.h"

namespace quorix::indexer {

namespace {

// The platform's path separator; paths are matched with "/".
constexpr char kSeparator = '/';

// Largest gitignore file we compile. Far above anything real; it only keeps a
// stray huge file from being loaded into memory.
constexpr int64_t kMaxIgnoreFileSize = 64ll << 20;

// Longest line patternExists accepts.
constexpr size_t kMaxLineLength = 64 * 1024;

std::string ToSlash(std::string_view path) {
  std::string p(path);
  if (kSeparator != '/') std::replace(p.begin(), p.end(), kSeparator, '/');
  return p;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Drops trailing blanks unless escaped with a backslash, the way git does:
// "foo\ " keeps one space, "foo\\ " loses it. A trailing lone backslash
// leaves the line as it is (the pattern then never matches).
void TrimTrailingBlanks(std::string* s) {
  size_t last_blank = std::string::npos;
  for (size_t i = 0; i < s->size(); i++) {
    char c = (*s)[i];
    if (IsBlank(c)) {
      if (last_blank == std::string::npos) last_blank = i;
    } else if (c == '\\') {
      i++;
      if (i >= s->size()) return;
      last_blank = std::string::npos;
    } else {
      last_blank = std::string::npos;
    }
  }
  if (last_blank != std::string::npos) s->resize(last_blank);
}

// --- Glob matching of one path element -----------------------------------

bool ClassMatches(std::string_view name, unsigned char c, bool* valid) {
  *valid = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  *valid = false;
  return false;
}

// Parses the bracket expression starting at pat[pos] == '[' and tests `c`
// against it. Returns false when the expression is malformed (unterminated,
// unknown class name, dangling escape); otherwise sets *end just past the
// closing "]" and *matched.
bool MatchBracket(std::string_view pat, size_t pos, unsigned char c, size_t* end, bool* matched) {
  size_t i = pos + 1;
  bool negated = false;
  if (i < pat.size() && (pat[i] == '!' || pat[i] == '^')) {
    negated = true;
    i++;
  }
  bool hit = false;
  int prev = -1;  // last literal, the start of a possible range
  bool first = true;
  while (true) {
    if (i >= pat.size()) return false;
    unsigned char pc = static_cast<unsigned char>(pat[i]);
    if (pc == ']' && !first) break;
    first = false;
    if (pc == '\\') {
      if (++i >= pat.size()) return false;
      pc = static_cast<unsigned char>(pat[i]);
      if (pc == c) hit = true;
      prev = pc;
      i++;
      continue;
    }
    if (pc == '-' && prev >= 0 && i + 1 < pat.size() && pat[i + 1] != ']') {
      i++;
      unsigned char hi = static_cast<unsigned char>(pat[i]);
      if (hi == '\\') {
        if (++i >= pat.size()) return false;
        hi = static_cast<unsigned char>(pat[i]);
      }
      if (c >= prev && c <= hi) hit = true;
      prev = -1;
      i++;
      continue;
    }
    if (pc == '[' && i + 1 < pat.size() && pat[i + 1] == ':') {
      size_t close = pat.find(":]", i + 2);
      if (close != std::string_view::npos) {
        bool valid;
        if (ClassMatches(pat.substr(i + 2, close - i - 2), c, &valid)) hit = true;
        if (!valid) return false;
        prev = -1;
        i = close + 2;
        continue;
      }
      // No ":]": the "[" is an ordinary member.
    }
    if (pc == c) hit = true;
    prev = pc;
    i++;
  }
  *end = i + 1;
  *matched = hit != negated;
  return true;
}

// Whether the pattern element is well formed; a malformed one never matches.
bool ValidGlob(std::string_view pat) {
  for (size_t i = 0; i < pat.size(); i++) {
    if (pat[i] == '\\') {
      if (++i >= pat.size()) return false;
    } else if (pat[i] == '[') {
      size_t end;
      bool matched;
      if (!MatchBracket(pat, i, 'a', &end, &matched)) return false;
      i = end - 1;
    }
  }
  return true;
}

// Matches one path element against one pattern element ("*", "?", "[...]",
// "\x"). A star remembers where it stood so a mismatch resumes there one byte
// further: linear backtracking, no exponential blow-up.
bool MatchGlob(std::string_view pat, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t star_pi = std::string_view::npos, star_si = 0;
  while (si < s.size()) {
    if (pi < pat.size()) {
      char pc = pat[pi];
      if (pc == '*') {
        while (pi < pat.size() && pat[pi] == '*') pi++;
        star_pi = pi;
        star_si = si;
        continue;
      }
      if (pc == '?') {
        pi++;
        si++;
        continue;
      }
      if (pc == '[') {
        size_t end;
        bool matched;
        if (!MatchBracket(pat, pi, static_cast<unsigned char>(s[si]), &end, &matched)) return false;
        if (matched) {
          pi = end;
          si++;
          continue;
        }
      } else if (pc == '\\') {
        if (pi + 1 < pat.size() && pat[pi + 1] == s[si]) {
          pi += 2;
          si++;
          continue;
        }
      } else if (pc == s[si]) {
        pi++;
        si++;
        continue;
      }
    }
    if (star_pi == std::string_view::npos) return false;
    pi = star_pi;
    si = ++star_si;
  }
  while (pi < pat.size() && pat[pi] == '*') pi++;
  return pi == pat.size();
}

bool IsDoubleStar(const std::string& seg) {
  return seg.size() >= 2 && std::all_of(seg.begin(), seg.end(), [](char c) { return c == '*'; });
}

// Splits "a/b/c" into elements, dropping empty and "." elements.
std::vector<std::string_view> SplitPath(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

// --- GitignorePatterns ----------------------------------------------------

GitignorePatterns GitignorePatterns::FromLines(const std::vector<std::string>& lines) {
  GitignorePatterns set;
  for (const std::string& raw : lines) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t b = 0;
    while (b < line.size() && IsBlank(line[b])) b++;
    line.erase(0, b);
    TrimTrailingBlanks(&line);
    if (line.empty() || line[0] == '#') continue;

    Pattern p;
    if (line[0] == '!') {
      p.negated = true;
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      p.dir_only = true;
      line.pop_back();
    }
    if (line.empty()) continue;

    // Split at "/" (an escaped "\/" is a separator too, as git's matcher
    // treats it as a literal slash, which only a separator can match).
    std::string seg;
    bool has_slash = false;
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        if (line[i + 1] == '/') {
          p.segments.push_back(seg);
          seg.clear();
          has_slash = true;
        } else {
          seg += line[i];
          seg += line[i + 1];
        }
        i++;
      } else if (line[i] == '/') {
        p.segments.push_back(seg);
        seg.clear();
        has_slash = true;
      } else {
        seg += line[i];
      }
    }
    p.segments.push_back(seg);
    p.anchored = has_slash;
    // A leading "/" only anchors; it names no element.
    if (p.anchored && p.segments.size() > 1 && p.segments.front().empty()) p.segments.erase(p.segments.begin());
    if (!std::all_of(p.segments.begin(), p.segments.end(), [](const std::string& s) { return ValidGlob(s); })) {
      continue;  // git never matches a malformed pattern; neither do we
    }
    set.patterns_.push_back(std::move(p));
  }
  return set;
}

GitignorePatterns GitignorePatterns::FromText(std::string_view text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    lines.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return FromLines(lines);
}

bool GitignorePatterns::MatchPattern(const Pattern& p, const std::vector<std::string_view>& comps, size_t n,
                                     bool is_dir) {
  if (p.dir_only && !is_dir) return false;
  if (!p.anchored) return MatchGlob(p.segments[0], comps[n - 1]);
  // Elements against segments; "**" takes zero or more elements, or one or
  // more when it ends the pattern ("dir/**" is the contents, not dir itself).
  const size_t m = p.segments.size();
  std::vector<char> dp((m + 1) * (n + 1), 0);
  auto at = [&](size_t i, size_t j) -> char& { return dp[i * (n + 1) + j]; };
  at(m, n) = 1;
  for (size_t i = m; i-- > 0;) {
    const std::string& seg = p.segments[i];
    bool star = IsDoubleStar(seg);
    for (size_t j = n + 1; j-- > 0;) {
      bool v;
      if (star && i == m - 1) {
        v = j < n;
      } else if (star) {
        v = at(i + 1, j) || (j < n && at(i, j + 1));
      } else {
        v = j < n && at(i + 1, j + 1) && MatchGlob(seg, comps[j]);
      }
      at(i, j) = v;
    }
  }
  return at(0, 0);
}

bool GitignorePatterns::Matches(std::string_view path) const {
  if (patterns_.empty()) return false;
  bool is_dir = !path.empty() && path.back() == '/';
  std::vector<std::string_view> comps = SplitPath(path);
  if (comps.empty()) return false;
  // Each directory above the path is judged first: once one is ignored,
  // nothing below it can be re-included.
  for (size_t n = 1; n <= comps.size(); n++) {
    bool dir = n < comps.size() || is_dir;
    for (size_t k = patterns_.size(); k-- > 0;) {
      const Pattern& p = patterns_[k];
      if (MatchPattern(p, comps, n, dir)) {
        if (!p.negated) return true;
        break;
      }
    }
  }
  return false;
}

// --- IgnoreMatcher --------------------------------------------------------

bool IgnoreMatcher::ShouldIgnore(std::string_view relative_path) const {
  std::string p = ToSlash(relative_path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  while (core::HasPrefix(p, "./")) p.erase(0, 2);
  if (p.empty()) return false;
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  if (std::find(extra_dirs_.begin(), extra_dirs_.end(), name) != extra_dirs_.end()) return true;

  for (const NestedMatcher& nm : nested_matchers_) {
    std::string test;
    if (nm.base_dir.empty()) {
      test = p;
    } else if (p.size() > nm.base_dir.size() && core::HasPrefix(p, nm.base_dir) && p[nm.base_dir.size()] == '/') {
      test = p.substr(nm.base_dir.size() + 1);
    } else if (p == nm.base_dir) {
      test = p;
    } else {
      continue;
    }
    if (nm.matcher.Matches(test) || nm.matcher.Matches(test + "/")) return true;
  }
  return false;
}

namespace {

core::Result<GitignorePatterns> CompileFile(const std::string& path) {
  auto read = internal::ReadRegularFile(path, kMaxIgnoreFileSize);
  if (!read.ok()) return read.error();
  if (read->not_regular) return core::Error::New("read " + path + ": not a regular file");
  if (read->too_large) return core::Error::New("read " + path + ": file too large");
  return GitignorePatterns::FromText(read->content);
}

}  // namespace

core::Result<std::shared_ptr<const IgnoreMatcher>> NewIgnoreMatcher(const std::string& project_root,
                                                                    const std::vector<std::string>& ignore_entries,
                                                                    const std::string& external_gitignore) {
  auto m = std::make_shared<IgnoreMatcher>();
  m->project_root_ = project_root;
  m->extra_dirs_ = ignore_entries;
  // The program's own directory is never indexed, whatever the list says:
  // config.yaml may hold API keys, which must not be sent to an embedding
  // service or come back in search results.
  if (std::find(m->extra_dirs_.begin(), m->extra_dirs_.end(), ".quorix") == m->extra_dirs_.end()) {
    m->extra_dirs_.push_back(".quorix");
  }

  if (!external_gitignore.empty()) {
    std::string path = expandTilde(external_gitignore);
    auto compiled = CompileFile(path);
    if (compiled.ok()) {
      m->nested_matchers_.push_back({std::move(compiled.value()), ""});
    } else if (compiled.error().IsNotExist()) {
      core::log::Printf("Warning: external gitignore file not found: %s", path.c_str());
    } else {
      core::log::Printf("Warning: failed to load external gitignore: %s", compiled.error().message().c_str());
    }
  }

  internal::WalkTree(project_root, [&](const internal::WalkEntry& e) {
    if (e.type == internal::EntryType::kDirectory) {
      return std::find(m->extra_dirs_.begin(), m->extra_dirs_.end(), e.name) == m->extra_dirs_.end();
    }
    if (e.name == ".gitignore") {
      auto compiled = CompileFile(e.full);
      if (compiled.ok()) {
        std::string dir = core::DirName(e.rel);
        m->nested_matchers_.push_back({std::move(compiled.value()), dir == "." ? "" : ToSlash(dir)});
      }
      // An unreadable .gitignore is passed over silently.
    }
    return false;
  });

  if (!ignore_entries.empty()) {
    m->nested_matchers_.push_back({GitignorePatterns::FromLines(ignore_entries), ""});
  }
  return std::shared_ptr<const IgnoreMatcher>(std::move(m));
}

// --- Helpers --------------------------------------------------------------

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;  // "~user" is not expanded
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && result->pw_dir) {
      home = result->pw_dir;
    }
  }
  if (home.empty()) return path;
  if (path.size() == 1) return home;
  return core::JoinPath(home, path.substr(2));
}

core::Result<bool> patternExists(const std::string& path, const std::string& pattern) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return core::Error::FromErrno(errno, "open", path);
  }
  std::string line;
  char buf[1 << 16];
  bool found = false;
  core::Error err;
  auto check = [&]() {
    if (core::TrimSpace(line) == pattern) found = true;
    line.clear();
  };
  while (!found && err.ok()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = core::Error::FromErrno(errno, "read", path);
      break;
    }
    if (n == 0) {
      if (!line.empty()) check();
      break;
    }
    for (ssize_t i = 0; i < n && !found; i++) {
      if (buf[i] == '\n') {
        check();
      } else {
        line.push_back(buf[i]);
        if (line.size() > kMaxLineLength) {
          err = core::Error::New("read " + path + ": line longer than 64 KiB");
          break;
        }
      }
    }
  }
  ::close(fd);
  if (!err.ok()) return err;
  return found;
}

core::Error AddToGitignore(const std::string& project_root, const std::string& pattern) {
  std::string path = core::JoinPath(project_root, ".gitignore");
  auto exists = patternExists(path, pattern);
  if (!exists.ok()) return exists.error();
  if (*exists) return {};
  if (!core::LeadsInside(project_root, path)) {
    return core::Error::New("open " + path + ": symbolic link to a file outside the project");
  }

  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::Error::FromErrno(errno, "open", path);
  auto fail = [&](const char* op) {
    int e = errno;
    ::close(fd);
    return core::Error::FromErrno(e, op, path);
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail("stat");
  std::string out;
  if (st.st_size > 0) {
    char last;
    ssize_t n;
    do {
      n = ::pread(fd, &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail("read");
    if (n == 1 && last != '\n') out.push_back('\n');
  }
  out += pattern;
  out.push_back('\n');
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return core::Error::FromErrno(errno, "close", path);
  return {};
}

}  // namespace quorix::indexer
