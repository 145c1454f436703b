// What the system's own WinHTTP sends a proxy on CONNECT. The design of
// proxy_credentials.h rests on WinHTTP sending Basic credentials set before
// the first send pre-emptively, with the CONNECT, while its automatic
// authentication is off. No public source says whether turning that off
// stops pre-authentication too, and Wine cannot tell: it sends proxy
// credentials only in answer to a challenge. This case decides it on Windows.
#include <windows.h>
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ascii.h"
#include "http_exchange.h"
#include "test_support.h"

namespace tolvane {
namespace {

bool runsUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Owns one Winsock socket.
class Socket {
 public:
  explicit Socket(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
  Socket(Socket&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(socket_, other.socket_);
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }

  SOCKET get() const { return socket_; }
  explicit operator bool() const { return socket_ != INVALID_SOCKET; }

 private:
  SOCKET socket_;
};

// The head of the request on `client`, up to its blank line; what arrived
// when the peer stops sending or five seconds pass.
std::string readHead(SOCKET client) {
  const DWORD timeout = 5000;
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head.substr(0, head.find("\r\n\r\n"));
}

// A proxy on a loopback port, served by a thread of its own: it records the
// head of each request it receives, answers it with a 407 that asks for Basic
// credentials, and closes the connection.
class LoopbackProxy {
 public:
  LoopbackProxy() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    winsock_ = true;
    listener_ = Socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;
  ~LoopbackProxy() {
    stop();
    listener_ = Socket();
    if (winsock_) ::WSACleanup();
  }

  // 0 when the proxy could not be started.
  std::uint16_t port() const { return port_; }

  // Stops serving; the heads of the requests received, in order.
  std::vector<std::string> stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return heads_;
  }

 private:
  void serve() {
    while (!stopping_) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener_.get(), &ready);
      timeval wait{0, 50 * 1000};
      const int found = ::select(0, &ready, nullptr, nullptr, &wait);
      if (found < 0) return;
      if (found == 0) continue;
      Socket client(::accept(listener_.get(), nullptr, nullptr));
      if (!client) continue;
      // A connection opened and left unused is no request.
      if (std::string head = readHead(client.get()); !head.empty()) {
        heads_.push_back(std::move(head));
      }
      static constexpr char kAnswer[] =
          "HTTP/1.1 407 Proxy Authentication Required\r\n"
          "Proxy-Authenticate: Basic realm=\"loopback\"\r\n"
          "Content-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      ::send(client.get(), kAnswer, sizeof kAnswer - 1, 0);
      ::shutdown(client.get(), SD_SEND);
    }
  }

  bool winsock_ = false;
  Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::string> heads_;  // the thread's until it is joined
  std::thread thread_;              // last: started once the rest stands
};

// The value of the header `name` in a request head; "(none)" when absent.
std::string headerValue(std::string_view head, std::string_view name) {
  for (std::string_view line : splitList(head, '\n')) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoringAsciiCase(line.substr(0, colon), name)) {
      return std::string(trimAsciiSpace(line.substr(colon + 1)));
    }
  }
  return "(none)";
}

constexpr char kAddress[] = "https://download.tolvane.test/download/tolvane-windows-latest.zip";

// If this fails on Windows, WinHTTP does not send the credentials of
// HTTPS_PROXY before the proxy asks, and behind a proxy that demands them
// every download fails: the design must change (README, "Proxy credentials
// on Windows").
TEST(ProxyCredentialsOnWindows, GoWithTheFirstConnectAndNeverAgain) {
  if (runsUnderWine()) {
    GTEST_SKIP() << "Wine's WinHTTP sends proxy credentials only in answer to a challenge, never "
                    "pre-emptively: only Windows can tell what its CONNECT carries";
  }
  LoopbackProxy proxy;
  ASSERT_NE(proxy.port(), 0) << "no loopback proxy: Winsock error " << ::WSAGetLastError();
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.port());
  testing::ScopedEnvironment environment;
  environment.set("HTTPS_PROXY", "http://ann:s3cret@" + proxyAddress);
  environment.set("NO_PROXY", "");
  HttpRequest request;
  request.url = kAddress;
  request.userAgent = "Tolvane-Setup/test";
  request.limits.total = std::chrono::seconds(30);
  request.limits.connect = std::chrono::seconds(10);
  const Expected<HttpResponse> response = httpGet(request);
  const std::vector<std::string> heads = proxy.stop();

  ASSERT_FALSE(heads.empty()) << "the proxy received nothing";
  const std::string& connect = heads.front();
  EXPECT_EQ(connect.rfind("CONNECT download.tolvane.test:443 HTTP/1.", 0), 0u) << connect;
  EXPECT_EQ(headerValue(connect, "Proxy-Authorization"), "Basic YW5uOnMzY3JldA==")  // ann:s3cret
      << connect;
  EXPECT_EQ(heads.size(), 1u) << "sent again after the 407:\n" << heads.back();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.status().error(), std::string("Get \"") + kAddress + "\": proxy " +
                                           proxyAddress +
                                           " refused the credentials of HTTPS_PROXY");
}

}  // namespace
}  // namespace tolvane
