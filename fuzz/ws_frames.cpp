// Raw client bytes, sent after a valid upgrade, through the WebSocket session the service
// runs (Beast's frame reader with the session's read limit, control frames, the close
// handshake, the text hand-up), over a real loopback connection. The text handler decodes
// each message as JSON, as the endpoint does.
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json/json.h"
#include "platform/http/hijack.h"
#include "platform/ws/session.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Loopback {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

Loopback& Net() {
  static Loopback* net = new Loopback;
  return *net;
}

bhttp::request<bhttp::empty_body> UpgradeHead() {
  bhttp::request<bhttp::empty_body> head{bhttp::verb::get, "/api/ws?chan=x", 11};
  head.set(bhttp::field::host, "127.0.0.1");
  head.set(bhttp::field::upgrade, "websocket");
  head.set(bhttp::field::connection, "Upgrade");
  head.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  head.set(bhttp::field::sec_websocket_version, "13");
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Loopback& net = Net();
  // libFuzzer's time-out alarm interrupts blocking calls: a connect goes on in the kernel and
  // is asked again until it is done; an accept is asked again.
  tcp::socket client(net.ioc);
  boost::system::error_code ec;
  do {
    client.connect(net.acceptor.local_endpoint(), ec);
  } while (ec == asio::error::interrupted || ec == asio::error::already_started);
  if (ec && ec != asio::error::already_connected) throw boost::system::system_error(ec);
  tcp::socket server(net.ioc);
  do {
    server = net.acceptor.accept(ec);
  } while (ec == asio::error::interrupted);
  if (ec) throw boost::system::system_error(ec);

  auto conn = std::make_unique<platform::http::HijackedStream>(beast::tcp_stream(std::move(server)),
                                                               beast::flat_buffer(), UpgradeHead());
  std::shared_ptr<platform::ws::Session> session =
      platform::ws::Accept(std::move(conn), "127.0.0.1:1", {.read_limit = 4096, .queue_limit = 8});
  session->Start(
      [](platform::ws::Session& s, std::string_view text) {
        try {
          (void)platform::ParseJson(text);
        } catch (const std::exception&) {
          return false;
        }
        s.Write(std::make_shared<const std::string>(text));
        return true;
      },
      [](platform::ws::Session&, const std::string&) {});

  asio::write(client, asio::buffer(data, size));
  client.shutdown(tcp::socket::shutdown_send);
  net.ioc.restart();
  net.ioc.run();
  session.reset();
  return 0;
}
