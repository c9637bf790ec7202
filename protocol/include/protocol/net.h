// Common networking names (Boost.Asio and Boost.Beast) of the protocol library.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace talvora::protocol {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::beast::error_code;
}  // namespace talvora::protocol
