// Ignore rules: which paths of a project are left out of indexing and
// watching. Three sources are combined: every .gitignore file of the tree
// (each applying below its own directory), one optional extra gitignore file
// named by the configuration, and the configuration's `ignore` entries.
//
// Pattern syntax is git's: blank lines and "#" comments skipped, surrounding
// white space trimmed (a trailing space escaped with "\" is kept), "!"
// negates, "*" and "?" match within one path element, "[...]" character
// classes (ranges, "!"/"^" negation, [:alpha:] and the other POSIX names),
// "**" across elements, a leading or inner "/" anchors the pattern to its
// file's directory, a pattern without one matches at any depth, and a
// trailing "/" restricts it to directories. Within one file the last matching
// pattern decides, and as in git a path below an ignored directory cannot be
// re-included by a later negation. Matching is byte-wise and case-sensitive.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorix::indexer {

// One compiled list of gitignore patterns (one file, or a list of lines).
// Immutable; safe to query from several threads at once.
class GitignorePatterns {
 public:
  GitignorePatterns() = default;
  static GitignorePatterns FromLines(const std::vector<std::string>& lines);
  // Splits on line feeds; a carriage return before one is dropped.
  static GitignorePatterns FromText(std::string_view text);

  // `path` is "/"-separated and relative to the list's base directory; a
  // trailing "/" says the path names a directory (so directory-only patterns
  // apply to it). True when the path, or a directory above it, is ignored.
  bool Matches(std::string_view path) const;

  size_t size() const { return patterns_.size(); }

 private:
  struct Pattern {
    std::vector<std::string> segments;  // glob segments split at unescaped "/"
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole path, not the last element
  };
  static bool MatchPattern(const Pattern& p, const std::vector<std::string_view>& comps, size_t n, bool is_dir);

  std::vector<Pattern> patterns_;
};

// The combined ignore rules of one project. Built once by NewIgnoreMatcher,
// never changed afterwards; ShouldIgnore may be called from several threads
// at once without locking (the scanner and the file watcher share one).
class IgnoreMatcher {
 public:
  // `relative_path` is relative to the project root and may name a file or a
  // directory. No file-system access.
  bool ShouldIgnore(std::string_view relative_path) const;

  const std::string& project_root() const { return project_root_; }

 private:
  friend core::Result<std::shared_ptr<const IgnoreMatcher>> NewIgnoreMatcher(
      const std::string& project_root, const std::vector<std::string>& ignore_entries,
      const std::string& external_gitignore);

  struct NestedMatcher {
    GitignorePatterns matcher;
    std::string base_dir;  // relative to the root, "/"-separated; empty = root
  };

  std::string project_root_;
  // The external file first, then the tree's .gitignore files in walk order,
  // then the `ignore` entries as one list.
  std::vector<NestedMatcher> nested_matchers_;
  std::vector<std::string> extra_dirs_;  // the `ignore` entries, exact names
};

// Builds the matcher. A missing external file logs "Warning: external
// gitignore file not found: <path>", any other failure to read it "Warning:
// failed to load external gitignore: <error>"; both go on without it.
// Unreadable directories and .gitignore files are passed over silently;
// directories named exactly like an `ignore` entry are not searched for
// .gitignore files (the root always is). Never fails in practice.
core::Result<std::shared_ptr<const IgnoreMatcher>> NewIgnoreMatcher(const std::string& project_root,
                                                                    const std::vector<std::string>& ignore_entries,
                                                                    const std::string& external_gitignore);

// Makes sure <project_root>/.gitignore has a line equal (after trimming
// white space) to `pattern`, appending it (after a line feed when the file
// does not end with one) and creating the file with mode 0644 if needed.
// Errors are the OS errors of open, stat, read and write, unwrapped.
core::Error AddToGitignore(const std::string& project_root, const std::string& pattern);

// Helpers, exposed for tests.
// "~" alone and "~/rest" expand to the home directory; anything else, or a
// home directory that cannot be found, is returned unchanged.
std::string expandTilde(const std::string& path);
// Whether the file has a line equal to `pattern` after trimming; a missing
// file is "not found". Lines are limited to 64 KiB: a longer one is an error.
core::Result<bool> patternExists(const std::string& path, const std::string& pattern);

}  // namespace quorix::indexer
