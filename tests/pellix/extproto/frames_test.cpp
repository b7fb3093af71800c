/*
 * Pins the wire format of the frames exchanged with extensions. Encoding is compared with golden
 * lines, which fix key order, escaping, the closing line feed and which empty fields are left out.
 * Decoding is checked for what it tolerates and what makes a line fail. The last test covers the
 * ids that pair a request with its reply.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "pellix/extproto/frames.h"

namespace pellix::extproto {
namespace {

template <class T>
std::string Line(const T& v) {
  // A failed encoding is recorded as a test failure and gives "", so the comparison in the caller
  // still runs without reading an absent value.
  auto r = Encode(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : "";
}

TEST(Frames, GoldenHostFrames) {
  // Step is left at its default and the key disappears; step3 below shows it written when it is 3.
  EventFromHost step0;
  step0.Event = "turn_start";
  EXPECT_EQ(Line(step0), "{\"type\":\"event\",\"event\":\"turn_start\"}\n");
  EventFromHost step3;
  step3.Event = "turn_start";
  step3.Step = 3;
  EXPECT_EQ(Line(step3), "{\"type\":\"event\",\"event\":\"turn_start\",\"step\":3}\n");

  EventFromHost call;
  call.Event = "tool_call";
  call.ToolID = "t1";
  call.ToolName = "grep";
  // Raw JSON is embedded as a value, not as a string, and loses its blanks: { "q" : [1, 2] }
  // becomes {"q":[1,2]}.
  call.ToolArgs = "{ \"q\" : [1, 2] }";
  call.Text = "a<b>&c\u2028";
  EXPECT_EQ(Line(call),
            "{\"type\":\"event\",\"event\":\"tool_call\",\"tool_id\":\"t1\",\"tool_name\":\"grep\","
            "\"tool_args\":{\"q\":[1,2]},\"text\":\"a\\u003cb\\u003e\\u0026c\\u2028\"}\n");

  // Unlike event frames, the ack writes its empty strings: provider, model and cwd are unset here
  // and still appear. The protocol version 1 comes without being set.
  HelloAckFromHost ack;
  ack.PellixVersion = "1.2.3";
  ack.ExtensionDir = "/x";
  ack.DataDir = "/x";
  EXPECT_EQ(Line(ack),
            "{\"type\":\"hello_ack\",\"protocol_version\":1,\"pellix_version\":\"1.2.3\",\"provider\":\"\","
            "\"model\":\"\",\"cwd\":\"\",\"extension_dir\":\"/x\",\"data_dir\":\"/x\"}\n");

  ToolCallFromHost tc;
  tc.ID = "123456000001";
  // Args stays unset and is written as {}, so the extension finds an object there in any case.
  tc.Name = "t";
  EXPECT_EQ(Line(tc), "{\"type\":\"tool_call\",\"id\":\"123456000001\",\"name\":\"t\",\"args\":{}}\n");

  EventInterceptFromHost ic;
  ic.ID = "1";
  ic.Event = "turn_start";
  ic.Step = 2;
  EXPECT_EQ(Line(ic), "{\"type\":\"event_intercept\",\"id\":\"1\",\"event\":\"turn_start\",\"step\":2}\n");

  CommandInvokedFromHost ci;
  ci.ID = "9";
  ci.Name = "deploy";
  // Here the unset fields are dropped, in contrast to the tool call's "args":{}.
  EXPECT_EQ(Line(ci), "{\"type\":\"command_invoked\",\"id\":\"9\",\"name\":\"deploy\"}\n");
  PanelKeyFromHost pk;
  pk.PanelID = "p";
  pk.Key = "rune";
  pk.Text = "x";
  EXPECT_EQ(Line(pk), "{\"type\":\"panel_key\",\"panel_id\":\"p\",\"key\":\"rune\",\"text\":\"x\"}\n");
  EXPECT_EQ(Line(PanelCloseFromHost{.PanelID = "p"}), "{\"type\":\"panel_close\",\"panel_id\":\"p\"}\n");
  EXPECT_EQ(Line(ShutdownFromHost{}), "{\"type\":\"shutdown\"}\n");
  // Invalid UTF-8 is written as U+FFFD.
  NotifyFromExt n;
  n.Level = "info";
  // The byte 0xff can occur nowhere in valid UTF-8; it is replaced and the frame is still sent.
  n.Message = "a\xff";
  EXPECT_EQ(Line(n), "{\"type\":\"notify\",\"level\":\"info\",\"message\":\"a\\ufffd\"}\n");
}

TEST(Frames, GoldenExtensionFrames) {
  CommandResponseFromExt cr;
  cr.ID = "1";
  cr.Action = "open_panel";
  // The empty title and footer leave no keys in the output, while id and lines do.
  cr.OpenPanel = PanelSpec{.ID = "p", .Title = "", .Lines = {"a", "b"}, .Footer = ""};
  EXPECT_EQ(Line(cr),
            "{\"type\":\"command_response\",\"id\":\"1\",\"action\":\"open_panel\","
            "\"open_panel\":{\"id\":\"p\",\"lines\":[\"a\",\"b\"]}}\n");
  ToolResultFromExt tr;
  tr.ID = "2";
  // Empty content is still written, as [], whereas a false is_error is left out.
  EXPECT_EQ(Line(tr), "{\"type\":\"tool_result\",\"id\":\"2\",\"content\":[]}\n");
  // The block's empty text is dropped, so an image carries only its type, MIME type and data.
  tr.Content = {ContentBlock{.Type = "image", .Text = "", .MimeType = "image/png", .Data = "AA=="}};
  tr.IsError = true;
  EXPECT_EQ(Line(tr),
            "{\"type\":\"tool_result\",\"id\":\"2\",\"content\":[{\"type\":\"image\",\"mime_type\":\"image/png\","
            "\"data\":\"AA==\"}],\"is_error\":true}\n");
  HelloFromExt h;
  h.Name = "n";
  // An empty version is kept, unlike the optional fields above.
  EXPECT_EQ(Line(h), "{\"type\":\"hello\",\"name\":\"n\",\"version\":\"\"}\n");
}

TEST(Frames, InvalidRawJSONIsNotEncodable) {
  ToolCallFromHost tc;
  // Assigning broken text is accepted; it is Encode that checks it and returns an error, so no
  // malformed line is produced.
  tc.Args = "{not json";
  EXPECT_FALSE(Encode(tc).has_value());
  EventInterceptResponseFromExt r;
  r.ModifiedArgs = "[1,";
  EXPECT_FALSE(Encode(r).has_value());
}

TEST(Frames, DecodeRules) {
  // Capitalised key accepted; null gives an empty frame; unknown keys ignored.
  auto f = Decode<Frame>("{\"Type\":\"ready\",\"extra\":[1]}");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Type, "ready");
  auto null = Decode<Frame>("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(null->Type, "");
  // Exact match preferred over a case-folded one.
  auto exact = Decode<Frame>("{\"TYPE\":\"x\",\"type\":\"ready\"}");
  // The exact key also wins when it is not first: "TYPE" comes before "type" here, and the result
  // is "ready".
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->Type, "ready");
  // Wrong kinds and non-objects make the line undecodable.
  for (const char* bad : {"{\"type\":\"ready\",\"id\":5}", "[]", "42", "", "{\"type\":", "\"s\""}) {
    // The first row has a good type but a number as id: one field of the wrong kind spoils the
    // whole frame. The other rows are non-objects, an empty line and a cut-off one.
    EXPECT_FALSE(Decode<Frame>(bad).has_value()) << bad;
  }
  auto tr = Decode<ToolResultFromExt>(
      "{\"type\":\"tool_result\",\"id\":\"7\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}],\"is_error\":true}");
  ASSERT_TRUE(tr.has_value());
  ASSERT_EQ(tr->Content.size(), 1u);
  EXPECT_EQ(tr->Content[0].Text, "hi");
  EXPECT_TRUE(tr->IsError);
  auto rt = Decode<RegisterToolFromExt>("{\"type\":\"register_tool\",\"name\":\"t\",\"schema\":{ \"type\" : \"object\" }}");
  ASSERT_TRUE(rt.has_value());
  // The schema is kept as JSON text with its blanks removed, not as a parsed value.
  EXPECT_EQ(rt->Schema, "{\"type\":\"object\"}");
  auto ir = Decode<EventInterceptResponseFromExt>("{\"type\":\"event_intercept_response\",\"id\":\"1\"}");
  ASSERT_TRUE(ir.has_value());
  // Absent arguments stay unset, so a reply that changes nothing differs from one that supplies
  // new arguments.
  EXPECT_FALSE(ir->ModifiedArgs.has_value());
}

TEST(Frames, CorrelationIDsAreTwelveDigitsAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    std::string id = NewCorrelationID();
    ASSERT_EQ(id.size(), 12u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    // insert reports false in its second member when the id was already in the set.
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

}  // namespace
}  // namespace pellix::extproto
