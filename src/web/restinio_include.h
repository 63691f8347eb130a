// src/web/restinio_include.h
#pragma once

// The only way into RESTinio. The build defines RESTINIO_USE_BOOST_ASIO (else the standalone asio would be
// picked and clash with Boost's); Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>, which g++ 12 in C++20 mode no longer brings in by accident.
#include <utility>

#include <restinio/http_headers.hpp>
#include <restinio/request_handler.hpp>
#include <restinio/router/express.hpp>
