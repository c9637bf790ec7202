// The compiled part of Boost.Asio and Boost.Beast, built once for the whole target.
// GCC sees a "potential null pointer dereference" inside Asio's own reactor code once it is
// inlined here (thread_info in scheduler::compensating_work_started); it is Asio's, and not null.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#pragma GCC diagnostic pop
#include <utility>  // Boost 1.74 awaitable.hpp needs it first
