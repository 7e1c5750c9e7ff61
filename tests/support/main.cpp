// tarnwick-test-hub: runs one local test hub on loopback until SIGINT or SIGTERM and prints
// where it listens as one JSON line on standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "tests/support/test_hub.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tarnwick-test-hub [options]\n"
    "  --host ADDR              loopback address to bind (default 127.0.0.1)\n"
    "  --signal-port N          UDP+TCP signaling and STUN port (default: a free one)\n"
    "  --relay-port N           UDP+TCP relay port (default: a free one)\n"
    "  --identity-seed-env VAR  hub Ed25519 seed (64 hex digits) from this variable\n"
    "  --access-key-env VAR     hub access key from this variable\n"
    "  --supports-ws443         announce the WebSocket relay in hub_probe_ack\n"
    "fault switches:\n"
    "  --drop-udp  --v1-only  --silent  --wrong-relay-bound  --close-mid-frame\n"
    "  --challenge-bits N  --clock-skew SECS  --answer-delay-ms MS\n"
    "  --upgrade-fault status_200|missing_accept|wrong_accept|oversized_header\n";

// Accepts a whole decimal number only: "80x" fails because parsing stops at the x, and an empty
// string because nothing was read. An overflowing value is clamped by strtoll to the limit of long
// long, which lies outside the ranges used by need_number and is refused there.
std::optional<long long> number(const char* text) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0') return std::nullopt;
  return v;
}

// Returns the exit status for bad arguments, 2, which keeps them apart from a hub that fails to
// start, 1.
int usage_error(std::string_view what) {
  std::cerr << "tarnwick-test-hub: " << what << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using tarnwick::test_support::UpgradeFault;
  tarnwick::test_support::TestHubConfig config;
  auto& f = config.faults;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Only a look ahead: the branch that uses the value must advance i itself, or the value would
    // be parsed as the next option. It is null after the last argument, so a final "--host" falls
    // through to the unknown option error.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Moves past the value only when it is a number within lo..hi, both included; on failure i
    // stays put and the caller reports the error.
    const auto need_number = [&](long long lo, long long hi) -> std::optional<long long> {
      if (!value) return std::nullopt;
      auto v = number(value);
      if (!v || *v < lo || *v > hi) return std::nullopt;
      ++i;
      return v;
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--host" && value) {
      config.host = value;
      ++i;
    } else if (arg == "--signal-port" || arg == "--relay-port") {
      auto v = need_number(0, 65535);
      if (!v) return usage_error(std::string(arg) + " needs a port");
      (arg == "--signal-port" ? config.signal_port : config.relay_port) =
          static_cast<std::uint16_t>(*v);
    } else if ((arg == "--identity-seed-env" || arg == "--access-key-env") && value) {
      // The option names an environment variable, so the key or seed itself does not appear on the
      // command line.
      const char* env = std::getenv(value);
      ++i;
      // i has already moved on, so argv[i] is the variable's name and not the option.
      if (!env) return usage_error(std::string("variable ") + argv[i] + " is not set");
      if (arg == "--access-key-env") {
        config.access_key = env;
      } else {
        auto seed = tarnwick::base::from_hex_array<32>(env);
        if (!seed) return usage_error("the identity seed must be 64 hex digits");
        config.identity_seed = *seed;
      }
    } else if (arg == "--supports-ws443") {
      config.supports_ws443 = true;
    } else if (arg == "--drop-udp") {
      f.drop_udp = true;
    } else if (arg == "--v1-only") {
      f.v1_only = true;
    } else if (arg == "--silent") {
      f.silent = true;
    } else if (arg == "--wrong-relay-bound") {
      f.wrong_relay_bound = true;
    } else if (arg == "--close-mid-frame") {
      f.close_mid_frame = true;
    } else if (arg == "--challenge-bits") {
      auto v = need_number(0, 255);
      if (!v) return usage_error("--challenge-bits needs 0..255");
      f.challenge_bits = static_cast<std::uint8_t>(*v);
    } else if (arg == "--clock-skew") {
      // Negative values put the skew in the other direction. The bound of 2^40 seconds leaves
      // ample room when the skew is added to a Unix time in 64 bits.
      auto v = need_number(-(1LL << 40), 1LL << 40);
      if (!v) return usage_error("--clock-skew needs seconds");
      f.clock_skew_secs = *v;
    } else if (arg == "--answer-delay-ms") {
      auto v = need_number(0, 600000);
      if (!v) return usage_error("--answer-delay-ms needs milliseconds");
      f.answer_delay = std::chrono::milliseconds(*v);
    } else if (arg == "--upgrade-fault" && value) {
      const std::string_view v = value;
      ++i;
      if (v == "status_200") {
        f.upgrade_fault = UpgradeFault::status_200;
      } else if (v == "missing_accept") {
        f.upgrade_fault = UpgradeFault::missing_accept;
      } else if (v == "wrong_accept") {
        f.upgrade_fault = UpgradeFault::wrong_accept;
      } else if (v == "oversized_header") {
        f.upgrade_fault = UpgradeFault::oversized_header;
      } else {
        return usage_error("unknown upgrade fault");
      }
    } else {
      return usage_error("unknown option " + std::string(arg));
    }
  }

  // Block the stop signals before the hub thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, which is why this has to come before
  // TestHub::start().
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // `f` refers into config, so neither should be read after this move.
  auto hub = tarnwick::test_support::TestHub::start(std::move(config));
  if (!hub) {
    std::cerr << "tarnwick-test-hub: " << hub.error() << "\n";
    return 1;
  }
  // endl flushes the line. Without that, a parent reading through a pipe could wait for it while
  // this process sits in sigwait().
  std::cout << (*hub)->describe_json() << std::endl;
  int sig = 0;
  // A stop signal that came during startup is still pending because of the mask, and is taken here
  // at once.
  sigwait(&stop_signals, &sig);
  (*hub)->stop();
  return 0;
}
