/*
 * Translates the video part of the protocol between its wire form and C++ values: codec names, the
 * binary header of a video frame, and the JSON messages that control and acknowledge video. The
 * parsers answer input they reject with an empty optional. JPEG stands for the absence of a video
 * codec, which is how a failed choice of codec reaches the viewer.
 */
#include "protocol/video.h"

#include <cmath>

#include "protocol/messages.h"

namespace talvora::protocol {

namespace {
constexpr std::size_t kMostCodecs = 8;
}

const char* codecName(Codec c) {
  switch (c) {
    case Codec::Vp8:
      return "vp8";
    case Codec::Vp9:
      return "vp9";
    case Codec::Jpeg:
      break;
  }
  return "jpeg";
}

std::optional<Codec> codecFromName(std::string_view name) {
  if (name == "vp9") return Codec::Vp9;
  if (name == "vp8") return Codec::Vp8;
  if (name == "jpeg") return Codec::Jpeg;
  return std::nullopt;
}

// Numbers go out with the high byte first, whatever the machine's own order: a width of 1920
// (0x0780) becomes the bytes 7 and 128. parseVideoHeader() reads the same offsets, so the two must
// change together.
std::string writeVideoHeader(const VideoHeader& h) {
  std::string out(VideoHeader::kSize, '\0');
  auto put = [&](std::size_t at, std::uint8_t b) { out[at] = static_cast<char>(b); };
  put(0, h.key ? VideoHeader::kKeyFlag : 0);
  put(1, static_cast<std::uint8_t>(h.seq >> 24));
  put(2, static_cast<std::uint8_t>(h.seq >> 16));
  put(3, static_cast<std::uint8_t>(h.seq >> 8));
  put(4, static_cast<std::uint8_t>(h.seq));
  put(5, static_cast<std::uint8_t>(h.width >> 8));
  put(6, static_cast<std::uint8_t>(h.width));
  put(7, static_cast<std::uint8_t>(h.height >> 8));
  put(8, static_cast<std::uint8_t>(h.height));
  return out;
}

std::optional<VideoHeader> parseVideoHeader(std::string_view payload) {
  if (payload.size() < VideoHeader::kSize) return std::nullopt;
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(payload[i]); };
  VideoHeader h;
  h.key = (at(0) & VideoHeader::kKeyFlag) != 0;
  h.seq = static_cast<std::uint32_t>(at(1)) << 24 | static_cast<std::uint32_t>(at(2)) << 16 |
          static_cast<std::uint32_t>(at(3)) << 8 | at(4);
  h.width = static_cast<std::uint16_t>(at(5) << 8 | at(6));
  h.height = static_cast<std::uint16_t>(at(7) << 8 | at(8));
  return h;
}

std::optional<VideoRequest> parseVideoRequest(const nlohmann::json& msg) {
  if (str(msg, "type") != "video") return std::nullopt;
  const std::string a = str(msg, "action");
  VideoRequest r;
  if (a == "key") {
    r.action = VideoRequest::Action::Key;
  } else if (a == "stop") {
    r.action = VideoRequest::Action::Stop;
  } else if (a == "start") {
    r.action = VideoRequest::Action::Start;
    auto codecs = msg.find("codecs");
    // Only a start needs the list. One wrong entry rejects the whole request, but unknown names
    // pass, as chooseCodec() ignores them.
    if (codecs == msg.end() || !codecs->is_array() || codecs->size() > kMostCodecs)
      return std::nullopt;
    for (const auto& c : *codecs) {
      if (!c.is_string()) return std::nullopt;
      r.codecs.push_back(c.get<std::string>());
    }
  } else {
    return std::nullopt;
  }
  return r;
}

// The order of `offered` decides, not the viewer's: vp9, vp8 offered to a viewer listing vp8, vp9
// gives VP9.
Codec chooseCodec(const std::vector<std::string>& offered, const std::vector<std::string>& viewer) {
  for (const auto& name : offered) {
    auto c = codecFromName(name);
    if (!c || *c == Codec::Jpeg) continue;
    for (const auto& v : viewer)
      if (v == name) return *c;
  }
  return Codec::Jpeg;
}

nlohmann::ordered_json videoAnswer(Codec c) {
  return nlohmann::ordered_json{{"type", "video"}, {"codec", codecName(c)}};
}

std::optional<std::uint32_t> ackSeq(const nlohmann::json& msg) {
  // Any JSON number reads as a double; a sequence number is a whole one within 32 bits.
  const double d = num(msg, "seq", -1);
  // Written as a negated range so that NaN fails too; a missing number reads as -1 and is
  // rejected. The range check must precede the cast, which is undefined for values that do not
  // fit.
  if (!(d >= 0 && d <= 4294967295.0) || std::floor(d) != d) return std::nullopt;
  return static_cast<std::uint32_t>(d);
}

}  // namespace talvora::protocol
