// The CLIPBOARD selection both ways: the agent owns it with the technician's text and serves
// it to the desktop's programs, and it watches the owner with XFixes to pass on text copied
// on the desktop. Everything here runs on the display's thread.
//
// A text larger than one request to the X server can carry is served in pieces by the INCR
// protocol of the ICCCM (section 2.7.2): the requestor's property first says INCR, and each
// time the requestor deletes the property the next piece takes its place, an empty one last.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvora::agent {

// The atoms the clipboard speaks in, interned once at start-up.
struct ClipboardAtoms {
  Atom clipboard = 0, utf8 = 0, targets = 0, text = 0, incr = 0;
  Atom prop = 0;  // the property on our window the desktop's text is converted into
  static ClipboardAtoms intern(Display* dpy);
};

// An invisible window of the agent's own: it owns the selection and receives the conversions
// it asks for.
class SelectionWindow {
 public:
  SelectionWindow(Display* dpy, Window root);
  SelectionWindow(SelectionWindow&& o) noexcept : dpy_(o.dpy_), id_(o.id_) { o.id_ = 0; }
  SelectionWindow(const SelectionWindow&) = delete;
  SelectionWindow& operator=(const SelectionWindow&) = delete;
  SelectionWindow& operator=(SelectionWindow&&) = delete;
  ~SelectionWindow();

  Window id() const { return id_; }

 private:
  Display* dpy_;
  Window id_;
};

class Clipboard {
 public:
  // Asks XFixes to report each new owner of CLIPBOARD to `win`; gives the extension's first
  // event code, or nothing when the display has no XFIXES (logged: then only the technician's
  // text travels).
  static std::optional<int> watchOwner(Display* dpy, Window win);

  // The steady clock the transfers' stalls are told by.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Clipboard(Display* dpy, SelectionWindow win, const ClipboardAtoms& atoms,
            std::optional<int> fixesEvent, Clock clock = std::chrono::steady_clock::now);

  // Where the desktop's clipboard text goes when it changes.
  void onText(std::function<void(std::string)> f) { onText_ = std::move(f); }
  // Owns the selection with `text`.
  void set(std::string text);
  // Handles the selection events among the display's events.
  void handle(XEvent& ev);

 private:
  using Text = std::shared_ptr<const std::string>;
  // One text on its way to a requestor in pieces.
  struct Transfer {
    Window requestor;
    Atom property, type;
    Text bytes;
    std::size_t sent = 0;
    std::chrono::steady_clock::time_point last;  // the requestor's last step
  };
  void answer(const XSelectionRequestEvent& req);
  // Puts `bytes` into the requestor's property, in one request or else by INCR.
  void serve(Window requestor, Atom property, Atom type, Text bytes);
  void nextPiece(const XPropertyEvent& ev);
  void forget(std::size_t i);
  void read();

  Display* dpy_;
  SelectionWindow win_;
  ClipboardAtoms atoms_;
  std::optional<int> fixesEvent_;
  Clock clock_;
  std::function<void(std::string)> onText_;
  Text text_ = std::make_shared<const std::string>();  // what we serve while we own it
  std::size_t mostInOne_;                              // the most bytes one property change carries
  std::vector<Transfer> transfers_;
};

}  // namespace talvora::agent
