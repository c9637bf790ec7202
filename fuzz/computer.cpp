// The desktop agent's handling of one viewer, as a relay delivers it. The harness plays the
// relay and the viewer on loopback: the agent's standing line connects to it and says hello,
// a viewer arrives, the real CPace exchange proves the password, and then the input becomes a
// stream of messages, each sealed on the viewer's side of the channel so that it reaches the
// handlers. The agent works on a desktop without a display server and on files in a home
// folder of its own, made for this process. Everything the agent sends back is opened and
// checked against what a viewer relies on.
//
// Input: fields separated by '\n'. The first sets up the session: its first byte holds flags
// (bit 0: the person is asked and says yes, else every viewer is let in; bits 1-2: one to
// three monitors; bit 3: the first capture fails; bit 4: the screen changes at every capture;
// bit 5: the viewer aborts its connection at the end instead of closing it; bit 6: the viewer
// acknowledges the first image and asks for video, on small monitors), the rest is the
// technician's name as the relay gives it. Each further field is one step, chosen by its
// first byte:
//   j  a sealed JSON message (the rest of the field)       f  a sealed file piece
//   i  a sealed screen image (a viewer never sends one)    k  sealed with the next byte as kind
//   t  a text message on the connection                    r  raw bytes that do not open
//   l  a line the person types at the terminal             c  the desktop's clipboard changes
//   a  the viewer acknowledges what it has of the download and the last image
//   v  a video request: "" start (vp9, vp8), "k" key, "s" stop, else start with the rest as
//      the raw JSON of its codecs
//   s  an ack with the rest as the raw JSON of its seq; "" the last video frame received
// Any other field is a sealed JSON message as it stands. "$HOME" in a field is replaced by
// the home folder.
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "agent.h"
#include "blocks.h"
#include "desktop.h"
#include "files.h"
#include "fuzz/fuzz.h"
#include "keys.h"
#include "protocol/codec.h"
#include "protocol/computer_session.h"
#include "protocol/messages.h"
#include "protocol/sealed_channel.h"
#include "protocol/session_observer.h"
#include "protocol/utf8.h"
#include "protocol/video.h"
#include "protocol/viewer_handshake.h"
#include "protocol/ws_conn.h"

using namespace talvora;
namespace ag = talvora::agent;
namespace pr = talvora::protocol;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr char kId[] = "123456789012";
constexpr char kPassword[] = "24681357";
// How far a download may run ahead of the viewer's acknowledgements: the window of four
// pieces of 256 KiB, plus the piece that was read when the window still had room.
constexpr std::uint64_t kPiece = 256 * 1024;
constexpr std::uint64_t kMostAhead = 5 * kPiece;
constexpr std::size_t kMostEntries = 5000;

// A desktop without a display server. Captures report the monitors the input chose; input
// goes through the same key and pointer planning the X desktop uses, without sending it.
class FakeDesktop : public ag::Desktop {
 public:
  std::vector<ag::Monitor> monitors;
  bool failFirst = false, changing = false;
  int captures = 0;
  bool held = false;  // input arrived since the last release

  void reset(int count, bool fail, bool change, bool small) {
    monitors.clear();
    // Small monitors keep video encoding quick.
    for (int i = 0; i < count; ++i)
      monitors.push_back(small ? ag::Monitor{i * 160, 0, 160 - 32 * i, 96}
                               : ag::Monitor{i * 1280, 0, 1280 - 320 * i, 800});
    failFirst = fail;
    changing = change;
    captures = 0;
    held = false;
  }

  void capture(const ag::CaptureAsk& ask, std::function<void(ag::Frame)> done) override {
    const int monitor = ask.monitor;
    const bool force = ask.force;
    FUZZ_CHECK(monitor >= 0 && monitor < static_cast<int>(monitors.size()));
    ag::Frame f;
    f.monitors = monitors;
    f.monitor = monitor;
    f.width = monitors[static_cast<std::size_t>(monitor)].width;
    f.height = monitors[static_cast<std::size_t>(monitor)].height;
    ++captures;
    if (failFirst && captures == 1)
      f.error = "the screen could not be read";
    else if (!force && !changing && captures > 1)
      f.unchanged = true;
    else if (ask.video)
      f.picture = picture(f.width, f.height, f.changed);
    else
      f.jpeg = "\xff\xd8 image " + std::to_string(captures);
    done(std::move(f));
  }

  // A picture that differs from the last in a band of rows, and the blocks that changed.
  std::shared_ptr<const pr::I420Image> picture(int w, int h, pr::ActiveMap& changed) {
    pr::I420Image img(w, h);
    std::memset(img.y(), 0x30, static_cast<std::size_t>(w) * h);
    const int band = (captures * 16) % h;
    for (int y = band; y < std::min(h, band + 16); ++y)
      std::memset(img.y() + static_cast<std::size_t>(y) * w, captures * 37,
                  static_cast<std::size_t>(w));
    changed = pr::ActiveMap::none(w, h);
    changed.mark(0, band, w, 16);
    return std::make_shared<const pr::I420Image>(std::move(img));
  }

  void input(json msg, int monitor) override {
    FUZZ_CHECK(monitor >= 0 && monitor < static_cast<int>(monitors.size()));
    held = true;
    const std::string action = pr::str(msg, "action");
    if (msg.contains("x") || msg.contains("y")) {
      const ag::Monitor& m = monitors[static_cast<std::size_t>(monitor)];
      ag::Point p = ag::onMonitor(m, pr::num(msg, "x"), pr::num(msg, "y"));
      FUZZ_CHECK(p.x >= m.x && p.x < m.x + m.width && p.y >= m.y && p.y < m.y + m.height);
    }
    if (action == "keydown" || action == "keyup") {
      const int code = ag::keycodeForCode(pr::str(msg, "key"));
      FUZZ_CHECK(code == 0 || (code >= 8 && code <= 255));
    } else if (action == "text") {
      for (char32_t cp : ag::decodeUtf8(pr::str(msg, "text"))) {
        FUZZ_CHECK(cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff));
        (void)ag::keysymForCodepoint(cp);
      }
    }
  }
  void dropInput() override {}
  void releaseAll() override { held = false; }
  void setClipboard(std::string text) override { (void)text; }
};

// What the harness learns from the sessions' records: handler failures and the files that
// uploads stored.
struct Watch : pr::SessionObserver {
  int failures = 0;
  std::vector<json> stored;
  void observe(json entry) override {
    if (pr::str(entry, "event") == "failed") ++failures;
    if (entry.contains("file")) stored.push_back(entry["file"]);
  }
};

// The agent, with the one check that no upload is ever stored outside its folder.
class Agent : public ag::DesktopAgent {
 public:
  using DesktopAgent::DesktopAgent;
  std::optional<pr::UploadFile> createUpload(const std::string& wanted) override {
    auto file = DesktopAgent::createUpload(wanted);
    if (file) {
      const fs::path& p = file->path;
      FUZZ_CHECK(p.parent_path() == files().uploads());
      const std::string name = p.filename().string();
      FUZZ_CHECK(!name.empty() && name != "." && name != "..");
      FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(p)));
      // The descriptor it is written through is that very file.
      struct stat held {
      }, there{};
      FUZZ_CHECK(fstat(file->fd.get(), &held) == 0 && lstat(p.c_str(), &there) == 0);
      FUZZ_CHECK(held.st_dev == there.st_dev && held.st_ino == there.st_ino);
    }
    return file;
  }
};

// One connection on the relay's agent endpoint, and what came over it.
struct Link {
  std::shared_ptr<pr::WsConn> conn;
  std::deque<std::pair<bool, std::string>> inbox;
  bool hello = false, closed = false;
};

std::string replaceHome(std::string s, const std::string& home) {
  for (std::size_t at = s.find("$HOME"); at != std::string::npos; at = s.find("$HOME", at))
    s.replace(at, 5, home), at += home.size();
  return s;
}

json strictObject(std::string_view text) {
  FUZZ_CHECK(pr::validUtf8(text));
  json j = json::parse(text, nullptr, false);
  FUZZ_CHECK(j.is_object());
  FUZZ_CHECK(j.contains("type") && j["type"].is_string());
  return j;
}

// A name that shows what it is: no separator, no control character, nothing that could make
// it pose as another.
bool plainName(const std::string& n) {
  if (n.empty() || n == "." || n == ".." || !pr::validUtf8(n)) return false;
  for (std::size_t i = 0; i < n.size();) {
    char32_t cp = 0;
    i += pr::utf8SequenceAt(n, i, &cp);
    if (cp == '/' || cp < 0x20 || cp == 0x7f || pr::posesInName(cp)) return false;
  }
  return true;
}

struct Harness {
  pr::net::io_context io;
  pr::tcp::acceptor acceptor{io, {boost::asio::ip::address_v4::loopback(), 0}};
  fs::path home;
  std::set<fs::path> fixture;  // every path of the home folder the harness made
  FakeDesktop desktop;
  Watch watch;
  std::unique_ptr<ag::Files> files;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Link> waiting;  // the agent's line, once its hello came

  Harness() {
    if (!std::getenv("TALVORA_FUZZ_VERBOSE")) {
      std::cout.rdbuf(nullptr);
      std::cerr.rdbuf(nullptr);
    }
    FUZZ_CHECK(pr::cryptoInit());
    makeHome();
    files = std::make_unique<ag::Files>(home);
    ag::AgentOptions opt;
    opt.id = kId;
    opt.token = "agent-token";
    opt.password = kPassword;
    opt.fps = 1000000;  // no pacing between images: the harness does not wait for timers
    agent = std::make_shared<Agent>(io, acceptor.local_endpoint(), "/agent", opt, desktop, *files);
    agent->setObserver(&watch);
    acceptNext();
    agent->start();
  }

  void makeHome() {
    std::string tmpl = (fs::temp_directory_path() / "talvora-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(tmpl.data()));
    home = tmpl;
    static fs::path removeAtExit;
    removeAtExit = home;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(removeAtExit, ec);
    });
    for (const char* d : {"Desktop", "Documents", "Documents/Projects", "Downloads"})
      fs::create_directories(home / d);
    auto write = [](const fs::path& p, const std::string& bytes) {
      std::ofstream(p, std::ios::binary) << bytes;
    };
    write(home / "Documents" / "notes.txt", "a few words\n");
    write(home / "Documents" / "caf\xe9.txt", "a name that is not UTF-8\n");
    write(home / "Documents" / "Projects" / "empty.bin", "");
    std::string big(300 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
    write(home / "Desktop" / "big.bin", big);
    fs::create_directory_symlink("/", home / "Desktop" / "root link");
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
         ++it)
      fixture.insert(it->path());
  }

  void acceptNext() {
    acceptor.async_accept([this](pr::error_code ec, pr::tcp::socket socket) {
      if (ec) return;
      struct Upgrade {
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        pr::WsConn::Request req;
      };
      auto up = std::make_shared<Upgrade>(Upgrade{beast::tcp_stream(std::move(socket)), {}, {}});
      http::async_read(up->stream, up->buffer, up->req,
                       [this, up](pr::error_code ec2, std::size_t) {
                         if (ec2) return;
                         auto link = std::make_shared<Link>();
                         link->conn = pr::WsConn::fromServer(std::move(up->stream), 64u << 20);
                         std::weak_ptr<Link> weak = link;
                         link->conn->setHandlers(
                             [this, weak](bool text, std::string&& data) {
                               auto l = weak.lock();
                               if (!l) return;
                               if (!l->hello) {
                                 FUZZ_CHECK(text);
                                 json j = strictObject(data);
                                 FUZZ_CHECK(j["type"] == "hello" && pr::str(j, "id") == kId);
                                 l->hello = true;
                                 l->conn->send(true, R"({"type":"ok"})");
                                 waiting = l;
                                 return;
                               }
                               l->inbox.emplace_back(text, std::move(data));
                             },
                             [weak] {
                               if (auto l = weak.lock()) l->closed = true;
                             });
                         link->conn->accept(std::move(up->req));
                         links.push_back(link);
                       });
      acceptNext();
    });
  }
  std::vector<std::shared_ptr<Link>> links;

  // Runs what is ready until nothing is: on loopback a message written is a message that
  // can be read.
  void settle() {
    while (io.poll() > 0) {
    }
  }
  // Runs until `done` holds; a protocol step that never comes is a finding.
  template <class F>
  void runUntil(F done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "the harness waited in vain for %s\n", what);
        std::abort();
      }
      io.run_one_for(std::chrono::milliseconds(50));
    }
  }

  // Runs until `done` holds or `ms` have passed, whichever comes first: for what may come
  // from another thread (the encoder's frames) or not at all.
  template <class F>
  void runFor(F done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < until)
      io.run_one_for(std::chrono::milliseconds(10));
  }

  void wipeUploads() {
    std::error_code ec;
    fs::remove_all(files->uploads(), ec);
    // Nothing else in the home folder was made, changed into a link or removed.
    std::set<fs::path> now;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
         ++it)
      now.insert(it->path());
    now.erase(home / "Downloads" / "Talvora Remote");
    FUZZ_CHECK(now == fixture);
  }
};

// The viewer's side of one session.
struct Viewer {
  Viewer(Harness& harness, std::shared_ptr<Link> l) : h(harness), link(std::move(l)) {}
  Harness& h;
  std::shared_ptr<Link> link;
  std::optional<pr::SealedChannel> channel;
  std::shared_ptr<pr::ComputerSession> session;
  bool screen = false;
  int monitors = 0;
  std::uint64_t frames = 0, imageAcks = 0;
  // Listings: requests sent while the session was open, replies received.
  std::uint64_t listsSent = 0, listsAnswered = 0;
  // Uploads: the announced size, what the agent has taken, and its ends.
  bool uploading = false;
  int refusals = 0;  // a second `begin` sent while one upload runs
  std::uint64_t upSize = 0;
  std::string upBytes;
  std::uint64_t upLastAck = 0;
  int endsSent = 0, dones = 0;
  int beginsUnanswered = 0;  // `begin`s the agent has not yet answered with `ready` or `error`
  // Downloads: the announced size, the bytes received, the last ack.
  bool downloading = false, begun = false;
  std::uint64_t downSize = 0, downGot = 0, downAck = 0;
  bool ended = false;  // the agent ended the session
  // Video: the codec the agent answered last, the sequence expected next, whether the next
  // frame must be a key frame, the size of the last `screen`, and the frames not acknowledged.
  std::string codec = "jpeg";
  std::uint32_t nextSeq = 0;
  bool keyDue = false, anyVideo = false;
  int screenW = 0, screenH = 0;
  std::deque<std::uint32_t> unacked;

  void sealed(std::uint8_t k, std::string_view payload) {
    if (!channel) return;
    pr::Bytes msg = channel->seal(k, pr::asBytes(payload));
    link->conn->send(false, pr::asString(msg));
  }

  void sendJson(std::string_view text) {
    // Mirror what the agent will do with it, as far as the checks need. Text the page's
    // JSON.stringify may write (a lone surrogate's escape) is what the viewer meant too.
    const auto wellFormed = pr::jsonWellFormed(text);
    json j = pr::parseObject(wellFormed ? std::string_view(*wellFormed) : text);
    const std::string type = pr::str(j, "type"), action = pr::str(j, "action");
    if (type == "ack") {
      ++imageAcks;
      // Mirrors the agent no further than it may go: a seq acknowledges what came up to it,
      // a plain ack the oldest frame.
      const auto seq = pr::ackSeq(j);
      if (!seq && !unacked.empty()) unacked.pop_front();
      while (seq && !unacked.empty() && unacked.front() <= *seq) unacked.pop_front();
    }
    if (type == "fs" && action == "list") ++listsSent;
    if (type == "file" && action == "end" && uploading) ++endsSent;
    if (type == "file" && action == "cancel") uploading = false;
    if (type == "download" && action == "get") {
      downloading = true, begun = false, downGot = 0, downAck = 0, downSize = 0;
    }
    if (type == "download" && action == "cancel") downloading = false;
    if (type == "download" && action == "ack")
      downAck = static_cast<std::uint64_t>(std::clamp(pr::num(j, "size"), 0.0, 1e18));
    if (type == "file" && action == "begin") {
      ++beginsUnanswered;
      if (uploading) {
        refusals++;  // one upload at a time: refused, and the running one goes on
      } else {
        upBytes.clear();
        upLastAck = 0;
        upSize = static_cast<std::uint64_t>(std::clamp(pr::num(j, "size", -1), 0.0, 1e18));
      }
    }
    sealed(pr::kind::kJson, text);
  }

  // Video frames are encoded on the agent's own thread: after a video step, the frame it
  // should bring (if any) is waited for, a little.
  void awaitVideo() {
    const std::uint32_t before = nextSeq;
    h.runFor(
        [&] {
          read();
          return ended || nextSeq != before;
        },
        500);
  }

  void piece(std::string_view bytes) {
    if (uploading) upBytes.append(bytes);
    sealed(pr::kind::kFile, bytes);
  }

  // Everything that came from the agent since the last look.
  void read() {
    while (!link->inbox.empty()) {
      auto [text, data] = std::move(link->inbox.front());
      link->inbox.pop_front();
      if (text) {
        json j = strictObject(data);
        const std::string type = j["type"];
        FUZZ_CHECK(type == "error" || type == "end" || type == "denied");
        ended = true;
        continue;
      }
      FUZZ_CHECK(channel);
      auto plain = channel->open(pr::asBytes(data));
      FUZZ_CHECK(plain.ok());  // sealed in turn, with the computer's key and direction
      const std::uint8_t k = (*plain)[0];
      std::string_view payload(reinterpret_cast<const char*>(plain->data()) + 1, plain->size() - 1);
      if (k == pr::kind::kFrame) {
        // An image only once the screen is known, and the next only after the last one's ack.
        FUZZ_CHECK(screen);
        ++frames;
        FUZZ_CHECK(frames <= imageAcks + 1);
      } else if (k == pr::kind::kVideo) {
        // Only once the agent answered a video codec, in sequence, a key frame first after
        // that answer and after every `screen`, of the screen's size, a few at a time.
        FUZZ_CHECK(screen && codec != "jpeg");
        auto header = pr::parseVideoHeader(payload);
        FUZZ_CHECK(header);
        FUZZ_CHECK(header->seq == nextSeq);
        ++nextSeq;
        FUZZ_CHECK(header->key || !keyDue);
        keyDue = false;
        FUZZ_CHECK(header->width == screenW && header->height == screenH);
        FUZZ_CHECK(payload.size() > pr::VideoHeader::kSize);
        anyVideo = true;
        unacked.push_back(header->seq);
        FUZZ_CHECK(unacked.size() <= 4);
      } else if (k == pr::kind::kFile) {
        FUZZ_CHECK(downloading && begun);
        downGot += payload.size();
        FUZZ_CHECK(downGot <= downSize);
        FUZZ_CHECK(downGot - std::min(downAck, downGot) <= kMostAhead);
      } else {
        FUZZ_CHECK(k == pr::kind::kJson);
        onJson(strictObject(payload));
      }
    }
  }

  void onJson(const json& j) {
    const std::string type = j["type"], action = pr::str(j, "action");
    if (type == "screen") {
      FUZZ_CHECK(pr::num(j, "width") > 0 && pr::num(j, "height") > 0);
      monitors = static_cast<int>(pr::num(j, "monitors"));
      FUZZ_CHECK(monitors >= 1);
      FUZZ_CHECK(pr::num(j, "monitor") >= 0 && pr::num(j, "monitor") < monitors);
      FUZZ_CHECK(j.contains("caps") && j["caps"].is_array());
      screen = true;
      screenW = static_cast<int>(pr::num(j, "width"));
      screenH = static_cast<int>(pr::num(j, "height"));
      keyDue = true;
    } else if (type == "video") {
      codec = pr::str(j, "codec");
      FUZZ_CHECK(codec == "vp9" || codec == "vp8" || codec == "jpeg");
      keyDue = true;
    } else if (type == "fs") {
      ++listsAnswered;
      FUZZ_CHECK(listsAnswered <= listsSent);
      if (action != "error") {
        FUZZ_CHECK(j.contains("entries") && j["entries"].is_array());
        FUZZ_CHECK(j["entries"].size() <= kMostEntries);
        for (const auto& e : j["entries"])
          FUZZ_CHECK(e.is_object() && e.contains("name") && e["name"].is_string() &&
                     e.contains("path") && e["path"].is_string() && e.contains("dir") &&
                     e["dir"].is_boolean());
      }
    } else if (type == "file") {
      if (action == "ready") {
        uploading = true;
        FUZZ_CHECK(beginsUnanswered > 0);
        --beginsUnanswered;
      } else if (action == "ack") {
        FUZZ_CHECK(uploading);
        const auto got = static_cast<std::uint64_t>(pr::num(j, "size"));
        FUZZ_CHECK(got >= upLastAck && got <= upSize && got == upBytes.size());
        upLastAck = got;
      } else if (action == "done") {
        // Only after the viewer's end, with every byte sent, under a plain name.
        ++dones;
        FUZZ_CHECK(dones <= endsSent);
        FUZZ_CHECK(plainName(pr::str(j, "name")));
        FUZZ_CHECK(pr::str(j, "text") == h.files->uploads().string());
        const fs::path stored = h.files->uploads() / pr::str(j, "name");
        std::ifstream in(stored, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        FUZZ_CHECK(bytes.str() == upBytes);
        uploading = false;
      } else if (action == "error") {
        FUZZ_CHECK(j.contains("error") && j["error"].is_string());
        if (beginsUnanswered > 0) --beginsUnanswered;
        if (refusals > 0)
          --refusals;
        else
          uploading = false;
      }
    } else if (type == "download") {
      FUZZ_CHECK(downloading);
      if (action == "begin") {
        FUZZ_CHECK(!begun);
        begun = true;
        downSize = static_cast<std::uint64_t>(pr::num(j, "size"));
        FUZZ_CHECK(pr::str(j, "name").find('/') == std::string::npos);
      } else if (action == "end") {
        FUZZ_CHECK(begun && downGot == downSize);
        downloading = false;
      } else {
        FUZZ_CHECK(action == "error");
        downloading = false;
      }
    } else {
      FUZZ_CHECK(type == "chat" || type == "clipboard");
      FUZZ_CHECK(j.contains("text") && j["text"].is_string());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness;  // lives as long as the process
  Harness& h = *harness;
  const auto parts = fuzz::fields(fuzz::input(data, size), '\n');
  const std::string_view setup = parts[0];
  const unsigned flags = setup.empty() ? 0 : static_cast<unsigned char>(setup[0]);
  const std::string by(setup.empty() ? setup : setup.substr(1));
  h.desktop.reset(1 + static_cast<int>((flags >> 1) & 3) % 3, flags & 8, flags & 16, flags & 64);
  h.agent->options().permission = flags & 1 ? "ask" : "approve";

  // A viewer arrives on the agent's waiting line.
  h.runUntil([&] { return h.waiting != nullptr; }, "the agent's line");
  Viewer v(h, std::exchange(h.waiting, nullptr));
  v.link->conn->send(true, ojson{{"type", "viewer"}, {"by", by}}.dump(
                               -1, ' ', false, ojson::error_handler_t::replace));
  json pake;
  h.runUntil(
      [&] {
        while (!v.link->inbox.empty() && pake.is_null()) {
          auto [text, msg] = std::move(v.link->inbox.front());
          v.link->inbox.pop_front();
          FUZZ_CHECK(text);
          json j = strictObject(msg);
          if (j["type"] == "pake")
            pake = j;
          else
            FUZZ_CHECK(j["type"] == "accept");
        }
        return !pake.is_null();
      },
      "the agent's share");
  pr::ViewerHandshake handshake(kId, kPassword);
  const auto answer = handshake.answer(pake);
  FUZZ_CHECK(answer.ok());  // a sid of 16 bytes and a valid share
  v.link->conn->send(true, answer->dump());
  json ok;
  h.runUntil(
      [&] {
        if (!v.link->inbox.empty()) {
          FUZZ_CHECK(v.link->inbox.front().first);
          ok = strictObject(v.link->inbox.front().second);
          v.link->inbox.pop_front();
        }
        return !ok.is_null();
      },
      "the agent's confirmation");
  auto channel = handshake.finish(ok);
  FUZZ_CHECK(channel.ok());  // pake_ok, with the tag of the same password
  v.channel.emplace(std::move(*channel));
  FUZZ_CHECK(h.agent->sessionCount() == 1);
  v.session = h.agent->sessionsAs<pr::ComputerSession>()[0];
  if (flags & 1) {
    FUZZ_CHECK(v.session->asking());
    h.agent->onLine("y");
  }
  FUZZ_CHECK(v.session->opened());
  h.settle();
  v.read();
  if (flags & 64) {
    // As a page does: the first image shown and acknowledged, then video asked for.
    v.sendJson(R"({"type":"ack"})");
    v.sendJson(R"({"type":"video","action":"start","codecs":["vp9","vp8"]})");
    v.awaitVideo();
  }

  const std::string home = h.home.string();
  for (std::size_t i = 1; i < parts.size() && !v.ended && v.session->active(); ++i) {
    std::string_view field = parts[i];
    const char step = field.empty() ? 'j' : field[0];
    const std::string rest =
        replaceHome(std::string(field.empty() ? field : field.substr(1)), home);
    switch (step) {
      case 'j':
        v.sendJson(rest);
        break;
      case 'f':
        v.piece(rest);
        break;
      case 'i':
        v.sealed(pr::kind::kFrame, rest);
        break;
      case 'k':
        if (!rest.empty()) {
          const auto k = static_cast<std::uint8_t>(rest[0]);
          if (k == pr::kind::kJson)
            v.sendJson(std::string_view(rest).substr(1));
          else if (k == pr::kind::kFile)
            v.piece(std::string_view(rest).substr(1));
          else
            v.sealed(k, std::string_view(rest).substr(1));
        }
        break;
      case 't':
        v.link->conn->send(true, rest);
        break;
      case 'r':
        v.link->conn->send(false, rest);
        break;
      case 'l':
        h.agent->onLine(rest);
        break;
      case 'c':
        h.agent->onDesktopClipboard(rest);
        break;
      case 'a':
        v.sendJson(ojson{{"type", "download"}, {"action", "ack"}, {"size", v.downGot}}.dump());
        v.sendJson(R"({"type":"ack"})");
        break;
      case 'v':
        if (rest.empty())
          v.sendJson(R"({"type":"video","action":"start","codecs":["vp9","vp8"]})");
        else if (rest == "k")
          v.sendJson(R"({"type":"video","action":"key"})");
        else if (rest == "s")
          v.sendJson(R"({"type":"video","action":"stop"})");
        else
          v.sendJson(R"({"type":"video","action":"start","codecs":)" + rest + "}");
        break;
      case 's':
        v.sendJson(R"({"type":"ack","seq":)" +
                   (rest.empty() ? std::to_string(v.nextSeq ? v.nextSeq - 1 : 0) : rest) + "}");
        break;
      default:
        v.sendJson(replaceHome(std::string(field), home));
        break;
    }
    h.settle();
    v.read();
    if (step == 'v' || step == 's') v.awaitVideo();
    // Only a message that does not open ends the session from the viewer's side; a handler
    // that throws is a fault even though it ends no more than this session.
    FUZZ_CHECK(h.watch.failures == 0);
    if (step == 'r') FUZZ_CHECK(!v.session->active());
  }
  // Exactly one reply to every listing, in order, and an answer to every upload's `begin`.
  if (v.session->active() && !v.ended) {
    h.runUntil(
        [&] {
          v.read();
          return v.listsAnswered == v.listsSent;
        },
        "the listings' replies");
    h.runUntil(
        [&] {
          v.read();
          return v.beginsUnanswered == 0;
        },
        "the answers to the uploads' begin");
  }

  if (std::getenv("TALVORA_FUZZ_VERBOSE")) std::fprintf(stderr, "video frames: %u\n", v.nextSeq);
  // The viewer goes; the session ends and lets go of every key and button.
  if (flags & 32)
    v.link->conn->abort();
  else
    v.link->conn->close();
  h.runUntil([&] { return h.agent->sessionCount() == 0; }, "the session's end");
  FUZZ_CHECK(!h.desktop.held);
  h.watch.stored.clear();
  h.wipeUploads();
  std::erase_if(h.links, [](const std::shared_ptr<Link>& l) { return l->closed; });
  return 0;
}
