/*
 * Checks the two readers the channel applies to incoming data: ws_server_message_from_text turns a
 * frame's text into a WsServerMessage (a job assignment or a connection acknowledgement), and
 * remote_job_details_from_json turns an already parsed JSON value into RemoteJobDetails. The cases
 * pin down both the accepted shapes and the exact error texts. Errors read from text carry a line
 * and column; errors read from a parsed value carry none.
 */
#include "ws_client/messages.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace zyr::ws_client {
namespace {

// Builders for the expected messages, so each case only has to name the id.
WsServerMessage assigned(std::string id) {
  return WsServerMessage{JobAssignedData{std::move(id)}};
}
WsServerMessage ack(std::string id) {
  return WsServerMessage{ConnectionAckData{std::move(id)}};
}

// One accepted text, paired with the message it must read as.
struct MessageCase {
  std::string text;
  WsServerMessage expected;
};

// Accepted forms: tag and data in either order; unknown keys ignored at both levels; data as an
// object or as a one-element array; the tag as an object holding a single key whose value is null;
// the two-element array form [tag, data]; and whitespace around the whole text.
TEST(WsServerMessageTest, ReadsEveryAcceptedForm) {
  const std::vector<MessageCase> cases = {
      {R"({"type":"job:assigned","data":{"jobId":"j1"}})", assigned("j1")},
      {R"({"data":{"jobId":"j1"},"extra":[1,{"a":null}],"type":"job:assigned"})", assigned("j1")},
      {R"({"type":"job:assigned","data":{"jobId":"j1","priority":5}})", assigned("j1")},
      {R"({"type":"job:assigned","data":["j1"]})", assigned("j1")},
      {R"({"data":["j1"],"type":"job:assigned"})", assigned("j1")},
      {R"({"type":{"job:assigned":null},"data":{"jobId":"j1"}})", assigned("j1")},
      {R"(["connection:ack",{"agentId":"a-1"}])", ack("a-1")},
      {R"(["connection:ack",["a-1"]])", ack("a-1")},
      {" {\"type\":\"connection:ack\",\"data\":{\"agentId\":\"a\"}} \n\t\r", ack("a")},
  };
  // ASSERT_TRUE inside the loop ends the whole test at the first case that fails to read, and
  // SCOPED_TRACE names that case's text.
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto message = ws_server_message_from_text(text);
    ASSERT_TRUE(message) << message.error().display();
    EXPECT_EQ(*message, expected);
  }
}

struct FailureCase {
  std::string text;
  std::string error;  // the text without its place
};

// Tags are case-sensitive, and a repeated key is rejected wherever it appears.
TEST(WsServerMessageTest, FailuresCarryTheReadersTextAndItsPlace) {
  const std::string tags = "expected `job:assigned` or `connection:ack`";
  // The expected text depends on key order: data ["a","b"] after the tag gives "trailing
  // characters", but before the tag it gives "invalid length 2". A tag that is a number, an empty
  // object or a two-key object gives the bare "expected value".
  const std::vector<FailureCase> cases = {
      {R"({"type":"Job:Assigned","data":{"jobId":"j"}})", "unknown variant `Job:Assigned`, " + tags},
      {R"(["job:Assigned",{"jobId":"j"}])", "unknown variant `job:Assigned`, " + tags},
      {R"({"type":"job:assigned"})", "missing field `data`"},
      {R"({"type":"job:assigned","other":1})", "missing field `data`"},
      {R"({"data":{"jobId":"j"}})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"job:assigned","type":"job:assigned","data":{}})", "duplicate field `type`"},
      {R"({"type":"job:assigned","data":{"jobId":"j"},"data":1})", "duplicate field `data`"},
      {R"({"type":"job:assigned","data":{"jobId":"j"},"type":"x"})", "duplicate field `type`"},
      {R"({"data":1,"data":2,"type":"job:assigned"})", "duplicate field `data`"},
      {R"({"data":{"jobId":"j"},"type":"job:assigned","data":1})", "duplicate field `data`"},
      {R"({"type":"job:assigned","data":{"jobId":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"job:assigned","data":{"jobId":"a","jobId":"b"}})", "duplicate field `jobId`"},
      {R"({"data":{"jobId":"a","jobId":"b"},"type":"job:assigned"})", "duplicate field `jobId`"},
      {R"({"type":"job:assigned","data":{}})", "missing field `jobId`"},
      {R"({"type":"connection:ack","data":{"jobId":"j"}})", "missing field `agentId`"},
      {R"({"type":"job:assigned","data":[]})",
       "invalid length 0, expected struct JobAssignedData with 1 element"},
      {R"({"type":"job:assigned","data":["a","b"]})", "trailing characters"},
      {R"(["job:assigned",["a","b"]])", "trailing characters"},
      {R"({"data":["a","b"],"type":"job:assigned"})", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"job:assigned","data":"j"})",
       "invalid type: string \"j\", expected struct JobAssignedData"},
      {R"({"type":"connection:ack","data":5})",
       "invalid type: integer `5`, expected struct ConnectionAckData"},
      {R"({"type":5,"data":{}})", "expected value"},
      {R"({"type":{},"data":{}})", "expected value"},
      {R"({"type":{"job:assigned":1},"data":{}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":{"job:assigned":null,"x":null},"data":{}})", "expected value"},
      {R"({"type":"job:assigned","data":{"jobId":"j"}} x)", "trailing characters"},
      {R"({"type":"job:assigned","data":{"jobId":"j"})", "EOF while parsing an object"},
      {"", "EOF while parsing a value"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum WsServerMessage"},
      {"null", "invalid type: null, expected adjacently tagged enum WsServerMessage"},
      {"[]", "invalid length 0, expected adjacently tagged enum WsServerMessage"},
      {R"(["job:assigned"])", "invalid length 1, expected adjacently tagged enum WsServerMessage"},
      {R"(["job:assigned",{"jobId":"j"},3])", "trailing characters"},
      {R"([5,{}])", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"job:assigned","data":{"jobId":"j"},"x":[1,})", "expected value"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto message = ws_server_message_from_text(text);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().text(), error);
    ASSERT_TRUE(message.error().position()) << "a text error carries its place";
    EXPECT_TRUE(message.error().display().starts_with(error + " at line 1 column "))
        << message.error().display();
  }
}

// Empty text fails before reading any character, so the column is 0; this case checks the whole
// displayed string.
TEST(WsServerMessageTest, EmptyFrameFailsAtLineOneColumnZero) {
  auto message = ws_server_message_from_text("");
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().display(), "EOF while parsing a value at line 1 column 0");
}

TEST(WsServerMessageTest, NestingStopsAtTheReadersDepth) {
  // Builds an acknowledgement with an extra key that holds `levels` nested empty arrays.
  const auto nested = [](std::size_t levels) {
    return R"({"type":"connection:ack","data":{"agentId":"a"},"x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  // Counting the outer object, 126 brackets make 127 levels and are read; 127 brackets make 128
  // levels and fail.
  EXPECT_TRUE(ws_server_message_from_text(nested(126)));
  auto deep = ws_server_message_from_text(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded");
  // An endless nesting does not exhaust the stack.
  auto endless = ws_server_message_from_text(R"({"x":)" + std::string(1'000'000, '['));
  // The million brackets are never closed, yet the error is the depth limit rather than EOF, so
  // the reader stops at the limit before it reaches the end of the text.
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text(), "recursion limit exceeded");
}

// Parses the text as JSON first and expects that to succeed, so the details reader only ever sees
// a value and its errors have no place.
std::expected<RemoteJobDetails, json::Error> details_from(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error().display();
  return remote_job_details_from_json(std::move(*value));
}

// The five required fields, wrapped into objects by the cases below.
constexpr std::string_view kRequired =
    R"("id":"j1","name":"copy","source":"/a","destination":"/b","protocol":"local")";

// Keys in reverse order and unknown keys such as schedule and createdAt are accepted. The expected
// struct lists fields in the same order as the 14-element array form.
TEST(RemoteJobDetailsTest, ReadsAnObjectWithEveryField) {
  auto details = details_from(
      R"({"retryBackoffMs":250,"maxRetries":2,"compression":"gzip","privateKeyPath":"/k","password":"p",)"
      R"("username":"u","port":2222,"host":"h","oneShot":true,"protocol":"sftp","destination":"/b",)"
      R"("source":"/a","name":"copy","id":"j1","schedule":"* * * * *","createdAt":"x"})");
  ASSERT_TRUE(details) << details.error().display();
  const RemoteJobDetails expected{"j1", "copy", "/a", "/b", "sftp", true, "h",
                                  2222, "u",    "p",  "/k", "gzip", 2u,   250u};
  EXPECT_EQ(*details, expected);
}

// An absent oneShot reads as false; the other optionals, absent or null, read as empty.
TEST(RemoteJobDetailsTest, AbsentAndNullOptionalsReadAsAbsent) {
  auto details = details_from("{" + std::string(kRequired) + R"(,"port":null,"host":null})");
  ASSERT_TRUE(details) << details.error().display();
  EXPECT_FALSE(details->one_shot);
  EXPECT_FALSE(details->port);
  EXPECT_FALSE(details->host);
  EXPECT_FALSE(details->max_retries);
  EXPECT_FALSE(details->retry_backoff_ms);
}

// Elements follow the struct's field order. A null marks an absent optional, while 0 for
// maxRetries stays a present zero.
TEST(RemoteJobDetailsTest, ReadsTheArrayForm) {
  auto details = details_from(R"(["j1","copy","/a","/b","local",false,null,21,null,null,null,null,0,5])");
  ASSERT_TRUE(details) << details.error().display();
  EXPECT_EQ(details->port, 21);
  EXPECT_EQ(details->max_retries, 0u);
  EXPECT_EQ(details->retry_backoff_ms, 5u);
}

// A null oneShot is rejected even though optionals accept null. Numbers must be whole and fit
// their width: 70000, -1, 22.0 and "22" all fail as a u16 port, and 4294967296 (2^32) fails as
// u32. The array form needs exactly 14 elements.
TEST(RemoteJobDetailsTest, FailuresNameTheFieldAndCarryNoPlace) {
  const std::string required(kRequired);
  const std::vector<FailureCase> cases = {
      {"{" + required + R"(,"oneShot":null})", "invalid type: null, expected a boolean"},
      {"{" + required + R"(,"port":70000})", "invalid value: integer `70000`, expected u16"},
      {"{" + required + R"(,"port":-1})", "invalid value: integer `-1`, expected u16"},
      {"{" + required + R"(,"port":22.0})", "invalid type: floating point `22.0`, expected u16"},
      {"{" + required + R"(,"port":"22"})", "invalid type: string \"22\", expected u16"},
      {"{" + required + R"(,"maxRetries":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"{" + required + R"(,"retryBackoffMs":-5})", "invalid value: integer `-5`, expected u64"},
      {"{" + required + R"(,"retryBackoffMs":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"id":"j1","name":null})", "invalid type: null, expected a string"},
      {R"({"source":"/a"})", "missing field `id`"},
      {R"({"id":"j1","source":"/a"})", "missing field `name`"},
      {"5", "invalid type: integer `5`, expected struct RemoteJobDetails"},
      {R"(["j1","copy","/a","/b","local",false,null,null,null,null,null,null,null])",
       "invalid length 13, expected struct RemoteJobDetails with 14 elements"},
      {R"(["j1","copy","/a","/b","local"])",
       "invalid length 6, expected struct RemoteJobDetails with 14 elements"},
      {R"(["j1","copy","/a","/b","local",false,null,null,null,null,null,null,null,null,null])",
       "invalid length 15, expected fewer elements in array"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto details = details_from(text);
    ASSERT_FALSE(details);
    // With no place attached, the displayed error is exactly the bare text.
    EXPECT_EQ(details.error().display(), error);
    EXPECT_FALSE(details.error().position());
  }
}

// kRequired already holds "name":"copy", and the later "name":"second" wins. The frame reader
// above rejects a repeated key instead.
TEST(RemoteJobDetailsTest, RepeatedKeyKeepsItsLastValue) {
  auto details = details_from("{" + std::string(kRequired) + R"(,"name":"second"})");
  ASSERT_TRUE(details) << details.error().display();
  EXPECT_EQ(details->name, "second");
}

}  // namespace
}  // namespace zyr::ws_client
