// wss:// and https:// against local TLS servers whose certificate is made here: trusted
// through SSL_CERT_FILE they connect; untrusted or for another name they must not.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <thread>

#include "pkg/sys/http.h"
#include "pkg/sys/websocket.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct Cert {
  std::string cert_pem;
  std::string key_pem;
};

// The data pointer leads into the BIO's own memory, so the text must be copied before BIO_free.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed certificate for the subject alternative name san ("IP:127.0.0.1").
Cert makeCert(const char* san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that has extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago until an hour from now, both relative to the current time.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zum test"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(x, name);
  // The first extension holds the address or name that clients compare with the host they dialled;
  // the second marks the certificate as a CA, since it is its own issuer.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields and extensions set above, so signing comes last.
  X509_sign(x, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  Cert c{bioText(cb), bioText(kb)};
  BIO_free(cb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

// Serves one connection: TLS, upgrade, then echoes one message.
class TlsEcho {
 public:
  // Port 0 lets the system choose a free port, which is read back below. The acceptor already
  // listens when the constructor returns, so a client may connect before the thread reaches
  // accept.
  explicit TlsEcho(const Cert& c) : tls_(asio::ssl::context::tls_server), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(c.cert_pem));
    tls_.use_private_key(asio::buffer(c.key_pem), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      // An exception that left the thread function would end the whole test program.
      try {
        tcp::socket s = acceptor_.accept();
        beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(s), tls_);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        ws.accept();
        beast::flat_buffer buf;
        ws.read(buf);
        ws.text(true);
        ws.write(buf.data());
        ws.close(beast::websocket::close_code::normal);
      } catch (const std::exception&) {
        // The client refused us: that is what some tests want.
      }
    });
  }
  ~TlsEcho() {
    boost::system::error_code ig;
    acceptor_.close(ig);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // No one calls run() on it: the server uses blocking calls, and the context just backs its
  // sockets.
  asio::io_context ioc_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

// Points OpenSSL's default trust file at a file holding pem, for one test.
class TrustFile {
 public:
  // mkstemp creates the file under a unique name; its descriptor is not needed, since the stream
  // opens the path again. That stream is a temporary, so the text is written out before the
  // variable names the file.
  explicit TrustFile(const std::string& pem) {
    char tmpl[] = "/tmp/zum-ws-trust-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    ::close(fd);
    std::ofstream(path_) << pem;
    if (const char* old = getenv("SSL_CERT_FILE")) old_ = old;
    setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  // An unset variable is told apart from an empty one, so the next test finds the environment as
  // it was.
  ~TrustFile() {
    if (old_) setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

TEST(WebSocketTLS, TrustedCertificateConnects) {
  Cert c = makeCert("IP:127.0.0.1");
  // Must come before the dial: the client looks up the default trust file when it builds its TLS
  // context.
  TrustFile trust(c.cert_pem);
  TlsEcho server(c);
  auto ws = sys::DialWebSocket("wss://127.0.0.1:" + std::to_string(server.port()) + "/local/ws", 60s);
  ASSERT_TRUE(ws) << ws.error().message;
  ASSERT_TRUE((*ws)->SendText("over tls"));
  auto m = (*ws)->Read(60s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "over tls");
}

namespace http = beast::http;

// Serves https requests, one per connection, until it ends: /plain redirects to an http
// address, every other path answers 200 with the path.
class TlsHttp {
 public:
  explicit TlsHttp(const Cert& c) : tls_(asio::ssl::context::tls_server), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(c.cert_pem));
    tls_.use_private_key(asio::buffer(c.key_pem), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        // After a stop, the accepted connection is just the destructor's wake-up call and is
        // dropped.
        if (ec || stop_) return;
        try {
          beast::ssl_stream<tcp::socket> tls(std::move(s), tls_);
          tls.handshake(asio::ssl::stream_base::server);
          beast::flat_buffer buf;
          http::request<http::string_body> req;
          http::read(tls, buf, req);
          http::response<http::string_body> res{http::status::ok, 11};
          if (req.target() == "/plain") {
            res.result(http::status::found);
            // The redirect test looks for this address in the client's error; nothing here serves
            // it.
            res.set(http::field::location, "http://127.0.0.1:9/plain");
          }
          res.body() = std::string(req.target());
          // Sets the length header from the body, so the client knows where the answer ends.
          res.prepare_payload();
          http::write(tls, res);
          // With ec, a client that hangs up without a TLS goodbye causes no exception.
          tls.shutdown(ec);
        } catch (const std::exception&) {
          // The client refused us: that is what some tests want.
        }
      }
    });
  }
  ~TlsHttp() {
    // Set before the poke, so that the accept it wakes already sees the flag. Connecting is what
    // gets the thread out of its blocking accept.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  asio::io_context ioc_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// By default no redirect is followed, and a 302 comes back as the answer itself.
sys::HttpRequest get(const std::string& url, int maxRedirects = 0) {
  sys::HttpRequest r;
  r.url = url;
  r.timeout = 60s;
  r.maxRedirects = maxRedirects;
  // Lookups through env find nothing, whatever the machine's own environment holds.
  r.env = [](const char*) { return std::string(); };
  return r;
}

TEST(HttpTLS, CertificateNamedBySslCertFileIsTrusted) {
  Cert c = makeCert("IP:127.0.0.1");
  TrustFile trust(c.cert_pem);
  TlsHttp server(c);
  auto r = sys::HttpDo(get(server.url("/local/app-login")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/local/app-login");
}

// Each case breaks one condition: the first certificate names the right address but is in no trust
// file, the second is trusted but names other.example instead of 127.0.0.1.
TEST(TLS, BothClientsRefuseAnUntrustedOrMisnamedCertificate) {
  struct Case {
    const char* name;
    const char* san;
    bool trusted;
  };
  for (const Case& tc : {Case{"untrusted", "IP:127.0.0.1", false}, Case{"other name", "DNS:other.example", true}}) {
    SCOPED_TRACE(tc.name);
    Cert c = makeCert(tc.san);
    // Optional, so that the trust file exists just for the case that wants it and goes away at the
    // end of the round.
    std::optional<TrustFile> trust;
    if (tc.trusted) trust.emplace(c.cert_pem);
    TlsEcho wsServer(c);
    auto ws = sys::DialWebSocket("wss://127.0.0.1:" + std::to_string(wsServer.port()) + "/local/ws", 60s);
    ASSERT_FALSE(ws);
    // The text shows that the certificate was the reason, not a refused connection or a timeout.
    EXPECT_NE(ws.error().message.find("certificate verify failed"), std::string::npos) << ws.error().message;
    TlsHttp httpServer(c);
    auto r = sys::HttpDo(get(httpServer.url("/x")));
    EXPECT_FALSE(r) << "status " << r->status;
  }
}

TEST(HttpTLS, RedirectFromHttpsToHttpIsRefused) {
  Cert c = makeCert("IP:127.0.0.1");
  TrustFile trust(c.cert_pem);
  TlsHttp server(c);
  // Five redirects are allowed, so the refusal cannot come from the limit; it comes from the step
  // from https to http.
  auto r = sys::HttpDo(get(server.url("/plain"), 5));
  ASSERT_FALSE(r) << "status " << r->status;
  EXPECT_NE(r.error().message.find("http://127.0.0.1:9/plain"), std::string::npos) << r.error().message;
  // Without following, the redirect is the answer.
  r = sys::HttpDo(get(server.url("/plain")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
}

}  // namespace
