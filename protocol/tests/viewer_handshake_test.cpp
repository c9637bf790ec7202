// The viewer's half of the exchange: against the committed vector file, against the
// computer's half, and with what a computer might send that is not a share or not its tag.
#include "protocol/viewer_handshake.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "protocol/codec.h"
#include "protocol/cpace.h"
#include "protocol/sealed_channel.h"

namespace talvora::protocol {
namespace {

using nlohmann::json;

constexpr char kId[] = "123456789012";
constexpr char kPassword[] = "12345678";

class ViewerHandshakeTest : public ::testing::Test {
 protected:
  // Runs once, before any test of the suite makes a handshake object.
  static void SetUpTestSuite() { ASSERT_TRUE(cryptoInit()); }
};

// The computer speaks first: the viewer needs this sid and share to work out its answer.
json pakeOf(const CpaceInitiator& computer) {
  return json{
      {"type", "pake"}, {"sid", toBase64(computer.sid())}, {"pub", toBase64(computer.share())}};
}

// The computer's side of the viewer's answer: its keys, when it accepts the proof.
Result<CpaceKeys> accepted(const CpaceInitiator& computer, const nlohmann::ordered_json& answer) {
  const auto pub = fromBase64(answer.value("pub", "")),
             tag = fromBase64(answer.value("confirm", ""));
  // Either decoding may have failed, so both are checked before they are dereferenced.
  if (!pub || !tag) return Result<CpaceKeys>::failure("malformed");
  // The computer is const here, so one initiator can judge several answers in turn, as the
  // password test has it do.
  return computer.finish(*pub, *tag);
}

// Takes the raw tag, so that a test can pass in a wrong or shortened one as easily as the right
// one.
json pakeOk(ByteView tag) { return json{{"type", "pake_ok"}, {"confirm", toBase64(tag)}}; }

TEST_F(ViewerHandshakeTest, MakesTheVectorFilesShareTagAndChannel) {
  std::ifstream f(PROTOCOL_VECTORS);
  ASSERT_TRUE(f) << PROTOCOL_VECTORS;
  const json v = json::parse(f);
  const auto hex = [&](const char* k) { return *fromHex(v[k].get<std::string>()); };
  // The third argument fixes the scalar that is otherwise drawn fresh. Without it the share and
  // tag would differ on each run and could not be compared with the file.
  ViewerHandshake viewer(v["id"].get<std::string>(), v["password"].get<std::string>(),
                         hex("viewer_scalar_hex"));
  auto answer =
      viewer.answer(json{{"type", "pake"}, {"sid", v["sid_b64"]}, {"pub", v["agent_share_b64"]}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Compared as text from an ordered_json, so the order of the fields counts too; a plain json
  // would sort them by name.
  EXPECT_EQ(answer->dump(), nlohmann::ordered_json({{"type", "pake"},
                                                    {"pub", v["viewer_share_b64"]},
                                                    {"confirm", v["viewer_tag_b64"]}})
                                .dump());
  auto channel = viewer.finish(pakeOk(hex("agent_tag_hex")));
  ASSERT_TRUE(channel.ok()) << channel.error();
  // The channel opens the computer's messages in turn and seals the viewer's as the file does.
  for (const auto& m : v["sealed"]) {
    const Bytes message = *fromHex(m["message_hex"].get<std::string>());
    // The kind byte followed by the payload, which is the form open() returns.
    const std::string plain = std::string(1, static_cast<char>(m["kind"].get<int>())) +
                              m["payload_utf8"].get<std::string>();
    // Messages marked a2v come to the viewer and are opened; the rest are the viewer's own and are
    // sealed.
    if (m["direction"] == "a2v") {
      auto opened = channel->open(message);
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(asString(*opened), plain);
    } else {
      // seal() takes the kind apart from the payload, so the first byte is split off again. The
      // result can be compared byte for byte because sealing gives the same output for the same
      // keys and order of messages.
      EXPECT_EQ(channel->seal(static_cast<std::uint8_t>(plain[0]), asBytes(plain).subspan(1)),
                message);
    }
  }
}

TEST_F(ViewerHandshakeTest, TheComputerAcceptsEachFreshAnswerOnlyWithItsPassword) {
  const CpaceInitiator computer(kId, kPassword);
  ViewerHandshake first(kId, kPassword), second(kId, kPassword), wrong(kId, "12345679");
  auto a = first.answer(pakeOf(computer)), b = second.answer(pakeOf(computer)),
       w = wrong.answer(pakeOf(computer));
  // The wrong password does not show yet: its answer is well formed, and only the check of its tag
  // gives it away.
  ASSERT_TRUE(a.ok() && b.ok() && w.ok());
  // A fresh scalar each time: another share and tag, and either is good.
  EXPECT_NE((*a)["pub"], (*b)["pub"]);
  EXPECT_NE((*a)["confirm"], (*b)["confirm"]);
  auto keys = accepted(computer, *a);
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_TRUE(accepted(computer, *b).ok());
  EXPECT_FALSE(accepted(computer, *w).ok());
  // The password of the other side is what the viewer's check of the computer's tag rests on.
  EXPECT_FALSE(wrong.finish(pakeOk(keys->agentTag)).ok());

  // Only this viewer can finish with these keys, which came from its answer; the second one used
  // another scalar and so has other keys.
  auto channel = first.finish(pakeOk(keys->agentTag));
  ASSERT_TRUE(channel.ok()) << channel.error();
  SealedChannel computerSide = SealedChannel::forAgent(*keys);
  auto opened = channel->open(computerSide.seal(kind::kJson, asBytes("{}")));
  ASSERT_TRUE(opened.ok());
  // kJson is the byte 1. The hex escape ends at the brace, which is no hex digit.
  EXPECT_EQ(asString(*opened), "\x01{}");
  EXPECT_TRUE(computerSide.open(channel->seal(kind::kJson, asBytes("{}"))).ok());
}

TEST_F(ViewerHandshakeTest, RefusesWhatIsNoSidOrNoShare) {
  const CpaceInitiator computer(kId, kPassword);
  const std::string sid = toBase64(computer.sid()), pub = toBase64(computer.share());
  // Each entry spoils one field and leaves the other good, so the refusal can be put down to that
  // field. Bytes(15, 1) is fifteen bytes of value 1. The identity must be refused because any
  // scalar times it is the identity again, which would make the shared secret known to all. The
  // URL-safe case replaces four characters with four, so the length stays right and only the
  // alphabet is wrong.
  const struct {
    const char* what;
    json pake;
  } cases[] = {
      {"a sid of 15 bytes", {{"sid", toBase64(Bytes(15, 1))}, {"pub", pub}}},
      {"a sid of 17 bytes", {{"sid", toBase64(Bytes(17, 1))}, {"pub", pub}}},
      {"no sid", {{"pub", pub}}},
      {"a sid that is a number", {{"sid", 7}, {"pub", pub}}},
      {"the identity", {{"sid", sid}, {"pub", toBase64(Bytes(32, 0))}}},
      {"a share of 31 bytes",
       {{"sid", sid},
        {"pub", toBase64(Bytes(computer.share().begin(), computer.share().end() - 1))}}},
      {"a share not below the field prime", {{"sid", sid}, {"pub", toBase64(Bytes(32, 0xff))}}},
      {"the URL-safe alphabet", {{"sid", sid}, {"pub", "ab-_" + pub.substr(4)}}},
      {"no share", {{"sid", sid}}},
  };
  for (const auto& c : cases) {
    // A new viewer for each case, so that no earlier exchange can affect what finish() does.
    ViewerHandshake viewer(kId, kPassword);
    auto answer = viewer.answer(c.pake);
    ASSERT_FALSE(answer.ok()) << c.what;
    // The text is the same for all the cases and does not tell which check failed.
    EXPECT_EQ(answer.error(), "handshake inválido") << c.what;
    // Nothing to check a computer's tag against.
    EXPECT_FALSE(viewer.finish(pakeOk(Bytes(32, 0))).ok()) << c.what;
  }
}

TEST_F(ViewerHandshakeTest, TakesNoOtherConfirmationThanTheComputersTag) {
  const CpaceInitiator computer(kId, kPassword);
  ViewerHandshake viewer(kId, kPassword);
  EXPECT_FALSE(viewer.finish(pakeOk(Bytes(32, 0))).ok());  // before its own answer
  auto answer = viewer.answer(pakeOf(computer));
  ASSERT_TRUE(answer.ok());
  auto keys = accepted(computer, *answer);
  ASSERT_TRUE(keys.ok());
  Bytes flipped = keys->agentTag;
  // One bit in the last of the 32 bytes, so a comparison that stopped early would be caught.
  flipped[31] ^= 0x01;
  // The denied message carries the right tag, so its type alone must refuse it. json() is null, on
  // which a lookup with value() would throw, yet finish() has to return a failure.
  const json cases[] = {
      pakeOk(flipped),
      pakeOk(Bytes(keys->agentTag.begin(), keys->agentTag.end() - 1)),
      {{"type", "pake_ok"}, {"confirm", "not base64!"}},
      {{"type", "pake_ok"}},
      {{"type", "denied"}, {"confirm", toBase64(keys->agentTag)}},
      json(),
  };
  for (const json& c : cases) EXPECT_FALSE(viewer.finish(c).ok()) << c.dump();
  // The same viewer still accepts the right tag: refused confirmations do not use up its state.
  EXPECT_TRUE(viewer.finish(pakeOk(keys->agentTag)).ok());
}

}  // namespace
}  // namespace talvora::protocol
