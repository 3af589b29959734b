#include "plugins/launcher/launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "base/base64.h"
#include "base/testing/small_stack.h"
#include "plugins/launcher/account_cmd.h"
#include "plugins/launcher/url.h"

namespace tb::launcher {
namespace {

const std::string kGoodJson =
    R"({"port":4433,"fp":"q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=","module":"mod","token":"tok","logLevel":1})";
const std::string kGoodState = EncodeBase64Url(kGoodJson);

// A stand-in for the log and the RPC client that records what the hand-off asked of it.
class FakePort final : public HandoffPort {
 public:
  std::string Confine(const rpc::Context& c) override {
    confined = c;
    calls_before_confine = calls++;
    return "fake";
  }
  void InitLog(const std::string& module, int64_t level) override {
    calls_before_log = calls;
    log_module = module;
    log_level = level;
    ++calls;
  }
  Status Connect(const rpc::Context& c) override {
    connected = c;
    ++calls;
    return connect_status;
  }
  int64_t SendMessage(const std::string& device_id, uint8_t service_id, const std::string& data,
                      rpc::OnMessageResultFunc handler) override {
    sent_device = device_id;
    sent_service = service_id;
    sent_data = data;
    ++calls;
    if (on_send) on_send(std::move(handler));
    return 7;
  }
  void Disconnect() override {
    ++calls;
    disconnected = true;
  }

  int calls = 0;
  int calls_before_confine = -1;  // -1: never confined
  rpc::Context confined;
  int calls_before_log = -1;
  std::string log_module;
  int64_t log_level = -99;
  rpc::Context connected;
  Status connect_status;
  std::string sent_device = "unset";
  int sent_service = -1;
  std::string sent_data;
  bool disconnected = false;
  std::function<void(rpc::OnMessageResultFunc)> on_send;
};

const HandoffOptions kFast{.result_wait = std::chrono::milliseconds(2000),
                           .final_pause = std::chrono::milliseconds(0)};

TEST(RunHandoff, RefusesQuietlyBeforeOpeningAnything) {
  auto state = [](std::string_view json) { return EncodeBase64Url(json); };
  // The good state in the standard alphabet, and the good JSON padded to whole groups of three bytes
  // (so that one more digit makes a lone final digit).
  std::string standard = EncodeBase64Url(R"({"port":1,"fp":"f","module":"m","token":"t","x":"~~~?"})");
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  std::string whole_groups = kGoodJson;
  while (whole_groups.size() % 3 != 0) whole_groups += ' ';
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {"no argument", {}},
      {"empty argument", {""}},
      {"wrong scheme", {"tetherbrige:authcode?state=" + kGoodState}},
      {"opaque part in capitals", {"tetherbridge:AUTHCODE?state=" + kGoodState}},
      {"authority form", {"tetherbridge://authcode?state=" + kGoodState}},
      {"path form", {"tetherbridge:/authcode?state=" + kGoodState}},
      {"empty scheme", {":authcode?state=" + kGoodState}},
      {"control character", {"tetherbridge:authcode?state=" + kGoodState + "&code=a\tb"}},
      {"DEL character", {"tetherbridge:authcode?code=\x7f&state=" + kGoodState}},
      {"bad fragment escape", {"tetherbridge:authcode?state=" + kGoodState + "#%zz"}},
      {"no state", {"tetherbridge:authcode?code=abc"}},
      {"padded base64", {"tetherbridge:authcode?state=" + EncodeBase64Url(kGoodJson + "x") + "="}},
      {"standard alphabet", {"tetherbridge:authcode?state=" + standard}},
      {"single-character final group", {"tetherbridge:authcode?state=" + state(whole_groups) + "A"}},
      {"state dropped for bad escape", {"tetherbridge:authcode?state=" + kGoodState + "%2"}},
      {"state dropped for semicolon", {"tetherbridge:authcode?state=" + kGoodState + ";"}},
      {"not JSON", {"tetherbridge:authcode?state=" + state("port=1")}},
      {"trailing text", {"tetherbridge:authcode?state=" + state(kGoodJson + " x")}},
      {"top-level array", {"tetherbridge:authcode?state=" + state("[" + kGoodJson + "]")}},
      {"top-level null", {"tetherbridge:authcode?state=" + state("null")}},
      {"port as string",
       {"tetherbridge:authcode?state=" + state(R"({"port":"1","fp":"f","module":"m","token":"t"})")}},
      {"fp as number",
       {"tetherbridge:authcode?state=" + state(R"({"port":1,"fp":5,"module":"m","token":"t"})")}},
      {"fractional port",
       {"tetherbridge:authcode?state=" + state(R"({"port":1.5,"fp":"f","module":"m","token":"t"})")}},
      {"exponent port",
       {"tetherbridge:authcode?state=" + state(R"({"port":1e3,"fp":"f","module":"m","token":"t"})")}},
      {"port beyond int64",
       {"tetherbridge:authcode?state=" +
        state(R"({"port":9223372036854775808,"fp":"f","module":"m","token":"t"})")}},
      {"port zero",
       {"tetherbridge:authcode?state=" + state(R"({"port":0,"fp":"f","module":"m","token":"t"})")}},
      // logLevel's zero value passes every later check, so only the refusal of a container catches these.
      {"logLevel as array",
       {"tetherbridge:authcode?state=" +
        state(R"({"port":1,"fp":"f","module":"m","token":"t","logLevel":[]})")}},
      {"logLevel as object",
       {"tetherbridge:authcode?state=" +
        state(R"({"port":1,"fp":"f","module":"m","token":"t","logLevel":{}})")}},
      {"fp missing", {"tetherbridge:authcode?state=" + state(R"({"port":1,"module":"m","token":"t"})")}},
      {"module null",
       {"tetherbridge:authcode?state=" + state(R"({"port":1,"fp":"f","module":null,"token":"t"})")}},
      {"token empty",
       {"tetherbridge:authcode?state=" + state(R"({"port":1,"fp":"f","module":"m","token":""})")}},
      {"token with line feed",
       {"tetherbridge:authcode?state=" + state(R"({"port":1,"fp":"f","module":"m","token":"t\nx:y"})")}},
      {"module with carriage return",
       {"tetherbridge:authcode?state=" + state(R"({"port":1,"fp":"f","module":"m\r","token":"t"})")}},
      {"module with NUL",
       {"tetherbridge:authcode?state=" + state(R"({"port":1,"fp":"f","module":"m\u0000","token":"t"})")}},
      {"byte-order mark", {"tetherbridge:authcode?state=" + state("\xEF\xBB\xBF" + kGoodJson)}},
      {"unknown key with a bad value",
       {"tetherbridge:authcode?state=" + state(R"({"port":1,"fp":"f","module":"m","token":"t","x":tru})")}},
      {"unknown key with a bad number",
       {"tetherbridge:authcode?state=" + state(R"({"port":1,"fp":"f","module":"m","token":"t","x":01})")}},
      {"invalid UTF-8",
       {"tetherbridge:authcode?state=" +
        state("{\"port\":1,\"fp\":\"f\",\"module\":\"m\xff\",\"token\":\"t\"}")}},
  };
  for (const Row& row : rows) {
    FakePort port;
    HandoffReport report = RunHandoff(row.args, port, kFast);
    EXPECT_EQ(report.end, HandoffEnd::kRefused) << row.name;
    EXPECT_EQ(port.calls, 0) << row.name;
  }
}

TEST(RunHandoff, AcceptsTheLinkVariantsTheHostWrites) {
  auto state = [](std::string_view json) { return EncodeBase64Url(json); };
  struct Row {
    const char* name;
    std::string link;
    rpc::Context want;
    std::string want_code;
  };
  const rpc::Context good{4433, "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=", "mod", "tok", 1};
  const std::vector<Row> rows = {
      {"plain", "tetherbridge:authcode?state=" + kGoodState + "&code=abc", good, "abc"},
      {"scheme in capitals", "TETHERBRIDGE:authcode?code=abc&state=" + kGoodState, good, "abc"},
      {"keys in other letter case",
       "tetherbridge:authcode?state=" +
           state(R"({"PORT":5,"Fp":"f","MODULE":"m","ToKeN":"t","LOGLEVEL":-3,"extra":[1,{"a":null}]})"),
       {5, "f", "m", "t", -3},
       ""},
      {"Kelvin sign folds to k",
       "tetherbridge:authcode?state=" + state("{\"port\":5,\"fp\":\"f\",\"module\":\"m\",\"to\xE2\x84\xAA"
                                              "en\":\"t\"}"),
       {5, "f", "m", "t", 0},
       ""},
      {"unknown keys of every kind are skipped",
       "tetherbridge:authcode?state=" +
           state(R"({"name":"x\"y\u00e9","port":5,"n":-1.5e+3,"fp":"f","yes":true,"no":false,)"
                 R"("module":"m","z":0,"token":"t","nothing":null})"),
       {5, "f", "m", "t", 0},
       ""},
      {"later duplicate wins",
       "tetherbridge:authcode?state=" +
           state(R"({"port":1,"port":2,"fp":"f","module":"m","token":"t","Token":"u"})"),
       {2, "f", "m", "u", 0},
       ""},
      {"null keeps zero",
       "tetherbridge:authcode?state=" +
           state(R"({"port":-7,"fp":"f","module":"m","token":"t","logLevel":null})"),
       {-7, "f", "m", "t", 0},
       ""},
      {"first state counts, line breaks skipped",
       "tetherbridge:authcode?state=" + kGoodState.substr(0, 10) + "%0D%0A" + kGoodState.substr(10) +
           "&state=xx&code=a+b%21&code=zz",
       good, "a b!"},
      {"pairs with ; or bad escapes dropped",
       "tetherbridge:authcode?code=x;y&code=%zz&state=" + kGoodState + "&code=ok#frag%20ment", good, "ok"},
      {"no code", "tetherbridge:authcode?state=" + kGoodState, good, ""},
  };
  for (const Row& row : rows) {
    std::optional<Handoff> h = ParseHandoff(row.link);
    ASSERT_TRUE(h.has_value()) << row.name;
    EXPECT_EQ(h->context, row.want) << row.name;
    EXPECT_EQ(h->code, row.want_code) << row.name;
  }
  std::optional<Handoff> dup =
      ParseHandoff("tetherbridge:authcode?state=" + kGoodState + "&state=" + EncodeBase64Url("{}"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->state, kGoodState);
}

// A Windows command line holds 32,767 characters, so a link can be about that long. Decoding the
// longest links must need no more stack than a short one: a long module name, a long code, and
// values nested as deep as such a link allows under a key the launcher ignores.
TEST(ParseHandoff, TheLongestLinksNeedLittleStack) {
  constexpr size_t kLink = 32767;
  const std::string prefix = "tetherbridge:authcode?code=c&state=";
  // JSON of n bytes becomes 4n/3 characters of Base64.
  const size_t json_room = (kLink - prefix.size()) / 4 * 3;
  const std::string head = R"({"port":1,"fp":"f","token":"t","module":")";
  const std::string long_module(json_room - head.size() - 2, 'm');
  const size_t depth = (json_room - head.size() - 12) / 2;
  const std::string nested = head + R"(m","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  const std::string objects = [&] {
    std::string json = head + R"(m","x":)";
    const size_t n = (json_room - json.size() - 2) / 6;
    for (size_t i = 0; i < n; ++i) json += R"({"a":)";
    json += "1";
    for (size_t i = 0; i < n; ++i) json += "}";
    return json + "}";
  }();
  struct Row {
    std::string_view what;
    std::string json;
    std::string want_module;
  };
  const std::vector<Row> rows = {
      {"module name", head + long_module + R"("})", long_module},
      {"nested arrays", nested, "m"},
      {"nested objects", objects, "m"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string link = prefix + EncodeBase64Url(row.json);
    ASSERT_LE(link.size(), kLink);
    ASSERT_GT(link.size(), kLink - 16);
    std::optional<Handoff> h;
    ASSERT_TRUE(tb::testing::RunOnSmallStack(
        tb::testing::kSmallStack, [&] { h = ParseHandoff(link); }, std::chrono::seconds(30)));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->context.Module, row.want_module);
  }
}

TEST(RunHandoff, DeliversTheCommandAndLogsTheResult) {
  FakePort port;
  port.on_send = [](rpc::OnMessageResultFunc handler) {
    // The host answers from another thread, as the callback service does.
    std::thread([h = std::move(handler)] { h("dev", 9, 7, 42); }).detach();
  };
  HandoffReport report =
      RunHandoff({"tetherbridge:authcode?state=" + kGoodState + "&code=c%3Cd", "ignored"}, port, kFast);
  EXPECT_EQ(report.end, HandoffEnd::kResult);
  EXPECT_EQ(report.result, 42);
  // Confined first, with the decoded context, so that the log's thread starts confined.
  EXPECT_EQ(port.calls_before_confine, 0);
  EXPECT_EQ(port.confined.Port, 4433);
  EXPECT_EQ(port.calls_before_log, 1);
  EXPECT_EQ(port.log_module, "mod");
  EXPECT_EQ(port.log_level, 1);
  EXPECT_EQ(port.connected.Port, 4433);
  EXPECT_EQ(port.connected.Token, "tok");
  EXPECT_EQ(port.sent_device, "");
  EXPECT_EQ(port.sent_service, 28);
  EXPECT_EQ(port.sent_data, R"({"cmd":"code","data":"c\u003cd","ctx":")" + kGoodState + R"("})");
  EXPECT_TRUE(port.disconnected);
}

// The hand-off ends when the result arrives, not when the wait runs out: with an hour's wait, a result
// delivered while the hand-off waits must end the run within seconds. The run is on a thread of its
// own so that a hand-off that is never woken fails the assertion below rather than the test's timeout.
TEST(RunHandoff, EndsAsSoonAsTheResultArrives) {
  struct Run {
    FakePort port;
    std::promise<HandoffReport> report;
  };
  auto run = std::make_shared<Run>();
  run->port.on_send = [](rpc::OnMessageResultFunc handler) {
    std::thread([h = std::move(handler)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the hand-off is waiting by now
      h("", 28, 7, 5);
    }).detach();
  };
  std::future<HandoffReport> ended = run->report.get_future();
  std::thread([run] {
    const HandoffOptions hour{.result_wait = std::chrono::hours(1),
                              .final_pause = std::chrono::milliseconds(0)};
    run->report.set_value(RunHandoff({"tetherbridge:authcode?state=" + kGoodState}, run->port, hour));
  }).detach();  // left running, holding what it uses, if it is never woken
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the result arrived but the hand-off went on waiting";
  const HandoffReport report = ended.get();
  EXPECT_EQ(report.end, HandoffEnd::kResult);
  EXPECT_EQ(report.result, 5);
}

TEST(RunHandoff, WaitsOnlyUntilTheDeadline) {
  FakePort port;
  std::atomic<bool> late_delivered{false};
  port.on_send = [&](rpc::OnMessageResultFunc handler) {
    std::thread([h = std::move(handler), &late_delivered] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      h("", 28, 7, 1);  // after the hand-off stopped waiting: must neither block nor crash
      late_delivered = true;
    }).detach();
  };
  HandoffOptions opts{.result_wait = std::chrono::milliseconds(100),
                      .final_pause = std::chrono::milliseconds(0)};
  HandoffReport report = RunHandoff({"tetherbridge:authcode?state=" + kGoodState}, port, opts);
  EXPECT_EQ(report.end, HandoffEnd::kTimeout);
  EXPECT_TRUE(port.disconnected);
  EXPECT_EQ(port.sent_data, R"({"cmd":"code","ctx":")" + kGoodState + R"("})");
  for (int i = 0; i < 200 && !late_delivered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(late_delivered);
}

TEST(RunHandoff, ConnectFailureEndsAtOnce) {
  FakePort port;
  port.connect_status = Status::Error("fingerprint verify error: a!=b");
  HandoffReport report = RunHandoff({"tetherbridge:authcode?state=" + kGoodState}, port, kFast);
  EXPECT_EQ(report.end, HandoffEnd::kConnectFailed);
  EXPECT_EQ(port.sent_service, -1);
  EXPECT_FALSE(port.disconnected);
}

// A scheme is a letter, then letters, digits, '+', '-' or '.', up to the first ':'; text that breaks
// the rule before any ':' has no scheme (and so no opaque part), and a leading ':' is refused.
TEST(ParseUrl, SchemeCharacterRules) {
  struct Row {
    const char* text;
    bool parsed;
    const char* scheme;
    const char* opaque;
    const char* query;
  };
  const Row rows[] = {
      {"TetherBridge:AuthCode?state=s", true, "tetherbridge", "AuthCode", "state=s"},  // folded, scheme only
      {"a1+-.z:op", true, "a1+-.z", "op", ""},
      {"x:", true, "x", "", ""},
      {"x:?q", true, "x", "", "q"},
      {"x:/path?q", true, "x", "", "q"},  // a path is no opaque part
      {"x:y:z", true, "x", "y:z", ""},    // the first ':' ends the scheme
      {"1ab:op?q", true, "", "", "q"},    // a digit first
      {"+ab:op", true, "", "", ""},       // so are '+', '-' and '.'
      {"-ab:op", true, "", "", ""},
      {".ab:op", true, "", "", ""},
      {"ab_c:op", true, "", "", ""},  // a character no scheme holds
      {"ab c:op", true, "", "", ""},
      {"ab/c:op", true, "", "", ""},
      {"ab?c:op", true, "", "", "c:op"},
      {"\xc3\xa9t:op", true, "", "", ""},  // a letter, but not an ASCII one
      {"authcode", true, "", "", ""},
      {":authcode?q", false, "", "", ""},  // an empty scheme
      {":", false, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::optional<ParsedUrl> url = ParseUrl(row.text);
    ASSERT_EQ(url.has_value(), row.parsed);
    if (!url) continue;
    EXPECT_EQ(url->scheme, row.scheme);
    EXPECT_EQ(url->opaque, row.opaque);
    EXPECT_EQ(url->query, row.query);
  }
}

TEST(AccountCmd, EscapesLikeTheHostEncoder) {
  struct Row {
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      // U+202A is a bidirectional control on purpose: it passes through unescaped.
      // NOLINTNEXTLINE(misc-misleading-bidirectional)
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut sequence
      // Each byte of a sequence that is overlong, cut short or out of range becomes one U+FFFD; the
      // bytes after a cut are read afresh.
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong '/' in three bytes
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong '/' in four bytes
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},            // four-byte sequence cut at the end
      {"\xF0\x9F\x98z", R"("\ufffd\ufffd\ufffdz")"},          // ... and cut by an ASCII byte
      {"\xE2z\xC3", R"("\ufffdz\ufffd")"},                    // lead bytes without continuation
      {"\x80\xBF\xF5\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // stray continuations, no lead F5
      // The edges of each length pass unchanged.
      {"\xE0\xA0\x80\xED\x9F\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\"\xE0\xA0\x80\xED\x9F\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\""},
  };
  for (const Row& row : rows) {
    std::string out;
    AppendJsonString(out, row.in);
    EXPECT_EQ(out, row.want) << row.want;
  }
  EXPECT_EQ(MarshalAccountCmd({.Cmd = "code", .Data = "", .Ctx = ""}), R"({"cmd":"code"})");
  EXPECT_EQ(MarshalAccountCmd({.Cmd = "code", .Data = "d", .Ctx = "c"}),
            R"({"cmd":"code","data":"d","ctx":"c"})");
}

}  // namespace
}  // namespace tb::launcher
