// The compiled part of Boost.Asio and Boost.Beast, built once for the whole target.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <utility>  // Boost 1.74 awaitable.hpp needs it first
