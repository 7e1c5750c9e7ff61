// tarnwick-cli's frame: the command-line definition and its conversion, help and version, the
// parser's rejections, the error report and where log lines go; the program runs as a real
// process.
#include "cli/run.hpp"

#include <gtest/gtest.h>

#include "cli/command_line_fuzz.hpp"
#include "cli/definition.hpp"
#include "tests/support/fuzz_mutations.hpp"
#include "cli/testing.hpp"
#include "tests/support/process.hpp"

namespace tarnwick::cli {
namespace {

using test_support::ProcessOptions;
using test_support::ProcessResult;

using testing::run;

// Without a newline, find returns npos and substr keeps the whole text, so a one-line message
// compares complete: "error: x\n\nUsage" gives "error: x", and "error: x" gives itself.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Runs the parser in this process, without starting the program. parse_cli yields either a Cli or
// an Exit carrying the text to print. An Exit is recorded as a test failure and a default Cli is
// returned, so a caller that then asks std::get for a particular command may throw on top of the
// failure already reported.
Cli parsed(std::vector<std::string> args) {
  // The parser expects the program name in front, as in argv. The vector was taken by value, so
  // the caller's list stays as it was.
  args.insert(args.begin(), "tarnwick-cli");
  auto r = parse_cli(args);
  if (auto* exit = std::get_if<daemon::cmdline::Exit>(&r)) {
    ADD_FAILURE() << exit->text;
    return {};
  }
  return std::get<Cli>(r);
}

TEST(CliDefinition, ConversionFillsDefaultsAliasesAndGlobals) {
  const Cli p = parsed({"parse", "X"});
  // ASSERT rather than EXPECT: the std::get on the next line throws when another command is held,
  // so the test must stop here instead.
  ASSERT_TRUE(std::holds_alternative<CliCommand::Parse>(p.command.value));
  EXPECT_EQ(std::get<CliCommand::Parse>(p.command.value).mode, SessionModeArg::control);
  EXPECT_FALSE(p.json);
  EXPECT_FALSE(p.ipc_path);
  EXPECT_EQ(
      std::get<CliCommand::Parse>(parsed({"parse", "X", "--mode", "terminal"}).command.value).mode,
      SessionModeArg::terminal);

  // Global options before or after the subcommand, also below `update`.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--json", "status"},
                                             {"status", "--json"},
                                             {"update", "apply", "--json", "--dry-run"},
                                             {"update", "check", "--ipc-path", "/s", "--json"}}) {
    // The flag must land in the one top-level field wherever it stands, even two subcommands deep.
    // The message shows only the first word, so both `update` rows print the same label.
    EXPECT_TRUE(parsed(args).json) << args[0];
  }
  EXPECT_EQ(parsed({"update", "check", "--ipc-path=/s"}).ipc_path, "/s");
  // `update` nests a second variant: the outer one picks the command, action.value picks check or
  // apply. The short -y must set yes and leave dry_run alone.
  const auto apply = std::get<CliCommand::Update>(parsed({"update", "apply", "-y"}).command.value);
  EXPECT_TRUE(std::get<UpdateAction::Apply>(apply.action.value).yes);
  EXPECT_FALSE(std::get<UpdateAction::Apply>(apply.action.value).dry_run);

  // `host` is a second name for `serve-headless` and fills the same struct. The link given with
  // --hub-import arrives in p2p_uri, as it does for the two option aliases tried below.
  const auto host =
      std::get<ServeHeadlessArgs>(parsed({"host", "--hub-import", "X"}).command.value);
  EXPECT_EQ(host.p2p_uri, "X");
  EXPECT_EQ(host.listen_port, 28418);
  // hub_mode is optional, and unset differs from any mode: the host then stores no new hub mode at
  // startup and keeps what the folder already has.
  EXPECT_FALSE(host.hub_mode);
  for (const char* alias : {"--p2p-uri", "--server-import"}) {
    EXPECT_EQ(
        std::get<ServeHeadlessArgs>(parsed({"serve-headless", alias, "Y"}).command.value).p2p_uri,
        "Y");
  }
  // Puts the subcommand in front of the given options. The options come in by value, so the insert
  // touches only the lambda's copy.
  auto headless = [&](std::vector<std::string> more) {
    more.insert(more.begin(), "serve-headless");
    return std::get<ServeHeadlessArgs>(parsed(more).command.value);
  };
  // Alternative spellings of a value must convert to the same enumerator as the main one: official
  // to builtin, custom to self_hosted, direct_only to direct.
  EXPECT_EQ(headless({"--hub-mode", "official"}).hub_mode, HubModeArg::builtin);
  EXPECT_EQ(headless({"--hub-mode", "custom"}).hub_mode, HubModeArg::self_hosted);
  EXPECT_EQ(headless({"--hub-mode", "direct_only"}).hub_mode, HubModeArg::direct);
  // Repeating --allowlist appends in the order given, unlike --json or --mode, where a second use
  // is refused.
  EXPECT_EQ(headless({"--allowlist", "a:1", "--allowlist", "b:2"}).allowlist,
            (std::vector<std::string>{"a:1", "b:2"}));
  // A comma does not split the value: "a:1,b:2" stays one entry, so several targets need the
  // option several times.
  EXPECT_EQ(headless({"--allowlist", "a:1,b:2"}).allowlist, (std::vector<std::string>{"a:1,b:2"}));
  // Zero is the lowest port accepted and must survive as 0 instead of turning into the default
  // 28418. The upper edge, 65536, is among the rejected lines below.
  EXPECT_EQ(headless({"--listen-port", "0"}).listen_port, 0);
  // The parser accepts --access-key-env without --hub-import. That combination is turned down
  // later, by serve_headless_refusal, so it must not be expected to fail here.
  const auto gen = headless({"--generate-unattended", "--access-key-env", "V"});
  EXPECT_TRUE(gen.generate_unattended);
  EXPECT_EQ(gen.access_key_env, "V");

  const auto fwd =
      std::get<CliCommand::Forward>(parsed({"forward", "-L", "8080:h:80"}).command.value);
  // The conversion keeps the forward spec as plain text; its parts are not split at this stage.
  EXPECT_EQ(fwd.spec, "8080:h:80");
  EXPECT_EQ(fwd.proto, ForwardProtoArg::tcp);
  EXPECT_EQ(
      std::get<CliCommand::Forward>(parsed({"forward", "--local", "8080:h:80"}).command.value).spec,
      "8080:h:80");
  // A short option may have its value attached, so -L8080:h:80 means the same as -L 8080:h:80, and
  // a long one may use an equals sign.
  EXPECT_EQ(
      std::get<CliCommand::Forward>(parsed({"forward", "-L8080:h:80", "--proto=udp"}).command.value)
          .proto,
      ForwardProtoArg::udp);

  const auto wol = std::get<CliCommand::Wol>(parsed({"wol", "AA:BB:CC:11:22:33"}).command.value);
  EXPECT_EQ(wol.broadcast.address().to_string(), "255.255.255.255");
  EXPECT_EQ(wol.broadcast.port(), 9);
  // The address "m" passes because the parser does not check the MAC, while --broadcast is
  // converted to a socket address right away. An IPv6 address needs brackets: in ff02::1:9 the
  // port could not be told from the last group, and that form is refused below.
  const auto wol6 =
      std::get<CliCommand::Wol>(parsed({"wol", "m", "--broadcast", "[ff02::1]:9"}).command.value);
  EXPECT_TRUE(wol6.broadcast.address().is_v6());
  const auto direct =
      std::get<CliCommand::Direct>(parsed({"direct", "h", "--fp", ""}).command.value);
  EXPECT_EQ(direct.fp, "");
}

TEST(CliDefinition, FuzzSmoke) {
  using namespace std::string_literals;
  // Each seed is one command line with its arguments separated by NUL bytes. The s suffix keeps
  // them: a plain literal would end at the first NUL and leave only the first argument. When
  // adding a seed, do not put a digit from 0 to 7 straight after \0, since it would be read as
  // part of the octal escape.
  const std::vector<std::string> seeds = {
      "parse\0X\0--mode\0view"s,
      "--json\0update\0apply\0-y"s,
      "forward\0-L\0[::1]:1:h:2\0--proto=udp"s,
      "host\0--allowlist\0a:1\0--hub-mode=custom"s,
      "--listen-port\0-1\0--tunnel-allow\0x"s,
      "help\0update\0check"s,
      "parse\0tarnwick://assist/613293305?token=a%26b"s,
      "parse\0grellin://node/import?host=h:1&key=k&ak=x\0--json"s,
      "wol\0aa:bb:cc:dd:ee:ff"s,
      "parse\0[fe80::1]:9000"s};
  // Pieces for the mutations to work with: the separator itself, option names, address and link
  // punctuation, a byte that is not valid UTF-8, a combining accent and a zero-width space. The
  // first entry needs its s suffix, or it would be an empty string instead of one NUL byte.
  const std::vector<std::string> dictionary = {
      "\0"s,         "--",         "-",          "=",      "-L",     "-y",  "-h",
      "-V",          "--json",     "--ipc-path", "help",   "update", "wol", "--broadcast",
      "[",           "]:",         "\xff",       "%",      "?",      "&",   "=",
      "tarnwick://", "grellin://", "\u0301",     "\u200b", "\t"};
  test_support::run_text_fuzz("cli/command_line_fuzz", fuzz::command_line, seeds, dictionary, 3000);
}

TEST(CliProgram, HelpAndVersion) {
  const auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // Help that was asked for is a result: status 0, everything on standard output and nothing on
  // standard error. The next test covers the same text shown as an error.
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with(
      "Tarnwick CLI \u2014 Built-in Grellin, Self-Hosted Grellin & Zero-Server Direct Remote "
      "Desktop Toolkit\n\nUsage: tarnwick-cli [OPTIONS] <COMMAND>\n\nCommands:\n  status "));
  EXPECT_NE(help.out.find("\n  help            Print this message or the help of the given "
                          "subcommand(s)\n"),
            std::string::npos);
  // The spaces around the name match a row of the command list. `host` works as a command but is
  // not listed beside `serve-headless`.
  EXPECT_EQ(help.out.find("  host "), std::string::npos);
  EXPECT_EQ(run({"help"}).out, help.out);

  const auto parse_help = run({"help", "parse"});
  EXPECT_EQ(parse_help.status, 0);
  EXPECT_EQ(parse_help.out, run({"parse", "--help"}).out);
  for (const char* shown :
       {"Usage: tarnwick-cli parse [OPTIONS] <TARGET>", "  <TARGET>  Target string",
        "[default: control] [possible values: control, view, file, terminal, forward]",
        "--ipc-path <IPC_PATH>"}) {
    EXPECT_NE(parse_help.out.find(shown), std::string::npos) << shown;
  }
  const auto headless = run({"host", "-h"});
  EXPECT_EQ(headless.status, 0);
  for (const char* shown :
       {"--hub-import <URI>", "Possible values:",
        "- self-hosted: User-deployed private self-hosted Grellin VPS node", "[default: 28418]"}) {
    EXPECT_NE(headless.out.find(shown), std::string::npos) << shown;
  }
  // These must stay out of the help even where the parser takes them, as it does --p2p-uri,
  // --server-import and direct_only. -V belongs to the top level alone, which is why `status
  // --version` is rejected. The search covers the whole output, so merely mentioning one of these
  // in a description fails the test too.
  for (const char* hidden : {"--p2p-uri", "--server-import", "built_in", "direct_only", "-V"}) {
    EXPECT_EQ(headless.out.find(hidden), std::string::npos) << hidden;
  }
  const auto wol_help = run({"wol", "--help"});
  EXPECT_NE(wol_help.out.find("[default: 255.255.255.255:9]"), std::string::npos);
  EXPECT_NE(run({"forward", "-h"})
                .out.find("Usage: tarnwick-cli forward [OPTIONS] --local "
                          "<BIND:PORT:TARGET:PORT>\n"),
            std::string::npos);

  for (const char* flag : {"-V", "--version"}) {
    const auto v = run({flag});
    EXPECT_EQ(v.status, 0);
    // The version is written out in full, so raising the program's version means changing this
    // line as well.
    EXPECT_EQ(v.out, "tarnwick-cli 0.8.1\n");
  }
}

TEST(CliProgram, HelpShownAsAnErrorWithoutASubcommand) {
  const auto bare = run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  // With no arguments at all the user gets the full help, but on standard error with status 2, so
  // a script reading standard output receives nothing. `--json` alone, or `update --json`, gets a
  // short error instead, as the table in the next test shows.
  EXPECT_EQ(bare.err, run({"--help"}).out);
  const auto update = run({"update"});
  EXPECT_EQ(update.status, 2);
  EXPECT_EQ(update.out, "");
  EXPECT_EQ(update.err, run({"update", "--help"}).out);
  EXPECT_NE(update.err.find("  check  Check the Ostermoor unified update feed"), std::string::npos);
}

TEST(CliProgram, RejectedCommandLinesExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    std::string usage;
    // Text expected somewhere between the first line and the usage, such as a tip or the list of
    // possible values. Rows that leave it out pass that check trivially, because searching for an
    // empty string succeeds.
    std::string more = {};
  };
  // The usage line tells how far parsing had got: `--json=true status` fails before the subcommand
  // is reached and shows the top-level usage, while `status --json --json` shows that of status.
  // An alias is reported under its main name, so `host` gives serve-headless. Values are
  // case-sensitive: Terminal is refused with terminal as the tip. In the UTF-8 row, 0xC3 opens a
  // two-byte sequence but 0x28 cannot continue one. 65536 is one past the highest port.
  const std::vector<Case> cases = {
      {{"--json"},
       "error: 'tarnwick-cli' requires a subcommand but one was not provided",
       "tarnwick-cli [OPTIONS] <COMMAND>"},
      {{"bogus"}, "error: unrecognized subcommand 'bogus'", "tarnwick-cli [OPTIONS] <COMMAND>"},
      {{"stauts"},
       "error: unrecognized subcommand 'stauts'",
       "tarnwick-cli [OPTIONS] <COMMAND>",
       "  tip: a similar subcommand exists: 'status'"},
      {{"status", "--version"},
       "error: unexpected argument '--version' found",
       "tarnwick-cli status [OPTIONS]"},
      {{"--json=true", "status"},
       "error: unexpected value 'true' for '--json' found; no more were expected",
       "tarnwick-cli [OPTIONS] <COMMAND>"},
      {{"status", "--json", "--json"},
       "error: the argument '--json' cannot be used multiple times",
       "tarnwick-cli status [OPTIONS]"},
      {{"parse"},
       "error: the following required arguments were not provided:",
       "tarnwick-cli parse [OPTIONS] <TARGET>",
       "\n  <TARGET>\n"},
      {{"parse", "X", "--mode", "Terminal"},
       "error: invalid value 'Terminal' for '--mode <MODE>'",
       "tarnwick-cli parse [OPTIONS] <TARGET>",
       "  [possible values: control, view, file, terminal, forward]\n\n  tip: a similar value "
       "exists: 'terminal'"},
      {{"parse", "X", "--mode", "view", "--mode", "file"},
       "error: the argument '--mode <MODE>' cannot be used multiple times",
       "tarnwick-cli parse [OPTIONS] <TARGET>"},
      {{"parse", "X", "Y"},
       "error: unexpected argument 'Y' found",
       "tarnwick-cli parse [OPTIONS] <TARGET>"},
      {{"parse", "\xc3\x28"},
       "error: invalid UTF-8 was detected in one or more arguments",
       "tarnwick-cli parse [OPTIONS] <TARGET>"},
      {{"forward"},
       "error: the following required arguments were not provided:",
       "tarnwick-cli forward [OPTIONS] --local <BIND:PORT:TARGET:PORT>",
       "\n  --local <BIND:PORT:TARGET:PORT>\n"},
      {{"forward", "-L", "1:h:2", "--proto", "TCP"},
       "error: invalid value 'TCP' for '--proto <PROTO>'",
       "tarnwick-cli forward [OPTIONS] --local <BIND:PORT:TARGET:PORT>"},
      {{"wol", "AA:BB:CC:11:22:33", "--broadcast", "somehost:9"},
       "error: invalid value 'somehost:9' for '--broadcast <BROADCAST>': invalid socket address "
       "syntax",
       "tarnwick-cli wol [OPTIONS] <MAC>"},
      {{"wol", "m", "--broadcast", "ff02::1:9"},
       "error: invalid value 'ff02::1:9' for '--broadcast <BROADCAST>': invalid socket address "
       "syntax",
       "tarnwick-cli wol [OPTIONS] <MAC>"},
      {{"serve-headless", "--listen-port", "65536"},
       "error: invalid value '65536' for '--listen-port <LISTEN_PORT>': 65536 is not in "
       "0..=65535",
       "tarnwick-cli serve-headless [OPTIONS]"},
      {{"host", "--listen-port", "abc"},
       "error: invalid value 'abc' for '--listen-port <LISTEN_PORT>': invalid digit found in "
       "string",
       "tarnwick-cli serve-headless [OPTIONS]"},
      {{"serve-headless", "--generate-unattended", "--unattended-passcode-env", "V"},
       "error: the argument '--unattended-passcode-env <VAR>' cannot be used with "
       "'--generate-unattended'",
       "tarnwick-cli serve-headless [OPTIONS]"},
      {{"update", "check", "--yes"},
       "error: unexpected argument '--yes' found",
       "tarnwick-cli update check [OPTIONS]"},
      {{"update", "--json"},
       "error: 'tarnwick-cli update' requires a subcommand but one was not provided",
       "tarnwick-cli update [OPTIONS] <COMMAND>"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    // Every row runs through the same checks, so the expected first line is printed to tell which
    // one failed.
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(first_line(r.err), c.first_line);
    EXPECT_NE(r.err.find(c.more), std::string::npos) << r.err;
    // The end of the output is compared exactly and the first line was too; only the middle is
    // merely searched. Anything printed after the closing hint, a log line for instance, fails the
    // row.
    EXPECT_TRUE(r.err.ends_with("\nUsage: " + c.usage +
                                "\n\nFor more information, try "
                                "'--help'.\n"))
        << r.err;
  }
  // A very long command line must be refused like a short one. The 5000 repeats are valid, since
  // --allowlist accumulates, so the refusal comes from the last argument: a flag given a value, as
  // with `--json=true`.
  std::vector<std::string> many(5000, "--allowlist=x:1");
  many.insert(many.begin(), "serve-headless");
  many.push_back("--generate-unattended=1");
  EXPECT_EQ(run(many).status, 2);
}

TEST(CliProgram, FailedCommandReportsOnStandardErrorOnly) {
  // An unreachable daemon: no JSON on standard output, only the report.
  const auto r = run({"--ipc-path", "/nonexistent/tarnwickd.sock", "status", "--json"});
  // Status 1 means the command line was accepted and the command then failed; 2 is kept for
  // rejected command lines. The report differs as well: "Error: " with a capital here, "error: "
  // from the parser.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

TEST(CliProgram, LogLinesGoToStandardErrorUnderTheFilter) {
  // The socket does not exist, so the command fails, but the debug line about parsing is expected
  // all the same. Standard output must stay empty even at this level, or log lines would mix with
  // results.
  const auto debug = run({"--ipc-path", "/nonexistent/s", "status"}, {{"SPDLOG_LEVEL", "debug"}});
  EXPECT_EQ(debug.out, "");
  EXPECT_NE(debug.err.find("tarnwick-cli command line parsed"), std::string::npos) << debug.err;
  // Values that do not name a level must not turn debug output on, not even "debug,=x", which
  // begins with a valid name. Only the absence of the log line is checked, because standard error
  // still carries the report of the failed command.
  for (const char* quiet : {"bogus", "debug,=x", ""}) {
    const auto r = run({"--ipc-path", "/nonexistent/s", "status"}, {{"SPDLOG_LEVEL", quiet}});
    EXPECT_EQ(r.err.find("command line parsed"), std::string::npos) << quiet;
  }
}

}  // namespace
}  // namespace tarnwick::cli
