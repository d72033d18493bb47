// The program's settings as ParseSettings takes them from the command line
// and the config file: what is refused (status 2, one line naming the flag
// or the file and line, never a password) and what is accepted.
#include "turn-server/config_file.h"
#include "turn-server/flags.h"
#include "turn-server/settings.h"
#include "turn/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace app {
namespace {

// The program name and the two settings that let a parse succeed. The order matters to the refusal
// tests: -public-ip comes last, so an operand placed straight after these is reported as following
// -public-ip.
const std::vector<std::string> kBase = {"turn-server", "-users", "a=b", "-public-ip", "127.0.0.1"};

// Runs ParseSettings on a command line built from args. The base arguments go in front, so a test
// can override one by giving the flag again. With base false only the program name is added, for
// tests that must do without -users or -public-ip or take them from a file.
std::expected<Settings, Refusal> Parse(std::vector<std::string> args, bool base = true) {
  if (base) args.insert(args.begin(), kBase.begin(), kBase.end());
  else args.insert(args.begin(), "turn-server");
  // The pointers refer to the strings in args, so args must not change once this vector is filled.
  // There is no terminating null pointer; the count passed along marks the end.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return ParseSettings(static_cast<int>(argv.size()), argv.data());
}

// A config file in the temporary directory, removed at the end.
class ConfigFile {
 public:
  explicit ConfigFile(std::string_view contents) {
    // A writable array, because mkstemp replaces the X characters in place. The path is therefore
    // copied only after the call.
    char tmpl[] = "/tmp/settings_test_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    // EXPECT and not ASSERT, since GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    // Written byte for byte, so line endings such as "\r\n" reach the parser as the test gives
    // them.
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
  }
  // The file exists only as long as the object, so a test must keep it in scope until the parse
  // has read it.
  ~ConfigFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Checks what the refusals passed to it have in common: status 2, a request for a log line, the
// expected text and a message on a single line. The part is searched for anywhere in the message,
// so a case may give just the piece that matters.
void ExpectRefused(const std::expected<Settings, Refusal>& got, const std::string& part) {
  // A fatal failure leaves only this helper, before error() is read from a result that holds
  // settings. The calling loop goes on with its next case.
  ASSERT_FALSE(got.has_value()) << "accepted";
  EXPECT_EQ(got.error().status, 2);
  EXPECT_TRUE(got.error().logLine);
  EXPECT_NE(got.error().message.find(part), std::string::npos) << got.error().message;
  EXPECT_EQ(got.error().message.find('\n'), std::string::npos) << "not one line: " << got.error().message;
  // Cases that put hunter2 into an argument or a file line use it to prove that the message does
  // not echo that text.
  EXPECT_EQ(got.error().message.find("hunter2"), std::string::npos) << got.error().message;
}

// Each case is appended to arguments that would be accepted by themselves, so the refusal comes
// from what the case adds.
TEST(Settings, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;  // after the base arguments; the last value of a flag counts
    std::string part;               // of the message
  };
  // Argument numbers count the program name as 0: the base fills 0 to 4, so in "-users a=b
  // hunter2" the last word is argument 7. Durations are reported in the setting's own unit: 11ms
  // becomes 11000 and 9m becomes 540s. 2000000h is 7200000000s, which still fits 64 bits of
  // nanoseconds, so it passes the duration parser and is refused by the range check instead. An
  // empty item between two commas is kept and refused, not skipped, which is why some messages
  // quote "".
  const std::vector<Case> cases = {
      // Operands: a blank for a comma, a boolean's value without '=', "--".
      {{"stray"}, "unexpected argument \"stray\" after -public-ip"},
      {{"-allow-peers", "10.0.0.0/8", "192.168.0.0/16", "-tcp", "-user-quota", "2"},
       "unexpected argument \"192.168.0.0/16\" after -allow-peers"},
      {{"-tcp", "false"}, "unexpected argument \"false\" after -tcp"},
      {{"--", "-tcp"}, "unexpected argument \"-tcp\""},
      {{"-"}, "unexpected argument \"-\""},
      // What follows a password flag is not shown.
      {{"-users", "a=b", "hunter2"}, "unexpected argument 7 after -users (not shown"},
      {{"-auth-secret", "x", "hunter2"}, "unexpected argument 7 after -auth-secret (not shown"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      // The relay address clients are told must be unicast IPv4.
      {{"-public-ip", "0.0.0.0"}, "invalid -public-ip \"0.0.0.0\": the unspecified address"},
      {{"-public-ip", "::"}, "invalid -public-ip \"::\": the unspecified address"},
      {{"-public-ip", "224.0.0.1"}, "invalid -public-ip \"224.0.0.1\": a multicast address"},
      {{"-public-ip", "239.255.255.250"}, "a multicast address"},
      {{"-public-ip", "255.255.255.255"}, "invalid -public-ip \"255.255.255.255\": the broadcast address"},
      {{"-public-ip", "ff02::1"}, "invalid -public-ip \"ff02::1\": a multicast address"},
      {{"-public-ip", "::1"}, "invalid -public-ip \"::1\": an IPv6 address, but the relay serves IPv4"},
      {{"-public-ip", "2001:db8::1"}, "an IPv6 address, but the relay serves IPv4"},
      {{"-public-ip", "turn.example.org"}, "invalid -public-ip \"turn.example.org\": not an IP address"},
      // The IPv6 relays' address must be unicast IPv6.
      {{"-public-ip6", "turn.example.org"}, "invalid -public-ip6 \"turn.example.org\": not an IP address"},
      {{"-public-ip6", "192.0.2.10"}, "invalid -public-ip6 \"192.0.2.10\": an IPv4 address"},
      {{"-public-ip6", "::ffff:192.0.2.10"}, "invalid -public-ip6 \"::ffff:192.0.2.10\": an IPv4-mapped address"},
      {{"-public-ip6", "::"}, "invalid -public-ip6 \"::\": the unspecified address"},
      {{"-public-ip6", "ff02::1"}, "invalid -public-ip6 \"ff02::1\": a multicast address"},
      // A metrics address binds a host given explicitly.
      {{"-metrics-addr", ":9641"}, "invalid -metrics-addr \":9641\": no host; give the address to bind"},
      {{"-metrics-addr", "nonsense"}, "invalid -metrics-addr \"nonsense\": "},
      // Durations.
      {{"-coalesce-us", "1500ns"}, "not a whole number of microseconds"},
      {{"-coalesce-us", "2 ms"}, "invalid value \"2 ms\" for flag -coalesce-us"},
      {{"-coalesce-us", "11ms"}, "invalid -coalesce-us 11000: must be from 0 (off) to 10000"},
      {{"-max-lifetime", "9m"}, "invalid -max-lifetime 540s: must be from 600s (the default lifetime)"},
      {{"-max-lifetime", "0"}, "invalid -max-lifetime 0s"},
      {{"-max-lifetime", "2000000h"}, "invalid -max-lifetime 7200000000s"},
      // Bytes per second of an allocation.
      {{"-max-bps", "-1"}, "invalid -max-bps -1: must be from 0 (no limit) to 10000000000"},
      {{"-max-bps", "10000000001"}, "invalid -max-bps 10000000001: must be from 0 (no limit) to 10000000000"},
      {{"-max-bps", "1M"}, "invalid value \"1M\" for flag -max-bps"},
      // Alternate servers: IP literals with a port, IPv6 in brackets.
      {{"-alternate-servers", "turn2.example.org:3478"}, "invalid -alternate-servers \"turn2.example.org:3478\": not an IP"},
      {{"-alternate-servers", "192.0.2.2"}, "invalid -alternate-servers \"192.0.2.2\": not ADDR:PORT"},
      {{"-alternate-servers", "2001:db8::2:3478"}, "invalid -alternate-servers \"2001:db8::2:3478\": not ADDR:PORT"},
      {{"-alternate-servers", "[192.0.2.2]:3478"}, "an IPv4 address goes without brackets"},
      {{"-alternate-servers", "192.0.2.2:0"}, "invalid -alternate-servers \"192.0.2.2:0\": not a port"},
      {{"-alternate-servers", "192.0.2.2:3478,,192.0.2.3:3478"}, "invalid -alternate-servers \"\": not ADDR:PORT"},
      {{"-alternate-servers", "[::]:3478"}, "the unspecified address"},
      {{"-tls-alternate-servers", "192.0.2.2:99999"}, "invalid -tls-alternate-servers \"192.0.2.2:99999\": not a port"},
      {{"-tls-alternate-servers", "192.0.2.2:5349"}, "-tls-alternate-servers needs -tls-port"},
      // XDP interfaces: names of interfaces that exist.
      {{"-xdp-interfaces", "lo,turn-none0"}, "invalid -xdp-interfaces: no interface named \"turn-none0\""},
      {{"-xdp-interfaces", "lo,,lo"}, "invalid -xdp-interfaces: no interface named \"\""},
      {{"-xdp-interfaces", "an-interface-name-too-long"}, "no interface named \"an-interface-name-too-long\""},
  };
  for (const auto& c : cases) {
    // The cases share one assertion helper, so the trace prints the arguments to show which case
    // failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    ExpectRefused(Parse(c.args), c.part);
  }
}

TEST(Settings, AcceptedAddressesAndDurations) {
  // -public-ip takes an IPv4-mapped address and stores the plain IPv4 one, whereas -public-ip6
  // refuses the mapped form. The size check makes sure that four bytes are kept and not sixteen.
  auto mapped = Parse({"-public-ip", "::ffff:192.0.2.1"});
  ASSERT_TRUE(mapped) << mapped.error().message;
  EXPECT_EQ(mapped->publicIP, common::IP::V4(192, 0, 2, 1));
  EXPECT_EQ(mapped->publicIP.size(), 4u);  // told to clients as IPv4
  EXPECT_FALSE(mapped->publicIP6.valid()) << "no IPv6 without -public-ip6";

  // Either public address alone, or both.
  auto dual = Parse({"-public-ip6", "2001:db8::10"});
  ASSERT_TRUE(dual) << dual.error().message;
  // The address from the base arguments stays in place; giving the IPv6 one does not replace it.
  EXPECT_EQ(dual->publicIP, common::IP::V4(127, 0, 0, 1));
  EXPECT_EQ(dual->publicIP6, *common::IP::Parse("2001:db8::10"));
  // Parsed without the base, which would bring in an IPv4 address. -users has to be repeated for
  // the same reason.
  auto v6Only = Parse({"-users", "a=b", "-public-ip6", "2001:db8::10"}, false);
  ASSERT_TRUE(v6Only) << v6Only.error().message;
  EXPECT_FALSE(v6Only->publicIP.valid());
  EXPECT_EQ(v6Only->publicIP6, *common::IP::Parse("2001:db8::10"));
  auto neither = Parse({"-users", "a=b"}, false);
  ASSERT_FALSE(neither);
  // A missing required setting ends with status 1, not the 2 of a malformed one, so ExpectRefused
  // does not fit here.
  EXPECT_EQ(neither.error().status, 1);
  EXPECT_EQ(neither.error().message, "'public-ip' is required");

  // A wildcard host is accepted because it is written out, but it earns a warning. Leaving the
  // host out, as in ":9641", is refused in the table above.
  for (const std::string wildcard : {"0.0.0.0:9641", "[::]:9641"}) {
    auto s = Parse({"-metrics-addr", wildcard});
    ASSERT_TRUE(s) << s.error().message;
    // Fatal, because the next check indexes the first warning.
    ASSERT_EQ(s->warnings.size(), 1u) << wildcard;
    EXPECT_NE(s->warnings[0].find("-metrics-addr " + wildcard + " serves metrics on every interface, without "
                                  "authentication"),
              std::string::npos)
        << s->warnings[0];
  }
  auto local = Parse({"-metrics-addr", "127.0.0.1:9641"});
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->warnings.empty());

  // A bare number counts in the flag's own unit, microseconds here, and may be hexadecimal: "0x10"
  // gives 16. Parts with units are added up, so "1ms500us" is 1000 + 500 = 1500.
  for (const auto& [text, us] : std::vector<std::pair<std::string, int64_t>>{
           {"2000", 2000}, {"2ms", 2000}, {"2500us", 2500}, {"1ms500us", 1500}, {"0x10", 16}}) {
    auto s = Parse({"-coalesce-us", text});
    ASSERT_TRUE(s) << text << ": " << s.error().message;
    EXPECT_EQ(s->coalesce.count(), us) << text;
  }
  // The same rule with seconds as the unit. 600 is the smallest value accepted, so the first two
  // rows also test that the lower bound is inclusive.
  for (const auto& [text, seconds] : std::vector<std::pair<std::string, int64_t>>{
           {"600", 600}, {"10m", 600}, {"2h", 7200}}) {
    auto s = Parse({"-max-lifetime", text});
    ASSERT_TRUE(s) << text << ": " << s.error().message;
    EXPECT_EQ(s->maxLifetime.count(), seconds) << text;
  }
  // Without the flag the longest lifetime is one hour.
  EXPECT_EQ(Parse({})->maxLifetime.count(), 3600);

  // Blanks around a name are dropped and a repeated name is kept once. The loopback interface
  // serves as the example because the names must belong to interfaces that exist on the machine
  // running the test.
  auto xdp = Parse({"-xdp-interfaces", " lo, lo"});
  ASSERT_TRUE(xdp) << xdp.error().message;
  EXPECT_EQ(xdp->xdpInterfaces, std::vector<std::string>{"lo"});
  EXPECT_TRUE(Parse({})->xdpInterfaces.empty());
}

// The second argument is the unit in which the result is counted: "1h30m" in seconds is 3600 +
// 1800 = 5400, and "500ms" in microseconds is 500000.
TEST(Settings, ParseDuration) {
  using std::chrono::microseconds, std::chrono::seconds;
  EXPECT_EQ(ParseDuration("90s", seconds(1)), 90);
  EXPECT_EQ(ParseDuration("10m", seconds(1)), 600);
  EXPECT_EQ(ParseDuration("1h30m", seconds(1)), 5400);
  EXPECT_EQ(ParseDuration("500ms", microseconds(1)), 500'000);
  // The function itself wants a unit after each number, so "1" fails here although flags such as
  // -max-lifetime accept a bare 600. Fractions, signs, days and trailing blanks are refused too.
  for (std::string_view bad : {"", "1", "s", "1.5s", "-1s", "1d", "1s ", "m1"}) {
    EXPECT_FALSE(ParseDuration(bad, seconds(1))) << bad;
  }
  EXPECT_FALSE(ParseDuration("1500ms", seconds(1)));       // not whole seconds
  // About 3.6e23 nanoseconds, against a signed 64-bit limit of roughly 9.2e18.
  EXPECT_FALSE(ParseDuration("99999999999h", seconds(1)));  // beyond 64 bits of nanoseconds
}

TEST(Settings, VersionAndCheckConfigModes) {
  // -version needs nothing else and reads no file.
  auto version = Parse({"-version", "-config", "/nonexistent/turn-server.conf"}, false);
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(version->mode, Mode::kVersion);

  auto check = Parse({"-check-config"});
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_EQ(check->mode, Mode::kCheck);
  // Check mode applies the same validation as serving does; only the resulting mode differs.
  ExpectRefused(Parse({"-check-config", "-public-ip", "0.0.0.0"}), "invalid -public-ip");
  auto plain = Parse({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mode, Mode::kServe);
  // Tracing is on by default, which gives the "trace = false" line in the config file test
  // something to change.
  EXPECT_TRUE(plain->trace);
}

// Comments, blanks, values with '#', '=' and blanks inside, booleans,
// durations; the command line overrides the file, in both directions for a
// boolean.
TEST(Settings, ConfigFileUnderTheCommandLine) {
  // A '#' starts a comment only as the first non-blank character of a line, so the realm keeps " #
  // example". The name ends at the first '=', which leaves "alice=p#ss=x" whole as the value of
  // users. Blanks around names and values go, and so does the carriage return after public-ip.
  const ConfigFile file(
      "# relay settings\n"
      "\n"
      "  public-ip = 192.0.2.10\r\n"
      "users = alice=p#ss=x  \n"
      "realm=relay # example\n"
      "port = 4000\n"
      "tcp = true\n"
      "trace = false\n"
      "coalesce-us = 2ms\n"
      "max-lifetime = 90m\n"
      "max-bps = 250000\n"
      "alternate-servers = 192.0.2.2:3478, [2001:db8::2]:3479\n"
      "   # indented comment\n"
      "allow-peers = 10.0.0.0/8,192.168.0.0/16\n");
  // The base is left out because its -users and -public-ip would override the file's. -port and
  // -tcp=false are given in both places, to show that the command line wins.
  auto s = Parse({"-config", file.path(), "-port", "5000", "-tcp=false"}, false);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->configFile, file.path());
  EXPECT_EQ(s->publicIP, common::IP::V4(192, 0, 2, 10));
  EXPECT_EQ(s->port, 5000);
  EXPECT_FALSE(s->tcp);
  EXPECT_FALSE(s->trace);
  EXPECT_EQ(s->realm, "relay # example");
  EXPECT_EQ(s->coalesce.count(), 2000);
  EXPECT_EQ(s->maxLifetime.count(), 5400);
  EXPECT_EQ(s->maxBytesPerSecond, 250000u);
  EXPECT_EQ(Parse({})->maxBytesPerSecond, 0u);  // no limit by default
  EXPECT_EQ(s->alternateServers,
            (std::vector{common::Addr::UDP(common::IP::V4(192, 0, 2, 2), 3478),
                         *common::Addr::Parse(common::Network::kUDP, "[2001:db8::2]:3479")}));
  EXPECT_EQ(s->peerRanges.allow.size(), 2u);
  ASSERT_EQ(s->initialUsers.size(), 1u);
  // The key depends on the realm, and the file gives users before realm. The match therefore shows
  // that keys are derived after the whole file is read, and that the blanks after the password are
  // not part of it.
  EXPECT_EQ(s->initialUsers.at("alice"), turn::GenerateAuthKey("alice", "relay # example", "p#ss=x"));
  // The values map keeps the text of whichever source won: "5000" from the command line for port,
  // the file's own text for realm.
  EXPECT_EQ(s->values.at("port"), "5000");
  EXPECT_EQ(s->values.at("realm"), "relay # example");
}

TEST(Settings, ConfigFileRefusalsNameFileAndLine) {
  struct Case {
    std::string text;
    std::string part;  // after "PATH:"
  };
  const std::vector<Case> cases = {
      {"# comment\n\nbogus = 1\n", "3: unknown setting \"bogus\""},
      {"tcp = yes\n", "1: tcp: invalid value \"yes\": want true or false"},
      {"tcp = 1\n", "1: tcp: invalid value \"1\": want true or false"},
      {"port = abc\n", "1: port: invalid value \"abc\": parse error"},
      {"coalesce-us = 1.5ms\n", "1: coalesce-us: invalid value \"1.5ms\""},
      {"\nhunter2\n", "2: no '=' between name and value"},
      {"= hunter2\n", "1: no name before '='"},
      {"port = 1\n#\nport = 2\n", "3: port given again (first on line 1)"},
      {"config = /etc/other.conf\n", "1: -config is taken on the command line only"},
      {"version = true\n", "1: -version is taken on the command line only"},
      // A refusal of a later check names the setting, as on the command line.
      {"users = a=b\npublic-ip = 0.0.0.0\n", "invalid -public-ip \"0.0.0.0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ConfigFile file(c.text);
    // Parse errors carry the file's path and line, and the path is known only once the file
    // exists, so it is put in front here. Checks that run on the finished settings word their
    // message as for a flag, starting with "invalid -", and are compared as they stand.
    const std::string part = c.part.starts_with("invalid -") ? c.part : file.path() + ":" + c.part;
    ExpectRefused(Parse({"-config", file.path()}, false), part);
  }
  // Uses the base arguments, so the unreadable file is the only reason left to refuse.
  ExpectRefused(Parse({"-config", "/nonexistent/turn-server.conf"}),
                "cannot read config file \"/nonexistent/turn-server.conf\": No such file or directory");
}

// What a reload compares: the file as it reads now, still under the command
// line.
TEST(Settings, ReadSettingValuesRereadsTheFile) {
  ConfigFile file("user-quota = 3\nport = 4000\n");
  const std::vector<std::string> args = {"turn-server", "-config", file.path(), "-port", "5000"};
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  // No users and no public address are given, yet the call succeeds: it collects the values as
  // text without requiring a complete configuration. user-quota comes from the file alone, while
  // port is 4000 there and 5000 on the command line, which wins.
  auto values = ReadSettingValues(static_cast<int>(argv.size()), argv.data());
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_EQ(values->at("user-quota"), "3");
  EXPECT_EQ(values->at("port"), "5000");
}

}  // namespace
}  // namespace app
