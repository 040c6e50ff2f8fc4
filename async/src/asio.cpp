// Asio's own non-template code, compiled once here rather than in every
// file that includes an Asio header.
#include <asio/impl/src.hpp>
