#pragma once
// A loopback HTTPS server for tests: a throwaway CA made with the openssl tool, a server
// certificate it signed for 127.0.0.1 and localhost, and routes that serve a body, refuse,
// redirect, send gzip or stall.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace sim {

// Certificates in `dir`: ca.pem signed server.pem (key server.key); stranger_ca.pem is a second,
// unrelated CA, for checking that a server the client's CA did not sign is refused.
struct test_pki {
    std::filesystem::path ca_cert, server_cert, server_key, stranger_ca_cert;
};
// Throws std::runtime_error when the openssl tool fails.
test_pki make_test_pki(const std::filesystem::path& dir);

struct received_request {
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
};

class https_server {
public:
    // Listens on a free port of 127.0.0.1 until destroyed. Unknown paths answer 404.
    explicit https_server(const test_pki& pki);
    ~https_server();
    https_server(const https_server&) = delete;
    https_server& operator=(const https_server&) = delete;

    std::string base_url() const;  // "https://127.0.0.1:<port>"

    void serve(const std::string& path, std::string body,
               std::string content_type = "application/octet-stream");
    void serve_status(const std::string& path, int status);
    // A 302 to `target`, a path on this server.
    void serve_redirect(const std::string& path, const std::string& target);
    // `body` sent gzip-compressed with "Content-Encoding: gzip".
    void serve_gzip(const std::string& path, const std::string& body);
    // Takes the request and answers nothing until the server is destroyed.
    void serve_stall(const std::string& path);
    // Announces `body` whole but sends only its first half, then closes the connection.
    void serve_cut_short(const std::string& path, std::string body);
    // Takes the request and answers `body` only once release_held() was called (for acting
    // while a transfer is under way).
    void serve_held(const std::string& path, std::string body);
    void release_held();

    // Stops listening: later connections are refused, as by a host that went off line. What
    // was received stays readable.
    void stop();

    int hits(const std::string& path) const;
    received_request last_request() const;

private:
    struct route {
        int status = 200;
        std::string body, content_type, location, encoding;
        bool stall = false;
        bool held = false;
        bool cut_short = false;
    };
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex m_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool released_ = false;
    std::map<std::string, route> routes_;
    std::map<std::string, int> hits_;
    received_request last_;
};

}  // namespace sim
