// Precompiled header: the heavy library headers shared by most files.
#pragma once
// Boost 1.74 awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
// The shared headers themselves, after it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
