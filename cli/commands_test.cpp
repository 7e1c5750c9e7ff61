// The offline commands as a user runs them: parse, direct and wol, exact output on both streams.
#include "cli/commands.hpp"

#include <gmock/gmock.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "cli/testing.hpp"
#include "tests/support/process.hpp"

namespace tarnwick::cli {
namespace {

using test_support::ProcessResult;
using namespace std::chrono_literals;

using testing::run;

// A run that must succeed. The argument list starts at the command or a global flag, and out is
// the complete standard output, so a stray space or a missing final newline fails the case.
struct OutputCase {
  std::vector<std::string> args;
  std::string out;
};

// Runs the cases in order and goes on after a mismatch, because the checks are EXPECT and not
// ASSERT. The last argument labels a failure, so args must not be empty. Standard error has to
// stay empty too, which keeps warnings out of successful runs.
void expect_outputs(const std::vector<OutputCase>& cases) {
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, "");
  }
}

// A run that must fail. The err text is all of standard error, with the "Error: " prefix and the
// closing newline.
struct ErrorCase {
  std::vector<std::string> args;
  std::string err;
};

// The counterpart of expect_outputs for exit status 1. Standard output must be empty even when a
// case passes --json, so a script never finds half a document there; the report stays plain text
// in both forms.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A target without a scheme is read by its shape. Nine digits, with hyphens or spaces between or
// around them, are a device id. Eight digits are not, so "12345678" becomes a host and gets the
// default port 28418.
TEST(ParseCommand, ConsoleShapes) {
  const std::string device_id =
      "Route : P2P Device ID (Happy-Eyeballs + Relay Hot-Upgrade)\n"
      "ID    : 613 293 305 (compact: 613293305)\n"
      "Mode  : Control\n"
      "URI   : tarnwick://connect/613293305?mode=control\n";
  expect_outputs({
      {{"parse", "613-293-305"}, device_id},
      {{"parse", " 613 293 305 "}, device_id},
      {{"parse", "[::1]:9000", "--mode", "view"},
       "Route : Zero-Server Direct Link\nHost  : [::1]:9000\nMode  : View\n"
       "URI   : tarnwick://direct/[::1]:9000?mode=view\n"},
      {{"parse", "::1"},
       "Route : Zero-Server Direct Link\nHost  : [::1]:28418\nMode  : Control\n"
       "URI   : tarnwick://direct/[::1]:28418\n"},
      {{"parse", "12345678"},
       "Route : Zero-Server Direct Link\nHost  : 12345678:28418\nMode  : Control\n"
       "URI   : tarnwick://direct/12345678:28418\n"},
      // The link's mode holds whatever --mode says.
      {{"parse", "tarnwick://direct/h:1?fp=ab12&mode=file", "--mode", "view"},
       "Route : Zero-Server Direct Link\nHost  : h:1\nMode  : File\nPinFP : ab12\n"
       "URI   : tarnwick://direct/h:1?fp=ab12&mode=file\n"},
      {{"parse", "tarnwick://connect/613293305?mode=terminal&target=db:5432"},
       "Route : Tarnwick Deep Link (P2P Device ID)\n"
       "ID    : 613 293 305 (compact: 613293305)\nMode  : Terminal\nTarget: db:5432\n"
       "URI   : tarnwick://connect/613293305?mode=terminal&target=db:5432\n"},
      {{"parse", "tarnwick://assist/613-293-305?token=a%26b"},
       "Route : Tarnwick Deep Link\n"
       "Value : Assist { device_id: DeviceId(\"613293305\"), ephemeral_token: \"a&b\" }\n"
       "URI   : tarnwick://assist/613293305?token=a%26b\n"},
      {{"parse", "tarnwick://direct/h:7?target=x&shell=sh"},
       "Route : Tarnwick Deep Link\n"
       "Value : Direct { host: \"h\", port: 7, fingerprint_prefix: None, mode: Control, target: "
       "Some(\"x\"), shell: Some(\"sh\") }\n"
       "URI   : tarnwick://direct/h:7?target=x&shell=sh\n"},
      // An access key typed on a command line is never echoed.
      {{"parse", "grellin://node/import?host=h:1&key=k&relay=r:2&ak=s3cret"},
       "Route : Grellin Node Import\n"
       "Host  : h:1\nKey   : k\nRelay : r:2\nAccessKey: ***\n"
       "URI   : tarnwick://server/import?host=h:1&key=k&relay=r:2&ak=***\n"},
  });
}

// The outermost key names the kind of target: DeviceId, Direct or Uri, the last holding a further
// object named after the kind of link. The --json flag works before and after the command. Some
// absent values are written as null and others leave their key out: Connect with a target has no
// shell key, but ServerImport keeps relay_addr as null. The access key is masked here as on the
// console.
TEST(ParseCommand, Json) {
  expect_outputs({
      {{"--json", "parse", "613-293-305"},
       "{\n  \"DeviceId\": {\n    \"id\": \"613293305\",\n    \"mode\": \"control\"\n  }\n}\n"},
      {{"parse", "[::1]:9000", "--json"},
       "{\n  \"Direct\": {\n    \"host\": \"::1\",\n    \"port\": 9000,\n"
       "    \"fingerprint_prefix\": null,\n    \"mode\": \"control\"\n  }\n}\n"},
      {{"parse", "tarnwick://connect/613293305?target=db", "--json"},
       "{\n  \"Uri\": {\n    \"Connect\": {\n      \"device_id\": \"613293305\",\n"
       "      \"mode\": \"control\",\n      \"target\": \"db\"\n    }\n  }\n}\n"},
      {{"parse", "tarnwick://assist/613293305?token=t", "--json"},
       "{\n  \"Uri\": {\n    \"Assist\": {\n      \"device_id\": \"613293305\",\n"
       "      \"ephemeral_token\": \"t\"\n    }\n  }\n}\n"},
      {{"parse", "grellin://node/import?host=h:1&key=k&ak=s3cret", "--json"},
       "{\n  \"Uri\": {\n    \"ServerImport\": {\n      \"host\": \"h:1\",\n"
       "      \"server_pubkey\": \"k\",\n      \"relay_addr\": null,\n      \"wss_url\": null,\n"
       "      \"access_key\": \"***\"\n    }\n  }\n}\n"},
  });
}

TEST(ParseCommand, FailuresPrintOnlyTheReport) {
  expect_errors({
      {{"parse", ""}, "Error: invalid tarnwick:// URI: empty target\n"},
      {{"parse", " \t", "--json"}, "Error: invalid tarnwick:// URI: empty target\n"},
      {{"parse", ":8080"}, "Error: invalid tarnwick:// URI: missing host in :8080\n"},
      {{"parse", "h:65536"}, "Error: invalid tarnwick:// URI: invalid port: 65536\n"},
      {{"parse", "TARNWICK://connect/613293305"},
       "Error: invalid tarnwick:// URI: invalid port: //connect/613293305\n"},
      {{"parse", "tarnwick://connect/123/456"}, "Error: invalid 9-digit device id: 123/456\n"},
      {{"parse", "[::1"}, "Error: invalid tarnwick:// URI: unclosed IPv6 bracket: [::1\n"},
      {{"parse", "[::1]x"}, "Error: invalid tarnwick:// URI: expected :port after ]: [::1]x\n"},
      // A direct host or pin that no connect could use is refused, in a link too.
      {{"parse", "bad_host:1"},
       "Error: invalid direct host \"bad_host\": expected an IP address or a DNS name (letters, "
       "digits and hyphens in labels of 1 to 63 characters, 253 in all)\n"},
      {{"parse", "tarnwick://direct/h:1?fp=xyz"},
       "Error: invalid fingerprint \"xyz\": expected 1 to 64 hexadecimal digits (a prefix of the "
       "host's Ed25519 fingerprint)\n"},
  });
  // An oversized target: 102400 opening brackets, then a control character and a zero-width space.
  // Only the status and the empty standard output are checked, since the report's text is not what
  // matters here.
  const auto big = run({"parse", std::string(100 * 1024, '[') + "\x01\u200b"});
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.out, "");
}

// Calls debug_quoted directly, because characters such as NUL cannot be passed inside a
// command-line argument.
TEST(ParseCommand, ValueLineEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {std::string("n\0r\r\n", 5), "\"n\\0r\\r\\n\""},
      {"e\u0301", "\"e\\u{301}\""},
      {"nb\u00a0sp", "\"nb\\u{a0}sp\""},
      {"zw\u200bsp", "\"zw\\u{200b}sp\""},
      {"bidi\u202e", "\"bidi\\u{202e}\""},
      {"\x1b[31m\x7f", "\"\\u{1b}[31m\\u{7f}\""},
      {"a b", "\"a b\""},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quoted(in), out) << in;
}

// This command takes only a host with an optional port, so 613293305 is a host name here and not a
// device id as in parse.
TEST(DirectCommand, ConsoleAndJson) {
  // The Quillton link appears in terminal mode only, and is null in JSON otherwise. With port 0 it
  // drops both host and port. An empty --fp is not the same as none: the pin line is printed with
  // nothing after it and JSON shows "" instead of null, yet the link carries no fp. An IPv6 host
  // is bracketed in the tarnwick link but bare and percent-encoded in the Quillton one.
  expect_outputs({
      {{"direct", "10.0.0.5"},
       "Zero-Server Direct Session Target\n  Endpoint     : 10.0.0.5:28418\n"
       "  Session Mode : Control\n  Deep Link    : tarnwick://direct/10.0.0.5:28418\n"},
      {{"direct", "10.0.0.5", "--mode", "terminal"},
       "Zero-Server Direct Session Target\n  Endpoint     : 10.0.0.5:28418\n"
       "  Session Mode : Terminal\n"
       "  Deep Link    : tarnwick://direct/10.0.0.5:28418?mode=terminal\n"
       "  Quillton URI : quillton://tarnwick/pty?target=direct&mode=terminal&host=10.0.0.5&"
       "port=28418&source=tarnwick\n"},
      {{"direct", "host:0", "--fp", "", "--mode", "terminal"},
       "Zero-Server Direct Session Target\n  Endpoint     : host:0\n  Session Mode : Terminal\n"
       "  Deep Link    : tarnwick://direct/host:0?mode=terminal\n  TOFU Pin     : \n"
       "  Quillton URI : quillton://tarnwick/pty?target=direct&mode=terminal&source=tarnwick\n"},
      {{"direct", "613293305", "--fp", "ab12"},
       "Zero-Server Direct Session Target\n  Endpoint     : 613293305:28418\n"
       "  Session Mode : Control\n  Deep Link    : tarnwick://direct/613293305:28418?fp=ab12\n"
       "  TOFU Pin     : ab12\n"},
      {{"direct", "[fe80::1]:9000", "--mode", "terminal", "--json"},
       "{\n  \"fingerprint_prefix\": null,\n  \"host\": \"fe80::1\",\n  \"mode\": \"terminal\",\n"
       "  \"port\": 9000,\n  \"quillton_handoff_uri\": \"quillton://tarnwick/pty?target=direct&"
       "mode=terminal&host=fe80%3A%3A1&port=9000&source=tarnwick\",\n"
       "  \"route\": \"zero_server_direct\",\n"
       "  \"tarnwick_uri\": \"tarnwick://direct/[fe80::1]:9000?mode=terminal\"\n}\n"},
      {{"--json", "direct", "h", "--fp", ""},
       "{\n  \"fingerprint_prefix\": \"\",\n  \"host\": \"h\",\n  \"mode\": \"control\",\n"
       "  \"port\": 28418,\n  \"quillton_handoff_uri\": null,\n"
       "  \"route\": \"zero_server_direct\",\n  \"tarnwick_uri\": "
       "\"tarnwick://direct/h:28418\"\n}\n"},
  });
  // A link is not unpacked here: its scheme is taken for the host and the rest for the port, so
  // the report is about the port.
  expect_errors({
      {{"direct", ""}, "Error: invalid tarnwick:// URI: invalid host: \n"},
      {{"direct", ":8080", "--json"}, "Error: invalid tarnwick:// URI: missing host in :8080\n"},
      {{"direct", "tarnwick://connect/613293305"},
       "Error: invalid tarnwick:// URI: invalid port: //connect/613293305\n"},
  });
  // Hosts: IP literals and DNS names only; pins: hexadecimal only.
  const std::string host_text =
      ": expected an IP address or a DNS name (letters, digits and hyphens in labels of 1 to 63 "
      "characters, 253 in all)\n";
  // The longest label, 63 characters, and the longest name: three such labels, three dots and 61
  // more characters make 189 + 3 + 61 = 253. Adding one character to name253 gives a last label of
  // 62, which is still allowed, so that case fails on the total length alone.
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Each limit is tested on both sides. A single trailing dot is accepted, but an empty label at
  // the start or in the middle is not.
  const struct {
    std::string host;
    bool ok;
  } hosts[] = {
      {"db-1.example.org", true}, {"host.", true},   {label63, true},   {name253, true},
      {"10.0.0.5", true},         {"[::1]", true},   {label63 + "a", false},
      {name253 + "c", false},     {"a..b", false},   {"a_b", false},    {"x;rm", false},
      {"h\u00e9", false},         {".a", false},
  };
  // The report quotes the host between a fixed start and a fixed end, so only those two are
  // compared.
  for (const auto& h : hosts) {
    const auto r = run({"direct", h.host});
    if (h.ok) {
      EXPECT_EQ(r.status, 0) << h.host << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << h.host;
      EXPECT_TRUE(r.err.starts_with("Error: invalid direct host ")) << r.err;
      EXPECT_TRUE(r.err.ends_with(host_text)) << r.err;
    }
  }
  // The 65 characters are all valid hex digits, so that case is refused for its length alone;
  // "ab12z" is refused for its last character.
  expect_errors({
      {{"direct", "h", "--fp", "ab12z"},
       "Error: invalid fingerprint \"ab12z\": expected 1 to 64 hexadecimal digits (a prefix of the "
       "host's Ed25519 fingerprint)\n"},
      {{"direct", "h", "--fp", std::string(65, 'a')},
       "Error: invalid fingerprint \"" + std::string(65, 'a') +
           "\": expected 1 to 64 hexadecimal digits (a prefix of the host's Ed25519 "
           "fingerprint)\n"},
  });
  expect_outputs({{{"direct", "[::1]:9000"},
                   "Zero-Server Direct Session Target\n  Endpoint     : [::1]:9000\n"
                   "  Session Mode : Control\n  Deep Link    : tarnwick://direct/[::1]:9000\n"}});
}

// A loopback UDP listener standing in for the sleeping host's network.
class Listener {
 public:
  // Binding to port 0 lets the system pick a free port, so parallel test runs do not collide. The
  // socket is bound before the command runs, and the system queues what arrives until datagrams()
  // reads it. It must not block, or the reading loop would hang once the queue is empty.
  explicit Listener(const char* address)
      : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), 0)) {
    socket_.non_blocking(true);
  }
  // The address in the form --broadcast takes. IPv6 needs the brackets to keep the port apart from
  // the address.
  std::string target() const {
    const auto ep = socket_.local_endpoint();
    return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                : ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  // Empties the queue and stops at the first error, normally "would block". One receive takes one
  // datagram, so the entries keep the packet boundaries. Call it after the sender has finished: it
  // does not wait, and a second call returns only what came in since.
  std::vector<std::string> datagrams() {
    std::vector<std::string> out;
    char buf[2048];
    boost::system::error_code ec;
    while (true) {
      const std::size_t n = socket_.receive(boost::asio::buffer(buf), 0, ec);
      if (ec) break;
      out.emplace_back(buf, n);
    }
    return out;
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

TEST(WolCommand, SendsOneMagicPacketToTheTarget) {
  // The packet is six 0xff bytes and then the address sixteen times: 6 + 16 * 6 = 102 bytes, the
  // number the command reports.
  std::string expected(6, '\xff');
  for (int i = 0; i < 16; ++i) expected += std::string("\x01\x23\x45\x67\x89\xab", 6);
  for (const char* address : {"127.0.0.1", "::1"}) {
    Listener l(address);
    const auto r = run({"wol", "01:23:45:67:89:AB", "--broadcast", l.target()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Sent 102-byte Wake-on-LAN magic packet for 01:23:45:67:89:AB to " +
                         l.target() + "\n");
    // Comparing with a list of one entry also proves that the packet was not sent twice.
    EXPECT_EQ(l.datagrams(), std::vector<std::string>{expected});
  }
  Listener l("127.0.0.1");
  // Hyphens, lowercase digits and surrounding spaces give the same packet, but the mac member
  // repeats the argument as typed, spaces included.
  const auto j = run({"--json", "wol", " 01-23-45-67-89-ab ", "--broadcast", l.target()});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.out, "{\n  \"broadcast\": \"" + l.target() +
                       "\",\n  \"bytes_sent\": 102,\n  \"mac\": \" 01-23-45-67-89-ab \"\n}\n");
  EXPECT_EQ(l.datagrams(), std::vector<std::string>{expected});
}

// Two cases look almost right: one ends in an accented letter, whose two UTF-8 bytes bring the
// text to twelve bytes, and one starts with a fullwidth A. Neither is a hex digit. Spaces are
// allowed around an address, as the test above shows, but not as separators within it.
TEST(WolCommand, InvalidAddressesSendNothing) {
  Listener l("127.0.0.1");
  for (const std::string mac : {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00", "GG:BB:CC:DD:EE:FF", "",
                                "AABBCCDDEE\u00e9", "\uff21ABBCCDDEEF", "AA BB CC DD EE FF"}) {
    const auto r = run({"wol", mac, "--broadcast", l.target(), "--json"});
    EXPECT_EQ(r.status, 1) << mac;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: invalid MAC address: " + mac + "\n");
  }
  // One listener serves all the cases, so a packet sent by any of them would still be queued here.
  EXPECT_TRUE(l.datagrams().empty());
}

// An echo target on loopback for the forward command, served by its own thread.
class EchoTarget {
 public:
  // The acceptor is already listening when the thread starts, so port() is valid and a client can
  // connect as soon as the constructor returns.
  EchoTarget()
      : acceptor_(io_,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // Serves a single connection, sending back each piece as it is read, until the peer closes or
    // an error occurs. A second client would be left in the backlog.
    thread_ = std::thread([this] {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      char buf[1024];
      while (!ec) {
        const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (!ec) boost::asio::write(s, boost::asio::buffer(buf, n), ec);
      }
    });
  }
  // Shutting down the listening socket wakes an accept that is still waiting, on Linux; the UDP
  // test never connects, so the join would otherwise wait forever. It does not end a connection
  // already accepted: that one must be closed by its peer, so the target has to outlive the client
  // and the forward process.
  ~EchoTarget() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Must come before the members go away, because the thread uses them and destroying a joinable
    // std::thread ends the program.
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

std::uint16_t port_after(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  return at == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::stoi(text.substr(at + prefix.size())));
}

// A forward runs until it is signalled, so this test drives the real program as a child process
// instead of using expect_outputs.
TEST(ForwardCommand, StartAndStopLinesWithTheTraffic) {
  for (int sig : {SIGINT, SIGTERM}) {
    EchoTarget target;
    const std::string t = "127.0.0.1:" + std::to_string(target.port());
    test_support::ProcessOptions o;
    // Bind port 0 asks for any free port. The start line has to show the port really bound, which
    // the test then connects to.
    o.args = {"forward", "-L", "0:" + t};
    test_support::Process p(TW_TARNWICK_CLI, o);
    ASSERT_TRUE(p.wait_for_out("(Ctrl-C to stop)\n", 10s)) << p.err();
    const std::uint16_t port = port_after(p.out(), "Forwarding Tcp 127.0.0.1:");
    // The line is rebuilt from the port just read, so all the rest of it is checked exactly.
    EXPECT_EQ(p.out(), "Forwarding Tcp 127.0.0.1:" + std::to_string(port) + " -> " + t +
                           " (Ctrl-C to stop)\n");
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket c(io);
    c.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(c, boost::asio::buffer(std::string("hello")));
    char back[5];
    // Returns only when all five bytes are back, which shows that both directions of the relay
    // work.
    boost::asio::read(c, boost::asio::buffer(back));
    // Without a handler in place the signal's default action would kill the process, and the exit
    // status 0 and the stop line would be lost.
    ASSERT_TRUE(p.wait_until_catching(sig, 10s));
    // The relay counts a write once it has completed, a moment after the client can read it.
    std::this_thread::sleep_for(200ms);
    p.signal(sig);
    // The client socket is still open here, so this also checks that a live connection does not
    // hold up the stop.
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(
        p.out().substr(p.out().find('\n') + 1),
        "Stopped forward 127.0.0.1:" + std::to_string(port) + ": tx=5B rx=5B total_conns=1\n");
    EXPECT_EQ(p.err(), "");
  }
}

// The forward prints one document when it starts listening and another when it stops. No traffic
// is sent, so the counters in the second stay 0.
TEST(ForwardCommand, JsonGivesTwoDocuments) {
  EchoTarget target;
  test_support::ProcessOptions o;
  // The target is a TCP echo while the rule is UDP; it is needed only for a real port number.
  o.args = {"forward", "--json", "-L", "0:127.0.0.1:" + std::to_string(target.port()),
            "--proto", "udp"};
  test_support::Process p(TW_TARNWICK_CLI, o);
  // The first document has no nested objects, so the first closing brace followed by a newline is
  // its end.
  ASSERT_TRUE(p.wait_for_out("}\n", 10s)) << p.err();
  const std::uint16_t port = port_after(p.out(), "\"bound_addr\": \"127.0.0.1:");
  // Skips the 12 characters of the key, colon, space and opening quote. The id is then taken as 36
  // characters; any other length would break the comparison below, where the closing quote must
  // follow it.
  const auto id_at = p.out().find("\"rule_id\": \"") + 12;
  const std::string id = p.out().substr(id_at, 36);
  const std::string target_text = "127.0.0.1:" + std::to_string(target.port());
  EXPECT_EQ(p.out(), "{\n  \"allow_lan_exposure\": false,\n  \"bound_addr\": \"127.0.0.1:" +
                         std::to_string(port) + "\",\n  \"proto\": \"udp\",\n  \"rule_id\": \"" +
                         id + "\",\n  \"status\": \"listening\",\n  \"target\": \"" + target_text +
                         "\"\n}\n");
  // Marks where the second document starts. The first has been compared in full by now, so this
  // size covers exactly that document.
  const std::size_t first = p.out().size();
  ASSERT_TRUE(p.wait_until_catching(SIGTERM, 10s));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
  // The label keeps the bind port as it was asked for, 0, while bound_addr gives the real one. The
  // rule_id must be the one from the first document, so a reader can match the two.
  EXPECT_EQ(
      p.out().substr(first),
      "{\n  \"rule_id\": \"" + id + "\",\n  \"label\": \"127.0.0.1:0 -> " + target_text +
          "\",\n  \"proto\": \"udp\",\n  \"bound_addr\": \"127.0.0.1:" + std::to_string(port) +
          "\",\n  \"target_host\": \"127.0.0.1\",\n  \"target_port\": " +
          std::to_string(target.port()) +
          ",\n  \"rx_bytes\": 0,\n  \"tx_bytes\": 0,\n  \"active_conns\": 0,\n"
          "  \"total_conns\": 0,\n  \"running\": true\n}\n");
  // The help says so, so nobody parses the output as one document.
  const auto help = cli::testing::run({"forward", "--help"});
  EXPECT_THAT(help.out, ::testing::HasSubstr("two JSON documents"));
}

// Only rules that are refused fit expect_errors, since an accepted one would keep listening and
// the run would not return.
TEST(ForwardCommand, RefusedForwardRulesExitOne) {
  const std::string redline =
      "security redline: non-loopback bind host '0.0.0.0' rejected "
      "without explicit allow_lan_exposure=true";
  // An IPv6 bind host needs brackets, as its own colons cannot be told from the separators. Port 0
  // is fine for binding but not for a target. An empty bind host is refused even with --allow-lan,
  // so listening beyond loopback takes both the flag and a written address.
  expect_errors({
      {{"forward", "-L", "::1:8080:db:80"},
       "Error: invalid port-forward specification: expected [bind:]port:target:port, got "
       "'::1:8080:db:80'\n"},
      {{"forward", "-L", "65536:host:80", "--json"},
       "Error: invalid port-forward specification: invalid bind port '65536'\n"},
      {{"forward", "-L", "8080:host:0"},
       "Error: invalid port-forward specification: invalid target 'host:0'\n"},
      {{"forward", "-L", "0.0.0.0:8080:host:80"}, "Error: " + redline + "\n"},
      {{"forward", "-L", ":8080:host:80", "--allow-lan"},
       "Error: security redline: non-loopback bind host '' rejected without explicit "
       "allow_lan_exposure=true\n"},
      {{"forward", "-L", "[::1:8080:host:80"},
       "Error: invalid port-forward specification: unclosed '[' in '[::1:8080:host:80'\n"},
  });
  // With the confirmation it binds every IPv4 address.
  test_support::ProcessOptions o;
  // Nothing connects, so the target port is never contacted; only the bind address matters here.
  o.args = {"forward", "-L", "0.0.0.0:0:127.0.0.1:9", "--allow-lan"};
  test_support::Process p(TW_TARNWICK_CLI, o);
  EXPECT_TRUE(p.wait_for_out("Forwarding Tcp 0.0.0.0:", 10s)) << p.err();
  ASSERT_TRUE(p.wait_until_catching(SIGINT, 10s));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(10s), 0);
}

}  // namespace
}  // namespace tarnwick::cli
