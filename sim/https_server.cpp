/*
 * Runs a loopback HTTPS test server on cpp-httplib, with certificates made by the openssl
 * command-line tool. make_test_pki writes two self-signed CAs and a server certificate signed by
 * the first one. https_server loads that certificate and binds a free port. One handler,
 * serialised by m_, serves every GET path: it records hits and the last request, then answers from
 * the route table that the serve_* methods fill. Stalled and held routes block on wake_ until
 * stop() or release_held().
 */
#include "https_server.h"

#include <httplib.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace fs = std::filesystem;

// The server library comes from Debian without ThreadSanitizer instrumentation, so the
// hand-over between its own threads is invisible to it and shows up as races inside that
// library. Only reports with a frame in it are silenced; our code stays fully checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libcpp-httplib.so\n";
}

namespace sim {

namespace {

void run(const std::string& command)
{
    // Output is discarded. Any non-zero exit status, including a shell that cannot run openssl,
    // throws.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("openssl failed: " + command);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void make_ca(const fs::path& dir, const std::string& name)
{
    // Makes a self-signed EC P-256 CA with no passphrase, valid for two days, as name.key and
    // name.pem in dir.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
        name + "' -keyout " + quoted(dir / (name + ".key")) + " -out " + quoted(dir / (name + ".pem")));
}

std::string gzip(const std::string& data)
{
    z_stream z{};
    // A window of 16 + MAX_WBITS gives a gzip wrapper rather than a zlib header, matching the
    // Content-Encoding: gzip header the route sends.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The 32 extra bytes are a margin so that the single deflate call with Z_FINISH has room to
    // finish.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // total_out is the compressed length, so the unused tail of the buffer is cut off.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

test_pki make_test_pki(const fs::path& dir)
{
    fs::create_directories(dir);
    make_ca(dir, "ca");
    make_ca(dir, "stranger_ca");
    const fs::path ext = dir / "server.ext";
    {
        std::FILE* f = std::fopen(ext.string().c_str(), "w");
        if (!f)
            throw std::runtime_error("cannot write " + ext.string());
        std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\n", f);
        std::fclose(f);
    }
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=localhost' -keyout " +
        quoted(dir / "server.key") + " -out " + quoted(dir / "server.csr"));
    // -CAcreateserial creates a serial file beside ca.pem when none exists.
    run("openssl x509 -req -days 2 -in " + quoted(dir / "server.csr") + " -CA " + quoted(dir / "ca.pem") +
        " -CAkey " + quoted(dir / "ca.key") + " -CAcreateserial -extfile " + quoted(ext) + " -out " +
        quoted(dir / "server.pem"));
    return {dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "stranger_ca.pem"};
}

https_server::https_server(const test_pki& pki)
    : server_(std::make_unique<httplib::SSLServer>(pki.server_cert.string().c_str(),
                                                   pki.server_key.string().c_str()))
{
    if (!server_->is_valid())
        throw std::runtime_error("https_server: certificate or key not usable");
    server_->set_keep_alive_timeout(1);
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        // The lock is held for the whole handler. wait() releases it, so other requests and the
        // serve_* calls can go on while one request is parked.
        std::unique_lock lock(m_);
        ++hits_[req.path];
        last_.path = req.path;
        // Only the latest request's headers are kept. Names are lowercased, and a repeated header
        // name keeps the last value seen.
        last_.headers.clear();
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            last_.headers[lower] = value;
        }
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
            res.status = 404;
            return;
        }
        // A copy, so a route replaced while this request waits does not change the answer it gets.
        const route r = it->second;
        if (r.stall || r.held) {
            // Stalled routes wake only for stopping_; held routes also wake for released_.
            // released_ is never cleared, so after release_held() later held requests answer at
            // once.
            wake_.wait(lock, [&] { return stopping_ || (r.held && released_); });
            if (stopping_) {
                res.status = 503;
                return;
            }
        }
        res.status = r.status;
        if (!r.location.empty())
            res.set_header("Location", r.location);
        if (!r.encoding.empty())
            res.set_header("Content-Encoding", r.encoding);
        if (r.cut_short) {
            // Content-Length says the whole body; the provider gives up half-way, which ends
            // the connection.
            res.set_content_provider(r.body.size(), r.content_type,
                                     [body = r.body](size_t offset, size_t, httplib::DataSink& sink) {
                                         // Example: for a 10-byte body, the first call writes
                                         // bytes 0 to 4; the next call comes at offset 5 and
                                         // returns false, which aborts the response.
                                         if (offset >= body.size() / 2)
                                             return false;
                                         sink.write(body.data() + offset, body.size() / 2 - offset);
                                         return true;
                                     });
        } else if (r.status == 200 || !r.body.empty()) {
            res.set_content(r.body, r.content_type);
        }
    });
    // The port must be known before the listening thread starts, since base_url() and the redirect
    // targets depend on it.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("https_server: no free port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop has begun would be lost, and the loop would never end.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

https_server::~https_server() { stop(); }

void https_server::stop()
{
    {
        // stopping_ is set under the lock before the notify, so a handler about to wait cannot
        // miss it. Parked requests then answer 503, which lets the listening thread be joined.
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    wake_.notify_all();
    server_->stop();
    if (thread_.joinable())
        thread_.join();
}

std::string https_server::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void https_server::serve(const std::string& path, std::string body, std::string content_type)
{
    std::lock_guard lock(m_);
    // Assigning replaces any earlier route for the same path, so a test can change an answer
    // between requests.
    routes_[path] = route{200, std::move(body), std::move(content_type), {}, {}, false, false};
}

void https_server::serve_status(const std::string& path, int status)
{
    std::lock_guard lock(m_);
    routes_[path] = route{status, "refused", "text/plain", {}, {}, false, false};
}

void https_server::serve_redirect(const std::string& path, const std::string& target)
{
    std::lock_guard lock(m_);
    // Location is an absolute URL on this same server.
    routes_[path] = route{302, {}, {}, base_url() + target, {}, false, false};
}

void https_server::serve_gzip(const std::string& path, const std::string& body)
{
    std::lock_guard lock(m_);
    // The body is compressed once, when the route is registered, not on each request.
    routes_[path] = route{200, gzip(body), "application/octet-stream", {}, "gzip", false, false};
}

void https_server::serve_stall(const std::string& path)
{
    std::lock_guard lock(m_);
    routes_[path] = route{200, {}, {}, {}, {}, true, false};
}

void https_server::serve_cut_short(const std::string& path, std::string body)
{
    std::lock_guard lock(m_);
    route r{200, std::move(body), "application/octet-stream", {}, {}, false, false};
    // cut_short is set after construction because the braced initialiser stops at held.
    r.cut_short = true;
    routes_[path] = std::move(r);
}

void https_server::serve_held(const std::string& path, std::string body)
{
    std::lock_guard lock(m_);
    routes_[path] = route{200, std::move(body), "application/octet-stream", {}, {}, false, true};
}

void https_server::release_held()
{
    {
        std::lock_guard lock(m_);
        released_ = true;
    }
    wake_.notify_all();
}

// A path never requested counts 0.
int https_server::hits(const std::string& path) const
{
    std::lock_guard lock(m_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

received_request https_server::last_request() const
{
    std::lock_guard lock(m_);
    return last_;
}

}  // namespace sim
