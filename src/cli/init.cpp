#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "config/config.h"
#include "core/fs.h"
#include "core/strings.h"
#include "indexer/gitignore.h"

namespace quorix::cli {

using core::Error;

namespace {

// Reads one answer line from standard input (shared buffered reader),
// without the line feed and with surrounding white space removed. End of
// input or a read failure gives what was read so far.
std::string ReadAnswer() {
  std::string line;
  std::getline(std::cin, line);
  return core::TrimSpace(line);
}

std::string Prompt(const std::string& text) {
  std::cout << text << std::flush;
  return ReadAnswer();
}

// The terminal settings to put back if the user interrupts while echo is
// off; read by the signal handler.
struct termios g_saved_tio;
volatile sig_atomic_t g_echo_off = 0;

void RestoreEchoAndDie(int sig) {
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tio);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Like Prompt, but a terminal does not echo what is typed: the answer is a
// secret and must never appear on the screen. An interrupt at the prompt
// gives the terminal its echo back before the process ends.
std::string PromptSecret(const std::string& text) {
  std::cout << text << std::flush;
  bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved_tio) == 0;
  struct sigaction old_int, old_term, sa {};
  if (tty) {
    sa.sa_handler = RestoreEchoAndDie;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    struct termios tio = g_saved_tio;
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tio.c_lflag |= ECHONL;
    g_echo_off = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &tio);
  }
  std::string answer = ReadAnswer();
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tio);
    g_echo_off = 0;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
  }
  return answer;
}

void ApplyProvider(config::Config* cfg, const std::string& provider) {
  cfg->embedder.provider = provider;
  if (provider == "openai") {
    cfg->embedder.model = "text-embedding-3-small";
    cfg->embedder.endpoint = config::kOpenAIEndpoint;
    cfg->embedder.dimensions = 1536;
  } else if (provider == "lmstudio") {
    cfg->embedder.model = "text-embedding-nomic-embed-text-v1.5";
    cfg->embedder.endpoint = config::kLMStudioEndpoint;
    cfg->embedder.dimensions = 768;
  } else if (provider == "builtin") {
    // Computed in-process: no service to reach.
    cfg->embedder.model = "hash-v2";
    cfg->embedder.endpoint = "";
    cfg->embedder.dimensions = 768;
  }
  // "ollama" and any other name keep the default model, endpoint and dimensions.
}

// The leading decimal integer of `s` (optional sign, then digits); text
// after it is ignored.
core::Result<int64_t> LeadingInteger(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return Error::New("value out of range");
    v = v * 10 + (s[i] - '0');
    i++;
  }
  if (i == start) return Error::New(i < s.size() || start > 0 ? "expected integer" : "unexpected EOF");
  return neg ? -v : v;
}

}  // namespace

Error runInit(const Args&) {
  const Flags& flags = GetFlags();
  auto cwd = core::CurrentDirectory();
  if (!cwd.ok()) return core::Wrap("failed to get current directory", cwd.error());
  if (config::Exists(*cwd)) {
    std::cout << "quorix is already initialized in this directory.\n";
    std::cout << "Configuration: " << config::GetConfigPath(*cwd) << "\n";
    return Error();
  }

  config::Config cfg = config::DefaultConfig();
  if (flags.init_yes) {
    if (!flags.init_provider.empty()) ApplyProvider(&cfg, flags.init_provider);
    if (!flags.init_backend.empty()) cfg.store.backend = flags.init_backend;
  } else {
    if (!flags.init_provider.empty()) {
      ApplyProvider(&cfg, flags.init_provider);
    } else {
      std::cout << "\nSelect embedding provider:\n"
                << "  1) ollama (local, privacy-first, requires Ollama running)\n"
                << "  2) lmstudio (local, OpenAI-compatible, requires LM Studio running)\n"
                << "  3) openai (cloud, requires API key)\n";
      std::string a = Prompt("Choice [1]: ");
      std::string provider = "ollama";
      if (a == "2" || a == "lmstudio") {
        provider = "lmstudio";
      } else if (a == "3" || a == "openai") {
        provider = "openai";
      }
      ApplyProvider(&cfg, provider);
    }
    if (!flags.init_backend.empty()) {
      cfg.store.backend = flags.init_backend;
    } else {
      std::cout << "\nSelect storage backend:\n"
                << "  1) gob (local file, recommended for most projects)\n"
                << "  2) postgres (pgvector, for large monorepos or shared index)\n"
                << "  3) qdrant (Docker-based vector database)\n";
      std::string a = Prompt("Choice [1]: ");
      if (a == "2" || a == "postgres") {
        cfg.store.backend = "postgres";
        cfg.store.postgres.dsn = Prompt("PostgreSQL DSN: ");
      } else if (a == "3" || a == "qdrant") {
        cfg.store.backend = "qdrant";
        std::string endpoint = Prompt("Qdrant endpoint [localhost]: ");
        cfg.store.qdrant.endpoint = endpoint.empty() ? "localhost" : endpoint;
        std::string port = Prompt("Qdrant port [6334]: ");
        if (port.empty()) {
          cfg.store.qdrant.port = 6334;
        } else {
          auto p = LeadingInteger(port);
          if (!p.ok()) return core::Wrap("invalid port number", p.error());
          cfg.store.qdrant.port = *p;
        }
        std::string tls = core::ToLowerASCII(Prompt("Use TLS? (y/n) [n]: "));
        cfg.store.qdrant.use_tls = tls == "y" || tls == "yes";
        cfg.store.qdrant.collection = Prompt("Collection name (optional, defaults to sanitized project path): ");
        cfg.store.qdrant.api_key = PromptSecret("API key (optional, for Qdrant Cloud): ");
      } else {
        cfg.store.backend = "gob";
      }
    }
  }

  if (Error err = config::Save(cfg, *cwd); !err.ok()) return core::Wrap("failed to save configuration", err);
  std::cout << "\nCreated configuration at " << config::GetConfigPath(*cwd) << "\n";

  if (core::PathExists(core::JoinPath(*cwd, ".gitignore"))) {
    if (Error err = indexer::AddToGitignore(*cwd, ".quorix/"); !err.ok()) {
      std::cout << "Warning: could not update .gitignore: " << err.message() << "\n";
    } else {
      std::cout << "Added .quorix/ to .gitignore\n";
    }
  }

  std::cout << "\nquorix initialized successfully!\n"
            << "\nNext steps:\n"
            << "  1. Start the indexing daemon: quorix watch\n"
            << "  2. Search your code: quorix search \"your query\"\n";
  const std::string& p = cfg.embedder.provider;
  if (p == "ollama") {
    std::cout << "\nMake sure Ollama is running with the nomic-embed-text model:\n"
              << "  ollama pull nomic-embed-text\n";
  } else if (p == "openai") {
    std::cout << "\nMake sure OPENAI_API_KEY is set in your environment.\n";
  } else if (p == "lmstudio") {
    std::cout << "\nMake sure LM Studio is running with an embedding model loaded.\n"
              << "  Model: " << cfg.embedder.model << "\n"
              << "  Endpoint: " << cfg.embedder.endpoint << "\n";
  } else if (p == "builtin") {
    std::cout << "\nThe built-in embedder needs no service: quorix computes lexical vectors itself.\n";
  }
  return Error();
}

}  // namespace quorix::cli
