#pragma once
// A declarative command-line parser shared by tarnwickd and tarnwick-cli. A program declares its
// commands, options and positional arguments as data; parse() gives the matched values or the
// text to print and the status to exit with (help and version: standard output, 0; every
// rejection: standard error, 2). Nothing falls back to the environment, a flag never takes a
// value, an option not declared repeatable is refused the second time, and values must be UTF-8
// unless the argument says otherwise.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::daemon::cmdline {

struct PossibleValue {
  std::string name;
  std::vector<std::string> hidden_aliases;
  std::string help;  // shown in help when not empty
};

// Checks one value; returns the reason shown after "invalid value '…' for '…': ", or nothing.
using ValueCheck = std::function<std::optional<std::string>(std::string_view)>;

struct Arg {
  std::string id;                         // the field name; positional ids name the placeholder
  std::string long_name;                  // without "--"; empty for a positional argument
  char short_name = 0;                    // 'L' for -L
  std::vector<std::string> hidden_longs;  // aliases accepted like long_name, never shown
  std::string value_name;                 // placeholder; empty: a flag
  std::string help;
  std::optional<std::string> default_value;
  std::vector<PossibleValue> possible_values;
  ValueCheck check;
  bool required = false;
  bool repeatable = false;
  bool global = false;                      // accepted by every subcommand as well
  bool hidden = false;                      // accepted, never shown
  bool any_bytes = false;                   // a path: any bytes the system allows, not only UTF-8
  std::vector<std::string> conflicts_with;  // ids

  bool positional() const { return long_name.empty() && short_name == 0; }
  bool flag() const { return value_name.empty() && !positional(); }
};

struct Command {
  std::string name;
  std::vector<std::string> hidden_aliases;
  std::string about;
  std::string version;  // non-empty: -V/--version on this command only
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool help_when_bare = false;   // no arguments at all: help, reported as an error
  bool help_subcommand = false;  // an automatic `help` subcommand
};

struct Matches {
  std::string command;  // canonical name of this level
  // Values by id in command-line order; defaults filled in. Flags hold "true" or "false".
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, bool> given;  // ids given on the command line
  std::unique_ptr<Matches> subcommand;

  const std::string* value(const std::string& id) const;
  const std::vector<std::string>* all(const std::string& id) const;
  bool flag(const std::string& id) const;
};

struct Exit {
  int status = 0;
  std::string text;  // for standard output when status is 0, else standard error
};

// argv[0] names the program in usage lines (its file name).
std::variant<Matches, Exit> parse(const Command& root, const std::vector<std::string>& argv);

// Help of `root`, or of the subcommand at `path` below it.
std::string render_help(const Command& root, std::string_view bin_name,
                        const std::vector<std::string>& path = {});

// The parser's error report for `message` in the context of the command at `path` (for errors
// found after parsing, when the parse result is converted).
Exit error_exit(const Command& root, std::string_view bin_name,
                const std::vector<std::string>& path, std::string_view message);

// File name of argv[0], or `fallback` when it has none.
std::string bin_name_of(const std::vector<std::string>& argv, std::string_view fallback);

// Decimal 0..=65535 in the parser's words ("invalid digit found in string", "65536 is not in
// 0..=65535").
std::optional<std::string> check_port(std::string_view text);

}  // namespace tarnwick::daemon::cmdline
