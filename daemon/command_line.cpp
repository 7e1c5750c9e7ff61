/*
 * Matches argv against a tree of Command data and renders help, usage and error text from the same
 * tree. Parser::run reads the tokens once from left to right, keeping in Level the commands
 * entered so far and the Matches each one fills. Options are looked up by find, get their value in
 * take_value and are recorded by store, which positional arguments reach directly. The first
 * problem ends the parse with an Exit. Only when all tokens are consumed does finish check
 * required arguments and conflicts and then fill in defaults. Text is returned to the caller, not
 * printed here.
 */
#include "daemon/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace tarnwick::daemon::cmdline {
namespace {

constexpr std::string_view kHelpAbout = "Print help";
constexpr std::string_view kVersionAbout = "Print version";
constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kTryHelp = "For more information, try '--help'.\n";

// Strict decoder: besides malformed bytes it refuses overlong forms, surrogates and values above
// U+10FFFF. Empty input is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which would otherwise read past the end when a sequence is
    // cut short.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs this many bytes. For example E0 80 AF decodes to 0x2F,
    // below 0x800, so it is refused as overlong.
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Jaro similarity, as the usual "did you mean" heuristics use it.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // How far apart two equal characters may stand and still match. The inner max keeps the unsigned
  // subtraction from wrapping: for two one-character strings 1 / 2 is 0, raised to 1, giving a
  // window of 0.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> am(a.size()), bm(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!bm[j] && a[i] == b[j]) {
        am[i] = bm[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  // Walks the matched characters of both strings in order and counts the pairs that differ. Both
  // sides hold the same number of marks, so the inner while cannot run past the end of bm.
  std::size_t t = 0, j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!am[i]) continue;
    while (!bm[j]) ++j;
    if (a[i] != b[j]) ++t;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // For "prot" and "port" the window is 1, all 4 characters match and r/o are swapped, so t is 2
  // and the score is (1 + 1 + 3/4) / 3, about 0.92.
  return (m / a.size() + m / b.size() + (m - t / 2.0) / m) / 3.0;
}

// Returns nothing unless a candidate scores strictly above 0.7. On a tie the earlier candidate
// stays, so declaration order decides.
std::optional<std::string> most_similar(std::string_view typed,
                                        const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const auto& c : candidates) {
    const double s = jaro(typed, c);
    if (s > best_score) {
      best_score = s;
      best = c;
    }
  }
  return best;
}

// The form used in messages and usage lines: the long name wins over the short one, and a
// placeholder follows only when the option takes a value.
std::string display(const Arg& a) {
  if (a.positional()) return fmt::format("<{}>", a.value_name.empty() ? a.id : a.value_name);
  std::string name =
      a.long_name.empty() ? fmt::format("-{}", a.short_name) : fmt::format("--{}", a.long_name);
  if (!a.flag()) name += fmt::format(" <{}>", a.value_name);
  return name;
}

// Lists canonical names only, which keeps the hidden aliases out of help and error messages.
std::string possible_list(const Arg& a) {
  std::string out;
  for (const auto& v : a.possible_values) {
    if (!out.empty()) out += ", ";
    out += v.name;
  }
  return out;
}

// Built-in arguments every command shows after its own.
std::vector<Arg> builtins(const Command& c) {
  // These entries serve the help page only. Parser::builtin does the matching, with the same
  // condition on version, so the two have to change together.
  std::vector<Arg> out;
  Arg help;
  help.id = "help";
  help.long_name = "help";
  help.short_name = 'h';
  help.help = std::string(kHelpAbout);
  out.push_back(help);
  if (!c.version.empty()) {
    Arg version;
    version.id = "version";
    version.long_name = "version";
    version.short_name = 'V';
    version.help = std::string(kVersionAbout);
    out.push_back(version);
  }
  return out;
}

// The chain of commands from the root down to `path`, or an empty vector for an unknown path.
std::vector<const Command*> chain_of(const Command& root, const std::vector<std::string>& path) {
  // The pointers refer into root, which must outlive the chain. Names are compared with the
  // canonical name only; unlike find_subcommand, aliases are not accepted here.
  std::vector<const Command*> chain{&root};
  for (const auto& name : path) {
    const Command* next = nullptr;
    for (const auto& s : chain.back()->subcommands) {
      if (s.name == name) next = &s;
    }
    if (next == nullptr) return {};
    chain.push_back(next);
  }
  return chain;
}

// Own arguments, then the global ones of every ancestor (nearest first).
std::vector<const Arg*> visible_scope(const std::vector<const Command*>& chain) {
  std::vector<const Arg*> out;
  for (const auto& a : chain.back()->args) out.push_back(&a);
  // Counts down from the parent to the root. The chain must hold at least one command; with
  // exactly one, the start value is 0 and the loop does not run.
  for (std::size_t i = chain.size() - 1; i-- > 0;) {
    for (const auto& a : chain[i]->args) {
      if (a.global) out.push_back(&a);
    }
  }
  return out;
}

// Required options are spelled out while the optional ones collapse into [OPTIONS]. The built-in
// help and version are not in scope here, so a command with no optional arguments of its own or
// inherited gets no [OPTIONS].
std::string usage(const std::vector<const Command*>& chain, std::string_view bin) {
  std::string out(bin);
  for (std::size_t i = 1; i < chain.size(); ++i) out += " " + chain[i]->name;
  const auto scope = visible_scope(chain);
  const bool any_optional = std::any_of(scope.begin(), scope.end(), [](const Arg* a) {
    return !a->positional() && !a->required && !a->hidden;
  });
  if (any_optional) out += " [OPTIONS]";
  for (const Arg* a : scope) {
    if (!a->positional() && a->required) out += " " + display(*a);
  }
  for (const Arg* a : scope) {
    if (!a->positional()) continue;
    out += a->required ? " " + display(*a) : fmt::format(" [{}]", a->value_name);
  }
  if (!chain.back()->subcommands.empty()) out += " <COMMAND>";
  return out;
}

std::string spec_column(const Arg& a) {
  if (a.positional()) return "  " + display(a);
  std::string s = "  ";
  // Each branch yields four characters ("-L, ", "-L  " or four spaces), so long names line up
  // whether or not an option has a short form.
  s += a.short_name != 0 ? fmt::format("-{}{}", a.short_name, a.long_name.empty() ? "  " : ", ")
                         : "    ";
  if (!a.long_name.empty()) s += "--" + a.long_name;
  if (!a.flag()) s += fmt::format(" <{}>", a.value_name);
  return s;
}

std::string trailer(const Arg& a) {
  std::string out;
  if (a.default_value && !a.flag()) out += fmt::format(" [default: {}]", *a.default_value);
  const bool described = std::any_of(a.possible_values.begin(), a.possible_values.end(),
                                     [](const PossibleValue& v) { return !v.help.empty(); });
  // Once a single value has a description, the inline list is dropped, because write_section then
  // prints the values as a block of their own.
  if (!a.possible_values.empty() && !described) {
    out += fmt::format(" [possible values: {}]", possible_list(a));
  }
  return out;
}

// Prints nothing, not even the heading, for an empty list. With next_line set, help goes on its
// own indented line below the option; otherwise it stands in a column sized to the widest entry.
void write_section(std::string& out, std::string_view heading, const std::vector<const Arg*>& args,
                   bool next_line) {
  if (args.empty()) return;
  out += fmt::format("\n{}:\n", heading);
  std::size_t width = 0;
  for (const Arg* a : args) width = std::max(width, spec_column(*a).size());
  bool first = true;
  for (const Arg* a : args) {
    const std::string spec = spec_column(*a);
    if (!next_line) {
      out += fmt::format("{:<{}}  {}{}\n", spec, width, a->help, trailer(*a));
      continue;
    }
    // Separates entries with a blank line but leaves none directly below the heading.
    if (!first) out += "\n";
    first = false;
    out += spec + "\n";
    out += fmt::format("          {}{}\n", a->help, trailer(*a));
    const bool described = std::any_of(a->possible_values.begin(), a->possible_values.end(),
                                       [](const PossibleValue& v) { return !v.help.empty(); });
    if (!described) continue;
    std::size_t name_width = 0;
    // The extra 1 is for the colon added to the name when the row is printed.
    for (const auto& v : a->possible_values) name_width = std::max(name_width, v.name.size() + 1);
    out += "\n          Possible values:\n";
    for (const auto& v : a->possible_values) {
      out += fmt::format("          - {:<{}} {}\n", v.name + ":", name_width, v.help);
    }
  }
}

std::string help_text(const std::vector<const Command*>& chain, std::string_view bin) {
  const Command& c = *chain.back();
  std::string out;
  if (!c.about.empty()) out += c.about + "\n\n";
  out += "Usage: " + usage(chain, bin) + "\n";
  if (!c.subcommands.empty()) {
    out += "\nCommands:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : c.subcommands) rows.emplace_back(s.name, s.about);
    if (c.help_subcommand) rows.emplace_back("help", std::string(kHelpCommandAbout));
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    for (const auto& r : rows) out += fmt::format("  {:<{}}  {}\n", r.first, width, r.second);
  }
  std::vector<const Arg*> positionals, options;
  // Needs a named variable that lives to the end of the function, since options stores pointers to
  // its elements.
  const auto own_builtins = builtins(c);
  bool next_line = false;
  for (const Arg* a : visible_scope(chain)) {
    if (a->hidden) continue;
    (a->positional() ? positionals : options).push_back(a);
    // One described value on any visible argument switches both sections to the next-line layout,
    // so a page does not mix the two styles.
    for (const auto& v : a->possible_values) next_line = next_line || !v.help.empty();
  }
  for (const auto& b : own_builtins) options.push_back(&b);
  write_section(out, "Arguments", positionals, next_line);
  write_section(out, "Options", options, next_line);
  return out;
}

// The commands entered so far, root first. When a Level is built only to report an error, matches
// may be empty, because error reads nothing but chain; find and finish need both vectors at equal
// length.
struct Level {
  std::vector<const Command*> chain;
  std::vector<Matches*> matches;  // parallel to chain
};

// Keeps a reference to root, so the command tree must outlive the parser.
class Parser {
 public:
  Parser(const Command& root, std::string bin) : root_(root), bin_(std::move(bin)) {}

  std::variant<Matches, Exit> run(const std::vector<std::string>& argv) {
    Matches top;
    top.command = root_.name;
    // Level holds raw pointers to top and to the Matches nested below it. They stay valid because
    // top is not moved until it is returned.
    Level level{{&root_}, {&top}};
    if (argv.size() <= 1 && root_.help_when_bare) return Exit{2, help_text(level.chain, bin_)};
    std::size_t positional_index = 0;
    bool only_positionals = false;
    // Tokens seen since the current command was entered. It tells a bare command, which may show
    // help, from one that was given options but no subcommand.
    std::size_t tokens_here = 0;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const std::string& tok = argv[i];
      ++tokens_here;
      if (!only_positionals && tok == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && tok.starts_with("--")) {
        if (auto exit = long_option(level, argv, i)) return *exit;
        continue;
      }
      // The size test lets a lone "-" through as an ordinary value.
      if (!only_positionals && tok.size() > 1 && tok[0] == '-') {
        if (auto exit = short_options(level, argv, i)) return *exit;
        continue;
      }
      // Has to run before the token is used as a subcommand name or quoted in an error message.
      // Only a positional that accepts any bytes is exempt.
      if (!valid_utf8(tok) && !positional_takes_bytes(level, positional_index)) {
        return utf8_error(level);
      }
      const Command& here = *level.chain.back();
      // After "--" a token is no longer taken as a subcommand name and falls through to the
      // positionals.
      if (!here.subcommands.empty() && !only_positionals) {
        // Tested before the declared subcommands, so with help_subcommand set, a declared
        // subcommand called "help" would not be reached.
        if (tok == "help" && here.help_subcommand) return help_command(level, argv, i + 1);
        const Command* sub = find_subcommand(here, tok);
        if (sub == nullptr) {
          std::vector<std::string> names;
          for (const auto& s : here.subcommands) names.push_back(s.name);
          std::string tip;
          if (auto similar = most_similar(tok, names)) {
            tip = fmt::format("  tip: a similar subcommand exists: '{}'", *similar);
          }
          return error(level, fmt::format("unrecognized subcommand '{}'", tok), tip);
        }
        auto next = std::make_unique<Matches>();
        next->command = sub->name;
        // The raw pointer is taken before ownership moves into the parent's Matches; level keeps
        // using it to fill the new level.
        Matches* raw = next.get();
        level.matches.back()->subcommand = std::move(next);
        level.chain.push_back(sub);
        level.matches.push_back(raw);
        // Positionals and the bare-command test are counted per command, so both start again at
        // the new level.
        positional_index = 0;
        tokens_here = 0;
        continue;
      }
      const Arg* pos = nth_positional(here, positional_index);
      if (pos == nullptr) return error(level, fmt::format("unexpected argument '{}' found", tok));
      // Advances with every positional token, so each declared positional takes one token, and a
      // token beyond the last one is reported as unexpected.
      ++positional_index;
      if (auto exit = store(level, *pos, tok, level.matches.back())) return *exit;
    }
    const Command& last = *level.chain.back();
    if (last.subcommand_required && level.matches.back()->subcommand == nullptr) {
      // Help is shown only if nothing followed the command name. With an option but no subcommand,
      // the user gets the error below instead.
      if (tokens_here == 0 && last.help_when_bare) return Exit{2, help_text(level.chain, bin_)};
      std::string names;
      for (const auto& s : last.subcommands) names += (names.empty() ? "" : ", ") + s.name;
      if (last.help_subcommand) names += ", help";
      std::string path(bin_);
      for (std::size_t k = 1; k < level.chain.size(); ++k) path += " " + level.chain[k]->name;
      return error(level, fmt::format("'{}' requires a subcommand but one was not provided\n"
                                      "  [subcommands: {}]",
                                      path, names));
    }
    // Has to wait for the last token: a global option may follow the subcommand, and a conflict
    // can be judged only when both sides have been read.
    if (auto exit = finish(level)) return *exit;
    return top;
  }

  // Builds every rejection in one shape: message, optional tip, usage of the innermost command in
  // level, then the pointer to --help. The status is 2.
  Exit error(const Level& level, std::string_view message, std::string_view tip = {}) const {
    std::string text = fmt::format("error: {}\n", message);
    if (!tip.empty()) text += fmt::format("\n{}\n", tip);
    text += fmt::format("\nUsage: {}\n\n{}", usage(level.chain, bin_), kTryHelp);
    return Exit{2, std::move(text)};
  }

 private:
  Exit utf8_error(const Level& level) const {
    return error(level, "invalid UTF-8 was detected in one or more arguments");
  }

  // Accepts aliases too; run then records the canonical name, so callers need not know which
  // spelling was typed.
  static const Command* find_subcommand(const Command& c, std::string_view name) {
    for (const auto& s : c.subcommands) {
      if (s.name == name) return &s;
      for (const auto& alias : s.hidden_aliases) {
        if (alias == name) return &s;
      }
    }
    return nullptr;
  }

  // Zero-based. The && decrements n only on positional arguments, so options declared in between
  // do not count.
  static const Arg* nth_positional(const Command& c, std::size_t n) {
    for (const auto& a : c.args) {
      if (a.positional() && n-- == 0) return &a;
    }
    return nullptr;
  }

  // A command with subcommands would read the token as a name, so raw bytes are allowed only where
  // a positional is really next.
  bool positional_takes_bytes(const Level& level, std::size_t n) const {
    const Command& c = *level.chain.back();
    if (!c.subcommands.empty()) return false;
    const Arg* a = nth_positional(c, n);
    return a != nullptr && a->any_bytes;
  }

  // The argument of that name in scope and the level whose matches hold it.
  std::pair<const Arg*, Matches*> find(const Level& level, std::string_view long_name,
                                       char short_name) const {
    // Searches from the innermost command outwards, so a subcommand's own option shadows a global
    // one of the same name. A global hit returns the Matches of the command that declares it, even
    // when typed after a subcommand.
    for (std::size_t i = level.chain.size(); i-- > 0;) {
      const bool own = i + 1 == level.chain.size();
      for (const auto& a : level.chain[i]->args) {
        if (!own && !a.global) continue;
        // A non-zero short_name selects short matching. In the long case the emptiness test stops
        // "--=x", whose name is empty, from matching a positional or short-only argument.
        if (short_name != 0 ? a.short_name == short_name
                            : (!a.long_name.empty() && a.long_name == long_name) ||
                                  std::find(a.hidden_longs.begin(), a.hidden_longs.end(),
                                            long_name) != a.hidden_longs.end()) {
          return {&a, level.matches[i]};
        }
      }
    }
    return {nullptr, nullptr};
  }

  // Called only after find has failed, so a declared option with the same name takes precedence. A
  // hit ends the parse at once: later tokens are not looked at and missing required arguments are
  // not reported.
  std::optional<Exit> builtin(const Level& level, std::string_view long_name, char short_name) {
    const Command& c = *level.chain.back();
    if (long_name == "help" || short_name == 'h') return Exit{0, help_text(level.chain, bin_)};
    if (!c.version.empty() && (long_name == "version" || short_name == 'V')) {
      return Exit{0, fmt::format("{} {}\n", c.name, c.version)};
    }
    return std::nullopt;
  }

  // An empty long_name means no suggestion is made, as for short options and tokens like "-5".
  std::optional<Exit> unknown(const Level& level, std::string_view shown,
                              std::string_view long_name) const {
    std::string tip;
    if (!long_name.empty()) {
      std::vector<std::string> names;
      for (const Arg* a : visible_scope(level.chain)) {
        if (!a->hidden && !a->long_name.empty()) names.push_back(a->long_name);
      }
      // The built-ins are not among the declared arguments, so they are added by hand to be
      // suggested for a typo such as "--hlep".
      names.emplace_back("help");
      if (!level.chain.back()->version.empty()) names.emplace_back("version");
      if (auto similar = most_similar(long_name, names)) {
        tip = fmt::format("  tip: a similar argument exists: '--{}'", *similar);
      }
    }
    std::string text(shown);
    // Short options are split byte by byte, so even a valid multi-byte character arrives as a lone
    // byte and is shown as this placeholder.
    if (!valid_utf8(text)) text = "<non-UTF-8 argument>";
    return error(level, fmt::format("unexpected argument '{}' found", text), tip);
  }

  // Takes the value of `a` from `inline_value` or the next token.
  std::optional<Exit> take_value(Level& level, const Arg& a, Matches* where,
                                 std::optional<std::string> inline_value,
                                 const std::vector<std::string>& argv, std::size_t& i) {
    if (a.flag()) {
      if (inline_value) {
        return error(level, fmt::format("unexpected value '{}' for '{}' found; no more were "
                                        "expected",
                                        valid_utf8(*inline_value) ? *inline_value : "<non-UTF-8>",
                                        display(a)));
      }
      return store(level, a, "true", where);
    }
    if (!inline_value) {
      const bool has_next = i + 1 < argv.size();
      const std::string* next = has_next ? &argv[i + 1] : nullptr;
      // A following token that starts with "-" counts as a missing value, except a lone "-" or one
      // with a digit next: "-5" is taken, "--x" is not. Such a value can still be given inline, as
      // in "--name=--x".
      const bool looks_like_option = next != nullptr && next->size() > 1 && (*next)[0] == '-' &&
                                     !((*next)[1] >= '0' && (*next)[1] <= '9');
      if (next == nullptr || looks_like_option) {
        std::string text =
            fmt::format("a value is required for '{}' but none was supplied", display(a));
        if (!a.possible_values.empty()) {
          text += fmt::format("\n  [possible values: {}]", possible_list(a));
        }
        return error(level, text);
      }
      inline_value = *next;
      // Advances the caller's index so that run does not read the consumed value again as a token
      // of its own.
      ++i;
    }
    return store(level, a, *inline_value, where);
  }

  // Every value typed on the command line passes through here, and where is changed only after all
  // checks pass, apart from the false entry the duplicate test may create.
  std::optional<Exit> store(const Level& level, const Arg& a, const std::string& raw,
                            Matches* where) {
    // As find returns the declaring level for a global option, giving it once before and once
    // after a subcommand is also caught as a duplicate.
    if (where->given[a.id] && !a.repeatable) {
      return error(level,
                   fmt::format("the argument '{}' cannot be used multiple times", display(a)));
    }
    if (!a.any_bytes && !valid_utf8(raw)) return utf8_error(level);
    std::string value = raw;
    if (!a.possible_values.empty()) {
      const PossibleValue* hit = nullptr;
      for (const auto& v : a.possible_values) {
        if (v.name == raw || std::find(v.hidden_aliases.begin(), v.hidden_aliases.end(), raw) !=
                                 v.hidden_aliases.end()) {
          hit = &v;
          break;
        }
      }
      if (hit == nullptr) {
        std::vector<std::string> names;
        for (const auto& v : a.possible_values) names.push_back(v.name);
        std::string tip;
        if (auto similar = most_similar(raw, names)) {
          tip = fmt::format("  tip: a similar value exists: '{}'", *similar);
        }
        return error(level,
                     fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", raw,
                                 display(a), possible_list(a)),
                     tip);
      }
      // Stores the canonical name in place of a typed alias, so converters see one spelling per
      // value. An argument with possible values does not run its check as well.
      value = hit->name;
    } else if (a.check) {
      if (auto reason = a.check(raw)) {
        return error(level,
                     fmt::format("invalid value '{}' for '{}': {}", raw, display(a), *reason));
      }
    }
    where->given[a.id] = true;
    where->values[a.id].push_back(std::move(value));
    return std::nullopt;
  }

  std::optional<Exit> long_option(Level& level, const std::vector<std::string>& argv,
                                  std::size_t& i) {
    const std::string body = argv[i].substr(2);
    // Splits at the first "=" only: "--a=b=c" gives the name "a" and the value "b=c". "--a=" gives
    // an empty value, which differs from no value and does not consume the next token.
    const auto eq = body.find('=');
    const std::string name = body.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = body.substr(eq + 1);
    auto [arg, where] = find(level, name, 0);
    if (arg == nullptr) {
      // "--help=x" is refused, not answered with help, because the built-ins take no value.
      if (auto exit = builtin(level, name, 0)) {
        if (!inline_value) return exit;
        return error(level, fmt::format("unexpected value '{}' for '--{}' found; no more were "
                                        "expected",
                                        *inline_value, name));
      }
      return unknown(level, "--" + name, name);
    }
    return take_value(level, *arg, where, inline_value, argv, i);
  }

  std::optional<Exit> short_options(Level& level, const std::vector<std::string>& argv,
                                    std::size_t& i) {
    const std::string& tok = argv[i];
    if (tok[1] >= '0' && tok[1] <= '9') {
      // A negative number where a positional was expected.
      return unknown(level, tok, {});
    }
    // Reads a cluster such as "-abc": flags are recorded one by one until an option that takes a
    // value claims the rest of the token.
    for (std::size_t k = 1; k < tok.size(); ++k) {
      const char c = tok[k];
      auto [arg, where] = find(level, {}, c);
      if (arg == nullptr) {
        if (auto exit = builtin(level, {}, c)) return exit;
        return unknown(level, fmt::format("-{}", c), {});
      }
      if (arg->flag()) {
        // "-v=1" on a flag is handed over with its value so that take_value reports it, instead of
        // "=" being read as another short option.
        if (k + 1 < tok.size() && tok[k + 1] == '=') {
          return take_value(level, *arg, where, tok.substr(k + 2), argv, i);
        }
        if (auto exit = take_value(level, *arg, where, std::nullopt, argv, i)) return exit;
        continue;
      }
      std::optional<std::string> rest;
      // "-L80" and "-L=80" both give "80". If nothing follows the letter, rest stays unset and
      // take_value turns to the next token.
      if (k + 1 < tok.size()) rest = tok.substr(tok[k + 1] == '=' ? k + 2 : k + 1);
      return take_value(level, *arg, where, rest, argv, i);
    }
    return std::nullopt;
  }

  // Treats all remaining tokens as subcommand names, so "help a b" descends to a and then b. An
  // unknown name is reported with the usage of the deepest command reached.
  std::variant<Matches, Exit> help_command(const Level& level, const std::vector<std::string>& argv,
                                           std::size_t from) {
    std::vector<const Command*> chain = level.chain;
    for (std::size_t i = from; i < argv.size(); ++i) {
      const Command* sub = find_subcommand(*chain.back(), argv[i]);
      if (sub == nullptr) {
        Level here{chain, {}};
        return error(here, fmt::format("unrecognized subcommand '{}'",
                                       valid_utf8(argv[i]) ? argv[i] : "<non-UTF-8>"));
      }
      chain.push_back(sub);
    }
    return Exit{0, help_text(chain, bin_)};
  }

  // Required arguments, conflicts and defaults, level by level.
  std::optional<Exit> finish(const Level& level) const {
    // Goes from the root downwards, so a problem in an outer command is reported before one in its
    // subcommand.
    for (std::size_t i = 0; i < level.chain.size(); ++i) {
      const Command& c = *level.chain[i];
      Matches& m = *level.matches[i];
      std::vector<std::string> missing;
      for (const auto& a : c.args) {
        // Indexing the map inserts false for an id that was not given, so readers of given must
        // test the value and not whether the key exists.
        if (a.required && !m.given[a.id]) missing.push_back(display(a));
      }
      if (!missing.empty()) {
        std::string text = "the following required arguments were not provided:";
        for (const auto& d : missing) text += "\n  " + d;
        // Cuts the chain at level i so that the usage line belongs to the command that declares
        // the missing argument.
        Level here{{level.chain.begin(), level.chain.begin() + static_cast<long>(i) + 1}, {}};
        return error(here, text);
      }
      for (const auto& a : c.args) {
        if (!m.given[a.id]) continue;
        // Naming the conflict on one side is enough, since each given argument is checked. Both
        // must belong to the same command; an id not declared there is ignored.
        for (const auto& other_id : a.conflicts_with) {
          if (!m.given[other_id]) continue;
          for (const auto& b : c.args) {
            if (b.id != other_id) continue;
            Level here{{level.chain.begin(), level.chain.begin() + static_cast<long>(i) + 1}, {}};
            return error(here, fmt::format("the argument '{}' cannot be used with '{}'", display(a),
                                           display(b)));
          }
        }
      }
      // Defaults come last and leave given untouched, so a default neither satisfies a required
      // argument nor causes a conflict. They are stored as declared, without check or alias
      // lookup. An option with no default gets no entry, and value() then returns null.
      for (const auto& a : c.args) {
        if (m.given[a.id]) continue;
        if (a.flag()) {
          m.values[a.id] = {"false"};
        } else if (a.default_value) {
          m.values[a.id] = {*a.default_value};
        }
      }
    }
    return std::nullopt;
  }

  const Command& root_;
  std::string bin_;
};

}  // namespace

// Returns the last value if there are several, and null if there is none. The pointer refers into
// this object and is valid only while that entry stays unchanged.
const std::string* Matches::value(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second.back();
}

const std::vector<std::string>* Matches::all(const std::string& id) const {
  auto it = values.find(id);
  return it == values.end() ? nullptr : &it->second;
}

// An unknown id, or a value other than "true", reads as false.
bool Matches::flag(const std::string& id) const {
  const std::string* v = value(id);
  return v != nullptr && *v == "true";
}

// The parser and its reference to root end with this call; the returned Matches owns its strings
// and does not depend on root.
std::variant<Matches, Exit> parse(const Command& root, const std::vector<std::string>& argv) {
  Parser parser(root, bin_name_of(argv, root.name));
  return parser.run(argv);
}

// An unknown path gives an empty string, not an error.
std::string render_help(const Command& root, std::string_view bin_name,
                        const std::vector<std::string>& path) {
  const auto chain = chain_of(root, path);
  return chain.empty() ? std::string() : help_text(chain, bin_name);
}

Exit error_exit(const Command& root, std::string_view bin_name,
                const std::vector<std::string>& path, std::string_view message) {
  auto chain = chain_of(root, path);
  // An unknown path falls back to the root's usage, so the message is still reported.
  if (chain.empty()) chain = {&root};
  Parser parser(root, std::string(bin_name));
  return parser.error(Level{chain, {}}, message);
}

std::string bin_name_of(const std::vector<std::string>& argv, std::string_view fallback) {
  if (argv.empty()) return std::string(fallback);
  std::string name = std::filesystem::path(argv[0]).filename().string();
  // A path that ends in a separator has no file name, and the name goes into usage text, so
  // non-UTF-8 names use the fallback too.
  if (name.empty() || !valid_utf8(name)) return std::string(fallback);
  return name;
}

// An empty result means the port is accepted. One leading "+" is skipped, so "+80" passes, while
// "" and "+" are both reported as empty.
std::optional<std::string> check_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "cannot parse integer from empty string";
  // A lone "-" is not treated as negative, so it fails as an invalid digit. "-5" passes the digit
  // test and gets the range message, and so does "-0".
  const bool negative = digits.front() == '-' && digits.size() > 1;
  std::string_view body = negative ? digits.substr(1) : digits;
  for (char c : body) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  if (negative) return fmt::format("{} is not in 0..=65535", text);
  unsigned long long value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // A number too large for unsigned long long sets ec, so it gets the same range message as 65536.
  if (ec != std::errc() || value > 65535) return fmt::format("{} is not in 0..=65535", text);
  return std::nullopt;
}

}  // namespace tarnwick::daemon::cmdline
