// Everything of the stream module in one include.
#pragma once

#include "handlet/stream/device_connection.hpp"
#include "handlet/stream/device_stream.hpp"
#include "handlet/stream/device_tls.hpp"
#include "handlet/stream/tcp_stream.hpp"
#include "handlet/stream/tls_stream.hpp"
