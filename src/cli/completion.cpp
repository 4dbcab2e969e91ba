// Shell completion scripts generated from the command table, so a command or
// flag added to the table completes without further work.
#include <functional>
#include <iostream>

#include "cli/command.h"
#include "core/strings.h"

namespace quorix::cli {

namespace {

struct Entry {
  const Command* cmd;
  std::string path;  // words after the program name, space-separated
};

std::vector<Entry> AllCommands(const Command& root) {
  std::vector<Entry> out;
  std::function<void(const Command&, const std::string&)> walk = [&](const Command& c, const std::string& path) {
    out.push_back({&c, path});
    for (const Command* ch : c.SortedChildren()) walk(*ch, path.empty() ? ch->Name() : path + " " + ch->Name());
  };
  walk(root, "");
  return out;
}

std::string FlagWords(const Command& c) {
  std::string words;
  for (const auto& f : c.flags) {
    words += "--" + f.name + " ";
    if (f.shorthand) words += std::string("-") + f.shorthand + " ";
  }
  return words + "--help -h";
}

std::string ValueFlags(const Command& c) {
  std::string words;
  for (const auto& f : c.flags) {
    if (f.type == FlagSpec::Type::kBool) continue;
    words += "--" + f.name + " ";
    if (f.shorthand) words += std::string("-") + f.shorthand + " ";
  }
  return core::TrimSpace(words);
}

std::string ChildWords(const Command& c) {
  std::string words;
  for (const Command* ch : c.SortedChildren()) words += ch->Name() + " ";
  return core::TrimSpace(words);
}

// Single-quoted for POSIX shells.
std::string ShQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

std::string BashCompletion(const Command& root) {
  const std::string name = root.Name();
  std::string fn = "__" + name + "_complete";
  std::string s;
  s += "# bash completion for " + name + "\n";
  s += "# Load it with: source <(" + name + " completion bash)\n";
  s += fn + "_commands() {\n  case \"$1\" in\n";
  for (const auto& e : AllCommands(root)) s += "    " + ShQuote(e.path) + ") echo " + ShQuote(ChildWords(*e.cmd)) + " ;;\n";
  s += "  esac\n}\n";
  s += fn + "_flags() {\n  case \"$1\" in\n";
  for (const auto& e : AllCommands(root)) s += "    " + ShQuote(e.path) + ") echo " + ShQuote(FlagWords(*e.cmd)) + " ;;\n";
  s += "  esac\n}\n";
  s += fn + "_value_flags() {\n  case \"$1\" in\n";
  for (const auto& e : AllCommands(root)) s += "    " + ShQuote(e.path) + ") echo " + ShQuote(ValueFlags(*e.cmd)) + " ;;\n";
  s += "  esac\n}\n";
  s += fn + "() {\n"
        "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" i w next skip=0\n"
        "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "    w=\"${COMP_WORDS[i]}\"\n"
        "    if [[ $skip -eq 1 ]]; then skip=0; continue; fi\n"
        "    case \"$w\" in\n"
        "      -*=*) ;;\n"
        "      -*) for next in $(" + fn + "_value_flags \"$path\"); do [[ \"$w\" == \"$next\" ]] && skip=1; done ;;\n"
        "      *) if [[ \" $(" + fn + "_commands \"$path\") \" == *\" $w \"* ]]; then path=\"${path:+$path }$w\"; fi ;;\n"
        "    esac\n"
        "  done\n"
        "  if [[ \"$path\" == completion ]]; then\n"
        "    COMPREPLY=($(compgen -W \"bash zsh fish powershell\" -- \"$cur\"))\n"
        "    return 0\n"
        "  fi\n"
        "  if [[ \"$cur\" == -* ]]; then\n"
        "    COMPREPLY=($(compgen -W \"$(" + fn + "_flags \"$path\")\" -- \"$cur\"))\n"
        "  else\n"
        "    COMPREPLY=($(compgen -W \"$(" + fn + "_commands \"$path\")\" -- \"$cur\"))\n"
        "  fi\n"
        "  return 0\n"
        "}\n";
  s += "complete -o default -F " + fn + " " + name + "\n";
  return s;
}

std::string ZshCompletion(const Command& root) {
  // zsh runs the bash function through its bash compatibility layer, which
  // keeps the two shells' behaviour identical.
  const std::string name = root.Name();
  std::string s = "#compdef " + name + "\n";
  s += "# zsh completion for " + name + "\n";
  s += "# Load it with: source <(" + name + " completion zsh)\n";
  s += "autoload -U +X bashcompinit && bashcompinit\n";
  std::string bash = BashCompletion(root);
  // Drop the bash header comments; keep the functions and the registration.
  size_t pos = bash.find("__");
  s += bash.substr(pos);
  return s;
}

std::string FishCompletion(const Command& root) {
  const std::string name = root.Name();
  std::string s = "# fish completion for " + name + "\n";
  s += "# Load it with: " + name + " completion fish | source\n";
  s += "function __" + name + "_path\n"
       "    set -l words (commandline -opc)\n"
       "    set -e words[1]\n"
       "    set -l path\n";
  s += "    for w in $words\n"
       "        switch $w\n"
       "            case '-*'\n"
       "                continue\n"
       "        end\n"
       "        set -l candidate (string join ' ' $path $w)\n"
       "        if contains -- $candidate";
  for (const auto& e : AllCommands(root)) {
    if (!e.path.empty()) s += " " + ShQuote(e.path);
  }
  s += "\n            set path $path $w\n"
       "        end\n"
       "    end\n"
       "    string join ' ' $path\n"
       "end\n";
  s += "complete -c " + name + " -f\n";
  for (const auto& e : AllCommands(root)) {
    std::string cond = "test (__" + name + "_path) = " + ShQuote(e.path);
    for (const Command* ch : e.cmd->SortedChildren()) {
      s += "complete -c " + name + " -n " + ShQuote(cond) + " -a " + ShQuote(ch->Name()) + " -d " +
           ShQuote(ch->short_help) + "\n";
    }
    for (const auto& f : e.cmd->flags) {
      s += "complete -c " + name + " -n " + ShQuote(cond) + " -l " + f.name;
      if (f.shorthand) s += std::string(" -s ") + f.shorthand;
      if (f.type != FlagSpec::Type::kBool) s += " -r";
      s += " -d " + ShQuote(f.help) + "\n";
    }
    s += "complete -c " + name + " -n " + ShQuote(cond) + " -l help -s h -d " + ShQuote("help for " + e.cmd->Name()) + "\n";
  }
  s += "complete -c " + name + " -n " + ShQuote("test (__" + name + "_path) = completion") +
       " -a 'bash zsh fish powershell'\n";
  return s;
}

std::string PowerShellCompletion(const Command& root) {
  const std::string name = root.Name();
  auto ps = [](const std::string& v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'') out += "''";
      else out.push_back(c);
    }
    return out + "'";
  };
  std::string s = "# powershell completion for " + name + "\n";
  s += "# Load it with: " + name + " completion powershell | Out-String | Invoke-Expression\n";
  s += "$__" + name + "Commands = @{\n";
  for (const auto& e : AllCommands(root)) s += "    " + ps(e.path) + " = " + ps(ChildWords(*e.cmd)) + "\n";
  s += "}\n$__" + name + "Flags = @{\n";
  for (const auto& e : AllCommands(root)) s += "    " + ps(e.path) + " = " + ps(FlagWords(*e.cmd)) + "\n";
  s += "}\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + ps(name) +
       " -ScriptBlock {\n"
       "    param($wordToComplete, $commandAst, $cursorPosition)\n"
       "    $path = ''\n"
       "    $words = $commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() }\n"
       "    foreach ($w in $words) {\n"
       "        if ($w -eq $wordToComplete) { break }\n"
       "        if ($w.StartsWith('-')) { continue }\n"
       "        $candidate = if ($path) { \"$path $w\" } else { $w }\n"
       "        if ($__" + name + "Commands.ContainsKey($candidate)) { $path = $candidate }\n"
       "    }\n"
       "    if ($path -eq 'completion') { $choices = 'bash zsh fish powershell' }\n"
       "    elseif ($wordToComplete.StartsWith('-')) { $choices = $__" + name + "Flags[$path] }\n"
       "    else { $choices = $__" + name + "Commands[$path] }\n"
       "    $choices -split ' ' | Where-Object { $_ -and $_.StartsWith($wordToComplete) } | ForEach-Object {\n"
       "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
       "    }\n"
       "}\n";
  return s;
}

}  // namespace quorix::cli
