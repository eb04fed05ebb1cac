#include "core/command_line.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

namespace tovrel {

namespace {

// What a command takes besides itself.
enum Takes : unsigned {
  kName = 1,         // one NAME, which it needs
  kCommandName = 2,  // one command's name, if any
  kTo = 4,           // --to DIR
  kOlderThan = 8,    // --older-than DAYS, which it needs
  kJson = 16,        // --json
  kLong = 32,        // --long
  kForce = 64,       // --force
};

// One command: how it is typed, what it takes, and what its help says. A
// new command is one more row here and one in the table of what runs it.
struct Form {
  const char* name;
  std::array<const char*, 2> aliases;
  unsigned takes;
  const char* synopsis;
  const char* about;  // lines of up to 58 columns
};

constexpr Form kForms[] = {
    {"status",
     {},
     0,
     "status",
     "whether Tovrel runs (exit status 0) or not (3): its\n"
     "process, since when, what it watches, and how many\n"
     "files are held"},
    {"list",
     {},
     kJson | kLong,
     "list [--long | --json]",
     "the held files, newest first, one line each: when\n"
     "each was held, where from, and what it is; --long\n"
     "for all the record says of each, --json for scripts"},
    {"show",
     {},
     kName,
     "show NAME",
     "what the record says of the held file NAME: where\n"
     "it came from, when, its size, its SHA-256 to compare\n"
     "with the publisher's, its address and permissions"},
    {"release",
     {},
     kName | kTo | kForce,
     "release NAME [--to DIR] [--force]",
     "moves the held file NAME back where it came from,\n"
     "or into the folder DIR, with its permission bits; a\n"
     "tovrel that is running lets it through, once; a file\n"
     "the malware scanner flagged only with --force"},
    {"delete", {}, kName, "delete NAME", "moves the held file NAME to the desktop's Trash"},
    {"purge",
     {},
     kOlderThan,
     "purge --older-than DAYS",
     "moves the files held longer than DAYS days to the\n"
     "Trash; files with no record of their hold stay"},
    {"help", {"--help", "-h"}, kCommandName, "help [COMMAND]", "this text, or what COMMAND does"},
    {"version", {"--version", "-V"}, 0, "--version", "the version"},
};

const Form* form_of(const std::string& word) {
  for (const Form& form : kForms) {
    if (word == form.name || (form.aliases[0] && word == form.aliases[0]) ||
        (form.aliases[1] && word == form.aliases[1])) {
      return &form;
    }
  }
  return nullptr;
}

// How many edits turn `a` into `b`: a character put in, left out or
// changed, or two side by side swapped ("lsit"), letters compared without
// their case (the optimal string alignment distance).
std::size_t edits_between(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const std::size_t columns = b.size() + 1;
  std::vector<std::size_t> table((a.size() + 1) * columns);
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& {
    return table[i * columns + j];
  };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = fold(a[i - 1]) == fold(b[j - 1]);
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (same ? 0 : 1)});
      if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1])) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(a.size(), b.size());
}

// ". Did you mean 'list'?" for a word that is no command: the commands (or,
// for a word that starts with '-', the long options that stand for one)
// fewest edits away, where that is at most one edit in three characters
// typed, and at least one. Every command as near is named. Empty when none
// is that near: a guess further off would mislead more than help.
std::string did_you_mean(const std::string& word) {
  const bool option = word.starts_with("-");
  std::vector<std::string_view> candidates;
  for (const Form& form : kForms) {
    if (!option) candidates.emplace_back(form.name);
    for (const char* alias : form.aliases) {
      if (option && alias != nullptr && std::string_view(alias).starts_with("--")) {
        candidates.emplace_back(alias);
      }
    }
  }
  const std::size_t most = std::max<std::size_t>(1, (word.size() + 1) / 3);
  std::size_t fewest = most + 1;
  std::vector<std::string_view> nearest;
  for (const auto candidate : candidates) {
    const std::size_t edits = edits_between(word, candidate);
    if (edits > most) continue;
    if (edits < fewest) {
      fewest = edits;
      nearest.clear();
    }
    if (edits == fewest) nearest.push_back(candidate);
  }
  if (nearest.empty()) return "";
  std::string text = ". Did you mean ";
  for (std::size_t i = 0; i < nearest.size(); ++i) {
    if (i > 0) text += i + 1 == nearest.size() ? " or " : ", ";
    text.append("'").append(nearest[i]).append("'");
  }
  return text + "?";
}

std::optional<unsigned> days_of(const std::string& text) {
  unsigned days = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || days > 100000) {
    return std::nullopt;
  }
  return days;
}

// Reads the option at args[at] ("--to DIR" takes the next word too); false
// with `line.error` set when it is not one the command takes.
bool take_option(const Form& form, const std::vector<std::string>& args, std::size_t& at,
                 CommandLine& line) {
  const std::string& word = args[at];
  const std::size_t equals = word.find('=');
  const std::string key = word.starts_with("--") ? word.substr(0, equals) : word;
  std::optional<std::string> value;
  if (key.size() < word.size()) value = word.substr(equals + 1);
  const auto takes = [&](unsigned what) { return (form.takes & what) != 0; };
  if ((key == "--to" && takes(kTo)) || (key == "--older-than" && takes(kOlderThan))) {
    const char* what = key == "--to" ? "a folder" : "a number of days";
    if (!value && at + 1 < args.size()) value = args[++at];
    if (!value || value->empty()) {
      line.error =
          shown(key) + " needs " + what + ": " + shown(key) + (key == "--to" ? " DIR" : " DAYS");
      return false;
    }
    if (key == "--to") {
      if (line.to) {
        line.error = "--to is given twice";
        return false;
      }
      line.to = *value;
      return true;
    }
    line.older_than = days_of(*value);
    if (!line.older_than)
      line.error = "--older-than takes a number of days, not '" + shown(*value) + "'";
    return line.older_than.has_value();
  }
  if (!value && ((key == "--json" && takes(kJson)) || (key == "--long" && takes(kLong)) ||
                 (key == "--force" && takes(kForce)))) {
    (key == "--json" ? line.json : key == "--long" ? line.long_form : line.force) = true;
    return true;
  }
  line.error = std::string(form.name) + " takes no option '" + shown(word) + "'";
  return false;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  const Form* form = args.empty() ? nullptr : form_of(args[0]);
  if (form == nullptr) {
    const std::string first = args.empty() ? std::string() : args[0];
    line.error = (first.starts_with("-") ? "unknown option '" : "unknown command '") +
                 shown(first) + "'" + did_you_mean(first);
    return line;
  }
  line.command = form->name;
  bool options_done = false;
  for (std::size_t at = 1; at < args.size(); ++at) {
    const std::string& word = args[at];
    if (!line.error.empty() && word != "--" && word != "--help" && word != "-h") {
      continue;  // past the first error, only a --help still counts
    }
    if (!options_done && word == "--") {
      options_done = true;
    } else if (!options_done && (word == "--help" || word == "-h")) {
      line.help = true;
    } else if (!options_done && word.size() > 1 && word[0] == '-') {
      take_option(*form, args, at, line);
    } else if ((form->takes & (kName | kCommandName)) != 0 && line.name.empty()) {
      line.name = word;
    } else {
      line.error = std::string(form->name) +
                   ((form->takes & (kName | kCommandName)) != 0 ? " takes one name, not '"
                                                                : " takes nothing like '") +
                   shown(word) + "'";
    }
  }
  // Asked how it is used: that is all that is done, whatever else is there.
  if (line.help) {
    line.error.clear();
    return line;
  }
  if (!line.error.empty()) return line;
  if ((form->takes & kName) != 0 && line.name.empty()) {
    line.error = std::string(form->name) + " needs the NAME of a held file";
  } else if ((form->takes & kOlderThan) != 0 && !line.older_than) {
    line.error = std::string(form->name) + " needs --older-than DAYS";
  } else if (line.json && line.long_form) {
    line.error = "list takes --json or --long, not both";
  } else if (line.command == "help" && !line.name.empty() && form_of(line.name) == nullptr) {
    line.error = "there is no command '" + shown(line.name) + "'" + did_you_mean(line.name);
  }
  return line;
}

std::string usage_line(const std::string& command) {
  const Form* form = form_of(command);
  return std::string("Usage: tovrel ") + (form ? form->synopsis : "[COMMAND [NAME] [OPTIONS]]");
}

std::string command_help(const std::string& command) {
  const Form* form = form_of(command);
  if (form == nullptr) return usage_text();
  std::string text = usage_line(command) + "\n\n";
  for (const char* at = form->about; *at != '\0'; ++at) {
    if (at == form->about || at[-1] == '\n') text += "  ";
    text.push_back(*at);
  }
  return text;
}

std::string usage_text() {
  std::string text = usage_line("") +
                     "\n"
                     "\n"
                     "Without a command, tovrel watches your download folder (~/Downloads, or the\n"
                     "desktop's own download folder where there is none) and moves every new\n"
                     "installer into ~/.tovrelquarantine before it can be run, until you stop it\n"
                     "(Ctrl-C).\n"
                     "\n"
                     "Commands:\n";
  constexpr std::size_t kAboutColumn = 27;
  for (const Form& form : kForms) {
    std::string synopsis = "  " + std::string(form.synopsis);
    for (const char* alias : form.aliases) {
      if (alias != nullptr && !std::string(form.synopsis).starts_with(alias)) {
        synopsis += std::string(", ") + alias;
      }
    }
    bool first = true;
    for (const char* at = form.about;;) {
      const char* end = at;
      while (*end != '\0' && *end != '\n') ++end;
      if (first && synopsis.size() + 1 < kAboutColumn) {
        text += synopsis + std::string(kAboutColumn - synopsis.size(), ' ');
      } else {
        if (first) text += synopsis + "\n";
        text += std::string(kAboutColumn, ' ');
      }
      text.append(at, end);
      text += "\n";
      first = false;
      if (*end == '\0') break;
      at = end + 1;
    }
  }
  return text +
         "\n"
         "Options may come anywhere after the command: --to DIR or --to=DIR.\n"
         "'tovrel COMMAND --help' says what a command does.";
}

}  // namespace tovrel
