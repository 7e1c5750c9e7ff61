// tarnwick-cli entry point.
#include <cstdio>
#include <string_view>

#include "base/log.hpp"

namespace {

constexpr std::string_view kHelp =
    "Tarnwick command-line client\n"
    "\n"
    "Usage: tarnwick-cli [OPTIONS] <COMMAND>\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

}  // namespace

int main(int argc, char** argv) {
  tarnwick::base::init_logging("warn");
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (arg == "-V" || arg == "--version") {
      std::printf("tarnwick-cli %s\n", TARNWICK_VERSION);
      return 0;
    }
    if (arg != "-h" && arg != "--help") {
      std::fprintf(stderr, "error: unrecognized subcommand '%s'\n\n%.*s", argv[1],
                   static_cast<int>(kHelp.size()), kHelp.data());
      return 2;
    }
  }
  std::printf("%.*s", static_cast<int>(kHelp.size()), kHelp.data());
  return 0;
}
