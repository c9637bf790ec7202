// A realistic office screen, drawn procedurally: a document of 12 px text beside a
// photograph-like picture, a file list, a small dialog window over them and a task bar. Its
// JPEG images weigh what a real office screen's do (a few hundred KB at 1920 × 1080), unlike
// the flat synthetic desktop. The document scrolls and the dialog moves; a click leaves a
// marker where it was made, for measuring the time until a click shows; typed text appears
// in a line at the top of the document.
//
// Everything that does not move is drawn once per screen size and shared (read-only) by every
// painter; an image is then mostly copies of rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvora::devcloud {

struct SceneState {
  int scroll = 0;                // document rows scrolled
  int dialogX = 0, dialogY = 0;  // the dialog's top left corner
  int clickX = -1, clickY = -1;  // the last click's marker (none when negative)
  int pointerX = -1, pointerY = -1;
  std::string clock;
  // The line being typed (the last line of the typed text), shown at the top of the
  // document; none when empty.
  std::string typed;
};

class Scene {
 public:
  // The layers for a `w` × `h` screen, made on first use and kept.
  static std::shared_ptr<const Scene> forSize(int w, int h);

  int width() const { return w_; }
  int height() const { return h_; }
  // The dialog's size, so a mover keeps it on the screen.
  int dialogWidth() const { return dialogW_; }
  int dialogHeight() const { return dialogH_; }
  // Where the dialog is at animation time `ms` (it travels around the screen).
  void dialogAt(std::int64_t ms, int& x, int& y) const;
  // The document's scroll at animation time `ms`, at about 120 rows a second.
  static int scrollAt(std::int64_t ms) { return static_cast<int>(ms * 120 / 1000); }

  // Paints the screen into `rgb` (w × h × 3 bytes, rows packed).
  void paint(std::uint8_t* rgb, const SceneState& s) const;

  // The marker's colour: pure magenta, which nothing else on the screen uses.
  static constexpr std::uint8_t kMarker[3] = {255, 0, 255};

 private:
  Scene(int w, int h);

  int w_, h_;
  std::vector<std::uint8_t> desk_;  // background, window frames, picture, file list
  // The document page (pageW_ × pageH_) scrolled through the view at (viewX_, viewY_).
  std::vector<std::uint8_t> page_;
  int pageW_ = 0, pageH_ = 0, viewX_ = 0, viewY_ = 0, viewH_ = 0;
  std::vector<std::uint8_t> dialog_;
  int dialogW_ = 0, dialogH_ = 0;
};

}  // namespace talvora::devcloud
