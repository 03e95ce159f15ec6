#include "tests/e2e/server_harness.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "Classes/Protocol.h"

namespace kvtest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::string& log_file,
                             unsigned short port) {
    std::vector<std::string> argv = {KELVARO_SERVER_BINARY, "--host",    "127.0.0.1", "--port",
                                     std::to_string(port),  "--threads", "4"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv, std::string(), log_file);
    const std::optional<std::string> line = process_->readLine(std::chrono::seconds(30));
    const std::string prefix = "listening on http://127.0.0.1:";
    if (!line || line->rfind(prefix, 0) != 0)
        throw std::runtime_error("kelvaro-server did not start: " + line.value_or("(no output)"));
    port_ = static_cast<unsigned short>(std::stoi(line->substr(prefix.size())));
}

int ServerProcess::stop() {
    process_->signal(SIGTERM);
    return process_->wait(std::chrono::seconds(30)).value_or(-1);
}

struct HttpClient::Impl {
    Impl(unsigned short port, std::string from) : port(port), from(std::move(from)) {}

    void connect() {
        stream.emplace(io);
        if (!from.empty()) {
            stream->socket().open(tcp::v4());
            stream->socket().bind(tcp::endpoint(net::ip::make_address(from), 0));
        }
        stream->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        stream->socket().set_option(tcp::no_delay(true));
    }

    HttpReply send(http::request<http::string_body>& request) {
        // A connection the server closed after its last reply is opened again once.
        for (int attempt = 0;; ++attempt) {
            const bool reused = stream.has_value();
            try {
                if (!reused) connect();
                http::write(*stream, request);
                beast::flat_buffer buffer;
                http::response_parser<http::string_body> parser;
                parser.body_limit(std::uint64_t(1) << 32);
                http::read(*stream, buffer, parser);
                HttpReply reply{int(parser.get().result_int()),
                                parser.get().body(),
                                std::string(parser.get()[http::field::retry_after]),
                                parser.get().chunked(),
                                {}};
                for (const auto& field : parser.get())
                    reply.headers.emplace_back(std::string(field.name_string()),
                                               std::string(field.value()));
                if (!parser.get().keep_alive()) stream.reset();
                return reply;
            } catch (const boost::system::system_error& e) {
                stream.reset();
                if (attempt > 0 || !reused) throw HttpFailure(e.what());
            }
        }
    }

    net::io_context io;
    unsigned short port;
    std::string from;
    std::string user, secret;
    std::optional<beast::tcp_stream> stream;
};

HttpClient::HttpClient(unsigned short port, std::string from)
    : impl_(std::make_unique<Impl>(port, std::move(from))) {}
HttpClient::~HttpClient() = default;

HttpReply HttpClient::send(const std::string& method, const std::string& target,
                           const std::string& body) {
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!impl_->user.empty()) request.set("Kelvaro-User", impl_->user);
    if (!impl_->secret.empty()) request.set(http::field::authorization, "Bearer " + impl_->secret);
    request.body() = body;
    if (!body.empty() || method == "POST") request.prepare_payload();
    return impl_->send(request);
}

void HttpClient::identify(const std::string& user, const std::string& secret) {
    impl_->user = user;
    impl_->secret = secret;
}

HttpReply HttpClient::post(const std::string& body) {
    return send("POST", "/", body);
}
HttpReply HttpClient::get(const std::string& target) {
    return send("GET", target, "");
}

std::string HttpReply::header(const std::string& name) const {
    for (const auto& [field, value] : headers) {
        if (beast::iequals(field, name)) return value;
    }
    return {};
}

std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out;
    if (body.empty()) return out;
    // The empty piece after a reply's last "\n" is no line of it here.
    std::string_view text = body;
    if (text.back() == '\n') text.remove_suffix(1);
    protocol::forEachReplyLine(text, [&out](std::string_view line) { out.emplace_back(line); });
    return out;
}

}  // namespace kvtest
