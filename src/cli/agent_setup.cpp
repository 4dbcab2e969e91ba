// agent-setup: appends the quorix usage block to the agent instruction files
// found in the working directory, and optionally writes the Claude Code
// exploration subagent. Per-file trouble is a warning, never a failure: the
// command goes on with the next file.
#include "cli/agent_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "core/fs.h"

namespace quorix::cli {

namespace {

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

enum class Outcome { kAbsent, kSkipped, kUpdated };

// One instruction file: the "Found" line, then at most one line saying what
// happened to it.
Outcome configureFile(const std::string& cwd, std::string_view rel_view) {
  std::string rel(rel_view);
  std::string path = core::JoinPath(cwd, rel);
  struct stat st;
  // Only a plain "does not exist" is silent; a file we cannot even stat is
  // still reported, so the user learns why it was left alone.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Outcome::kAbsent;
  print("Found: " + rel + "\n");
  if (!core::LeadsInside(cwd, path)) {
    print("  Warning: could not open " + rel + " for writing: symbolic link to a file outside this directory\n");
    return Outcome::kSkipped;
  }

  core::Result<std::string> text = core::ReadFile(path);
  if (!text.ok()) {
    print("  Warning: could not read " + rel + ": " + text.error().message() + "\n");
    return Outcome::kSkipped;
  }
  if (text->find(kAgentMarker) != std::string::npos) {
    print("  Already configured, skipping\n");
    return Outcome::kSkipped;
  }

  // No O_CREAT: a file that vanished meanwhile is not brought back.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    core::Error err = core::Error::FromErrno(errno, "open", path);
    print("  Warning: could not open " + rel + " for writing: " + err.message() + "\n");
    return Outcome::kSkipped;
  }
  std::string prefix;
  if (!text->empty() && text->back() != '\n') prefix += '\n';
  prefix += '\n';
  core::Error err = core::WriteAll(fd, prefix, path);
  if (err.ok()) err = core::WriteAll(fd, kAgentInstructions, path);
  if (::close(fd) != 0 && err.ok()) err = core::Error::FromErrno(errno, "close", path);
  if (!err.ok()) {
    print("  Warning: failed to write to " + rel + ": " + err.message() + "\n");
    return Outcome::kSkipped;
  }
  print("  Added quorix instructions\n");
  return Outcome::kUpdated;
}

}  // namespace

core::Error createSubagent(const std::string& projectDir) {
  std::string dir = core::JoinPath(projectDir, ".claude/agents");
  std::string path = core::JoinPath(dir, "deep-explore.md");
  core::Result<std::string> existing = core::ReadFile(path);
  if (existing.ok() && existing->find(kSubagentMarker) != std::string::npos) {
    print("Subagent already exists: " + path + "\n");
    return core::Error();
  }
  if (!core::LeadsInside(projectDir, dir)) {
    return core::Wrap("failed to create agents directory",
                      core::Error::New(dir + ": symbolic link to a directory outside this directory"));
  }
  core::Error err = core::MakeDirs(dir, 0755);
  if (!err.ok()) return core::Wrap("failed to create agents directory", err);

  // Not through a link: it could point anywhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Wrap("failed to write subagent file", core::Error::FromErrno(errno, "open", path));
  err = core::WriteAll(fd, kSubagentText, path);
  if (::close(fd) != 0 && err.ok()) err = core::Error::FromErrno(errno, "close", path);
  if (!err.ok()) return core::Wrap("failed to write subagent file", err);
  print("Created subagent: " + path + "\n");
  return core::Error();
}

core::Error runAgentSetup(const Args&) {
  core::Result<std::string> cwd = core::CurrentDirectory();
  if (!cwd.ok()) return core::Wrap("failed to get current directory", cwd.error());
  bool with_subagent = GetFlags().agent_with_subagent;

  int found = 0;
  int updated = 0;
  for (std::string_view rel : kAgentFiles) {
    Outcome outcome = configureFile(*cwd, rel);
    if (outcome != Outcome::kAbsent) found++;
    if (outcome == Outcome::kUpdated) updated++;
  }

  if (updated > 0) {
    print("\nUpdated " + std::to_string(updated) + " file(s).\n");
  } else if (found > 0) {
    print("\nAll files already configured.\n");
  } else if (!with_subagent) {
    print("No agent configuration files found.\n");
    print("\nSupported files:\n");
    for (std::string_view rel : kAgentFiles) print("  - " + std::string(rel) + "\n");
    print("\nCreate one of these files and run 'quorix agent-setup' again,\n");
    print("or manually add instructions for using 'quorix search'.\n");
  }

  if (with_subagent) {
    core::Error err = createSubagent(*cwd);
    if (!err.ok()) print("Warning: could not create subagent: " + err.message() + "\n");
  }
  std::fflush(stdout);
  return core::Error();
}

}  // namespace quorix::cli
