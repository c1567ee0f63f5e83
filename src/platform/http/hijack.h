// What Hijack hands over on the real server: the connection's stream (its executor is the
// connection's strand on one of the server's I/O loops), the bytes already read past the
// request head, and the head itself, so that a protocol upgrade (WebSocket) can take over.
// Platform code only: it includes Beast. The new owner must not block the I/O threads; the
// stream has no deadline set and is in blocking mode for synchronous calls.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "platform/http/response_writer.h"

namespace platform::http {

class HijackedStream final : public HijackedConn {
 public:
  HijackedStream(boost::beast::tcp_stream s, boost::beast::flat_buffer b,
                 boost::beast::http::request<boost::beast::http::empty_body> h)
      : stream(std::move(s)), buffer(std::move(b)), head(std::move(h)) {}

  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;  // bytes received after the request head
  boost::beast::http::request<boost::beast::http::empty_body> head;
};

}  // namespace platform::http
