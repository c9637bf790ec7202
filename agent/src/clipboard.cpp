/*
 * Carries clipboard text in two directions through one window. For outgoing text, set() stores the
 * string and claims the selection, and answer() writes it into a requestor's property on demand.
 * For incoming text, an owner change makes handle() request a conversion, whose SelectionNotify
 * leads to read() and then the onText_ callback. Both directions depend on events being fed to
 * handle(), and watchOwner() must have been called for the same window for owner changes to
 * arrive.
 */
#include "clipboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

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

void Clipboard::set(std::string text) {
  // Stored before the claim, so a request that follows the change of owner already finds the new
  // text.
  text_ = std::move(text);
  XSetSelectionOwner(dpy_, atoms_.clipboard, win_.id(), CurrentTime);
  // XSetSelectionOwner returns no verdict, so the owner is asked back to learn whether the claim
  // held.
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
  // None tells the requestor it was refused; it stays so unless a branch below writes the
  // property.
  reply.property = None;
  if (req.selection == atoms_.clipboard && req.owner == win_.id()) {
    if (req.target == atoms_.targets) {
      Atom list[] = {atoms_.targets, atoms_.utf8, XA_STRING, atoms_.text};
      // Format 32 makes Xlib read an array of longs, which Atom matches even where a long has 64
      // bits. The final 4 must equal the length of list.
      XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 4);
      reply.property = property;
    } else if (req.target == atoms_.utf8 || req.target == atoms_.text) {
      XChangeProperty(dpy_, req.requestor, property, atoms_.utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()),
                      static_cast<int>(text_.size()));
      reply.property = property;
    } else if (req.target == XA_STRING) {
      // STRING is ISO 8859-1 by the X conventions: a program that asks for it gets Latin-1.
      const std::string latin1 = latin1FromUtf8(text_);
      XChangeProperty(dpy_, req.requestor, property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(latin1.data()),
                      static_cast<int>(latin1.size()));
      reply.property = property;
    }
  }
  // Sent for refusals too, since the requestor waits for a SelectionNotify either way.
  XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy_);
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
  if (ev.type == SelectionNotify) {
    const auto& n = ev.xselection;
    if (n.selection != atoms_.clipboard) return;
    // A property of None means the owner refused the conversion, so there is nothing to read.
    if (n.property != None) return read();
    // Programs that only know STRING refuse UTF8_STRING: ask again for that.
    if (n.target == atoms_.utf8)
      XConvertSelection(dpy_, atoms_.clipboard, XA_STRING, atoms_.prop, win_.id(), n.time);
    return;
  }
  if (fixesEvent_ && ev.type == *fixesEvent_ + XFixesSelectionNotify) {
    auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
    // Skipping our own window keeps text given to set() from coming back through onText_. An owner
    // of None leaves nobody to convert.
    if (n.selection == atoms_.clipboard && n.owner != None && n.owner != win_.id())
      XConvertSelection(dpy_, atoms_.clipboard, atoms_.utf8, atoms_.prop, win_.id(),
                        n.selection_timestamp);
  }
}

}  // namespace talvora::agent
