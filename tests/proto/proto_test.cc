/*
 * Pins down the exact text that the protocol layer reads and writes: IDs, version strings, and the
 * JSON of messages, RTC signals, ICE server lists and updates. Most tests run a table of inputs
 * through one function and print the input on failure, so a broken row can be found without a
 * debugger. The JSON tests compare encoded text byte for byte, then decode it and compare the
 * structs, so a change in key order, spacing or omitted keys fails even if the round trip still
 * works. Signals are nested: a message carries its data as raw JSON text, which DecodeRTC then
 * reads in a second step.
 */
#include "proto/proto.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace proto {
namespace {

// A valid ID is nine ASCII digits not starting with 0, once surrounding whitespace and inner
// spaces, no-break spaces and hyphens are dropped. A tab is accepted only around the ID:
// "\t123456789\n" between no-break spaces passes, "123\t456\t789" does not. Each rejected row
// expects its input back unchanged.
TEST(NormalizeID, Cases) {
  // UTF-8 for U+00A0. It is joined with + because a C++ hex escape swallows every hex digit after
  // it: "\xA0456" would be one oversized escape. The split literals in the table avoid the same
  // trap.
  const std::string nbsp = "\xC2\xA0";
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"  123-456 789 ", "123456789", true},
      {"123" + nbsp + "456" + nbsp + "789", "123456789", true},
      {nbsp + "\t123456789\n" + nbsp, "123456789", true},
      {"\xE3\x80\x80"
       "123456789",
       "123456789", true},  // ideographic space around it
      {"1-2-3 4 5 6-7-8-9", "123456789", true},
      {"012345678", "012345678", false},
      {"12345678", "12345678", false},
      {"1234567890", "1234567890", false},
      {"123\t456\t789", "123\t456\t789", false},
      {"12345678x", "12345678x", false},
      {"\xEF\xBC\x91"
       "23456789",
       "\xEF\xBC\x91"
       "23456789",
       false},  // fullwidth digit
      {"192.168.1.20:21118", "192.168.1.20:21118", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto [out, valid] = NormalizeID(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(valid, c.valid) << c.in;
  }
}

// Groups digits only when the string is already a bare valid ID. It does not normalise first: "
// 123456789" keeps its leading space and stays ungrouped, although NormalizeID would accept it.
TEST(FormatID, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"123456789", "123 456 789"}, {"123 456 789", "123 456 789"}, {" 123456789", " 123456789"},
      {"12345678", "12345678"},     {"012345678", "012345678"},     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatID(c.in), c.out) << c.in;
}

TEST(CompareVersions, Cases) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"v2", "1.99", 1},
      {"1.2-beta", "1.2", 0},
      {"", "0", 0},
      {"1.x", "1.0", 0},
      {"v1.2", "1.2.0", 0},
      {"0.8.2 (25b762c, 2026-10-15)", "0.8.2", 0},
      {"0.8.2 (25b762c, 2026-10-15)", "0.8.3", -1},
      {"1.2+build.7", "1.2", 0},
      {" 1.3 ", "1.2.9", 1},
      {"1.2.3rc1", "1.2.3", 0},
      {"99999999999999999999.1", "99999999999999999998.9", 1},
      {"1.002", "1.2", 0},
      {"vv1", "0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which also proves that equal pairs give 0 both
    // ways.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Message, EncodeWritesKeysInOrderAndOmitsEmpty) {
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {Message{.Type = "hello",
               .PubKey = "AAAA",
               .Version = kVersion,
               .Platform = "linux-x86_64",
               .AppVersion = "0.1.0 (abc, 2026-12-14)"},
       R"j({"type":"hello","pubkey":"AAAA","version":1,"platform":"linux-x86_64","app_version":"0.1.0 (abc, 2026-12-14)"})j"},
      {Message{}, R"({"type":""})"},
      // A refusal carries no "accept" key at all.
      {Message{.Type = "respond", .Session = "s1", .Reason = "busy"},
       R"({"type":"respond","session":"s1","reason":"busy"})"},
      {Message{.Type = "respond", .Session = "s1", .Accept = true},
       R"({"type":"respond","session":"s1","accept":true})"},
      {Message{.Type = "connect", .ReqID = "r1", .Target = "123456789"},
       R"({"type":"connect","req_id":"r1","target":"123456789"})"},
      // "data" is embedded as a JSON value, compacted.
      {Message{
           .Type = "signal", .Session = "s", .Data = "{ \"kind\" : \"offer\", \"sdp\": \"v=0\" }"},
       R"({"type":"signal","session":"s","data":{"kind":"offer","sdp":"v=0"}})"},
      // "urls" is written as null when absent; other ICE server keys are omitted.
      {Message{.Type = "accepted",
               .ReqID = "r2",
               .Session = "s",
               .Peer = "987654321",
               .PeerPubKey = "BBBB",
               .ICEServers = {ICEServer{}, ICEServer{{"turn:t:3478", "turns:t:5349"}, "u", "c"}}},
       R"({"type":"accepted","req_id":"r2","session":"s","peer":"987654321","peer_pubkey":"BBBB","ice_servers":[{"urls":null},{"urls":["turn:t:3478","turns:t:5349"],"username":"u","credential":"c"}]})"},
      {Message{.Type = "update", .Update = Update{.Version = "1.0", .URL = "/u/p.zip"}},
       R"({"type":"update","update":{"version":"1.0","url":"/u/p.zip","size":0,"sha256":"","signature":""}})"},
      {Message{.Type = "closed", .Session = "s", .Code = "peer_left", .Reason = "bye \"now\"\n"},
       R"({"type":"closed","session":"s","code":"peer_left","reason":"bye \"now\"\n"})"},
  };
  for (const auto& c : cases) {
    auto got = Encode(c.m);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    auto back = Decode(*got);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    Message expect = c.m;
    // Encoding compacts the data, so the decoded message holds the compact text and not the spaced
    // input. The fixed replacement works because only one row sets Data; another row with
    // different data would need its own expected text.
    if (!expect.Data.empty()) expect.Data = R"({"kind":"offer","sdp":"v=0"})";
    EXPECT_EQ(*back, expect) << c.want;
  }
}

// Data and Candidate are pasted into the output as raw JSON, so each must parse by itself;
// otherwise one bad field would spoil the whole message.
TEST(Message, EncodeRefusesInvalidRawData) {
  EXPECT_FALSE(Encode(Message{.Type = "signal", .Data = "{\"kind\":"}).ok());
  EXPECT_FALSE(Encode(Message{.Type = "signal", .Data = "not json"}).ok());
  EXPECT_FALSE(Encode(RTC{.Kind = "candidate", .Candidate = "{"}).ok());
  // Text that is not UTF-8 is written with replacement characters rather than failing.
  auto bad_utf8 = Encode(Message{.Type = "closed", .Reason = "bye\xff"});
  ASSERT_TRUE(bad_utf8.ok());
  // The lone byte FF becomes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(*bad_utf8, "{\"type\":\"closed\",\"reason\":\"bye\xEF\xBF\xBD\"}");
}

TEST(Message, DataIsAnObjectNotAString) {
  auto embedded = Decode(R"({"type":"signal","session":"s","data":{"kind":"ping","x":[1,2]}})");
  ASSERT_TRUE(embedded.ok());
  EXPECT_EQ(embedded->Data, R"({"kind":"ping","x":[1,2]})");
  auto rtc = DecodeRTC(embedded->Data);
  ASSERT_TRUE(rtc.ok());
  EXPECT_EQ(rtc->Kind, "ping");

  // The same text as a JSON string is a different message: its data is a string value.
  auto quoted =
      Decode(R"({"type":"signal","session":"s","data":"{\"kind\":\"ping\",\"x\":[1,2]}"})");
  ASSERT_TRUE(quoted.ok());
  EXPECT_NE(quoted->Data, embedded->Data);
  // Decode accepts the quoted form; the mistake only surfaces here, when the data is read as an
  // RTC object.
  EXPECT_FALSE(DecodeRTC(quoted->Data).ok());
}

// Unknown keys are skipped at the top level and inside an ICE server, and null leaves a field as
// if its key were absent.
TEST(Message, DecodeIgnoresUnknownKeysAndNulls) {
  auto m = Decode(R"({"type":"incoming","extra":{"a":1},"session":"s","peer":"123456789",
      "ice_servers":[{"urls":["stun:s:3478"],"x":1}],"code":null,"data":null,"update":null})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Type, "incoming");
  EXPECT_EQ(m->Peer, "123456789");
  ASSERT_EQ(m->ICEServers.size(), 1u);
  EXPECT_EQ(m->ICEServers[0].URLs, std::vector<std::string>{"stun:s:3478"});
  EXPECT_TRUE(m->Code.empty());
  EXPECT_TRUE(m->Data.empty());
  EXPECT_FALSE(m->Update.has_value());

  auto w = Decode(
      R"({"type":"welcome","id":"123456789","update":{"version":"2.0","url":"/d/x.zip","size":12345678901,"sha256":"ab","signature":"c2ln","notes":"n"}})");
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE(w->Update.has_value());
  // The size is above 4294967295, so a 32-bit field would fail here.
  EXPECT_EQ(*w->Update, (Update{"2.0", "/d/x.zip", 12345678901, "ab", "c2ln", "n"}));
}

// Values are not coerced: "1" is no integer and "true" no boolean. The size 18446744073709551615
// is 2^64 - 1, which must be refused and not wrap to -1.
TEST(Message, DecodeRefusesBadInput) {
  struct Case {
    std::string in, error_has;
  } cases[] = {
      {"", ""},
      {"{\"type\":\"hello\"", ""},
      {"{\"type\":\"hello\"}trailing", ""},
      {"[1,2]", "not a JSON object"},
      {"null", "not a JSON object"},
      {"\"hello\"", "not a JSON object"},
      {R"({"type":5})", R"("type" must be a string, not number)"},
      {R"({"type":"x","version":"1"})", R"("version" must be an integer)"},
      {R"({"type":"x","version":1.5})", R"("version" must be an integer)"},
      {R"({"type":"x","accept":"true"})", R"("accept" must be a boolean)"},
      {R"({"type":"x","ice_servers":{}})", R"("ice_servers" must be a list)"},
      {R"({"type":"x","ice_servers":["stun:x"]})", R"("ice_servers" must be a list)"},
      {R"({"type":"x","ice_servers":[{"urls":"stun:x"}]})", R"("urls" must be a list of strings)"},
      {R"({"type":"x","ice_servers":[{"urls":[1]}]})", R"("urls" must be a list of strings)"},
      {R"({"type":"x","update":"1.0"})", R"("update" must be an object)"},
      {R"({"type":"x","update":{"size":"big"}})", R"("size" must be an integer)"},
      {R"({"type":"x","update":{"size":18446744073709551615}})", R"("size" must be an integer)"},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.in);
    ASSERT_FALSE(m.ok()) << c.in;
    // Checked separately because an empty error_has is found in any message.
    EXPECT_FALSE(m.error().Message().empty());
    EXPECT_NE(m.error().Message().find(c.error_has), std::string::npos)
        << c.in << " -> " << m.error().Message();
  }
}

TEST(Message, DeeplyNestedDataIsRefusedNotACrash) {
  // The enclosing object is one level itself, so `depth` arrays make depth + 1 levels.
  auto nested = [](int depth) {
    return R"({"type":"signal","data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  auto deep = Decode(nested(40000));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().Message().find("nesting"), std::string::npos) << deep.error().Message();

  // kMaxJsonDepth - 1 arrays plus the object reach the limit exactly. Encode must manage that
  // depth too, since it embeds the data again.
  auto ok = Decode(nested(base::kMaxJsonDepth - 1));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  auto again = Encode(*ok);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, nested(base::kMaxJsonDepth - 1));
}

TEST(RTC, EncodeDecode) {
  // Written without spaces so that compacting leaves it unchanged and the decoded struct equals
  // the original.
  const std::string cand =
      R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"ab"})";
  struct Case {
    RTC rtc;
    std::string want;
  } cases[] = {
      {RTC{.Kind = "offer", .SDP = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"},
       R"({"kind":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})"},
      {RTC{.Kind = "candidate", .Candidate = cand},
       R"({"kind":"candidate","candidate":)" + cand + "}"},
      {RTC{.Kind = "pong"}, R"({"kind":"pong"})"},
  };
  for (const auto& c : cases) {
    auto got = Encode(c.rtc);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
    auto back = DecodeRTC(*got);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.rtc);
  }
  EXPECT_FALSE(DecodeRTC(R"({"kind":1})").ok());
  EXPECT_FALSE(DecodeRTC("{").ok());
  // Kind is not checked against a list, so callers must expect kinds they do not know.
  auto unknown = DecodeRTC(R"({"kind":"renegotiate","sdp":"x","more":true})");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->Kind, "renegotiate");
}

// The list also stands alone, outside a message. A server without URLs is written as null and
// reads back as an empty list; null for the whole list is accepted, an object is not.
TEST(ICEServers, ListForm) {
  std::vector<ICEServer> list = {{{"stun:a:3478"}, "", ""}, {{}, "u", "p"}};
  std::string text = EncodeICEServers(list);
  EXPECT_EQ(text, R"([{"urls":["stun:a:3478"]},{"urls":null,"username":"u","credential":"p"}])");
  auto back = DecodeICEServers(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);
  EXPECT_EQ(EncodeICEServers({}), "[]");
  EXPECT_TRUE(DecodeICEServers("null").ok());
  EXPECT_FALSE(DecodeICEServers("{}").ok());
}

// Empty notes are left out of the text and read back as empty.
TEST(Update, EncodeDecode) {
  Update u{"1.2.3", "/updates/c.zip", 42, "00ff", "c2ln", ""};
  EXPECT_EQ(
      Encode(u),
      R"({"version":"1.2.3","url":"/updates/c.zip","size":42,"sha256":"00ff","signature":"c2ln"})");
  auto back = DecodeUpdate(Encode(u));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, u);
}

// The nonce is appended as the text it arrived in, trailing "=" included, with no base64 decoding.
TEST(AuthMessage, PrefixesNonceAsReceived) {
  EXPECT_EQ(AuthMessage("bm9uY2U="), "corvane-auth-v1:bm9uY2U=");
}

}  // namespace
}  // namespace proto
