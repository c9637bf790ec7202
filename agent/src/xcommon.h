// What the parts working on the display's thread (capture, input, clipboard) share besides the
// Xlib connection: the agent's log line and the count of requests the X server refused. Xlib
// reports a refused request later and to one process-wide handler (display.cpp), so a part
// notes the count before its requests and compares it afterwards.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace talvora::agent {

void logLine(const std::string& s);

// Errors the X server has reported to this process so far.
unsigned long xErrorCount();

// True when no error arrived for the requests made since the count was `before`; waits for
// the server to have handled them all.
bool noErrorsSince(Display* dpy, unsigned long before);

}  // namespace talvora::agent
