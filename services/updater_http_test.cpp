/*
 * Exercises the updater's HTTP client against scripted local servers, and its head and body
 * parsers against bytes held in memory. Server tests mostly go through `fetch`, which opens a URL,
 * drains the body and folds failures into one status; parser tests use the fuzz target's reader,
 * which delivers its input in small pieces. Most errors are compared as whole values, so changing
 * a message text or a step label breaks tests here. The HTTPS fixture swaps a process-wide root
 * certificate for the length of a test. Timing tests set a short limit or a cancel against a much
 * longer server pause, so elapsed time shows what ended the wait.
 */
#include "services/updater_http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "services/updater_constants.hpp"
#include "services/updater_http_fuzz.hpp"
#include "services/updater_version.hpp"
#include "tests/support/fuzz_mutations.hpp"
#include "tests/support/http_script_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace tarnwick::services::updater {
namespace {

using namespace std::chrono_literals;
using test_support::HttpScript;
using test_support::ScriptedHttpServer;
using test_support::http_response;
using test_support::send_bytes;

struct Fetched {
  // Holds the HTTP status only when both head and body were read; otherwise the error of the step
  // that failed.
  UpdaterResult<std::uint16_t> status = 0;
  // After a failed body read this still holds the bytes passed on before the error.
  std::string body;
  // Stays empty when no final response head was obtained, for example after a refused redirect.
  std::string final_url;
};

// Opens `u` and reads the body; any error of either step ends up in `status`.
Fetched fetch(const std::string& u, std::string allowed, Duration io = 5s,
              std::optional<std::string> inm = std::nullopt,
              std::optional<CancellationToken> token = std::nullopt,
              std::uint64_t cap = kMaxPackageBytes) {
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns them
  // across every suspension.
  auto run = [](std::string u, std::string allowed, Duration io, std::optional<std::string> inm,
                std::optional<CancellationToken> token,
                std::uint64_t cap) -> base::Task<Fetched> {
    Fetched f;
    auto parsed = url::parse(u).value();
    auto head = co_await open_http_get_with_redirects(parsed, allowed, "application/json", inm,
                                                      io, token);
    if (!head) {
      f.status = std::unexpected(head.error());
      co_return f;
    }
    f.final_url = url::serialize(head->url);
    // Capturing `f` by reference works because `f` lives in this coroutine's frame, which stays
    // suspended here until the body has been read.
    BodySink sink = [&f](std::span<const char> p) -> UpdaterResult<void> {
      f.body.append(p.data(), p.size());
      return {};
    };
    // `io` limits the body reads as well as the connection and head steps, so one short value can
    // provoke a timeout in any phase.
    auto n = co_await stream_http_body(*head, cap, io, token, std::move(sink));
    if (!n) {
      f.status = std::unexpected(n.error());
    } else {
      f.status = head->status;
    }
    co_return f;
  };
  return base::block_on(run(u, std::move(allowed), io, std::move(inm), std::move(token), cap));
}

HttpScript reply(const std::string& raw) { return {send_bytes(raw)}; }

// Compares the whole request, so header order and spacing count too. The fragment is dropped while
// the valueless `y` stays in the query. CR and LF are removed from the entity tag, since they
// would end the header line early; its outer spaces are kept, hence the two spaces after
// `If-None-Match:`.
TEST(UpdaterHttp, SendsExactRequestBytes) {
  ScriptedHttpServer server([](std::size_t, const std::string&) {
    return reply(http_response(200, {}, "hello"));
  });
  auto f = fetch(server.origin() + "/feed.json?x=1&y#frag", "127.0.0.1", 5s, " \"abc\r\n\" ");
  ASSERT_TRUE(f.status.has_value()) << f.status.error().message();
  EXPECT_EQ(*f.status, 200);
  EXPECT_EQ(f.body, "hello");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "GET /feed.json?x=1&y HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nUser-Agent: " + user_agent() + "\r\nAccept: application/json\r\n"
                "Accept-Encoding: identity\r\nIf-None-Match:  \"abc\" \r\nConnection: close\r\n\r\n");
  // A blank entity tag sends no If-None-Match.
  const auto u = url::parse("http://127.0.0.1/").value();
  // With no port in the URL, `Host` carries the bare address, unlike the request above.
  EXPECT_EQ(build_request(u, "a/b", "  "),
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + user_agent() +
                "\r\nAccept: a/b\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

// Five redirects mean six requests: the hops numbered 0 to 4 redirect and number 5 answers. With a
// chain of six, the answer to the sixth request is a redirect too many, so the client fails after
// six connections and never asks for a seventh.
TEST(UpdaterHttp, FollowsFiveRedirectsAndRefusesTheSixth) {
  auto chain = [](std::size_t redirects) {
    return [redirects](std::size_t i, const std::string&) {
      if (i < redirects) {
        // Alternate relative and absolute forms, and the redirect codes.
        const int codes[] = {301, 302, 303, 307, 308};
        // Even hops send an absolute path, odd ones a relative name with a query. Hop 1 was asked
        // for `/hop1` and answers `hop2?q`, which must resolve to `/hop2?q`.
        const std::string loc = i % 2 == 0 ? "/hop" + std::to_string(i + 1) : "hop" + std::to_string(i + 1) + "?q";
        return reply(http_response(codes[i % 5], {"Location: " + loc}, ""));
      }
      return reply(http_response(200, {}, "done"));
    };
  };
  {
    ScriptedHttpServer server(chain(5));
    auto f = fetch(server.origin() + "/start", "127.0.0.1", 5s, "\"tag\"");
    ASSERT_TRUE(f.status.has_value()) << f.status.error().message();
    EXPECT_EQ(f.body, "done");
    EXPECT_EQ(f.final_url, server.origin() + "/hop5");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 6u);
    // Index 2 is the first request made from a relative Location, so it checks both the resolution
    // and that the new query is sent.
    EXPECT_TRUE(reqs[2].starts_with("GET /hop2?q HTTP/1.1\r\n")) << reqs[2];
    // After a 303 the method and the headers stay the same.
    EXPECT_TRUE(reqs[3].starts_with("GET /hop3 HTTP/1.1\r\n")) << reqs[3];
    // The conditional header must survive redirects, or the final host could not answer that the
    // content is unchanged.
    EXPECT_NE(reqs[3].find("If-None-Match: \"tag\"\r\n"), std::string::npos);
    EXPECT_NE(reqs[3].find("Accept: application/json\r\n"), std::string::npos);
  }
  {
    ScriptedHttpServer server(chain(6));
    auto f = fetch(server.origin() + "/start", "127.0.0.1");
    EXPECT_EQ(f.status.error(), UpdaterError::too_many_redirects(5));
    EXPECT_EQ(server.connections(), 6u);
  }
}

TEST(UpdaterHttp, RefusesBadRedirects) {
  struct Row {
    std::string location;  // empty: no Location header
    UpdaterError error;
  };
  const Row rows[] = {
      {"", UpdaterError::network("HTTP 302 redirect missing Location header")},
      {"http://[::1", UpdaterError::invalid_url("invalid redirect Location: invalid IPv6 address")},
      {"http://u:p@127.0.0.1/x", UpdaterError::invalid_url("URL must not contain embedded credentials")},
      {"http://127.0.0.2/x", UpdaterError::untrusted_host("127.0.0.2", "127.0.0.1")},
      {"https://localhost/x", UpdaterError::untrusted_host("localhost", "127.0.0.1")},
      {"http://feed.example.com/x", UpdaterError::insecure_url("http://feed.example.com/x")},
      {"ftp://127.0.0.1/x", UpdaterError::insecure_url("ftp://127.0.0.1/x")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.location);
    ScriptedHttpServer server([&](std::size_t, const std::string&) {
      std::vector<std::string> headers;
      if (!r.location.empty()) headers.push_back("Location: " + r.location);
      return reply(http_response(302, headers, ""));
    });
    EXPECT_EQ(fetch(server.origin() + "/f", "127.0.0.1").status.error(), r.error);
    // One connection means that the client stopped at the 302 and did not come back to this
    // server.
    EXPECT_EQ(server.connections(), 1u);
  }
}

// Calls the hop check directly, without a network. The last two arguments say whether the first
// URL was HTTPS and whether it was loopback; they describe the start of the chain, not the
// previous hop.
TEST(UpdaterHttp, RedirectHopRules) {
  auto u = [](const char* s) { return url::parse(s).value(); };
  const std::string maker(kMakerDownloadHost);
  const auto from = u("https://feed.example.com/f");
  // The port is not part of the host check, and neither is letter case.
  EXPECT_TRUE(validate_redirect_hop(from, u("https://FEED.example.com:8443/g"), "feed.example.com", true, false));
  // The maker's download host is accepted although the allowed host passed in is a different one.
  EXPECT_TRUE(validate_redirect_hop(from, url::parse("https://" + maker + "/p").value(),
                                    "feed.example.com", true, false));
  // Matching the allowed host is not enough: a chain that did not start on loopback may not be
  // sent there.
  EXPECT_EQ(validate_redirect_hop(from, u("https://localhost/g"), "localhost", true, false).error(),
            UpdaterError::untrusted_host("localhost", "localhost"));
  EXPECT_EQ(validate_redirect_hop(from, u("http://feed.example.com/g"), "feed.example.com", true, false).error(),
            UpdaterError::https_downgrade("https://feed.example.com/f", "http://feed.example.com/g"));
  // Even on loopback an HTTPS start never goes to plain HTTP.
  EXPECT_EQ(validate_redirect_hop(u("https://127.0.0.1/f"), u("http://127.0.0.1/g"), "127.0.0.1", true, true).error(),
            UpdaterError::https_downgrade("https://127.0.0.1/f", "http://127.0.0.1/g"));
  // Going up from plain HTTP to HTTPS is allowed on loopback, on another port as well.
  EXPECT_TRUE(validate_redirect_hop(u("http://127.0.0.1/f"), u("https://127.0.0.1:9/g"), "127.0.0.1", false, true));
  EXPECT_EQ(validate_redirect_hop(from, u("tarnwick:x"), "feed.example.com", true, false).error(),
            UpdaterError::invalid_url("redirect missing host"));
}

// Feeds heads to the parser from memory in pieces of seven bytes, the default. Bare LF line ends
// and a missing reason phrase are accepted. The status must fit 16 bits, so 70000 is as invalid as
// `2x0`.
TEST(UpdaterHttp, ResponseHeadRules) {
  struct Row {
    std::string bytes;
    std::optional<std::string> error;  // a Network text; none: read
  };
  const std::string big_header = "X-Pad: " + std::string(1000, 'a') + "\r\n";
  // No single line here is near the limit: each padding header is 1009 bytes, and it is their sum,
  // over 70000, that passes the 65536-byte budget. The last row instead breaks the limit with one
  // status line, which has its own message.
  std::string huge_head = "HTTP/1.1 200 OK\r\n";
  while (huge_head.size() < 70000) huge_head += big_header;
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", std::nullopt},
      {"HTTP/1.0 204\n\n", std::nullopt},
      {"ICY 200 OK\r\n\r\n", "unexpected HTTP response line: 'ICY 200 OK'"},
      {"HTTP/1.1\r\n\r\n", "missing HTTP status code"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "invalid HTTP status code"},
      {"HTTP/1.1 70000 OK\r\n\r\n", "invalid HTTP status code"},
      {"", "unexpected EOF reading HTTP status line"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", "unexpected EOF in HTTP headers"},
      {huge_head + "\r\n", "HTTP headers exceeded 64 KiB cap"},
      {"HTTP/1.1 200 " + std::string(70000, 'x') + "\r\n\r\n",
       "HTTP status line exceeded 65536-byte limit"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bytes.substr(0, 40));
    auto got = fuzz::read_http_response(r.bytes, 100);
    if (r.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), UpdaterError::network(*r.error));
    } else {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    }
  }
  // Names are lower-cased and trimmed, values trimmed, the last occurrence wins, lines without
  // ':' are ignored.
  auto h = fuzz::read_http_response("HTTP/1.1 404 Not Found\r\nETag:  \"a\" \r\nno colon\r\n"
                                    " etag : \"b\"\r\nX: a:b\r\n\r\n", 100)
               .value();
  EXPECT_EQ(h.head.status, 404);
  EXPECT_EQ(h.head.headers.at("etag"), "\"b\"");
  // A line is split at its first colon, so later ones stay in the value.
  EXPECT_EQ(h.head.headers.at("x"), "a:b");
  // Two entries remain: the pair of `etag` lines collapses into one and the line without a colon
  // adds none.
  EXPECT_EQ(h.head.headers.size(), 2u);
}

TEST(UpdaterHttp, BodyFraming) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  // `chunked` is found in a comma-separated list and in any letter case; the `gzip` beside it does
  // not change the bytes delivered.
  const std::string chunked = head + "Transfer-Encoding: gzip, Chunked\r\n";
  struct Row {
    const char* name;
    std::string bytes;
    UpdaterResult<std::string> body;
    // All rows keep this cap, so 100 bytes pass and 101 fail in each framing.
    std::uint64_t cap = 100;
  };
  // Returns a bare `std::unexpected`, which converts to the row's result type and keeps the table
  // short.
  const auto net = [](std::string t) { return std::unexpected(UpdaterError::network(std::move(t))); };
  // Chunk sizes are hexadecimal: `1a` is 26 letters and `+3` adds three. `65` is 101, refused from
  // the size line alone, before any data. `32` and `33` are 50 and 51, each under the cap but 101
  // together. In the saturating row, 1 plus `ffffffffffffffff` would wrap to 0 and slip under the
  // cap, so the sum must stick at the maximum. `10000000000000000` is 2^64, one more than 64 bits
  // hold, and is an invalid size instead.
  const Row rows[] = {
      {"chunks with extension and trailers",
       chunked + "\r\n1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n+3\r\nABC\r\n0\r\nX-T: 1\r\n\r\n",
       std::string("abcdefghijklmnopqrstuvwxyzABC")},
      {"chunked wins over length", chunked + "Content-Length: 3\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       std::string("hello")},
      {"chunked ends at EOF after last chunk", chunked + "\r\n2\r\nhi\r\n0\r\n", std::string("hi")},
      {"LF-only terminator", chunked + "\r\n2\r\nhi\n0\r\n\r\n", net("invalid chunk terminator")},
      {"bad size", chunked + "\r\nzz\r\n", net("invalid chunk size 'zz'")},
      {"empty size", chunked + "\r\n;ext\r\n", net("invalid chunk size ''")},
      {"two signs", chunked + "\r\n++1\r\n", net("invalid chunk size '++1'")},
      {"overflow", chunked + "\r\n10000000000000000\r\n", net("invalid chunk size '10000000000000000'")},
      {"chunk above cap", chunked + "\r\n65\r\n", std::unexpected(UpdaterError::response_too_large(100, 101))},
      {"chunks add up above cap", chunked + "\r\n32\r\n" + std::string(50, 'a') + "\r\n33\r\n",
       std::unexpected(UpdaterError::response_too_large(100, 101))},
      {"saturating sum", chunked + "\r\n1\r\na\r\nffffffffffffffff\r\n",
       std::unexpected(UpdaterError::response_too_large(100, UINT64_MAX))},
      {"endless size line", chunked + "\r\n" + std::string(5000, '1'),
       net("chunk size line exceeded 4096-byte limit")},
      {"EOF before size", chunked + "\r\n", net("unexpected EOF reading chunked transfer size")},
      {"EOF inside chunk", chunked + "\r\n5\r\nhel", net("unexpected EOF inside chunked body")},
      {"extra bytes after chunk", chunked + "\r\n2\r\nhello\r\n0\r\n\r\n", net("invalid chunk terminator")},
      {"trailers above cap", [&] {
         std::string s = chunked + "\r\n0\r\n";
         // Each trailer line is 1007 bytes, so the seventeenth brings the total to 17119, past the
         // 16384-byte trailer cap.
         for (int i = 0; i < 20; ++i) s += "X-T: " + std::string(1000, 't') + "\r\n";
         return s + "\r\n";
       }(),
       net("chunked trailers exceeded size cap")},
      {"content length", head + "Content-Length: +5\r\n\r\nhello and more", std::string("hello")},
      {"bad length", head + "Content-Length: 5x\r\n\r\nhello", net("invalid Content-Length '5x'")},
      {"negative length", head + "Content-Length: -5\r\n\r\n", net("invalid Content-Length '-5'")},
      {"length above cap", head + "Content-Length: 101\r\n\r\n" + std::string(101, 'a'),
       std::unexpected(UpdaterError::response_too_large(100, 101))},
      {"early end", head + "Content-Length: 10\r\n\r\nabc", net("unexpected EOF: received 3 of 10 bytes")},
      {"to the end", head + "\r\n" + std::string(100, 'z'), std::string(100, 'z')},
      {"to the end above cap", head + "\r\n" + std::string(101, 'z'),
       std::unexpected(UpdaterError::response_too_large(100, 101))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The outcome must not depend on how the bytes are split. One-byte pieces cut every CRLF in
    // half, while 4096 can deliver head, body and surplus in one read, so bytes buffered with the
    // head must reach the body reader.
    for (std::size_t piece : {1, 7, 4096}) {
      auto got = fuzz::read_http_response(r.bytes, r.cap, piece);
      if (r.body) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->body, *r.body);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), r.body.error());
      }
    }
  }
}

TEST(UpdaterHttp, SinkErrorsAndEarlyLengthCheck) {
  // The length is checked before any body byte: the sink never runs.
  ScriptedHttpServer server([](std::size_t i, const std::string&) {
    // The declared length is 250 MiB plus one byte; three real bytes suffice, because the refusal
    // must come from the header.
    if (i == 0) return reply(http_response(200, {"Content-Length: 262144001"}, "xyz", false));
    return reply(http_response(200, {}, "abcdef"));
  });
  // `fetch` cannot serve here, as the test needs its own failing sink and the number of times it
  // ran.
  auto run = [](std::string u) -> base::Task<std::pair<UpdaterResult<std::uint64_t>, int>> {
    auto head = co_await open_http_get_with_redirects(url::parse(u).value(), "127.0.0.1", "*/*",
                                                      std::nullopt, 5s, std::nullopt);
    int calls = 0;
    BodySink sink = [&calls](std::span<const char>) -> UpdaterResult<void> {
      ++calls;
      return std::unexpected(UpdaterError::io(std::make_error_code(std::errc::no_space_on_device)));
    };
    auto n = co_await stream_http_body(*head, kMaxPackageBytes, 5s, std::nullopt, std::move(sink));
    co_return std::make_pair(std::move(n), calls);
  };
  // The server picks its reply by request number, not by path, so `/a` has to be fetched before
  // `/b`.
  auto [big, big_calls] = base::block_on(run(server.origin() + "/a"));
  EXPECT_EQ(big.error(), UpdaterError::response_too_large(kMaxPackageBytes, 262144001));
  EXPECT_EQ(big_calls, 0);
  auto [full, calls] = base::block_on(run(server.origin() + "/b"));
  EXPECT_EQ(full.error(), UpdaterError::io(std::make_error_code(std::errc::no_space_on_device)));
  // A sink error ends the body at once and comes back unchanged, so a full disk is reported as
  // such and not as a network failure.
  EXPECT_EQ(calls, 1);
}

// Every script stalls in a different phase, and the error has to name that phase. The label
// depends on how far parsing got: after `2\r\nab\r` the chunk data is complete and half of its
// terminator has arrived, so the terminator read is the step that times out.
TEST(UpdaterHttp, StepTimeoutsCarryTheirLabels) {
  using test_support::drip_bytes;
  using test_support::pause_for;
  struct Row {
    HttpScript script;
    const char* label;
  };
  // In the second row data keeps coming, 40 ms apart, yet the step still expires: the eight bytes
  // of `X-Slow: ` alone take about 320 ms. The limit therefore covers a whole header line and is
  // not renewed by each byte.
  const Row rows[] = {
      {{pause_for(5s)}, "HTTP status line"},
      {{drip_bytes("HTTP/1.1 200 OK\r\n", 1ms), drip_bytes("X-Slow: aaaaaaaaaaaaaaa", 40ms)},
       "HTTP response header"},
      {{send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), pause_for(5s)},
       "HTTP body read"},
      {{send_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"), pause_for(5s)},
       "chunk size line"},
      {{send_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"), pause_for(5s)},
       "chunked body read"},
      {{send_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r"), pause_for(5s)},
       "chunk terminator read"},
      {{send_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n"), pause_for(5s)},
       "chunk trailer line"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ScriptedHttpServer server([&](std::size_t, const std::string&) { return r.script; });
    const auto start = std::chrono::steady_clock::now();
    auto f = fetch(server.origin() + "/", "127.0.0.1", 300ms);
    EXPECT_EQ(f.status.error(), UpdaterError::timeout(r.label));
    // Well under the 5 s pause, so waiting for the server to finish would fail this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST(UpdaterHttp, CancellationWakesAWaitingStepAtOnce) {
  using test_support::pause_for;
  ScriptedHttpServer server([](std::size_t, const std::string&) {
    // Three of ten promised bytes arrive, which leaves the client waiting in a body read when the
    // cancel comes.
    return HttpScript{send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), pause_for(20s)};
  });
  // Copies of a token share their state: the canceller and `fetch` hold separate copies, and
  // cancelling one stops the other.
  CancellationToken token;
  auto cancel_later = [](CancellationToken t) -> base::Task<void> {
    co_await base::sleep_for(200ms);
    t.cancel();
  };
  // The cancel needs its own thread because `fetch` blocks this one. It must be joined before
  // `token` goes out of scope, since the lambda refers to it.
  std::thread canceller([&] { base::block_on(cancel_later(token), 1); });
  const auto start = std::chrono::steady_clock::now();
  auto f = fetch(server.origin() + "/", "127.0.0.1", 30s, std::nullopt, token);
  canceller.join();
  EXPECT_EQ(f.status.error(), UpdaterError::cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // An already cancelled token fails before any connection.
  EXPECT_EQ(fetch(server.origin() + "/", "127.0.0.1", 5s, std::nullopt, token).status.error(),
            UpdaterError::cancelled());
  // The count is still 1, so the second fetch never reached the server.
  EXPECT_EQ(server.connections(), 1u);
}

// Makes the client trust a freshly made test root. That setting belongs to the process, not to the
// fixture object, so it has to be undone after each test.
class UpdaterHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = test_support::make_test_pki();
    root_ = dir_ / "root.pem";
    test_support::write_text(root_, pki_.root_pem);
    testing::set_root_ca_file(root_);
  }
  // Runs after a failed assertion too, and before `dir_` is destroyed, so later tests never
  // inherit a root file from this one.
  void TearDown() override { testing::set_root_ca_file({}); }
  ScriptedHttpServer::Tls tls() const { return {pki_.server_cert_pem, pki_.server_key_pem}; }

  test_support::TempDir dir_;
  test_support::TestPki pki_;
  std::filesystem::path root_;
};

// Checks both sides of certificate verification with the same server: trusted while the test root
// is set, refused once the system bundle is back.
TEST_F(UpdaterHttps, FetchesWithTheTestRootAndRefusesWithoutIt) {
  ScriptedHttpServer server(
      [](std::size_t, const std::string&) {
        return reply(http_response(200, {"Transfer-Encoding: chunked"}, "3\r\nabc\r\n0\r\n\r\n", false));
      },
      tls());
  // The certificate has to match an IP address as well as a DNS name. The order matters below,
  // where request 1 must be the `localhost` one.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string u = "https://" + std::string(host) + ":" + std::to_string(server.port()) + "/f";
    auto f = fetch(u, host);
    ASSERT_TRUE(f.status.has_value()) << f.status.error().message();
    EXPECT_EQ(f.body, "abc");
  }
  EXPECT_EQ(server.alpn(), (std::vector<std::string>{"http/1.1", "http/1.1"}));
  EXPECT_NE(server.requests()[1].find("Host: localhost:" + std::to_string(server.port())),
            std::string::npos);

  testing::set_root_ca_file({});
  auto refused = fetch(server.origin() + "/f", "127.0.0.1");
  ASSERT_FALSE(refused.status.has_value());
  EXPECT_EQ(refused.status.error().kind(), UpdaterError::Kind::network);
  EXPECT_TRUE(refused.status.error().text().starts_with("TLS handshake failed: "))
      << refused.status.error().text();
  // The certificate is refused before a request byte is sent.
  const auto reqs = server.requests();
  // The failed handshake may or may not be recorded as a request; if it is, it must be empty.
  EXPECT_TRUE(reqs.size() == 2 || (reqs.size() == 3 && reqs[2].empty()));
}

// Both servers are on the allowed host, so the change of scheme is the sole reason to refuse.
// `plain` is declared first because the other server's script refers to it and must not outlive
// it.
TEST_F(UpdaterHttps, RedirectToPlainHttpIsADowngradeEvenOnLoopback) {
  ScriptedHttpServer plain([](std::size_t, const std::string&) { return reply(http_response(200, {}, "x")); });
  ScriptedHttpServer server(
      [&](std::size_t, const std::string&) {
        return reply(http_response(302, {"Location: " + plain.origin() + "/p"}, ""));
      },
      tls());
  EXPECT_EQ(fetch(server.origin() + "/f", "127.0.0.1").status.error(),
            UpdaterError::https_downgrade(server.origin() + "/f", plain.origin() + "/p"));
  // The refusal has to come before the client connects to the plain server.
  EXPECT_EQ(plain.connections(), 0u);
}

TEST_F(UpdaterHttps, HandshakeTimeoutAndCancellation) {
  using test_support::pause_for;
  // A plain server that never answers the TLS hello. The bounds below only tell "ended at the
  // short limit or the cancel" from "waited for the server or the 30 s limit", so a loaded machine
  // gets 30 times the 300 ms measured.
  ScriptedHttpServer silent([](std::size_t, const std::string&) { return HttpScript{pause_for(60s)}; });
  // The scheme is written by hand, since this server speaks no TLS.
  const std::string u = "https://127.0.0.1:" + std::to_string(silent.port()) + "/f";
  auto start = std::chrono::steady_clock::now();
  // The handshake is under the same per-step limit, and its label names the host without the port.
  EXPECT_EQ(fetch(u, "127.0.0.1", 300ms).status.error(),
            UpdaterError::timeout("TLS handshake with 127.0.0.1"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  CancellationToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  start = std::chrono::steady_clock::now();
  // With a 30 s limit, the cancel after 200 ms is the one thing that can end this wait early.
  EXPECT_EQ(fetch(u, "127.0.0.1", 30s, std::nullopt, token).status.error(), UpdaterError::cancelled());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
}

TEST(UpdaterHttp, ConnectFailureIsANetworkError) {
  // A port nobody listens on: bind one, note it, close it.
  std::uint16_t port = 0;
  {
    ScriptedHttpServer s([](std::size_t, const std::string&) { return HttpScript{}; });
    port = s.port();
  }
  auto f = fetch("http://127.0.0.1:" + std::to_string(port) + "/", "127.0.0.1");
  ASSERT_FALSE(f.status.has_value());
  // Only the kind is compared, so the wording of the connection error is free to differ.
  EXPECT_EQ(f.status.error().kind(), UpdaterError::Kind::network);
}

// Replays the fuzz target inside the ordinary test run. The seeds cover the three framings:
// chunked, by length and to the end of the stream. The target aborts the process when its checks
// fail, so a defect shows as a crash, not as a failed expectation. It also derives the piece size
// from the input length: the 37-byte third seed gives 1 + 37 % 13, or 12 bytes at a time, so
// inputs of other lengths are split elsewhere.
TEST(UpdaterFuzzSmoke, HttpResponse) {
  test_support::run_text_fuzz(
      "services/updater_http_fuzz", fuzz::http_response,
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nT: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.0 301 Moved\nLocation: /x\n\nbody"},
      {"\r\n", "\n", "\r", ";", ":", "0", "+", "ffffffffffffffff", "Transfer-Encoding: chunked\r\n",
       "Content-Length: ", "HTTP/1.1 ", "\xff", " "},
      2000);
}

}  // namespace
}  // namespace tarnwick::services::updater
