// The agent-setup command: the instruction files AI coding agents read, the
// block of quorix usage instructions appended to them, and the Claude Code
// exploration subagent.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorix::cli {

// Instruction files, relative to the working directory, in the order they
// are examined. Never created by agent-setup; only appended to.
inline constexpr std::array<std::string_view, 7> kAgentFiles = {
    ".cursor/rules", ".cursorrules", ".windsurfrules", "CLAUDE.md", ".claude/settings.md", "GEMINI.md", "AGENTS.md",
};

// A file containing this line anywhere is already configured. Changing it
// would make every configured file look unconfigured and get a second block.
inline constexpr std::string_view kAgentMarker = "## quorix - Semantic Code Search";
inline constexpr std::string_view kSubagentMarker = "name: deep-explore";

// The appended block: starts with a line feed and the marker line, ends with
// two line feeds.
extern const std::string_view kAgentInstructions;
// The full text of .claude/agents/deep-explore.md.
extern const std::string_view kSubagentText;

// Writes <projectDir>/.claude/agents/deep-explore.md unless a file there
// already carries kSubagentMarker; prints what it did on standard output.
core::Error createSubagent(const std::string& projectDir);

}  // namespace quorix::cli
