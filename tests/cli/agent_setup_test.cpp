#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/agent_setup.h"
#include "core/fs.h"
#include "gtest/gtest.h"
#include "testutil/testutil.h"

namespace quorix::cli {
namespace {

using testutil::ProcessResult;
using testutil::TempDir;

ProcessResult runIn(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "agent-setup");
  testutil::ProcessOptions opts;
  opts.cwd = dir.path();
  return testutil::RunQuorix(args, opts);
}

const std::string kBlock(kAgentInstructions);

TEST(AgentSetup, TextsCarryTheirMarkers) {
  EXPECT_EQ(kBlock.rfind("\n" + std::string(kAgentMarker) + "\n", 0), 0u);
  EXPECT_EQ(kBlock.substr(kBlock.size() - 3), ".\n\n");
  EXPECT_NE(std::string(kSubagentText).find("\n" + std::string(kSubagentMarker) + "\n"), std::string::npos);
  EXPECT_EQ(std::string(kSubagentText).rfind("---\n", 0), 0u);
}

// Claude Code reads the subagent's front matter: exactly these four keys,
// and a description that is one sentence.
TEST(AgentSetup, SubagentFrontMatter) {
  std::string text(kSubagentText);
  size_t end = text.find("\n---\n", 4);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> lines;
  for (size_t i = 4; i <= end;) {
    size_t nl = text.find('\n', i);
    lines.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "name: deep-explore");
  EXPECT_EQ(lines[1].rfind("description: Deep codebase exploration with quorix semantic search", 0), 0u);
  EXPECT_EQ(lines[1].find(". "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].back(), '.');
  EXPECT_EQ(lines[2], "tools: Read, Grep, Glob, Bash");
  EXPECT_EQ(lines[3], "model: inherit");
  EXPECT_EQ(text.substr(end + 5, 17), "\n## Instructions\n");
}

TEST(AgentSetup, NoFilesListsTheSupportedOnes) {
  TempDir dir;
  ProcessResult r = runIn(dir, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "No agent configuration files found.\n"
            "\nSupported files:\n"
            "  - .cursor/rules\n  - .cursorrules\n  - .windsurfrules\n  - CLAUDE.md\n"
            "  - .claude/settings.md\n  - GEMINI.md\n  - AGENTS.md\n"
            "\nCreate one of these files and run 'quorix agent-setup' again,\n"
            "or manually add instructions for using 'quorix search'.\n");
}

TEST(AgentSetup, AppendsAfterExistingText) {
  struct Case {
    const char* file;
    std::string before;
    std::string after;
  } cases[] = {
      {"CLAUDE.md", "# Notes\nno final newline", "# Notes\nno final newline\n\n" + kBlock},
      {"CLAUDE.md", "ends well\n", "ends well\n\n" + kBlock},
      {"AGENTS.md", "", "\n" + kBlock},
      {".cursor/rules", "rule one\n", "rule one\n\n" + kBlock},
      {".claude/settings.md", "x\n\n", "x\n\n\n" + kBlock},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.WriteFile(c.file, c.before);
    ProcessResult r = runIn(dir, {});
    ASSERT_EQ(r.exit_code, 0) << c.file << ": " << r.err;
    EXPECT_EQ(r.out, std::string("Found: ") + c.file + "\n  Added quorix instructions\n\nUpdated 1 file(s).\n")
        << c.file;
    EXPECT_EQ(testutil::ReadFileOrDie(dir.Path(c.file)), c.after) << c.file;
  }
}

TEST(AgentSetup, SecondRunChangesNothing) {
  TempDir dir;
  for (const char* f : {".cursorrules", ".windsurfrules", "GEMINI.md"}) dir.WriteFile(f, "mine\n");
  ProcessResult first = runIn(dir, {});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out,
            "Found: .cursorrules\n  Added quorix instructions\n"
            "Found: .windsurfrules\n  Added quorix instructions\n"
            "Found: GEMINI.md\n  Added quorix instructions\n"
            "\nUpdated 3 file(s).\n");
  ProcessResult second = runIn(dir, {});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out,
            "Found: .cursorrules\n  Already configured, skipping\n"
            "Found: .windsurfrules\n  Already configured, skipping\n"
            "Found: GEMINI.md\n  Already configured, skipping\n"
            "\nAll files already configured.\n");
  for (const char* f : {".cursorrules", ".windsurfrules", "GEMINI.md"}) {
    EXPECT_EQ(testutil::ReadFileOrDie(dir.Path(f)), "mine\n\n" + kBlock) << f;
  }
}

TEST(AgentSetup, MarkerAnywhereCountsAsConfigured) {
  TempDir dir;
  std::string text = "intro\n" + std::string(kAgentMarker) + " (edited by hand)\nmore";
  dir.WriteFile("CLAUDE.md", text);
  ProcessResult r = runIn(dir, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Found: CLAUDE.md\n  Already configured, skipping\n\nAll files already configured.\n");
  EXPECT_EQ(testutil::ReadFileOrDie(dir.Path("CLAUDE.md")), text);
}

TEST(AgentSetup, UnreadableEntryIsAWarning) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Path(".cursor").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.Path(".cursor/rules").c_str(), 0755), 0);
  ProcessResult r = runIn(dir, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Found: .cursor/rules\n  Warning: could not read .cursor/rules: read " +
                       dir.Path(".cursor/rules") + ": is a directory\n\nAll files already configured.\n");
}

TEST(AgentSetup, UnwritableFileIsAWarning) {
  TempDir dir;
  std::string path = dir.WriteFile("AGENTS.md", "keep\n");
  // Root ignores permission bits; the immutable attribute still refuses writers.
  if (testutil::RunProcess({"/usr/bin/chattr", "+i", path}).exit_code != 0) GTEST_SKIP() << "chattr +i not available here";
  ProcessResult r = runIn(dir, {});
  testutil::RunProcess({"/usr/bin/chattr", "-i", path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Found: AGENTS.md\n  Warning: could not open AGENTS.md for writing: open " + path +
                       ": operation not permitted\n\nAll files already configured.\n");
  EXPECT_EQ(testutil::ReadFileOrDie(path), "keep\n");
}

TEST(AgentSetup, SubagentOnlyWhenNoInstructionFiles) {
  TempDir dir;
  std::string path = dir.Path(".claude/agents/deep-explore.md");
  ProcessResult r = runIn(dir, {"--with-subagent"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Created subagent: " + path + "\n");
  EXPECT_EQ(testutil::ReadFileOrDie(path), std::string(kSubagentText));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.Path(".claude/agents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~umask(022));
}

TEST(AgentSetup, ExistingSubagent) {
  struct Case {
    std::string before;
    std::string line;
    std::string after;
  } cases[] = {
      {"name: deep-explore\nmy own version\n", "Subagent already exists: ", "name: deep-explore\nmy own version\n"},
      {"name: something-else\n", "Created subagent: ", std::string(kSubagentText)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.WriteFile(".claude/agents/deep-explore.md", c.before);
    dir.WriteFile("CLAUDE.md", std::string(kAgentMarker) + "\n");
    ProcessResult r = runIn(dir, {"--with-subagent"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Found: CLAUDE.md\n  Already configured, skipping\n\nAll files already configured.\n" + c.line +
                         path + "\n")
        << c.before;
    EXPECT_EQ(testutil::ReadFileOrDie(path), c.after);
  }
}

TEST(AgentSetup, SubagentFailureIsAWarning) {
  TempDir dir;
  dir.WriteFile(".claude", "not a directory");
  ProcessResult r = runIn(dir, {"--with-subagent"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A path through a plain file is "not a directory", not "does not exist",
  // so .claude/settings.md is reported too.
  EXPECT_EQ(r.out, "Found: .claude/settings.md\n  Warning: could not read .claude/settings.md: open " +
                       dir.Path(".claude/settings.md") +
                       ": not a directory\n\nAll files already configured.\n"
                       "Warning: could not create subagent: failed to create agents directory: mkdir " +
                       dir.Path(".claude") + ": not a directory\n");
}

// A cloned repository may carry CLAUDE.md -> ~/.bashrc or .claude -> ~:
// nothing is written through a link that leads out of the directory. Links
// that stay inside keep working.
TEST(AgentSetup, NeverWritesThroughLinksLeavingTheDirectory) {
  TempDir outside;
  std::string rc = outside.WriteFile("bashrc", "export PATH=$PATH\n");
  std::string agents = outside.Path("agents");
  ASSERT_EQ(mkdir(agents.c_str(), 0755), 0);
  TempDir dir;
  ASSERT_EQ(symlink(rc.c_str(), dir.Path("CLAUDE.md").c_str()), 0);
  ASSERT_EQ(symlink("../../../../../../../../.." "/tmp/quorix-agent-setup-nowhere", dir.Path("GEMINI.md").c_str()), 0);
  dir.WriteFile("docs/agents.md", "# Notes\n");
  ASSERT_EQ(symlink("docs/agents.md", dir.Path("AGENTS.md").c_str()), 0);
  ASSERT_EQ(mkdir(dir.Path(".claude").c_str(), 0755), 0);
  ASSERT_EQ(symlink(agents.c_str(), dir.Path(".claude/agents").c_str()), 0);

  ProcessResult r = runIn(dir, {"--with-subagent"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testutil::ReadFileOrDie(rc), "export PATH=$PATH\n");
  struct stat st;
  EXPECT_NE(lstat(core::JoinPath(agents, "deep-explore.md").c_str(), &st), 0);
  EXPECT_EQ(r.out, "Found: CLAUDE.md\n  Warning: could not open CLAUDE.md for writing: symbolic link to a file "
                   "outside this directory\nFound: AGENTS.md\n  Added quorix instructions\n\nUpdated 1 file(s).\n"
                   "Warning: could not create subagent: failed to create agents directory: " + dir.Path(".claude/agents") +
                       ": symbolic link to a directory outside this directory\n");
  EXPECT_NE(testutil::ReadFileOrDie(dir.Path("docs/agents.md")).find(kAgentMarker), std::string::npos);

  // The subagent file itself as a link out of the directory.
  TempDir second;
  ASSERT_EQ(mkdir(second.Path(".claude").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(second.Path(".claude/agents").c_str(), 0755), 0);
  std::string target = outside.Path("created-by-quorix.md");
  ASSERT_EQ(symlink(target.c_str(), second.Path(".claude/agents/deep-explore.md").c_str()), 0);
  r = runIn(second, {"--with-subagent"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(lstat(target.c_str(), &st), 0);
  EXPECT_EQ(r.out, "Warning: could not create subagent: failed to write subagent file: open " +
                       second.Path(".claude/agents/deep-explore.md") + ": too many levels of symbolic links\n");
}

}  // namespace
}  // namespace quorix::cli
