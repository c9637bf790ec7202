// The screen as video: the VIDEO message's header, the codec names and the JSON messages that
// switch a session between JPEG images and video.
//
// A VIDEO message (channel kind 4) carries a 9-byte header and one encoded frame as libvpx
// wrote it: flags (bit 0: key frame), the frame's sequence number (u32 big-endian, 0 for the
// session's first video frame, never reset), and the coded width and height (u16 big-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::protocol {

enum class Codec { Jpeg, Vp8, Vp9 };

// "jpeg", "vp8", "vp9".
const char* codecName(Codec c);
std::optional<Codec> codecFromName(std::string_view name);

// What a computer that can encode offers in `screen`'s `codecs`, in its order of preference.
inline const std::vector<std::string>& videoCodecsOffered() {
  static const std::vector<std::string> offer{"vp9", "vp8"};
  return offer;
}

struct VideoHeader {
  static constexpr std::size_t kSize = 9;
  static constexpr std::uint8_t kKeyFlag = 0x01;
  bool key = false;
  std::uint32_t seq = 0;
  std::uint16_t width = 0, height = 0;
};

// The 9 header bytes.
std::string writeVideoHeader(const VideoHeader& h);
// The header of a VIDEO payload; none when it is shorter than the header. Flags other than
// the key bit are ignored.
std::optional<VideoHeader> parseVideoHeader(std::string_view payload);

// A viewer's `{"type":"video",...}` message.
struct VideoRequest {
  enum class Action { Start, Key, Stop };
  Action action = Action::Start;
  std::vector<std::string> codecs;  // `start`: the offered codecs the viewer decodes
};
// The request in `msg` (of type "video"), or none for anything else: an unknown action, a
// `start` whose codecs are not an array of at most 8 strings.
std::optional<VideoRequest> parseVideoRequest(const nlohmann::json& msg);

// The first of the computer's `offered` codecs that the viewer listed; JPEG when none is.
Codec chooseCodec(const std::vector<std::string>& offered, const std::vector<std::string>& viewer);

// `{"type":"video","codec":name}`: from now on the screen comes in this codec.
nlohmann::ordered_json videoAnswer(Codec c);

// The `seq` of a viewer's `ack`: none for a plain ack (also when `seq` is not a whole number
// from 0 to 2^32 - 1).
std::optional<std::uint32_t> ackSeq(const nlohmann::json& msg);

}  // namespace talvora::protocol
