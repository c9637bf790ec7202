/*
 * Checks the video side of the protocol: the nine-byte header put before a frame, the viewer's
 * JSON requests, the choice of codec with the answer that names it, and the sequence number in an
 * acknowledgement. The parsers return optionals, so a malformed input has to come back as no
 * value. Each test feeds literal inputs to free functions, mostly from tables, and shares no state
 * with the others.
 */
#include "protocol/video.h"

#include <gtest/gtest.h>

namespace pr = talvora::protocol;
using json = nlohmann::json;

TEST(VideoHeader, WritesAndReadsTheNineBytes) {
  const pr::VideoHeader h{true, 0x01020304u, 1920, 1080};
  const std::string bytes = pr::writeVideoHeader(h);
  ASSERT_EQ(bytes.size(), 9u);
  // A flag byte, then seq, width and height with the high byte first: 07 80 is 7 * 256 + 128 =
  // 1920, and 04 38 is 4 * 256 + 56 = 1080.
  EXPECT_EQ(bytes, std::string("\x01\x01\x02\x03\x04\x07\x80\x04\x38", 9));
  const pr::VideoHeader inter{false, 0xffffffffu, 65535, 1};
  // The length has to be passed: this literal starts with a zero byte, and without the 9 the
  // string would be empty.
  EXPECT_EQ(pr::writeVideoHeader(inter), std::string("\x00\xff\xff\xff\xff\xff\xff\x00\x01", 9));

  auto back = pr::parseVideoHeader(bytes + "frame");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->key);
  EXPECT_EQ(back->seq, 0x01020304u);
  EXPECT_EQ(back->width, 1920);
  EXPECT_EQ(back->height, 1080);
  // Other flag bits are ignored; a payload shorter than the header has none.
  auto flags = pr::parseVideoHeader(std::string("\xfe\x00\x00\x00\x05\x00\x10\x00\x10", 9));
  ASSERT_TRUE(flags);
  // 0xfe sets every bit but the lowest, and the lowest alone marks a key frame.
  EXPECT_FALSE(flags->key);
  EXPECT_EQ(flags->seq, 5u);
  EXPECT_FALSE(pr::parseVideoHeader(bytes.substr(0, 8)));
}

TEST(VideoMessages, RequestsFromTheViewer) {
  using A = pr::VideoRequest::Action;
  struct Case {
    const char* name;
    json msg;
    // Empty when the message must be refused; codecs is then not compared.
    std::optional<A> action;
    std::vector<std::string> codecs;
  };
  // The limit is tried from both sides: nine names refuse the whole request, though vp9 is among
  // them, while eight pass in their order. An empty list is still a valid start, a missing one is
  // not.
  const Case cases[] = {
      {"start",
       {{"type", "video"}, {"action", "start"}, {"codecs", {"vp9", "vp8"}}},
       A::Start,
       {"vp9", "vp8"}},
      {"start with no codec",
       {{"type", "video"}, {"action", "start"}, {"codecs", json::array()}},
       A::Start,
       {}},
      {"key", {{"type", "video"}, {"action", "key"}}, A::Key, {}},
      {"stop", {{"type", "video"}, {"action", "stop"}}, A::Stop, {}},
      {"unknown action", {{"type", "video"}, {"action", "pause"}}, std::nullopt, {}},
      {"action not text", {{"type", "video"}, {"action", 1}}, std::nullopt, {}},
      {"other type", {{"type", "ack"}, {"action", "key"}}, std::nullopt, {}},
      {"start without codecs", {{"type", "video"}, {"action", "start"}}, std::nullopt, {}},
      {"codecs not an array",
       {{"type", "video"}, {"action", "start"}, {"codecs", "vp9"}},
       std::nullopt,
       {}},
      {"a codec not text",
       {{"type", "video"}, {"action", "start"}, {"codecs", {"vp9", 8}}},
       std::nullopt,
       {}},
      {"more than 8 codecs",
       {{"type", "video"},
        {"action", "start"},
        {"codecs", {"a", "b", "c", "d", "e", "f", "g", "h", "vp9"}}},
       std::nullopt,
       {}},
      {"8 codecs",
       {{"type", "video"},
        {"action", "start"},
        {"codecs", {"a", "b", "c", "d", "e", "f", "g", "vp9"}}},
       A::Start,
       {"a", "b", "c", "d", "e", "f", "g", "vp9"}},
      {"not an object", json::array({"video", "start"}), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pr::parseVideoRequest(c.msg);
    // Fatal on purpose: below, both optionals are dereferenced, which is only valid when they
    // agree on having a value.
    ASSERT_EQ(r.has_value(), c.action.has_value());
    if (!r) continue;
    EXPECT_EQ(r->action, *c.action);
    EXPECT_EQ(r->codecs, c.codecs);
  }
}

TEST(VideoMessages, CodecChoiceAnswerAndAckSeq) {
  const auto& offer = pr::videoCodecsOffered();
  EXPECT_EQ(offer, (std::vector<std::string>{"vp9", "vp8"}));
  struct Choice {
    std::vector<std::string> viewer;
    pr::Codec want;
  };
  // The first offered name that the viewer also lists is taken. Jpeg is the result when the two
  // lists share nothing, so an empty list gets it too.
  const Choice choices[] = {{{"vp8", "vp9"}, pr::Codec::Vp9},  // the computer's order wins
                            {{"vp8"}, pr::Codec::Vp8},
                            {{"av1", "h264"}, pr::Codec::Jpeg},
                            {{"jpeg"}, pr::Codec::Jpeg},
                            {{}, pr::Codec::Jpeg}};
  for (const auto& c : choices) EXPECT_EQ(pr::chooseCodec(offer, c.viewer), c.want);
  EXPECT_EQ(pr::videoAnswer(pr::Codec::Vp9).dump(), R"({"type":"video","codec":"vp9"})");
  EXPECT_EQ(pr::videoAnswer(pr::Codec::Jpeg).dump(), R"({"type":"video","codec":"jpeg"})");
  EXPECT_EQ(pr::codecFromName("vp8"), pr::Codec::Vp8);
  // Names match by exact case.
  EXPECT_FALSE(pr::codecFromName("VP9"));

  struct Ack {
    json msg;
    std::optional<std::uint32_t> seq;
  };
  // A seq must be a whole number that fits 32 unsigned bits. 4294967295 is the largest; one more
  // must not wrap to 0, nor -1 to 4294967295. A float passes if it has no fraction, as 7.0 does,
  // but 1e300 has to be refused before any cast, because converting an out-of-range float to an
  // integer is undefined.
  const Ack acks[] = {{{{"type", "ack"}}, std::nullopt},
                      {{{"type", "ack"}, {"seq", 0}}, 0u},
                      {{{"type", "ack"}, {"seq", 4294967295ull}}, 4294967295u},
                      {{{"type", "ack"}, {"seq", 4294967296ull}}, std::nullopt},
                      {{{"type", "ack"}, {"seq", -1}}, std::nullopt},
                      {{{"type", "ack"}, {"seq", 7.0}}, 7u},
                      {{{"type", "ack"}, {"seq", 7.5}}, std::nullopt},
                      {{{"type", "ack"}, {"seq", 1e300}}, std::nullopt},
                      {{{"type", "ack"}, {"seq", "3"}}, std::nullopt}};
  for (const auto& a : acks) EXPECT_EQ(pr::ackSeq(a.msg), a.seq) << a.msg.dump();
}
