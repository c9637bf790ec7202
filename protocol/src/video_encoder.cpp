/*
 * Turns captured pixels into VP8 or VP9 frames with libvpx, set up for live screen content. A
 * picture is first converted to I420, can be compared with another one in blocks of 16 by 16
 * pixels, and is then encoded, with the resulting map limiting the work to the marked blocks. The
 * encoder keeps state from frame to frame: the last timestamp, whether a map is in force, and the
 * normal configuration, to which it returns after a refinement. A change of size needs a new
 * encoder, while the bitrate can change on a running one.
 */
#include "protocol/video_encoder.h"

#include <libyuv/convert.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>

namespace talvora::protocol {

namespace {

constexpr int kMinKbps = 50, kMaxKbps = 100000;
// VP9 and VP8 take up to 16383 pixels a side; the wire's header takes up to 65535.
constexpr int kLargestSide = 16383;

// VP9 codes tiles of a frame's columns in parallel: as many as threads (as a power of two,
// at most 4; libvpx takes fewer where the frame is too narrow for them).
int tileColumnsLog2(int threads) { return threads >= 4 ? 2 : threads >= 2 ? 1 : 0; }

bool sizeOk(int w, int h) { return w > 0 && h > 0 && w <= kLargestSide && h <= kLargestSide; }

// Reads the text out of the codec context, so it must run before the context is destroyed. The
// detail may be null.
std::string vpxError(vpx_codec_ctx_t& c, const char* what) {
  std::string e = what;
  e += ": ";
  e += vpx_codec_error(&c);
  if (const char* detail = vpx_codec_error_detail(&c)) {
    e += " (";
    e += detail;
    e += ")";
  }
  return e;
}

}  // namespace

// One buffer holds the three planes, Y first and then two chroma planes of equal size. Negative
// sides count as 0.
I420Image::I420Image(int width, int height) : w_(std::max(0, width)), h_(std::max(0, height)) {
  data_.resize(planeY() + 2 * planeUV());
}

bool i420FromBgrx(const std::uint8_t* src, int stride, int width, int height, I420Image& out) {
  // The size is checked before the multiplication, which therefore cannot overflow. A negative
  // (bottom-up) stride is refused as too short.
  if (!src || !sizeOk(width, height) || stride < width * 4) return false;
  // The buffers are reused while the size stays the same, so converting frame after frame does not
  // allocate.
  if (out.width() != width || out.height() != height) out = I420Image(width, height);
  // libyuv's ARGB is B, G, R, A in memory.
  return libyuv::ARGBToI420(src, stride, out.y(), out.strideY(), out.u(), out.strideUV(), out.v(),
                            out.strideUV(), width, height) == 0;
}

bool i420FromRgb24(const std::uint8_t* src, int stride, int width, int height, I420Image& out) {
  if (!src || !sizeOk(width, height) || stride < width * 3) return false;
  if (out.width() != width || out.height() != height) out = I420Image(width, height);
  // libyuv's RAW is R, G, B in memory (its RGB24 is B, G, R).
  return libyuv::RAWToI420(src, stride, out.y(), out.strideY(), out.u(), out.strideUV(), out.v(),
                           out.strideUV(), width, height) == 0;
}

ActiveMap ActiveMap::none(int width, int height) {
  ActiveMap m;
  // Rounds up, so that a partial block at the edge gets its own entry: 1920 by 1080 gives 120
  // columns and 68 rows.
  m.cols = (std::max(0, width) + 15) / 16;
  m.rows = (std::max(0, height) + 15) / 16;
  m.blocks.assign(static_cast<std::size_t>(m.cols) * static_cast<std::size_t>(m.rows), 0);
  return m;
}

void ActiveMap::mark(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  // The start rounds down and the end rounds up, so a block touched in part is marked: x 20 and w
  // 10 give columns 1 up to but not including 2. Clamping cuts off what lies outside the picture.
  const int c0 = std::clamp(x / 16, 0, cols), c1 = std::clamp((x + w + 15) / 16, 0, cols);
  const int r0 = std::clamp(y / 16, 0, rows), r1 = std::clamp((y + h + 15) / 16, 0, rows);
  if (x < 0 && x + w <= 0) return;
  if (y < 0 && y + h <= 0) return;
  for (int r = r0; r < r1; ++r)
    std::fill_n(blocks.begin() + r * cols + c0, std::max(0, c1 - c0), std::uint8_t{1});
}

bool ActiveMap::any() const {
  return std::any_of(blocks.begin(), blocks.end(), [](std::uint8_t b) { return b != 0; });
}

ActiveMap changedBlocks(const I420Image& a, const I420Image& b) {
  ActiveMap m = ActiveMap::none(a.width(), a.height());
  // Pictures of different sizes cannot be compared by position, so every block of the map, which
  // has the size of `a`, is marked.
  if (a.width() != b.width() || a.height() != b.height()) {
    std::fill(m.blocks.begin(), m.blocks.end(), std::uint8_t{1});
    return m;
  }
  const int w = a.width(), h = a.height();
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* ra = a.y() + static_cast<std::ptrdiff_t>(y) * a.strideY();
    const std::uint8_t* rb = b.y() + static_cast<std::ptrdiff_t>(y) * b.strideY();
    std::uint8_t* row = m.blocks.data() + static_cast<std::ptrdiff_t>(y / 16) * m.cols;
    for (int c = 0; c < m.cols; ++c) {
      // One differing row is enough; the block's remaining rows need no comparison.
      if (row[c]) continue;
      // The last block may be narrower: at a width of 1366 it starts at 1360 and compares 6 bytes,
      // staying clear of the row's end.
      const int x0 = c * 16, n = std::min(16, w - x0);
      if (std::memcmp(ra + x0, rb + x0, static_cast<std::size_t>(n)) != 0) row[c] = 1;
    }
  }
  return m;
}

// Owns the libvpx context. `open` is set only once the codec is initialized, so an encoder that
// failed earlier does not destroy a context that never came to be. A negative lastPts means that
// no frame has been encoded yet.
struct VideoEncoder::Impl {
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_cfg_t cfg{};
  bool open = false;
  std::int64_t lastPts = -1;
  bool mapSet = false;
  ~Impl() {
    if (open) vpx_codec_destroy(&codec);
  }
};

VideoEncoder::VideoEncoder(const Settings& s) : s_(s), impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
VideoEncoder::~VideoEncoder() = default;

Result<std::unique_ptr<VideoEncoder>> VideoEncoder::create(const Settings& wanted) {
  using R = Result<std::unique_ptr<VideoEncoder>>;
  Settings s = wanted;
  if (s.codec == Codec::Jpeg) return R::failure("JPEG is not a video codec");
  if (!sizeOk(s.width, s.height)) return R::failure("no video encoder for this size");
  // Limits are applied before the encoder copies the settings, so s_ holds the values in use and
  // setBitrate() compares against them.
  s.kbps = std::clamp(s.kbps, kMinKbps, kMaxKbps);
  s.fps = std::clamp(s.fps, 1, 120);
  s.threads = std::clamp(s.threads, 1, 8);
  s.sharpQuantizer = std::clamp(s.sharpQuantizer, 0, 63);
  std::unique_ptr<VideoEncoder> e(new VideoEncoder(s));
  Impl& m = *e->impl_;
  vpx_codec_iface_t* iface = s.codec == Codec::Vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  if (vpx_codec_enc_config_default(iface, &m.cfg, 0) != VPX_CODEC_OK)
    return R::failure("no default encoder settings");
  vpx_codec_enc_cfg_t& c = m.cfg;
  c.g_w = static_cast<unsigned>(s.width);
  c.g_h = static_cast<unsigned>(s.height);
  c.g_timebase.num = 1;
  c.g_timebase.den = 1000;  // milliseconds
  c.g_threads = static_cast<unsigned>(s.threads);
  // With no lookahead, a frame's data comes out of the same encode() call that took it in.
  c.g_lag_in_frames = 0;
  c.g_error_resilient = 0;
  c.g_pass = VPX_RC_ONE_PASS;
  c.rc_end_usage = VPX_CBR;
  c.rc_target_bitrate = static_cast<unsigned>(s.kbps);
  c.rc_min_quantizer = 2;
  c.rc_max_quantizer = 52;
  c.rc_undershoot_pct = 50;
  c.rc_overshoot_pct = 50;
  // The line is paced by the caller: the encoder does not drop frames to keep a buffer.
  c.rc_dropframe_thresh = 0;
  c.rc_resize_allowed = 0;
  // These buffer sizes are milliseconds of data at the target bitrate, so they scale with it.
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  c.rc_buf_sz = 1000;
  // Key frames only when asked for (the first frame is one).
  c.kf_mode = VPX_KF_DISABLED;
  c.kf_min_dist = 0;
  c.kf_max_dist = 0;
  if (vpx_codec_enc_init(&m.codec, iface, &m.cfg, 0) != VPX_CODEC_OK)
    return R::failure(vpxError(m.codec, "cannot make the video encoder"));
  m.open = true;
  auto ctl = [&](int id, int value) {
    return vpx_codec_control_(&m.codec, id, value) == VPX_CODEC_OK;
  };
  // Caps a key frame as a percentage of the average frame's share of the bitrate: at 3000 kbps and
  // 30 frames a second that share is 100 kbit, so 300 would allow 300 kbit.
  bool ok = ctl(VP8E_SET_MAX_INTRA_BITRATE_PCT, std::max(100, s.keyFramePct));
  if (s.codec == Codec::Vp9) {
    // The color space and range declared here must match what the libyuv conversions above
    // produce, or the viewer shows shifted colors. The chain stops at the first control that
    // fails, so the error reported is that one's.
    ok = ok && ctl(VP8E_SET_CPUUSED, 8) && ctl(VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN) &&
         ctl(VP9E_SET_AQ_MODE, 0) && ctl(VP9E_SET_NOISE_SENSITIVITY, 0) &&
         ctl(VP9E_SET_COLOR_SPACE, VPX_CS_BT_601) &&
         ctl(VP9E_SET_COLOR_RANGE, VPX_CR_STUDIO_RANGE) &&
         ctl(VP9E_SET_TILE_COLUMNS, tileColumnsLog2(s.threads)) &&
         ctl(VP9E_SET_ROW_MT, s.threads > 1 ? 1 : 0);
  } else {
    ok = ok && ctl(VP8E_SET_CPUUSED, -8) && ctl(VP8E_SET_SCREEN_CONTENT_MODE, 1) &&
         ctl(VP8E_SET_NOISE_SENSITIVITY, 0) && ctl(VP8E_SET_STATIC_THRESHOLD, 1) &&
         ctl(VP8E_SET_TOKEN_PARTITIONS, s.threads > 1 ? 1 : 0);
  }
  if (!ok) return R::failure(vpxError(m.codec, "cannot set up the video encoder"));
  return e;
}

bool VideoEncoder::setBitrate(int kbps) {
  kbps = std::clamp(kbps, kMinKbps, kMaxKbps);
  if (kbps == s_.kbps) return true;
  vpx_codec_enc_cfg_t next = impl_->cfg;
  next.rc_target_bitrate = static_cast<unsigned>(kbps);
  if (vpx_codec_enc_config_set(&impl_->codec, &next) != VPX_CODEC_OK) return false;
  // Stored only after libvpx accepted it, so a failure leaves the old rate on record. encode()
  // restores this configuration after a refinement and so keeps the new rate.
  impl_->cfg = next;
  s_.kbps = kbps;
  return true;
}

Result<VideoEncoder::Frame> VideoEncoder::encode(const I420Image& image, std::int64_t ptsMs,
                                                 const Options& o) {
  using R = Result<Frame>;
  Impl& m = *impl_;
  if (image.width() != s_.width || image.height() != s_.height)
    return R::failure("the frame's size is not the encoder's");
  vpx_image_t img;
  // Wraps the caller's pixels without copying them; the casts only satisfy an interface that has
  // no const.
  if (!vpx_img_wrap(&img, VPX_IMG_FMT_I420, static_cast<unsigned>(s_.width),
                    static_cast<unsigned>(s_.height), 1, const_cast<std::uint8_t*>(image.y())))
    return R::failure("cannot wrap the frame");
  // Planes as I420Image lays them out (vpx_img_wrap assumes its own alignment).
  img.planes[VPX_PLANE_Y] = const_cast<std::uint8_t*>(image.y());
  img.planes[VPX_PLANE_U] = const_cast<std::uint8_t*>(image.u());
  img.planes[VPX_PLANE_V] = const_cast<std::uint8_t*>(image.v());
  img.stride[VPX_PLANE_Y] = image.strideY();
  img.stride[VPX_PLANE_U] = image.strideUV();
  img.stride[VPX_PLANE_V] = image.strideUV();

  // The active map: set for this frame, or cleared when the last one had one. A key frame and
  // a refinement code every block (a refinement of a still screen has nothing changed).
  const ActiveMap* active = o.key || o.sharp ? nullptr : o.active;
  if (active && (active->cols != (s_.width + 15) / 16 || active->rows != (s_.height + 15) / 16))
    return R::failure("the active map's size is not the frame's");
  // libvpx keeps a map until told otherwise. After a frame with a map, a key frame passes a null
  // map once to turn it off; further frames without one skip the call.
  if (active || m.mapSet) {
    vpx_active_map_t map{};
    map.rows = static_cast<unsigned>((s_.height + 15) / 16);
    map.cols = static_cast<unsigned>((s_.width + 15) / 16);
    map.active_map = active ? const_cast<unsigned char*>(active->blocks.data()) : nullptr;
    if (vpx_codec_control(&m.codec, VP8E_SET_ACTIVEMAP, &map) != VPX_CODEC_OK)
      return R::failure(vpxError(m.codec, "cannot set the active map"));
    m.mapSet = active != nullptr;
  }

  // A refinement: this one frame at the sharp quantizer exactly (below it, a rate control
  // that saved up on small frames would spend far more bytes than crisp text needs).
  vpx_codec_enc_cfg_t sharpCfg = m.cfg;
  if (o.sharp) {
    sharpCfg.rc_max_quantizer = static_cast<unsigned>(s_.sharpQuantizer);
    sharpCfg.rc_min_quantizer = sharpCfg.rc_max_quantizer;
    if (vpx_codec_enc_config_set(&m.codec, &sharpCfg) != VPX_CODEC_OK)
      return R::failure(vpxError(m.codec, "cannot set up the refinement"));
  }

  // libvpx needs rising timestamps, so a repeated or earlier time moves to one past the last:
  // after 500, another 500 becomes 501.
  const std::int64_t pts = m.lastPts < 0 || ptsMs > m.lastPts ? ptsMs : m.lastPts + 1;
  // The time since the last frame stands in for this one's duration: 500 then 533 gives 33. The
  // first frame has no predecessor and uses the frame rate; a long pause counts as at most a
  // second.
  const unsigned long duration =
      m.lastPts < 0
          ? static_cast<unsigned long>(1000 / s_.fps)
          : static_cast<unsigned long>(std::clamp<std::int64_t>(pts - m.lastPts, 1, 1000));
  m.lastPts = pts;
  const vpx_codec_err_t err = vpx_codec_encode(&m.codec, &img, pts, duration,
                                               o.key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
  // Runs before the encode result is looked at, so that a failed refinement does not leave the
  // sharp quantizer in force for later frames.
  if (o.sharp && vpx_codec_enc_config_set(&m.codec, &m.cfg) != VPX_CODEC_OK)
    return R::failure(vpxError(m.codec, "cannot end the refinement"));
  if (err != VPX_CODEC_OK) return R::failure(vpxError(m.codec, "cannot encode the frame"));

  Frame out;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&m.codec, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    // The packet's memory belongs to the codec and is reused by later calls, so it is copied. If
    // no frame packet comes, the result is a success with empty data.
    out.data.append(static_cast<const char*>(pkt->data.frame.buf), pkt->data.frame.sz);
    if (pkt->data.frame.flags & VPX_FRAME_IS_KEY) out.key = true;
  }
  return out;
}

}  // namespace talvora::protocol
