// The real ControlServer on one I/O thread, serving the ping route with a
// 64-hex-digit body, for the comparison against nginx and h2o in run.sh,
// and a start route that reads its body, for the loads of abuse.sh.
#include "service/control_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  using namespace lumenwick;
  namespace asio = boost::asio;
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s PORT [MAX_CONNECTIONS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  // run.sh raises the cap for its 1,000-connection rows; abuse.sh keeps the service's.
  ServerLimits limits;
  if (argc == 3) limits.max_connections = static_cast<std::size_t>(std::atoll(argv[2]));
  static const std::string DIGEST = "3f0a9c4e5b6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9012a3b4c5d6e7f8";
  auto ping = [](const HttpRequest&) -> RouteOutcome { return text_reply(200, DIGEST); };
  auto start = [](const HttpRequest& r) -> RouteOutcome { return text_reply(200, std::to_string(r.body.size())); };
  auto reads = [](const HttpRequest&) { return true; };

  asio::io_context io(1);
  auto router = std::make_shared<Router>(std::vector<Route>{{"ping", "", ping}, {"start", "POST", start, reads}});
  ControlServer server(io.get_executor(), router, limits);
  if (auto bound = server.bind({asio::ip::address_v4::loopback(), port}); !bound) {
    std::fprintf(stderr, "%s\n", message(bound.failure()).c_str());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&server](boost::system::error_code, int) { server.stop(); });
  asio::co_spawn(io, server.serve(), asio::detached);
  io.run();
  return 0;
}
