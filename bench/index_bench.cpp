// A full `quorix index` of a large real tree with the built-in embedder, as
// a user runs it:
//   - from scratch (no index files, no recorded index time) under each CPU
//     set: wall time, peak resident memory against the size of the two index
//     files written, and the run's own summary (its "seconds" and phases);
//   - on all CPUs, right after each from-scratch run: a no-change re-index
//     and a re-index with one changed Go file (a new function holding a
//     call), the file then put back byte for byte with its times.
//
//   index_bench [--tree DIR] [--keep] [--cpus LIST]... [--reps N] [--quorix PATH]
//
// Tree: DIR as it is (a project initialised there if it has none), or else
// a copy made in a temporary directory of /usr/include, Go's standard
// library sources (GOROOT/src) and the standard library of the python3 on
// PATH without its site-packages and dist-packages; removed at the end
// unless --keep.
//
// CPU sets (default: every CPU of this process's affinity mask, "0" and
// "0,1"): each run is started with that affinity, which the executable
// reads to size its thread pool.
//
// --quorix runs another build of the executable (the one before a change)
// side by side: the builds alternate within each repetition so that a
// change in the machine's load hits both. Figures are medians over --reps
// repetitions (default 3).
//
// HOME points at a temporary directory for every run: neither the user's
// configuration nor their global ignore rules reach the measured runs.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace fs = std::filesystem;

namespace {

struct Build {
  std::string label;
  std::string path;
};

// One run's figures; negative where the run does not say.
struct Sample {
  double wall_s = 0;
  double peak_mb = 0;
  double files_mb = 0;  // index.gob + symbols.gob after the run
  double seconds = -1;  // the run's own "seconds"
  double scan = -1, embed = -1, extract = -1, write = -1;
  double files_indexed = -1, chunks = -1;
};

std::string g_tmp;         // this run's temporary directory
std::string g_built_tree;  // the tree made here, removed at the end
bool g_keep = false;

// A Go file changed for the one-file case, put back however the run ends.
struct PendingRestore {
  std::string path;
  std::string bytes;
  struct timespec times[2];
};
std::optional<PendingRestore> g_restore;

bool RestoreFile() {
  if (!g_restore) return true;
  bool ok;
  {
    std::ofstream f(g_restore->path, std::ios::binary | std::ios::trunc);
    f.write(g_restore->bytes.data(), static_cast<std::streamsize>(g_restore->bytes.size()));
    ok = static_cast<bool>(f);
  }
  ok = ok && utimensat(AT_FDCWD, g_restore->path.c_str(), g_restore->times, 0) == 0;
  if (!ok) std::fprintf(stderr, "could not restore %s\n", g_restore->path.c_str());
  g_restore.reset();
  return ok;
}

void Cleanup() {
  RestoreFile();
  std::error_code ec;
  if (!g_built_tree.empty() && g_keep) {
    std::fprintf(stderr, "tree kept in %s\n", g_built_tree.c_str());
    fs::remove_all(g_tmp + "/home", ec);
    return;
  }
  if (!g_tmp.empty()) fs::remove_all(g_tmp, ec);
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  Cleanup();
  std::exit(1);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---- CPU sets ----

std::optional<cpu_set_t> ParseCpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream ss(list);
  std::string part;
  bool any = false;
  while (std::getline(ss, part, ',')) {
    char* end = nullptr;
    long lo = std::strtol(part.c_str(), &end, 10);
    long hi = lo;
    if (end == part.c_str()) return std::nullopt;
    if (*end == '-') {
      const char* rest = end + 1;
      hi = std::strtol(rest, &end, 10);
      if (end == rest) return std::nullopt;
    }
    if (*end != '\0' || lo < 0 || hi < lo || hi >= CPU_SETSIZE) return std::nullopt;
    for (long c = lo; c <= hi; c++) CPU_SET(static_cast<int>(c), &set);
    any = true;
  }
  if (!any) return std::nullopt;
  return set;
}

std::string FormatCpus(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (!CPU_ISSET(c, &set)) continue;
    int end = c;
    while (end + 1 < CPU_SETSIZE && CPU_ISSET(end + 1, &set)) end++;
    if (!out.empty()) out += ",";
    out += end == c ? std::to_string(c) : std::to_string(c) + "-" + std::to_string(end);
    c = end;
  }
  return out;
}

// ---- the tree ----

struct Copied {
  long files = 0;
  uintmax_t bytes = 0;
};

// Copies `from` into `to` as cp -a would lay it out (links as links),
// leaving out the top-level entries named in `skip`.
Copied CopyTree(const fs::path& from, const fs::path& to, const std::vector<std::string>& skip = {}) {
  Copied c;
  fs::create_directories(to);
  for (const auto& top : fs::directory_iterator(from)) {
    const std::string name = top.path().filename().string();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    fs::copy(top.path(), to / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  for (auto it = fs::recursive_directory_iterator(to); it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      c.files++;
      c.bytes += it->file_size();
    }
  }
  return c;
}

std::string GoSourceDir() {
  std::string go = bench::FindGo();
  if (!go.empty()) {
    bench::Run r = bench::Spawn({go, "env", "GOROOT"}, "", {"GOTOOLCHAIN=local"});
    std::string root = r.out.substr(0, r.out.find('\n'));
    if (r.status == 0 && !root.empty() && fs::is_directory(root + "/src")) return root + "/src";
  }
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("go-", 0) == 0 && fs::is_directory(e.path() / "src")) found.push_back((e.path() / "src").string());
  }
  std::sort(found.begin(), found.end());
  if (!found.empty()) return found.back();
  if (fs::is_directory("/usr/local/go/src")) return "/usr/local/go/src";
  return "";
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string PythonLibDir() {
  // The library of the python3 a user runs (a distribution's own copy may
  // leave out parts, such as the test suite, packaged apart), else the
  // newest python3.N in /usr/lib.
  if (std::string python = FindOnPath("python3"); !python.empty()) {
    bench::Run r = bench::Spawn({python, "-c", "import sysconfig; print(sysconfig.get_paths()['stdlib'])"});
    std::string lib = r.out.substr(0, r.out.find('\n'));
    if (r.status == 0 && !lib.empty() && fs::exists(lib + "/os.py")) return lib;
  }
  std::string best;
  int best_minor = -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("python3.", 0) != 0 || !fs::exists(e.path() / "os.py")) continue;
    int minor = std::atoi(name.c_str() + 8);
    if (minor > best_minor) {
      best_minor = minor;
      best = e.path().string();
    }
  }
  return best;
}

std::string AssembleTree() {
  const std::string tree = g_tmp + "/tree";
  g_built_tree = tree;
  struct Part {
    std::string name, from;
    std::vector<std::string> skip;
  };
  std::vector<Part> parts = {{"include", fs::is_directory("/usr/include") ? "/usr/include" : "", {}},
                             {"go", GoSourceDir(), {}},
                             {"python", PythonLibDir(), {"site-packages", "dist-packages"}}};
  Copied total;
  for (const Part& p : parts) {
    if (p.from.empty()) {
      std::printf("tree: no %s found, left out\n", p.name.c_str());
      continue;
    }
    Copied c;
    try {
      c = CopyTree(p.from, tree + "/" + p.name, p.skip);
    } catch (const fs::filesystem_error& e) {
      Fail(std::string("failed to copy ") + p.from + ": " + e.what());
    }
    std::printf("tree: %s <- %s: %ld files, %.0f MB\n", p.name.c_str(), p.from.c_str(), c.files,
                static_cast<double>(c.bytes) / 1e6);
    total.files += c.files;
    total.bytes += c.bytes;
  }
  if (total.files == 0) Fail("nothing to index: none of /usr/include, Go's sources, Python's library found");
  std::printf("tree: %s: %ld files, %.0f MB\n", tree.c_str(), total.files, static_cast<double>(total.bytes) / 1e6);
  return tree;
}

// ---- runs ----

// Drops what lets a run take files for unchanged: both index files, the
// symbol checksums, the vector model record, the term statistics, and the
// recorded time of the last index.
void ResetIndex(const std::string& tree) {
  const std::string dir = tree + "/.quorix";
  for (const char* name : {"index.gob", "symbols.gob", "symbols.sums", "index.model", "text_stats.bin"}) {
    std::error_code ec;
    fs::remove(dir + "/" + name, ec);
  }
  const std::string config = dir + "/config.yaml";
  std::stringstream in(Slurp(config));
  std::string line, kept;
  bool dropped = false;
  while (std::getline(in, line)) {
    size_t at = line.find_first_not_of(" \t");
    if (at != std::string::npos && line.compare(at, 16, "last_index_time:") == 0) {
      dropped = true;
      continue;
    }
    kept += line + "\n";
  }
  if (!dropped) return;
  // Written aside and renamed, as the program itself writes it.
  const std::string temp = config + ".bench-tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << kept;
    if (!out) Fail("failed to write " + temp);
  }
  fs::permissions(temp, fs::status(config).permissions());
  fs::rename(temp, config);
}

double IndexFilesMB(const std::string& tree) {
  uintmax_t bytes = 0;
  for (const char* name : {"index.gob", "symbols.gob"}) {
    std::error_code ec;
    uintmax_t n = fs::file_size(tree + "/.quorix/" + name, ec);
    if (!ec) bytes += n;
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The number after "key": in a one-line JSON object, -1 when absent.
double JsonNumber(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  size_t at = json.find(k);
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + k.size(), nullptr);
}

// Runs `quorix index --json` in `tree` with the affinity `cpus`; a failed
// run ends the benchmark with its output shown.
Sample Index(const Build& b, const cpu_set_t& cpus, const std::string& tree) {
  cpu_set_t own;
  sched_getaffinity(0, sizeof own, &own);
  if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) Fail("sched_setaffinity " + FormatCpus(cpus) + ": " + std::strerror(errno));
  std::string err;
  bench::Run r = bench::Spawn({b.path, "index", "--json"}, tree, {}, &err);
  sched_setaffinity(0, sizeof own, &own);
  if (r.status != 0) {
    Fail(b.label + " (" + b.path + ") index failed with status " + std::to_string(r.status) + "\nstdout:\n" + r.out +
         "stderr:\n" + err);
  }
  Sample s;
  s.wall_s = r.wall_ms / 1000.0;
  s.peak_mb = r.peak_mb;
  s.files_mb = IndexFilesMB(tree);
  s.seconds = JsonNumber(r.out, "seconds");
  s.scan = JsonNumber(r.out, "scan");
  s.embed = JsonNumber(r.out, "embed");
  s.extract = JsonNumber(r.out, "extract");
  s.write = JsonNumber(r.out, "write");
  s.files_indexed = JsonNumber(r.out, "files_indexed");
  s.chunks = JsonNumber(r.out, "chunks_created");
  return s;
}

void Progress(const std::string& what, const Build& b, const Sample& s) {
  std::fprintf(stderr,
               "%-40s %-6s %7.2f s wall, %6.0f MiB peak, index files %5.0f MiB (peak/files %.2f), "
               "%.0f files, %.0f chunks, took %.2f s (scan %.2f, embed %.2f, extract %.2f, write %.2f)\n",
               what.c_str(), b.label.c_str(), s.wall_s, s.peak_mb, s.files_mb, s.files_mb > 0 ? s.peak_mb / s.files_mb : 0,
               s.files_indexed, s.chunks, s.seconds, s.scan, s.embed, s.extract, s.write);
}

// A Go file to change: the first by path, outside vendored code and test
// data, of a middling size (a typical edit, not the tree's largest file).
std::string PickGoFile(const std::string& tree) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && (name == ".quorix" || name == "vendor" || name == "testdata" || name == ".git")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (name.size() < 4 || name.compare(name.size() - 3, 3, ".go") != 0) continue;
    if (name.size() > 8 && name.compare(name.size() - 8, 8, "_test.go") == 0) continue;
    uintmax_t size = it->file_size(ec);
    if (size >= 4096 && size <= 65536) found.push_back(it->path().string());
  }
  std::sort(found.begin(), found.end());
  return found.empty() ? "" : found.front();
}

constexpr char kAppended[] =
    "\n// Added by the index benchmark, removed when it ends.\n"
    "func quorixIndexBenchEdited(values []int) int {\n"
    "\ttotal := 0\n"
    "\tfor _, v := range values {\n"
    "\t\ttotal += quorixIndexBenchWeight(v)\n"
    "\t}\n"
    "\treturn total\n"
    "}\n";

struct Table {
  std::vector<std::string> cases;                                       // in order of first run
  std::map<std::string, std::map<std::string, std::vector<Sample>>> by;  // case -> build -> samples
  void Add(const std::string& c, const std::string& build, const Sample& s) {
    if (by.find(c) == by.end()) cases.push_back(c);
    by[c][build].push_back(s);
  }
};

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The no-change and one-changed-file re-indexes of a tree that build `b`
// has just indexed.
void Reindexes(const Build& b, const cpu_set_t& all, const std::string& tree, const std::string& go_file,
               Table* table, const std::string& rep) {
  Sample s = Index(b, all, tree);
  Progress("no-change re-index" + rep, b, s);
  table->Add("no-change re-index, CPUs " + FormatCpus(all), b.label, s);
  if (go_file.empty()) return;

  PendingRestore saved;
  saved.path = go_file;
  saved.bytes = Slurp(go_file);
  struct stat st;
  if (stat(go_file.c_str(), &st) != 0) Fail("stat " + go_file + ": " + std::strerror(errno));
  saved.times[0] = st.st_atim;
  saved.times[1] = st.st_mtim;
  g_restore = saved;
  {
    std::ofstream f(go_file, std::ios::binary | std::ios::app);
    f << kAppended;
    if (!f) Fail("failed to append to " + go_file);
  }
  s = Index(b, all, tree);
  Progress("one changed file" + rep, b, s);
  table->Add("one changed .go file, CPUs " + FormatCpus(all), b.label, s);
  if (!RestoreFile() || Slurp(go_file) != saved.bytes) Fail("failed to restore " + go_file);
  // The put-back file changes the index again (its status change time is
  // new, so the content is compared): the tree ends as it began.
  s = Index(b, all, tree);
  Progress("file put back" + rep, b, s);
}

void PrintTable(const Table& t, const std::vector<Build>& builds) {
  struct Row {
    const char* name;
    const char* fmt;
    double (*get)(const Sample&);
  };
  const Row rows[] = {
      {"wall (s)", "%.2f", [](const Sample& s) { return s.wall_s; }},
      {"peak RSS (MiB)", "%.0f", [](const Sample& s) { return s.peak_mb; }},
      {"index files (MiB)", "%.0f", [](const Sample& s) { return s.files_mb; }},
      {"peak RSS / index files", "%.2f", [](const Sample& s) { return s.files_mb > 0 ? s.peak_mb / s.files_mb : -1; }},
      {"files indexed", "%.0f", [](const Sample& s) { return s.files_indexed; }},
      {"chunks created", "%.0f", [](const Sample& s) { return s.chunks; }},
      {"summary \"seconds\"", "%.2f", [](const Sample& s) { return s.seconds; }},
      {"  scan (s)", "%.2f", [](const Sample& s) { return s.scan; }},
      {"  embed (s)", "%.2f", [](const Sample& s) { return s.embed; }},
      {"  extract (s)", "%.2f", [](const Sample& s) { return s.extract; }},
      {"  write (s)", "%.2f", [](const Sample& s) { return s.write; }},
  };
  for (const std::string& c : t.cases) {
    const auto& per_build = t.by.at(c);
    size_t n = per_build.begin()->second.size();
    std::printf("\n%s (median of %zu)\n", c.c_str(), n);
    std::printf("  %-24s", "");
    for (const Build& b : builds) std::printf(" %12s", b.label.c_str());
    if (builds.size() == 2) std::printf(" %12s", (builds[0].label + "/" + builds[1].label).c_str());
    std::printf("\n");
    for (const Row& row : rows) {
      std::vector<double> med;
      for (const Build& b : builds) {
        std::vector<double> v;
        auto it = per_build.find(b.label);
        if (it != per_build.end()) {
          for (const Sample& s : it->second) v.push_back(row.get(s));
        }
        med.push_back(Median(v));
      }
      std::printf("  %-24s", row.name);
      for (double m : med) {
        char cell[64] = "-";
        if (m >= 0) std::snprintf(cell, sizeof cell, row.fmt, m);
        std::printf(" %12s", cell);
      }
      if (builds.size() == 2) {
        char cell[64] = "-";
        // A figure below what the table shows (a phase with nothing to do)
        // gives no ratio worth reading.
        if (med[0] >= 0 && med[1] >= 0.01) std::snprintf(cell, sizeof cell, "%.2f", med[0] / med[1]);
        std::printf(" %12s", cell);
      }
      std::printf("\n");
    }
  }
}

void Usage() {
  std::fprintf(stderr, "usage: index_bench [--tree DIR] [--keep] [--cpus LIST]... [--reps N] [--quorix PATH]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree_arg, other;
  std::vector<std::string> cpu_lists;
  int reps = 3;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--tree") {
      tree_arg = value();
    } else if (a == "--keep") {
      g_keep = true;
    } else if (a == "--cpus") {
      cpu_lists.push_back(value());
    } else if (a == "--reps") {
      reps = std::atoi(value().c_str());
      if (reps < 1) Usage();
    } else if (a == "--quorix") {
      other = value();
    } else {
      Usage();
    }
  }

  cpu_set_t own;
  if (sched_getaffinity(0, sizeof own, &own) != 0) {
    std::perror("sched_getaffinity");
    return 1;
  }
  const std::string all_cpus = FormatCpus(own);
  if (cpu_lists.empty()) cpu_lists = {all_cpus, "0", "0,1"};
  std::vector<cpu_set_t> cpu_sets;
  for (const std::string& l : cpu_lists) {
    auto set = ParseCpus(l);
    if (!set) {
      std::fprintf(stderr, "bad CPU list: %s\n", l.c_str());
      return 2;
    }
    cpu_sets.push_back(*set);
  }

  std::vector<Build> builds = {{"new", QUORIX_BINARY}};
  if (!other.empty()) {
    if (::access(other.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "not an executable: %s\n", other.c_str());
      return 2;
    }
    builds.push_back({"other", other});
  }

  const char* tmpdir = std::getenv("TMPDIR");
  std::string templ = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/quorix-index-bench-XXXXXX";
  if (!mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_tmp = templ;
  const std::string home = g_tmp + "/home";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);

  std::string tree;
  if (!tree_arg.empty()) {
    tree = fs::absolute(tree_arg).lexically_normal().string();
    if (!fs::is_directory(tree)) Fail("not a directory: " + tree);
    std::printf("tree: %s (given)\n", tree.c_str());
  } else {
    tree = AssembleTree();
  }
  if (!fs::exists(tree + "/.quorix/config.yaml")) {
    std::string err;
    bench::Run r = bench::Spawn({builds[0].path, "init", "--yes", "--provider", "builtin"}, tree, {}, &err);
    if (r.status != 0) Fail("quorix init failed:\n" + r.out + err);
    std::printf("tree: initialised with the built-in embedder\n");
  }
  const std::string go_file = PickGoFile(tree);
  std::printf("builds: new = %s%s%s\n", builds[0].path.c_str(), builds.size() > 1 ? ", other = " : "",
              builds.size() > 1 ? builds[1].path.c_str() : "");
  // A shared machine's load when the runs begin, to read the figures by.
  std::string load = Slurp("/proc/loadavg");
  if (!load.empty()) std::printf("load average: %s", load.c_str());
  std::printf("changed file: %s\n", go_file.empty() ? "(no .go file of 4-64 KB: case left out)" : go_file.c_str());
  std::fflush(stdout);

  // The re-index cases follow the from-scratch run on all CPUs, each on the
  // index its own build has just written; without that set among those
  // measured, a from-scratch run on all CPUs prepares them.
  bool all_measured = false;
  for (const cpu_set_t& s : cpu_sets) all_measured = all_measured || CPU_EQUAL(&s, &own);

  Table table;
  for (size_t c = 0; c < cpu_sets.size(); c++) {
    const cpu_set_t& cpus = cpu_sets[c];
    const std::string& name = cpu_lists[c];
    for (int r = 0; r < reps; r++) {
      const std::string rep = " [" + std::to_string(r + 1) + "/" + std::to_string(reps) + "]";
      for (const Build& b : builds) {
        ResetIndex(tree);
        Sample s = Index(b, cpus, tree);
        Progress("from scratch, CPUs " + name + rep, b, s);
        table.Add("from scratch, CPUs " + name, b.label, s);
        if (CPU_EQUAL(&cpus, &own)) Reindexes(b, own, tree, go_file, &table, rep);
      }
    }
  }
  if (!all_measured) {
    for (int r = 0; r < reps; r++) {
      const std::string rep = " [" + std::to_string(r + 1) + "/" + std::to_string(reps) + "]";
      for (const Build& b : builds) {
        ResetIndex(tree);
        Progress("from scratch (preparing), CPUs " + all_cpus + rep, b, Index(b, own, tree));
        Reindexes(b, own, tree, go_file, &table, rep);
      }
    }
  }

  PrintTable(table, builds);
  Cleanup();
  return 0;
}
