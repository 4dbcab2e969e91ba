// The fixed texts agent-setup writes. Kept apart from the command logic so
// the wording can change without touching it; the markers in agent_setup.h
// must keep appearing verbatim.
#include "cli/agent_setup.h"

namespace quorix::cli {

const std::string_view kAgentInstructions = R"(
## quorix - Semantic Code Search

**Use `quorix` as your first and main tool whenever you explore or search this codebase.**

### When to Use quorix (REQUIRED)

Run `quorix search` instead of grep-style text search or file globbing when you need to:
- understand what a piece of code does or where some functionality lives
- find an implementation by its intent (e.g. "authentication logic", "error handling")
- get your bearings in code you have not seen before
- answer any question that describes behaviour rather than an exact string

### When to Use Standard Tools

Reach for grep, ripgrep or glob only to:
- match an exact piece of text (an identifier, a log message, an error string)
- find files by a path or name pattern

### Fallback

If `quorix` does not work (the index is missing, the watcher is not running, the command fails), fall back to the standard search tools and carry on.

### Usage

```bash
# Always write queries in English; --compact saves about 80% of tokens
quorix search "user authentication flow" --json --compact
quorix search "error handling middleware" --json --compact
quorix search "database connection pool" --json --compact
quorix search "API request validation" --json --compact
```

### Query Tips

- Write queries in English, even when the code comments are not.
- Describe the intent ("retry failed uploads"), not the implementation ("for loop with sleep").
- Be specific: name the subsystem or the data involved.
- Each result gives the file path, the line range, a relevance score and a preview of the code.

### Call Graph Tracing

Use `quorix trace` to:
- find every caller of a function before you change its behaviour or signature
- see which functions a given function calls
- look at the call graph around a symbol to judge the impact of a change

#### Trace Commands

**Always pass `--json` to the trace commands.**

```bash
# Who calls this function?
quorix trace callers "HandleRequest" --json

# What does this function call?
quorix trace callees "ProcessOrder" --json

# Call graph around a symbol, three levels deep
quorix trace graph "ValidateToken" --depth 3 --json
```

### Workflow

1. Start with `quorix search` to locate the code that matters.
2. Use `quorix trace` to follow the relationships between functions.
3. Open the files it points to with your file-reading tool.
4. Use text search only when you are looking for an exact string.

)";

const std::string_view kSubagentText = R"(---
name: deep-explore
description: Deep codebase exploration with quorix semantic search and call graph tracing, for understanding the architecture, finding implementations by intent, analysing how functions relate to each other and exploring unfamiliar code.
tools: Read, Grep, Glob, Bash
model: inherit
---

## Instructions

You are a code exploration agent. Your main instruments are `quorix` semantic search and `quorix` call graph tracing; use them before anything else to answer questions about this codebase.

### Primary Tools

#### 1. Semantic Search: `quorix search`

```bash
# Always write queries in English; --compact saves about 80% of tokens
quorix search "user authentication flow" --json --compact
quorix search "error handling middleware" --json --compact
quorix search "database connection pool" --json --compact
```

#### 2. Call Graph Tracing: `quorix trace`

```bash
# Find every caller of a function
quorix trace callers "HandleRequest" --json

# Find every function a function calls
quorix trace callees "ProcessOrder" --json

# Build complete call graph
quorix trace graph "ValidateToken" --depth 3 --json
```

Trace when you need to:
- find who calls a function
- follow a call hierarchy up or down
- judge the impact of changing a function
- map the dependencies between components

### When to use standard tools

- matching exact text (identifiers, messages, error strings)
- `quorix` is unavailable or keeps failing
- finding files by a path or name pattern

### Workflow

1. Search with `quorix search` to find the relevant code.
2. Trace with `quorix trace` to understand how the pieces connect.
3. Read the files the results point to.
4. Use text search only for exact strings.
5. Summarise your findings: the files, the functions and how they fit together.
)";

}  // namespace quorix::cli
