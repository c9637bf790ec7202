#include "clipboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "keys.h"
#include "protocol/utf8.h"
#include "xcommon.h"

namespace talvora::agent {

ClipboardAtoms ClipboardAtoms::intern(Display* dpy) {
  ClipboardAtoms a;
  a.clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  a.utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  a.targets = XInternAtom(dpy, "TARGETS", False);
  a.text = XInternAtom(dpy, "TEXT", False);
  a.incr = XInternAtom(dpy, "INCR", False);
  a.prop = XInternAtom(dpy, "TALVORA_CLIPBOARD", False);
  return a;
}

SelectionWindow::SelectionWindow(Display* dpy, Window root)
    : dpy_(dpy), id_(XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0)) {}

SelectionWindow::~SelectionWindow() {
  // A moved-from object has id_ 0, so the window is destroyed once, by the last holder.
  if (id_) XDestroyWindow(dpy_, id_);
}

std::optional<int> Clipboard::watchOwner(Display* dpy, Window win) {
  int event = 0, err;
  if (!XFixesQueryExtension(dpy, &event, &err)) {
    logLine("the display has no XFIXES extension: the desktop's clipboard is not passed on");
    return std::nullopt;
  }
  XFixesSelectSelectionInput(dpy, win, XInternAtom(dpy, "CLIPBOARD", False),
                             XFixesSetSelectionOwnerNotifyMask);
  // Extension event codes are assigned by the server, so handle() needs this base to recognise the
  // XFixes events.
  return event;
}

namespace {

// One piece of an INCR transfer.
constexpr std::size_t kPiece = 256 * 1024;
// Transfers under way at once; a requestor that stops taking pieces is forgotten after a while.
constexpr std::size_t kMostTransfers = 8;
constexpr auto kStalled = std::chrono::seconds(30);

}  // namespace

Clipboard::Clipboard(Display* dpy, SelectionWindow win, const ClipboardAtoms& atoms,
                     std::optional<int> fixesEvent, Clock clock)
    : dpy_(dpy),
      win_(std::move(win)),
      atoms_(atoms),
      fixesEvent_(fixesEvent),
      clock_(std::move(clock)) {
  // In units of 4 bytes, with BIG-REQUESTS where the server has it; room left for the request's
  // own fields.
  long units = XExtendedMaxRequestSize(dpy);
  if (units <= 0) units = XMaxRequestSize(dpy);
  mostInOne_ = static_cast<std::size_t>(std::max(units, 4096L)) * 4 - 64;
}

void Clipboard::set(std::string text) {
  text_ = std::make_shared<const std::string>(std::move(text));
  XSetSelectionOwner(dpy_, atoms_.clipboard, win_.id(), CurrentTime);
  if (XGetSelectionOwner(dpy_, atoms_.clipboard) != win_.id())
    logLine("the clipboard could not be taken over");
}

void Clipboard::answer(const XSelectionRequestEvent& req) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = req.display;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  // Old clients name no property: the target serves as one.
  Atom property = req.property == None ? req.target : req.property;
  reply.property = None;
  // A request into a property a transfer still goes to ends that transfer, whatever it asks:
  // the requestor gave up on it, and a piece of it must never follow what it gets now.
  for (std::size_t i = transfers_.size(); i-- > 0;)
    if (transfers_[i].requestor == req.requestor && transfers_[i].property == property) forget(i);
  if (req.selection == atoms_.clipboard && req.owner == win_.id()) {
    if (req.target == atoms_.targets) {
      Atom list[] = {atoms_.targets, atoms_.utf8, XA_STRING, atoms_.text};
      XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 4);
      reply.property = property;
    } else if (req.target == atoms_.utf8 || req.target == atoms_.text) {
      serve(req.requestor, property, atoms_.utf8, text_);
      reply.property = property;
    } else if (req.target == XA_STRING) {
      // STRING is ISO 8859-1 by the X conventions: a program that asks for it gets Latin-1.
      serve(req.requestor, property, XA_STRING,
            std::make_shared<const std::string>(latin1FromUtf8(*text_)));
      reply.property = property;
    }
  }
  XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy_);
}

void Clipboard::serve(Window requestor, Atom property, Atom type, Text bytes) {
  if (bytes->size() <= mostInOne_) {
    XChangeProperty(dpy_, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes->data()),
                    static_cast<int>(bytes->size()));
    return;
  }
  // The oldest transfers and those whose requestor stopped taking pieces make room.
  const auto now = clock_();
  for (std::size_t i = transfers_.size(); i-- > 0;)
    if (now - transfers_[i].last > kStalled) forget(i);
  while (transfers_.size() >= kMostTransfers) forget(0);
  // The requestor's deletions of the property ask for each next piece.
  XSelectInput(dpy_, requestor, PropertyChangeMask);
  const long lowerBound = static_cast<long>(std::min<std::size_t>(bytes->size(), LONG_MAX));
  XChangeProperty(dpy_, requestor, property, atoms_.incr, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&lowerBound), 1);
  transfers_.push_back({requestor, property, type, std::move(bytes), 0, now});
}

void Clipboard::nextPiece(const XPropertyEvent& ev) {
  if (ev.state != PropertyDelete) return;
  for (std::size_t i = 0; i < transfers_.size(); ++i) {
    Transfer& t = transfers_[i];
    if (t.requestor != ev.window || t.property != ev.atom) continue;
    // A requestor that stopped taking pieces for that long gave up: what deletes the property
    // now is something else than that transfer.
    const auto now = clock_();
    if (now - t.last > kStalled) return forget(i);
    const std::size_t n = std::min({kPiece, mostInOne_, t.bytes->size() - t.sent});
    // The last piece is an empty one: the requestor knows then that the text is whole.
    XChangeProperty(dpy_, t.requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.bytes->data() + t.sent),
                    static_cast<int>(n));
    t.sent += n;
    t.last = now;
    if (n == 0) forget(i);
    XFlush(dpy_);
    return;
  }
}

void Clipboard::forget(std::size_t i) {
  const Window w = transfers_[i].requestor;
  transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(i));
  // The requestor's property changes matter no more once none of its transfers is left.
  if (std::none_of(transfers_.begin(), transfers_.end(),
                   [w](const Transfer& t) { return t.requestor == w; }))
    XSelectInput(dpy_, w, NoEventMask);
}

void Clipboard::read() {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  // The length counts 32-bit units, so LONG_MAX / 4 asks for the whole property in one call. True
  // deletes it after a complete read, leaving the name free for the next conversion.
  if (XGetWindowProperty(dpy_, win_.id(), atoms_.prop, 0, LONG_MAX / 4, True, AnyPropertyType,
                         &type, &format, &count, &after, &raw) != Success)
    return;
  struct Free {
    void operator()(unsigned char* p) const { XFree(p); }
  };
  std::unique_ptr<unsigned char, Free> data(raw);
  if (type == atoms_.incr) {
    logLine("the desktop's clipboard text is too large to pass on");
  } else if (data && format == 8 && (type == atoms_.utf8 || type == XA_STRING)) {
    // STRING is ISO 8859-1 by the X conventions; UTF8_STRING from a careless program may
    // still hold stray bytes, which go on as U+FFFD.
    std::string_view bytes(reinterpret_cast<char*>(data.get()), count);
    std::string text =
        type == XA_STRING ? protocol::latin1ToUtf8(bytes) : protocol::utf8Lossy(bytes);
    if (onText_) onText_(std::move(text));
  }
}

void Clipboard::handle(XEvent& ev) {
  if (ev.type == SelectionRequest) return answer(ev.xselectionrequest);
  if (ev.type == PropertyNotify && ev.xproperty.window != win_.id()) return nextPiece(ev.xproperty);
  if (ev.type == SelectionNotify) {
    const auto& n = ev.xselection;
    if (n.selection != atoms_.clipboard) return;
    if (n.property != None) return read();
    // Programs that only know STRING refuse UTF8_STRING: ask again for that.
    if (n.target == atoms_.utf8)
      XConvertSelection(dpy_, atoms_.clipboard, XA_STRING, atoms_.prop, win_.id(), n.time);
    return;
  }
  if (fixesEvent_ && ev.type == *fixesEvent_ + XFixesSelectionNotify) {
    auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
    if (n.selection == atoms_.clipboard && n.owner != None && n.owner != win_.id())
      XConvertSelection(dpy_, atoms_.clipboard, atoms_.utf8, atoms_.prop, win_.id(),
                        n.selection_timestamp);
  }
}

}  // namespace talvora::agent
